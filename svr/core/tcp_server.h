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

// The server's side of one connection, as the client table keeps it.
class ServerConnection : public ClientConnection {
 public:
  // Sends all bytes: true only when every byte went out within the send time-out.
  virtual bool SendAll(const char* data, std::size_t len) = 0;
  // The process at the other end and the program it runs; false when unknown.
  virtual bool FindPeer(uint32_t* pid, std::filesystem::path* program) const = 0;
};

// A connection over a platform TCP socket. Each send of several threads goes out
// whole, never mixed with another (the socket layer keeps them apart).
class TcpServerConnection : public ServerConnection {
 public:
  explicit TcpServerConnection(std::unique_ptr<platform::TcpConnection> tcp);
  ~TcpServerConnection() override;

  void Close() override;  // wakes the receive thread; the socket closes with the last user
  bool SendAll(const char* data, std::size_t len) override;
  bool FindPeer(uint32_t* pid, std::filesystem::path* program) const override;
  // Receives up to len bytes: > 0 read, 0 peer closed or closed here, < 0 error.
  long Receive(char* buf, std::size_t len, int* error);

 private:
  std::unique_ptr<platform::TcpConnection> tcp_;
};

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

// 0 sent, -1 failed (the third failure in a row removes the client), -2 not
// sent because registeredOnly was asked and the connection is not identified.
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
