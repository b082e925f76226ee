// The table of client connections. The ClientManage:: functions never lock:
// the caller holds g_csClients around each call (or each short
// read-decide-write sequence). The wrappers without the prefix lock themselves.
//
// A connection is named by a ConnId that is never reused in the process, so a
// thread of a closed or evicted connection cannot act on a newer one's slot.
#pragma once

#include <cstdint>
#include <memory>

#include "core/state_store.h"

enum class ConnId : uint64_t {};
constexpr ConnId NO_CONN{};

// A fresh id, never handed out before in this process (never NO_CONN).
ConnId NewConnId();

inline unsigned long long ConnIdValue(ConnId id) { return static_cast<unsigned long long>(id); }

// The server's side of a connection. The table calls Close() exactly once,
// when it removes or evicts the slot, possibly while g_csClients is held: it
// must not block and must take no other state lock.
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  virtual void Close() = 0;
};

constexpr int CLIENT_SLOTS = 31;
constexpr int CLIENT_TYPE_LIMITED = 9;  // types 0-8 can be registered
constexpr int CLIENT_TYPE_FREE = 254;   // CLIENT_TYPE_UNKNOWN: not identified yet
constexpr int CLIENT_TYPE_MODULE = 5;   // the eye-tracking module is never a requester
extern const int CLIENT_TYPE_LIMITS[CLIENT_TYPE_LIMITED];

struct ClientInfo {
  ConnId socket = NO_CONN;                   // NO_CONN: free slot
  std::shared_ptr<ClientConnection> conn;    // stands for the socket and its thread
  int32_t clientType = CLIENT_TYPE_FREE;     // until identified
  int32_t sendFailures = 0;                  // failed sends in a row
  int32_t filmRequest = 0;                   // SERVER_MSG 29
  int32_t eyeTrackRequest = 0;               // SERVER_MSG 27
  uint32_t clientControl = 0;                // bit 0 no weave broadcast, bit 1 no status notice
  int32_t keepAliveAnswers = 0;              // SERVER_MSG 6 received
};

extern ClientInfo g_ClientInfoArray[CLIENT_SLOTS];

namespace ClientManage {

void ClearAll();
int HasSocket(ConnId socket);
int AddClientInfo(ConnId socket, std::shared_ptr<ClientConnection> conn);
int SetClientType(ConnId socket, int type);
int DeleteClientInfo(int clientType);
int DeleteClientInfo(ConnId socket);
int CountClientsOfType(int type);
int IncSendFailures(ConnId socket);
int ResetSendFailures(ConnId socket);
int GetSendFailures(ConnId socket);
int FindClientByType(int type, ConnId* socketOut, int start, int* slotOut);
int FindClientBySocket(int* typeOut, ConnId socket, int start, int* slotOut);
int SetFilmRequest(ConnId socket, int type, int value);
int SetEyeTrackRequest(ConnId socket, int type, int value);
int SetClientControl(ConnId socket, int type, uint32_t value);
int GetClientControl(ConnId socket, int type, uint32_t* out);
int SetClientControlBit(ConnId socket, int type, int bit, int a, int b);
int CountFilmRequests();
int CountEyeTrackRequests();
int CountLiveClients();
int TestClientControlBit(int slot, int bit, int expected, ConnId* socketOut, int* typeOut);
int GetEyeTrackRequestAt(int slot, ConnId* socketOut, int* typeOut);
int IncKeepAliveAnswers(ConnId socket);
int GetEyeTrackClientAt(int slot, ConnId* socketOut, int* typeOut);
int ClearEyeTrackRequests();
int ClearFilmRequests();
// The connection object of a slot, for sending without the lock; null when unknown.
std::shared_ptr<ClientConnection> GetConnection(ConnId socket);

}  // namespace ClientManage

// Wrappers that take g_csClients themselves.
bool IsFilmWanted();
bool IsEyeTrackWanted();
int DeleteEyeTrackClient();
bool GetClientOfType(int type, ConnId* socketOut);
int ClearAllEyeTrackRequests();
int ClearAllFilmRequests();
