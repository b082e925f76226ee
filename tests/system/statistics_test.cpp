// The statistics upload end to end: NOVIQService with the simulated display
// controller, and the statistics server, the internet-check site, the IP echo
// service and two geolocation services played by this test on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "common/registry.h"
#include "harness.h"
#include "testsupport/http_server.h"

namespace {

using namespace systest;
using testsupport::HttpAnswer;
using testsupport::HttpReply;
using testsupport::HttpTestServer;

constexpr const char* TOKEN = "0f1e2d3c4b5a69";
constexpr const char* PUBLIC_IP = "81.2.69.160";

// A reply the service judges by its body (longer than 134 bytes).
std::string Judged(const std::string& json) {
  return HttpReply(json, "HTTP/1.1 200 OK\r\nServer: statistics-test-server/1.0\r\nCache-Control: no-store");
}

std::string Body(const std::string& request) {
  const std::size_t end = request.find("\r\n\r\n");
  if (end == std::string::npos) return std::string();
  std::string body = request.substr(end + 4);
  if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) body.resize(body.size() - 2);
  return body;
}

Json::Value Record(const std::string& request) {
  Json::Value root;
  Json::Reader().parse(Body(request), root);
  return root;
}

// The values of this test's "TEST" actions in an upload.
std::vector<std::string> Markers(const std::string& request) {
  std::vector<std::string> markers;
  const Json::Value record = Record(request);
  for (const Json::Value& a : record["Action"]) {
    if (a["ACTION"].asString() == "TEST") markers.push_back(a["VALUE"].asString());
  }
  return markers;
}

std::string Newest(const std::string& request) {
  const auto m = Markers(request);
  return m.empty() ? std::string() : m.back();
}

bool Has(const std::string& request, const std::string& marker) {
  const auto m = Markers(request);
  return std::find(m.begin(), m.end(), marker) != m.end();
}

void WriteSetting(const char* key, const char* name, const std::string& value) {
  ASSERT_EQ(RegWriteString(HKEY_LOCAL_MACHINE, key, name, value.c_str(), static_cast<DWORD>(value.size())), 0);
}

bool TerminfoWritten() { return RegValueExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Statistics", "TERMINFO") == 0; }

class StatisticsSystem : public ::testing::Test {
 protected:
  // Waits for the n-th upload (counted from 1) whose newest test action is marker.
  std::string WaitUpload(const std::string& marker, int n, DWORD timeoutMs = kStepMs) {
    for (DWORD waited = 0; waited <= timeoutMs; waited += 50) {
      int seen = 0;
      for (const std::string& r : stats_.Requests()) {
        if (Newest(r) == marker && ++seen == n) return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto requests = stats_.Requests();
    ADD_FAILURE() << "no upload " << n << " with " << marker << "\n"
                  << (requests.empty() ? std::string() : requests.back()) << "\n"
                  << inst_.ReadLogs();
    return std::string();
  }
  void Act(const std::string& marker) {
    Json::Value msg = NqsNewMessage(NQS_MSG_STAT_ACTION, CLIENT_TYPE_APP1);
    msg[NQS_KEY_ACTION] = "TEST";
    msg[NQS_KEY_VALUE] = marker;
    ASSERT_TRUE(app_->Send(msg));
  }
  int Count(const std::string& text) {
    const std::string logs = inst_.ReadLogs();
    int n = 0;
    for (std::size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitCount(const std::string& text, int n) {
    for (DWORD waited = 0; waited < kStepMs; waited += 50) {
      if (Count(text) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void WriteStatCfg(const std::string& enable) {
    std::ofstream(inst_.Dir() / "config" / "stat.cfg")
        << R"({"host":"127.0.0.1","port":")" << stats_.Port() << R"(","enable":")" << enable << R"("})";
  }

  // The server's answer by the newest test action of the upload.
  HttpAnswer Answer(const std::string& request) {
    const std::string marker = Newest(request);
    const int n = ++answered_[marker];
    const std::string ok = Judged(R"({"Message":"OK"})");
    if (marker.empty()) return {""};  // lost reply: everything stays queued
    if (marker == "T1") return {Judged(R"({"Code":"3"})")};
    if (marker == "T2") return {n == 1 ? Judged(R"({"Message":"Error","Data":"Update Platform Error"})") : ok};
    if (marker == "T3") return {Judged(R"({"Message":"Error","Data":"Insert Action Error"})")};
    if (marker == "T4") return {n == 1 ? Judged(R"({"Code":"7"})") : ""};
    return {ok};
  }

  Installation inst_;
  std::map<std::string, int> answered_;
  HttpTestServer stats_{[this](const std::string& r) { return Answer(r); }};
  HttpTestServer site_{{{"HTTP/1.1 302 Found\r\nLocation: /home\r\nContent-Length: 0\r\n\r\n"}}};
  HttpTestServer echo_{{{HttpReply(PUBLIC_IP)}}};
  HttpTestServer geoA_{{{HttpReply(R"({"data":{"province":"none"}})")}}};
  HttpTestServer geoB_{{{HttpReply(R"({"city":"Berlin","loc":"52.52,13.40"})")}}};
  std::unique_ptr<Client> app_;
};

TEST_F(StatisticsSystem, UploadsAnswersAndStatCfg) {
  for (auto* s : {&stats_, &site_, &echo_, &geoA_, &geoB_}) s->Start();
  std::ofstream(inst_.Dir() / "config" / "noviq_endpoints.ini")
      << "[Statistics]\nserver = 127.0.0.1:" << stats_.Port() << "\ncheck_site1 = 127.0.0.1:" << site_.Port()
      << "\nip_echo1 = 127.0.0.1:" << echo_.Port() << "\ngeo_a = 127.0.0.1:" << geoA_.Port()
      << "\ngeo_b = http://127.0.0.1:" << geoB_.Port() << "\ngeo_token = " << TOKEN << "\n";
  // stat.cfg forces the upload on: the tray never switched statistics on.
  WriteStatCfg("force");
  WriteSetting("SOFTWARE\\NOVIQ", "Install_Dir", inst_.Dir().string());
  WriteSetting("SOFTWARE\\NOVIQ\\Log", "NQSERVER", "1285");
  WriteSetting("SOFTWARE\\NOVIQ\\Log", "LOGLEVEL", "3");

  inst_.AddProgram("wmic", "wmic.exe");
  inst_.AddProgram("y6sim");
  ASSERT_NE(inst_.Start("y6sim", {"--fixture", (fs::path(NOVIQ_SOURCE_DIR) / "sim/y6/fixtures/y6_default.ini").string()}),
            nullptr);
  for (int i = 0; i < 1000 && !fs::exists(inst_.Dir() / "run" / "y6sim.port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  inst_.SetConsoleSession("0");  // no tray of the service's own
  ASSERT_NE(inst_.StartService(), nullptr);
  const uint16_t port = inst_.WaitServicePort(kStepMs);
  app_ = Client::Connect(port);
  ASSERT_TRUE(app_);
  ASSERT_EQ(app_->Register(CLIENT_TYPE_APP1), 0);

  // The first upload waits for every fact group: the device's come with its
  // ready check. Each action wakes the worker.
  for (DWORD waited = 0; stats_.RequestCount() == 0 && waited < kReadyWaitMs + kStepMs; waited += 2000) {
    Json::Value msg = NqsNewMessage(NQS_MSG_STAT_ACTION, CLIENT_TYPE_APP1);
    msg[NQS_KEY_ACTION] = "POLL";
    msg[NQS_KEY_VALUE] = std::to_string(waited);
    ASSERT_TRUE(app_->Send(msg));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  }
  ASSERT_GE(stats_.RequestCount(), 1u) << inst_.ReadLogs();

  // The request: the record and the queued actions, with the network facts.
  const std::string first = stats_.Requests()[0];
  const std::string body = Body(first);
  const std::string head = "POST /Pell_NFS/NOVIQAddActions HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(stats_.Port()) +
                           "\r\nConnection: keep-alive\r\nUser-Agent: Mozilla / 5.0\r\nAccept: */*\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nContent-Type:application/json; charset=UTF-8\r\n\r\n";
  EXPECT_EQ(first, head + body + "\r\n");
  const Json::Value record = Record(first);
  EXPECT_EQ(record["Platform"]["SN"].asString(), "0A0B0C0D");
  EXPECT_EQ(record["Platform"]["UPDATE"].asString(), "0");
  EXPECT_EQ(record["NQUID"].asString(), record["Platform"]["UUID"].asString() + "-0A0B0C0D");
  EXPECT_NE(record["Platform"]["PCONFIG"].asString().find(",LOWVER "), std::string::npos);
  ASSERT_GE(record["Action"].size(), 1u);
  Json::Value action;
  for (const Json::Value& a : record["Action"]) {
    if (a["ACTION"].asString() == "START") action = a;
  }
  EXPECT_EQ(action["IP"].asString(), PUBLIC_IP);
  // Service A knew no city, so B was asked, with its token.
  EXPECT_EQ(action["Location"].asString(), "Berlin");
  EXPECT_EQ(action["GIS"].asString(), "52.52,13.40");
  ASSERT_EQ(geoB_.RequestCount(), 1u);
  EXPECT_NE(geoB_.Requests()[0].find(std::string("\r\nAuthorization:token=") + TOKEN + "\r\n"), std::string::npos);

  // The reply was lost: the actions come again with the next upload, which the
  // server refuses with code 3: kept again.
  Act("T1");
  const std::string t1 = WaitUpload("T1", 1);
  EXPECT_EQ(Record(t1)["Action"].size(), record["Action"].size() + 1);
  // "Update Platform Error": sent once more as a new installation, taken, and
  // only now is the installation recorded as reported.
  ASSERT_TRUE(WaitCount("STAT Server Insert Platform Error", 1));
  EXPECT_FALSE(TerminfoWritten());
  Act("T2");
  const std::string t2 = WaitUpload("T2", 1);
  EXPECT_TRUE(Has(t2, "T1"));
  EXPECT_EQ(Record(WaitUpload("T2", 2))["Platform"]["UPDATE"].asString(), "0");
  // The sent actions are gone; "Insert Action Error" empties the queue.
  Act("T3");
  const std::string t3 = WaitUpload("T3", 1);
  EXPECT_TRUE(TerminfoWritten());
  EXPECT_FALSE(Has(t3, "T2"));
  EXPECT_EQ(Record(t3)["Platform"]["UPDATE"].asString(), "2");
  // Code 7 asks for an internet check; the service is still online, so the
  // network facts are not looked up again.
  const std::size_t checks = site_.RequestCount();
  Act("T4");
  const std::string t4 = WaitUpload("T4", 1);
  EXPECT_EQ(Markers(t4), std::vector<std::string>{"T4"});
  WaitUpload("T4", 2);
  EXPECT_GT(site_.RequestCount(), checks);

  // stat.cfg "disable" wins over the tray's STATISTICS 1 ...
  WriteStatCfg("disable");
  const std::string enabledLine = "STAT Host@127.0.0.1:" + std::to_string(stats_.Port()) + ",En:1";
  const int enabledBefore = Count(enabledLine);
  Json::Value mode = NqsNewMessage(NQS_MSG_SET_BROADCAST_MODE, CLIENT_TYPE_TRAY);
  mode[NQS_KEY_BROADCAST_MODE] = 1;
  mode[NQS_KEY_STATISTICS_EN] = 1;
  mode[NQS_KEY_3DSHOW_EN] = 0;
  Json::Value off = mode;
  off[NQS_KEY_STATISTICS_EN] = 0;
  const fs::path go = inst_.Dir() / "go";
  const fs::path trayScript = inst_.Dir() / "tray.script";
  std::ofstream(trayScript) << "SEND " << ScriptLine(mode) << "\nAWAIT " << go.string() << "\nSEND "
                            << ScriptLine(off) << "\n";
  inst_.AddProgram("noviq_systest_client", "NOVIQTray");
  inst_.Start("NOVIQTray", {std::to_string(port), "7", (inst_.Dir() / "tray.txt").string(), "60000",
                            trayScript.string()});
  ASSERT_TRUE(WaitCount("STAT Host@127.0.0.1:" + std::to_string(stats_.Port()) + ",En:0", 1)) << inst_.ReadLogs();
  const int wakeups = Count("StatisticsThread Wakeup here.");
  Act("T5");
  ASSERT_TRUE(WaitCount("StatisticsThread Wakeup here.", wakeups + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // ... and "force" wins over its STATISTICS 0: T5 waited, and goes with T6.
  WriteStatCfg("force");
  std::ofstream(go) << "";
  ASSERT_TRUE(WaitCount(enabledLine, enabledBefore + 1)) << inst_.ReadLogs();
  Act("T6");
  const std::string t6 = WaitUpload("T6", 1);
  EXPECT_EQ(Markers(t6), (std::vector<std::string>{"T4", "T5", "T6"}));

  // Online once: the public address was looked up once, and the token never logged.
  EXPECT_EQ(echo_.RequestCount(), 1u);
  EXPECT_EQ(inst_.ReadLogs().find(TOKEN), std::string::npos);
  stats_.Stop();
  EXPECT_EQ(answered_.count("T5"), 0u);
}

}  // namespace
