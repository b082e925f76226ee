/*
 * Keeps a fixed array of client slots, each tying a connection id to its connection, client type
 * and requests. A connection is added without a type, identifies itself through SetClientType
 * within the limit for that type, and can then register requests, which the counting functions sum
 * up. Functions inside ClientManage take no lock, so their caller has to hold g_csClients when
 * other threads are running. The free functions at the end take that lock themselves and wrap a
 * whole lookup or change in it.
 */
#include "core/client_table.h"

#include <atomic>
#include <mutex>

#include "common/log.h"

// Indexed by client type: the most clients of that type at one time, so type 1 may have 10 and
// type 2 may have 5.
const int CLIENT_TYPE_LIMITS[CLIENT_TYPE_LIMITED] = {1, 10, 5, 10, 1, 1, 1, 1, 1};

ClientInfo g_ClientInfoArray[CLIENT_SLOTS];

namespace {

std::atomic<uint64_t> g_nextConnId{1};

bool InRange(int slot) { return slot >= 0 && slot < CLIENT_SLOTS; }

bool Occupied(const ClientInfo& c) { return c.socket != NO_CONN; }

bool Identified(const ClientInfo& c) { return Occupied(c) && c.clientType != CLIENT_TYPE_FREE; }

// A requester counts when it is identified and is not the eye-tracking module.
bool Requester(const ClientInfo& c) { return Identified(c) && c.clientType != CLIENT_TYPE_MODULE; }

ClientInfo* SlotOf(ConnId socket) {
  // Free slots hold NO_CONN themselves, so without this test the search would return a free slot
  // as a match.
  if (socket == NO_CONN) return nullptr;
  for (ClientInfo& c : g_ClientInfoArray) {
    if (c.socket == socket) return &c;
  }
  return nullptr;
}

// A slot whose type differs counts as not found, so the setters below refuse a caller that names
// the wrong type.
ClientInfo* SlotOf(ConnId socket, int type) {
  ClientInfo* c = SlotOf(socket);
  return (c != nullptr && c->clientType == type) ? c : nullptr;
}

void ResetSlot(ClientInfo& c) { c = ClientInfo{}; }

// Closes the slot's connection once and frees the slot.
void RemoveSlot(ClientInfo& c, int line) {
  // The connection is moved out and the slot reset before Close runs, so the slot is already free
  // by then. The id and type are saved first because the log line still needs them.
  std::shared_ptr<ClientConnection> conn = std::move(c.conn);
  const ConnId id = c.socket;
  const int type = c.clientType;
  ResetSlot(c);
  if (conn) {
    conn->Close();
    LogPrint(2, "%s Close handle,line %d,Close sock %llu,client type %d\n",
             "ClientManage::DeleteClientInfo", line, ConnIdValue(id), type);
  }
}

}  // namespace

// Ids count up from 1 and are not handed out again, so an id kept after its client has gone does
// not match a later connection.
ConnId NewConnId() { return ConnId{g_nextConnId.fetch_add(1)}; }

namespace ClientManage {

// Empties the slots without calling Close on their connections, unlike DeleteClientInfo.
void ClearAll() {
  for (ClientInfo& c : g_ClientInfoArray) ResetSlot(c);
}

// Returns 0 when the id is present and -1 when it is not, so the result must not be read as a
// boolean.
int HasSocket(ConnId socket) { return SlotOf(socket) != nullptr ? 0 : -1; }

int AddClientInfo(ConnId socket, std::shared_ptr<ClientConnection> conn) {
  if (socket == NO_CONN || SlotOf(socket) != nullptr) return -1;
  ClientInfo* target = nullptr;
  for (ClientInfo& c : g_ClientInfoArray) {
    if (!Occupied(c)) {
      target = &c;
      break;
    }
  }
  if (target == nullptr) {
    // Full: the first connection that never identified itself gives way.
    for (ClientInfo& c : g_ClientInfoArray) {
      // Every slot is occupied here, so the free type can only mean a connection that has not
      // identified itself. The first is meant in slot order, which need not be the oldest.
      if (c.clientType == CLIENT_TYPE_FREE) {
        target = &c;
        break;
      }
    }
    if (target == nullptr) return -1;
    std::shared_ptr<ClientConnection> old = std::move(target->conn);
    if (old) old->Close();
  }
  // Clears the counters, requests and type of the client that gave way before the newcomer moves
  // in.
  ResetSlot(*target);
  target->socket = socket;
  target->conn = std::move(conn);
  return 0;
}

int SetClientType(ConnId socket, int type) {
  if (type < 0 || type >= CLIENT_TYPE_LIMITED) return -2;
  ClientInfo* c = SlotOf(socket);
  if (c == nullptr) return -1;
  // Tested before the limit, so a client repeating its own type gets 1 even when that type is
  // full.
  if (c->clientType == type) return 1;
  // The caller is not in this count, since its type still differs. With five clients of type 2, a
  // sixth gets -3 and keeps its old type.
  if (CountClientsOfType(type) >= CLIENT_TYPE_LIMITS[type]) return -3;
  c->clientType = type;
  return 0;
}

int DeleteClientInfo(int clientType) {
  LogPrint(2, "DeleteClient %d %s\n", clientType, "by type");
  int removed = 0;
  for (ClientInfo& c : g_ClientInfoArray) {
    if (Occupied(c) && c.clientType == clientType) {
      // Slots are reset in place and never shifted, so the loop can go on while removing.
      RemoveSlot(c, __LINE__);
      ++removed;
    }
  }
  return removed > 0 ? 0 : -1;
}

int DeleteClientInfo(ConnId socket) {
  ClientInfo* c = SlotOf(socket);
  LogPrint(2, "DeleteClient %llu %s %d\n", ConnIdValue(socket), "by socket",
           c != nullptr ? c->clientType : -1);
  if (c == nullptr) return -1;
  RemoveSlot(*c, __LINE__);
  return 0;
}

int CountClientsOfType(int type) {
  int n = 0;
  for (const ClientInfo& c : g_ClientInfoArray) {
    if (Occupied(c) && c.clientType == type) ++n;
  }
  return n;
}

int IncSendFailures(ConnId socket) {
  ClientInfo* c = SlotOf(socket);
  if (c == nullptr) return -1;
  ++c->sendFailures;
  return 0;
}

int ResetSendFailures(ConnId socket) {
  ClientInfo* c = SlotOf(socket);
  if (c == nullptr) return -1;
  c->sendFailures = 0;
  return 0;
}

int GetSendFailures(ConnId socket) {
  const ClientInfo* c = SlotOf(socket);
  return c != nullptr ? c->sendFailures : -1;
}

// Searches from slot start upwards, so a caller can go on from the found slot plus one. Going past
// the last slot gives -2, not -1, so both have to end such a loop.
int FindClientByType(int type, ConnId* socketOut, int start, int* slotOut) {
  if (!InRange(start)) return -2;
  for (int i = start; i < CLIENT_SLOTS; ++i) {
    const ClientInfo& c = g_ClientInfoArray[i];
    if (Occupied(c) && c.clientType == type) {
      if (socketOut != nullptr) *socketOut = c.socket;
      if (slotOut != nullptr) *slotOut = i;
      return 0;
    }
  }
  return -1;
}

int FindClientBySocket(int* typeOut, ConnId socket, int start, int* slotOut) {
  if (!InRange(start)) return -2;
  if (socket == NO_CONN) return -1;
  for (int i = start; i < CLIENT_SLOTS; ++i) {
    const ClientInfo& c = g_ClientInfoArray[i];
    if (c.socket == socket) {
      if (typeOut != nullptr) *typeOut = c.clientType;
      if (slotOut != nullptr) *slotOut = i;
      return 0;
    }
  }
  return -1;
}

int SetFilmRequest(ConnId socket, int type, int value) {
  ClientInfo* c = SlotOf(socket, type);
  if (c == nullptr) return -1;
  c->filmRequest = value;
  return 0;
}

int SetEyeTrackRequest(ConnId socket, int type, int value) {
  ClientInfo* c = SlotOf(socket, type);
  if (c == nullptr) return -1;
  c->eyeTrackRequest = value;
  return 0;
}

int SetClientControl(ConnId socket, int type, uint32_t value) {
  ClientInfo* c = SlotOf(socket, type);
  if (c == nullptr) return -1;
  c->clientControl = value;
  return 0;
}

int GetClientControl(ConnId socket, int type, uint32_t* out) {
  if (out == nullptr) return -2;
  const ClientInfo* c = SlotOf(socket, type);
  if (c == nullptr) return -1;
  *out = c->clientControl;
  return 0;
}

int SetClientControlBit(ConnId socket, int type, int bit, int a, int b) {
  if (bit < 0 || bit > 31) return -1;
  ClientInfo* c = SlotOf(socket, type);
  if (c == nullptr) return -1;
  const uint32_t mask = 1u << bit;
  // Equal a and b clear the bit, different ones set it: bit 3 with 1 and 0 sets mask 8, with 1 and
  // 1 clears it. The other bits stay as they are.
  if (a == b) {
    c->clientControl &= ~mask;
  } else {
    c->clientControl |= mask;
  }
  return 0;
}

int CountFilmRequests() {
  int n = 0;
  for (const ClientInfo& c : g_ClientInfoArray) {
    if (Requester(c) && c.filmRequest >= 1) ++n;
  }
  return n;
}

int CountEyeTrackRequests() {
  int n = 0;
  for (const ClientInfo& c : g_ClientInfoArray) {
    if (Requester(c) && c.eyeTrackRequest >= 1) ++n;
  }
  return n;
}

int CountLiveClients() {
  int n = 0;
  for (const ClientInfo& c : g_ClientInfoArray) {
    if (Requester(c)) ++n;
  }
  return n;
}

// Returns 1 when the bit differs from expected and 0 when it matches, with negative values for an
// unusable slot. For control 5, bit 1 is 0, so expected 1 gives 1. The outputs are filled in for a
// match and a mismatch alike, and a bit outside 0 to 31 reads as 0.
int TestClientControlBit(int slot, int bit, int expected, ConnId* socketOut, int* typeOut) {
  if (!InRange(slot)) return -2;
  const ClientInfo& c = g_ClientInfoArray[slot];
  if (!Identified(c)) return -1;
  if (socketOut != nullptr) *socketOut = c.socket;
  if (typeOut != nullptr) *typeOut = c.clientType;
  const int value = (bit >= 0 && bit <= 31) ? static_cast<int>((c.clientControl >> bit) & 1u) : 0;
  return value != expected ? 1 : 0;
}

int GetEyeTrackRequestAt(int slot, ConnId* socketOut, int* typeOut) {
  if (!InRange(slot)) return -2;
  const ClientInfo& c = g_ClientInfoArray[slot];
  if (!Requester(c)) return -1;
  if (socketOut != nullptr) *socketOut = c.socket;
  if (typeOut != nullptr) *typeOut = c.clientType;
  return c.eyeTrackRequest;
}

int IncKeepAliveAnswers(ConnId socket) {
  ClientInfo* c = SlotOf(socket);
  if (c == nullptr) return -1;
  ++c->keepAliveAnswers;
  return 0;
}

// The codes are the reverse of those in GetEyeTrackRequestAt: -1 is a bad slot, -2 no match. Only
// a request of exactly 1 matches, and neither the module nor an unidentified connection is
// excluded.
int GetEyeTrackClientAt(int slot, ConnId* socketOut, int* typeOut) {
  if (!InRange(slot)) return -1;
  const ClientInfo& c = g_ClientInfoArray[slot];
  if (!Occupied(c) || c.eyeTrackRequest != 1) return -2;
  if (socketOut != nullptr) *socketOut = c.socket;
  if (typeOut != nullptr) *typeOut = c.clientType;
  return 0;
}

int ClearEyeTrackRequests() {
  for (ClientInfo& c : g_ClientInfoArray) c.eyeTrackRequest = 0;
  return 0;
}

int ClearFilmRequests() {
  for (ClientInfo& c : g_ClientInfoArray) c.filmRequest = 0;
  return 0;
}

// The returned pointer shares ownership, so the connection object stays alive for the caller even
// if its slot is freed meanwhile.
std::shared_ptr<ClientConnection> GetConnection(ConnId socket) {
  const ClientInfo* c = SlotOf(socket);
  return c != nullptr ? c->conn : nullptr;
}

}  // namespace ClientManage

namespace {
using Guard = std::lock_guard<CritSec>;
}

bool IsFilmWanted() {
  Guard lock(g_csClients);
  return ClientManage::CountFilmRequests() > 0;
}

bool IsEyeTrackWanted() {
  Guard lock(g_csClients);
  return ClientManage::CountEyeTrackRequests() > 0;
}

int DeleteEyeTrackClient() {
  // One lock covers both the search and the removal, so the id found cannot leave the table in
  // between. The result is 0 whether or not a client was there.
  Guard lock(g_csClients);
  ConnId id = NO_CONN;
  if (ClientManage::FindClientByType(CLIENT_TYPE_MODULE, &id, 0, nullptr) == 0) {
    ClientManage::DeleteClientInfo(id);
    LogPrint(2, "NOVIQ delete eyetrack client!\n");
  } else {
    LogPrint(1, "NOVIQ cann't find eyetrack client!\n");
  }
  return 0;
}

// Gives the first match in slot order. The lock is released on return, so the client may be gone
// by the time the id is used.
bool GetClientOfType(int type, ConnId* socketOut) {
  Guard lock(g_csClients);
  ConnId id = NO_CONN;
  if (ClientManage::FindClientByType(type, &id, 0, nullptr) != 0) return false;
  if (socketOut != nullptr) *socketOut = id;
  return true;
}

int ClearAllEyeTrackRequests() {
  Guard lock(g_csClients);
  return ClientManage::ClearEyeTrackRequests();
}

int ClearAllFilmRequests() {
  Guard lock(g_csClients);
  return ClientManage::ClearFilmRequests();
}
