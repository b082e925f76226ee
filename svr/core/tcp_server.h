// The service's TCP server: the listener on the loopback port table, one receive
// thread per connection, the greeting and the send helpers with failure counting.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "core/client_table.h"

namespace platform {
class TcpConnection;
}

// What Queue did with a frame.
enum class QueueResult {
  kQueued,  // the connection's sender sends it and reports the outcome itself
  kSent,    // sent at once
  kFailed,  // sent at once and failed
  kFull,    // not taken: the connection's outgoing queue is over its bound
};

// The server's side of one connection, as the client table keeps it.
class ServerConnection : public ClientConnection {
 public:
  // Sends all bytes: true only when every byte went out within the send time-out.
  virtual bool SendAll(const char* data, std::size_t len) = 0;
  // Hands a frame for the connection `socket` over for sending, after those
  // handed over before. By default it is sent at once.
  virtual QueueResult Queue(std::string frame, ConnId socket);
  // Waits until every frame handed over was sent or given up, at most until
  // `deadlineMs` (TickCount32); true when nothing is left.
  virtual bool WaitSent(uint32_t deadlineMs);
  // The process at the other end and the program it runs; false when unknown.
  virtual bool FindPeer(uint32_t* pid, std::filesystem::path* program) const = 0;
};

// A connection over a platform TCP socket. A frame goes out at once from the
// calling thread as far as the socket takes it without waiting; what does not
// fit, and every frame after it, goes into a bounded outgoing queue that a
// sender thread of the connection's own drains, so that a client that stops
// reading holds up nobody but itself.
class TcpServerConnection : public ServerConnection {
 public:
  struct Outbox;

  explicit TcpServerConnection(std::unique_ptr<platform::TcpConnection> tcp);
  ~TcpServerConnection() override;

  // Lets the sender send what is queued (giving up after the send time-out),
  // then shuts the socket down, which wakes the receive thread. Never blocks.
  void Close() override;
  bool SendAll(const char* data, std::size_t len) override;
  QueueResult Queue(std::string frame, ConnId socket) override;
  bool WaitSent(uint32_t deadlineMs) override;
  bool FindPeer(uint32_t* pid, std::filesystem::path* program) const override;
  // Receives up to len bytes: > 0 read, 0 peer closed or closed here, < 0 error.
  long Receive(char* buf, std::size_t len, int* error);

 private:
  std::shared_ptr<platform::TcpConnection> tcp_;
  std::shared_ptr<Outbox> out_;
};

// Bound of a connection's outgoing queue: frames and bytes waiting.
constexpr std::size_t CLIENT_QUEUE_FRAMES = 512;
constexpr std::size_t CLIENT_QUEUE_BYTES = 4u << 20;

// Waits, up to `ms`, until every connection's queue was sent or given up
// (before the service stops). True when nothing is left.
bool FlushClientQueues(uint32_t ms);

// How long one send may take before it counts as failed.
constexpr uint32_t CLIENT_SEND_TIMEOUT_MS = 1000;
// Tests shorten the send time-out of connections accepted from then on.
void SetClientSendTimeout(uint32_t ms);

// Clears the client table, sets the face state to 0 and starts ListenThread and
// BroardcastThread. 0, -1 (listen thread) or -2 (broadcast thread).
int InitTcpServer();
// Forgets the listen thread (it is not stopped).
void DeInitTcpServer();

// Hands one read of a connection to its deframer, a NUL-terminated frame at a
// time, and gives the messages complete so far. A frame the JSON reader refuses
// outright is dropped and the deframer starts afresh.
std::vector<Json::Value> FeedFrames(std::unique_ptr<NqsDeframer>& deframer, const char* data, std::size_t len,
                                    ConnId socket);

// Thread routines.
void ListenThread();
void ClientThread(ConnId socket, std::shared_ptr<TcpServerConnection> conn);

// The port the listener took, 0 while none.
uint16_t GetListenPort();

// 0 queued (or sent), -1 failed or the client's queue is over its bound (the
// third failed send in a row removes the client, also when the connection's
// sender finds it), -2 not sent because registeredOnly was asked and the
// connection is not identified.
int SendJsonToClient(Json::Value msg, ConnId socket, bool registeredOnly);
// The same for a message already framed (NqsFrameMessage), so that one text can
// go to many clients.
int SendFrameToClient(const std::string& frame, ConnId socket, bool registeredOnly);
// -3 for NO_CONN, else SendJsonToClient of {SERVER_MSG 5, CLIENT_TYPE type}.
int SendKeepAlive(int clientType, ConnId socket);
// Asks the first tray client to exit (SERVER_MSG 113): 0 when one exists, else -1.
int SendTrayExit();

// The old framing helpers: '{' count among the first length bytes, and the step
// to the next '{' (0 found, -1 past the end, -2 none follows).
int CountJsonObjects(const char* buffer, int length);
int FindNextJsonObject(const char* buffer, int length, int* position);

// The connection object of a slot as a ServerConnection (null when unknown).
std::shared_ptr<ServerConnection> FindServerConnection(ConnId socket);
