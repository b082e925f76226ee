// Connections of the client table that record what the service sends them, for
// the tests of the eye-data road (dispatcher cases and weave broadcast).
#pragma once

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "core/client_table.h"
#include "core/dispatcher.h"
#include "core/state_store.h"
#include "core/tcp_server.h"

namespace roadtest {

class RecordingConn : public ServerConnection {
 public:
  void Close() override {}
  bool SendAll(const char* data, std::size_t len) override {
    std::lock_guard<std::mutex> lock(mu_);
    NqsDeframer::Result r = deframer_.Feed(data, len);
    for (Json::Value& m : r.messages) received_.push_back(std::move(m));
    cv_.notify_all();
    return true;
  }
  bool FindPeer(uint32_t*, std::filesystem::path*) const override { return false; }

  std::vector<Json::Value> Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  // Waits until at least n messages arrived; false on time-out.
  bool WaitCount(std::size_t n, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  NqsDeframer deframer_;
  std::vector<Json::Value> received_;
};

struct Peer {
  ConnId id;
  std::shared_ptr<RecordingConn> conn;
};

// A connection in the table, registered as `type` (none for a negative type).
inline Peer AddPeer(int type) {
  Peer p{NewConnId(), std::make_shared<RecordingConn>()};
  std::lock_guard<CritSec> lock(g_csClients);
  ClientManage::AddClientInfo(p.id, p.conn);
  if (type >= 0) ClientManage::SetClientType(p.id, type);
  return p;
}

inline ClientInfo SlotOf(ConnId id) {
  std::lock_guard<CritSec> lock(g_csClients);
  int type = 0, slot = -1;
  if (ClientManage::FindClientBySocket(&type, id, 0, &slot) != 0 || slot < 0) return ClientInfo{};
  return g_ClientInfoArray[slot];
}

inline Json::Value Msg(int number, int type) { return NqsNewMessage(number, type); }

inline Json::Value EyeData(int type, int faceNum, float lx, float ly, float lz, float rx, float ry, float rz) {
  Json::Value m = Msg(NQS_MSG_EYE_DATA, type);
  m[NQS_KEY_EYETRACKID] = 1;
  m[NQS_KEY_FACENUM] = faceNum;
  m[NQS_KEY_LX] = lx;
  m[NQS_KEY_LY] = ly;
  m[NQS_KEY_LZ] = lz;
  m[NQS_KEY_RX] = rx;
  m[NQS_KEY_RY] = ry;
  m[NQS_KEY_RZ] = rz;
  m[NQS_KEY_FX] = -5;
  m[NQS_KEY_FY] = 7;
  m[NQS_KEY_FW] = 120;
  m[NQS_KEY_FH] = 130;
  return m;
}

}  // namespace roadtest
