// The statistics worker against HTTP services on 127.0.0.1: the upload's request
// and the server's answers, the internet check, "stat.cfg", the public address
// and the geolocation services (plain and over TLS).
#include "core/stat_upload.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/registry.h"
#include "core/net_stream.h"
#include "core/state_store.h"
#include "core/statistics.h"
#include "platform/clock.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"
#include "stat_test_util.h"

namespace fs = std::filesystem;
using testsupport::HttpAnswer;
using testsupport::HttpReply;
using testsupport::HttpTestServer;

namespace {

constexpr const char* STAT_KEY = "SOFTWARE\\NOVIQ\\Statistics";
// Lower-case hex digits, as ReadStatEndpoints demands: EndpointSettings gives it the same digits
// in upper case and gets an empty token.
constexpr const char* TOKEN = "0123456789abcd";

using stattest::FixedLocalTime;

NetEndpoint Local(uint16_t port) { return {"127.0.0.1", port, false}; }

// A port where nothing listens.
uint16_t ClosedPort() {
  // Port 0 lets the system choose a free port. The number is read while the listener exists; once
  // it goes out of scope, connecting there fails unless another process takes the port.
  auto l = platform::TcpListener::Listen(0, 1);
  return l->Port();
}

// A reply the server judges by its JSON body (longer than 134 bytes).
std::string Judged(const std::string& json) {
  // The extra headers bring even a body like {"Code":0} over the limit. The bare "200 OK" replies
  // used elsewhere stay below it and count as accepted without any JSON.
  return HttpReply(json, "HTTP/1.1 200 OK\r\nServer: statistics-test-server/1.0\r\nCache-Control: no-store");
}

// ---- a test certificate authority ----

struct Pem {
  std::string cert, key;
};

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied into the
// string before the BIO is freed.
std::string ToPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// Passing no cipher writes the key unencrypted, so the test server can load it without a
// passphrase.
std::string ToPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// duplicate, so the extension made here still has to be freed; -1 appends it after those already
// present.
void AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// Builds either kind of certificate: without an issuer and san it is a self-signed CA, with them a
// server certificate signed by issuerKey. The caller owns the result and frees it with X509_free.
// The static serial gives each certificate of the run a number of its own.
X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, const char* san) {
  static long serial = 1;
  X509* x = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that permits the extensions added
  // below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Starting an hour in the past tolerates a small clock difference; the end lies one day (86400
  // seconds) ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The subject must be set by now, because a self-signed certificate copies its own name as the
  // issuer.
  X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x));
  if (san) {
    AddExt(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, issuer, NID_subject_alt_name, san);
  } else {
    // Chain verification accepts a certificate as an issuer when it is marked as a CA and, where
    // key usage is given, may sign certificates.
    AddExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it.
  X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
  return x;
}

// A CA and a server certificate for localhost and 127.0.0.1 signed by it.
struct TestCa {
  Pem ca, server;
  // The PEM texts are independent copies, so the certificates and keys can be freed here and the
  // struct needs no destructor.
  TestCa() {
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* caCert = MakeCert(caKey, "NOVIQ test CA", nullptr, nullptr, nullptr);
    X509* cert = MakeCert(key, "localhost", caCert, caKey, "DNS:localhost,IP:127.0.0.1");
    ca = {ToPem(caCert), ToPem(caKey)};
    server = {ToPem(cert), ToPem(key)};
    X509_free(cert);
    X509_free(caCert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
  }
};

// Lets the plain HTTP test server talk through a TLS stream. The server passes a waiting time
// while NetStream expects a moment on the tick clock, so both methods add the current tick count:
// Receive with ms = 500 at tick 1000 waits until 1500. Send allows a fixed 20 seconds.
class TlsIo : public HttpTestServer::Io {
 public:
  explicit TlsIo(std::unique_ptr<NetStream> s) : s_(std::move(s)) {}
  bool Send(const std::string& bytes) override { return s_->SendAll(bytes, platform::TickCount64() + 20000); }
  long Receive(char* buf, std::size_t len, DWORD ms) override {
    return s_->Receive(buf, len, platform::TickCount64() + ms);
  }

 private:
  std::unique_ptr<NetStream> s_;
};

class TlsTestServer : public HttpTestServer {
 public:
  TlsTestServer(std::vector<HttpAnswer> answers, Pem pem) : HttpTestServer(std::move(answers)), pem_(std::move(pem)) {}
  // Stopping here ends the serving while pem_ and the Wrap override still exist. By the time the
  // base destructor runs, both are gone.
  ~TlsTestServer() override { Stop(); }

 protected:
  std::unique_ptr<Io> Wrap(platform::TcpConnection& tcp) override {
    auto s = TlsServerStream(tcp, pem_.cert, pem_.key, platform::TickCount64() + 20000);
    // A failed handshake yields no stream. The client then never gets a request through, which is
    // what the rejected cases in GeolocationOverHttps count on.
    if (!s) return nullptr;
    return std::make_unique<TlsIo>(std::move(s));
  }

 private:
  Pem pem_;
};

// ---- the fixture: its own registry, installation folder and endpoints ----

class StatUploadTest : public ::testing::Test {
 protected:
  // The temporary registry comes first, so that Install_Dir is written there and not in the
  // machine's own. Install_Dir then points at a temporary folder whose config directory holds the
  // stat.cfg of the test. Clearing the endpoints leaves nothing to contact until a test names its
  // local servers.
  void SetUp() override {
    registry_ = std::make_unique<testsupport::TempRegistry>("stat_upload_");
    install_ = std::make_unique<testsupport::TempDir>("stat_install_");
    fs::create_directories(install_->path() / "config");
    const std::string dir = install_->path().string();
    ASSERT_EQ(RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ", "Install_Dir", dir.c_str(),
                             static_cast<DWORD>(dir.size())),
              0);
    // With a fixed clock the DATE and TIME texts in a request are known in advance and can be
    // compared exactly.
    SetStatClock({[] { return uint64_t(1000); }, FixedLocalTime});
    SetStatEndpoints({});
    RemoveStatActions(-1);
    g_StatEnabled = 0;
    SetInternetCheckRequest(false);
    {
      std::lock_guard<CritSec> lock(g_csStatRecord);
      g_StatRecord = NqStatRecord();
    }
  }
  // Time-out, endpoints, actions and clock are global to the process and would otherwise reach the
  // next test.
  void TearDown() override {
    SetStatNetTimeoutForTest(5000);
    SetStatEndpoints({});
    RemoveStatActions(-1);
    SetStatClock({});
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next LoadStatConfig. Opening it also discards the former content.
  void WriteStatCfg(const std::string& text) { std::ofstream(install_->path() / "config" / "stat.cfg") << text; }

  // Queues M0, M1 and so on, so the order of the values shows which actions are the oldest.
  static void Queue(int n) {
    for (int i = 0; i < n; ++i) AddStatAction("MENU", "M" + std::to_string(i));
  }
  static void UseServer(uint16_t port) {
    StatEndpoints e;
    e.server = Local(port);
    SetStatEndpoints(e);
  }
  // RegValueExists returns 0 when the value is present, hence the comparison.
  static bool TerminfoWritten() { return RegValueExists(HKEY_LOCAL_MACHINE, STAT_KEY, "TERMINFO") == 0; }

  std::unique_ptr<testsupport::TempRegistry> registry_;
  std::unique_ptr<testsupport::TempDir> install_;
};

// ---- the upload ----

TEST_F(StatUploadTest, RequestCarriesTheRecordAndActions) {
  {
    std::lock_guard<CritSec> lock(g_csStatRecord);
    g_StatRecord.UUID = "U";
    g_StatRecord.SN = "0000000A";
    g_StatRecord.DISPLAY = "NQ27";
    g_StatRecord.EID = "E1";
    g_StatRecord.FIRMVER = "00000011";
    g_StatRecord.ETDEV = "Tobii";
    g_StatRecord.PCONFIG = "cpu,gpu ,8MB,LOWVER 12";
    g_StatRecord.NQUID = "U-0000000A";
    g_StatRecord.IP = "1.2.3.4";
    g_StatRecord.Location = "Town";
    g_StatRecord.GIS = "5,6";
  }
  AddStatAction("START", "1.0");
  HttpTestServer server({{"HTTP/1.1 200 OK\r\n\r\n"}});
  server.Start();
  UseServer(server.Port());
  SendStatistics(1);

  // Written out in full because the request is compared byte for byte, key order and indentation
  // included. The action carries the record's address, place and coordinates next to its own time.
  // UPDATE is "0" as the registry holds no TERMINFO yet.
  const std::string body =
      "{\n"
      "   \"Action\" : [\n"
      "      {\n"
      "         \"ACTION\" : \"START\",\n"
      "         \"DATE\" : \"2026-03-07\",\n"
      "         \"GIS\" : \"5,6\",\n"
      "         \"IP\" : \"1.2.3.4\",\n"
      "         \"Location\" : \"Town\",\n"
      "         \"TIME\" : \"09:05:04.021\",\n"
      "         \"VALUE\" : \"1.0\"\n"
      "      }\n"
      "   ],\n"
      "   \"NQUID\" : \"U-0000000A\",\n"
      "   \"Platform\" : {\n"
      "      \"DISPLAY\" : \"NQ27\",\n"
      "      \"EID\" : \"E1\",\n"
      "      \"ETDEV\" : \"Tobii\",\n"
      "      \"FIRMVER\" : \"00000011\",\n"
      "      \"PCONFIG\" : \"cpu,gpu ,8MB,LOWVER 12\",\n"
      "      \"SN\" : \"0000000A\",\n"
      "      \"TIME\" : \"2026-03-07 09:05:04.021\",\n"
      "      \"UPDATE\" : \"0\",\n"
      "      \"UUID\" : \"U\"\n"
      "   }\n"
      "}\n";
  // Content-Length counts the JSON alone; the line break sent after the body is not included.
  const std::string expected = "POST /Pell_NFS/NOVIQAddActions HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(server.Port()) +
                               "\r\nConnection: keep-alive\r\nUser-Agent: Mozilla / 5.0\r\nAccept: */*\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) +
                               "\r\nContent-Type:application/json; charset=UTF-8\r\n\r\n" + body + "\r\n";
  server.Stop();
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0], expected);
  EXPECT_TRUE(GetStatActions().empty());
}

// Each answer of the server and what becomes of the three waiting actions when
// the first two were sent.
TEST_F(StatUploadTest, ServerAnswersAndTheQueue) {
  const std::string updateError = Judged(R"({"Message":"Error","Data":"Update Platform Error"})");
  const std::string ok = Judged(R"({"Message":"OK"})");
  // One scripted exchange. The answers are served in order, one for each connection or request,
  // and the remaining fields describe the state after SendStatistics(2) ran on three queued
  // actions.
  struct Case {
    const char* name;
    std::vector<HttpAnswer> answers;
    std::size_t requests;
    std::size_t left;  // actions still queued
    bool reported;     // TERMINFO written
    bool checkRequested;
  };
  // Of three actions, 1 left means the two sent were accepted and removed, 3 means they are kept
  // for another try, and 0 means the whole queue was dropped. TERMINFO is written for accepted
  // uploads but not when the queue is dropped. Code 7 is the one that asks for an internet check,
  // and the platform update error is the one answered with a second request.
  const Case cases[] = {
      {"short reply", {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}, 1, 1, true, false},
      {"code 0", {{Judged(R"({"Code":0})")}}, 1, 1, true, false},
      {"code 3", {{Judged(R"({"Code":"3"})")}}, 1, 3, false, false},
      {"other data", {{Judged(R"({"Message":"Error","Data":"Later"})")}}, 1, 1, true, false},
      {"update error, resent", {{updateError}, {ok}}, 2, 1, true, false},
      {"update error twice", {{updateError}, {updateError}}, 2, 3, false, false},
      {"insert platform error", {{Judged(R"({"Message":"Error","Data":"Insert Platform Error"})")}}, 1, 3, false,
       false},
      {"insert action error", {{Judged(R"({"Message":"Error","Data":"Insert Action Error"})")}}, 1, 0, false, false},
      {"network error", {{Judged(R"({"Code":"7"})")}}, 1, 3, false, true},
      {"code of the wrong type", {{Judged(R"({"Code":{"n":1}})")}}, 1, 3, false, false},
      {"root not an object", {{Judged(R"(["Code","3"])")}}, 1, 3, false, false},
      {"lost reply", {{""}}, 1, 3, false, false},
      // A busy page in front of the server is not its answer.
      {"body not JSON", {{Judged("<html><body>Service busy</body></html>")}}, 1, 3, false, false},
      {"object followed by other text", {{Judged(R"({"Code":0}<html></html>)")}}, 1, 3, false, false},
      // Only the first 8192 bytes are read: the rest of the answer is unknown.
      {"cut inside the object", {{Judged(R"({"Pad":")" + std::string(1 << 20, 'x') + R"(","Code":"3"})")}}, 1, 3,
       false, false},
      {"cut after a whole object", {{Judged(R"({"Code":0})" + std::string(1 << 20, ' '))}}, 1, 3, false, false},
      // The whole reply is judged, not its first piece.
      {"reply in two pieces", {{Judged(R"({"Code":"3"})"), false, 120}}, 1, 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the key no TERMINFO exists, so each case starts as an installation that has not been
    // reported, and a value found afterwards was written by this case.
    platform::DeleteRegTree(HKEY_LOCAL_MACHINE, STAT_KEY);
    RemoveStatActions(-1);
    SetInternetCheckRequest(false);
    Queue(3);
    HttpTestServer server(c.answers);
    server.Start();
    UseServer(server.Port());
    SendStatistics(2);
    server.Stop();
    const auto requests = server.Requests();
    // Stops the test on a wrong count, since the resend is read at index 1 below.
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(GetStatActions().size(), c.left);
    EXPECT_EQ(TerminfoWritten(), c.reported);
    EXPECT_EQ(GetInternetCheckRequest(), c.checkRequested);
    if (c.requests == 2) {
      // The resend reports a new installation.
      EXPECT_NE(requests[1].find("\"UPDATE\" : \"0\""), std::string::npos);
    }
  }
}

// A code beyond the int range neither overflows nor wraps round into a code
// that acts on the queue ("4294967300" used to read as 4: the queue emptied).
TEST(StatAnswer, CodeBeyondTheIntRangeActsOnNothing) {
  // 4294967300 is 2^32 + 4 and would be cut to 4. -2147483648 has no positive counterpart in an
  // int, so negating it would overflow. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // number can hold.
  for (const char* code : {"4294967300", "-2147483648", "9223372036854775808", "-4294967298"}) {
    const int result = JudgeServerReply(Judged(std::string(R"({"Code":")") + code + "\"}"));
    // These are the results that have an effect of their own elsewhere, such as 0 for an accepted
    // upload, so an out-of-range code must give none of them.
    for (int acting : {0, -2, -3, -4, -6, -7}) EXPECT_NE(result, acting) << code;
  }
  // A code is returned negated. The largest int still passes unchanged in size, which fixes the
  // upper edge of the range.
  EXPECT_EQ(JudgeServerReply(Judged(R"({"Code":"2147483647"})")), -2147483647);
}

// A stated length near the top of the range (or a negative one, which reads
// as such) must not count as arrived: the reply is read to the stream's end.
TEST(StatAnswer, HugeContentLengthWaitsForTheStreamsEnd) {
  // Plays a connection that delivers the headers in one read and the body in the next, then
  // reports the end with 0. A reader that thinks the reply complete after the headers never
  // fetches the body.
  class Pieces : public NetStream {
   public:
    explicit Pieces(const std::string& length)
        : pieces_{"HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n", R"({"Code":"3"})"} {}
    bool SendAll(const std::string&, ULONGLONG) override { return true; }
    long Receive(char* buf, std::size_t len, ULONGLONG) override {
      if (next_ == 2) return 0;
      const std::string& piece = pieces_[next_++];
      // The index has already moved on, so a piece longer than the caller's buffer would lose its
      // tail. The pieces have to stay short.
      const std::size_t n = std::min(len, piece.size());
      std::copy_n(piece.data(), n, buf);
      return static_cast<long>(n);
    }

   private:
    std::string pieces_[2];
    int next_ = 0;
  };
  // The first text is 2^64 - 1: adding the header size to it wraps to a small number, which looks
  // as if it had already arrived. "-1" read as an unsigned number gives the same value.
  for (const char* length : {"18446744073709551615", "-1"}) {
    Pieces stream(length);
    // The highest possible deadline keeps the time-out out of play, so the reading ends at the end
    // of the stream.
    const std::string reply = ReadHttpReply(stream, 8192, ~ULONGLONG{0});
    EXPECT_NE(reply.find(R"({"Code":"3"})"), std::string::npos) << length;
  }
}

// A failed upload reports the same change again next time.
TEST_F(StatUploadTest, ChangeIsReportedUntilAnUploadSucceeds) {
  const std::string digest = "0123";
  // A stored TERMINFO that does not match the current record, together with an EUID equal to the
  // record's NQUID, is the state in which an upload reports a change ("1") and not a new
  // installation ("0").
  ASSERT_EQ(RegWriteString(HKEY_LOCAL_MACHINE, STAT_KEY, "TERMINFO", digest.c_str(), 4), 0);
  ASSERT_EQ(RegWriteString(HKEY_LOCAL_MACHINE, STAT_KEY, "EUID", "-", 1), 0);
  {
    std::lock_guard<CritSec> lock(g_csStatRecord);
    g_StatRecord.NQUID = "-";
  }
  Queue(1);
  // The empty first answer loses the reply; the second one accepts the same upload.
  HttpTestServer server({{""}, {"HTTP/1.1 200 OK\r\n\r\n"}});
  server.Start();
  UseServer(server.Port());
  SendStatistics(1);  // lost reply
  char stored[64] = {};
  RegReadString(HKEY_LOCAL_MACHINE, STAT_KEY, "TERMINFO", stored, sizeof stored, nullptr);
  // The lost reply must leave the old digest in place. Had it been replaced, the next upload would
  // see no change to report.
  EXPECT_EQ(std::string(stored), digest);
  SendStatistics(1);
  server.Stop();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& r : requests) EXPECT_NE(r.find("\"UPDATE\" : \"1\""), std::string::npos);
  RegReadString(HKEY_LOCAL_MACHINE, STAT_KEY, "TERMINFO", stored, sizeof stored, nullptr);
  EXPECT_NE(std::string(stored), digest);
  EXPECT_TRUE(GetStatActions().empty());
}

TEST_F(StatUploadTest, ServerEntriesAndNoServer) {
  Queue(1);
  // The result -6 also shows that the call returns at once with an error code instead of reporting
  // success when the server entry is unset.
  EXPECT_EQ(SendMsgToServer("{}"), -6);  // no server configured: nothing to reach

  // stat.cfg names a server that is down: the built-in one takes the upload.
  HttpTestServer builtIn({{"HTTP/1.1 200 OK\r\n\r\n"}});
  builtIn.Start();
  UseServer(builtIn.Port());
  // The port is given as a string. After loading, the file's server is entry 0 and the built-in
  // one entry 1, so the refused connection to the first leads to the second.
  WriteStatCfg(R"({"host":"127.0.0.1","port":")" + std::to_string(ClosedPort()) + R"("})");
  LoadStatConfig();
  EXPECT_EQ(SendMsgToServer("{}"), 0);
  builtIn.Stop();
  EXPECT_EQ(builtIn.RequestCount(), 1u);
}

// ---- stat.cfg ----

TEST_F(StatUploadTest, StatCfg) {
  // Port 9989 on the local address serves as the built-in server, recognisable below wherever a
  // file could not be used.
  StatEndpoints e;
  e.server = Local(9989);
  SetStatEndpoints(e);
  struct Case {
    const char* text;  // null: no file
    int enabledBefore;
    std::string host;
    uint16_t port;
    int enabledAfter;
  };
  // "force" turns the statistics on, "disable" turns them off, and another word leaves the setting
  // alone. The port may be a string or a number. An unusable file is ignored as a whole: in the
  // row with an object as host, its "disable" has no effect either.
  const Case cases[] = {
      {R"({"host":"stats.example","port":"9000"})", 1, "stats.example", 9000, 1},
      {R"({"host":"a","port":9001,"enable":"force"})", 0, "a", 9001, 1},
      {R"({"host":"a","port":"9001","enable":"disable"})", 1, "a", 9001, 0},
      {R"({"host":"a","port":"9001","enable":"sometimes"})", 1, "a", 9001, 1},
      {nullptr, 1, "127.0.0.1", 9989, 1},
      // Unusable files take the missing-file path and never end the service.
      {R"({"host":{"name":"a"},"port":"1","enable":"disable"})", 1, "127.0.0.1", 9989, 1},
      {R"({"host":"a","enable":["force"]})", 0, "127.0.0.1", 9989, 0},
      {R"(["host","a"])", 0, "127.0.0.1", 9989, 0},
      {"host=a", 0, "127.0.0.1", 9989, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "no file");
    // A previous file named another server.
    WriteStatCfg(R"({"host":"before","port":"1"})");
    // Loads a different server first, so that a bad or missing file is seen to bring back the
    // built-in one and not merely to leave entry 0 untouched.
    LoadStatConfig();
    fs::remove(install_->path() / "config" / "stat.cfg");
    if (c.text) WriteStatCfg(c.text);
    g_StatEnabled = c.enabledBefore;
    LoadStatConfig();
    EXPECT_EQ(GetStatServer(0).host, c.host);
    EXPECT_EQ(GetStatServer(0).port, c.port);
    EXPECT_EQ(g_StatEnabled.load(), c.enabledAfter);
    // Entry 1 stays the built-in server in every case, whatever the file names.
    EXPECT_EQ(GetStatServer(1).host, "127.0.0.1");
  }
  // An empty file changes nothing.
  WriteStatCfg(R"({"host":"kept","port":"2"})");
  LoadStatConfig();
  WriteStatCfg("");
  LoadStatConfig();
  EXPECT_EQ(GetStatServer(0).host, "kept");
}

TEST_F(StatUploadTest, EndpointSettings) {
  const fs::path file = install_->path() / "config" / STAT_ENDPOINTS_FILE;
  std::ofstream(file) << "[Statistics]\nserver = stats.example\ncheck_site1 = 127.0.0.1:8080\n"
                         "check_site2 = bad host\nip_echo1 = echo:99999\nip_echo2 = echo.example:81\n"
                         "geo_a = geo.example\ngeo_b = https://localhost:8443/\ngeo_token = 0123456789ABCD\n"
                         "geo_ca_file = /tmp/ca.pem\n";
  // Missing ports take a default by entry: 9989 for the statistics server and 80 for plain HTTP.
  // An entry is dropped entirely when a part of it is bad: "echo:99999" exceeds 65535, so its host
  // is unset too, while its neighbour ip_echo2 is still read.
  StatEndpoints e = ReadStatEndpoints(file);
  EXPECT_EQ(e.server.host, "stats.example");
  EXPECT_EQ(e.server.port, 9989);
  EXPECT_EQ(e.checkSites[0].host, "127.0.0.1");
  EXPECT_EQ(e.checkSites[0].port, 8080);
  EXPECT_EQ(e.checkSites[1].host, "");  // malformed: unset
  EXPECT_EQ(e.ipEcho[0].host, "");
  EXPECT_EQ(e.ipEcho[1].port, 81);
  EXPECT_EQ(e.ipEcho[2].host, "");
  EXPECT_EQ(e.geoA.port, 80);
  EXPECT_EQ(e.geoB.host, "localhost");
  EXPECT_EQ(e.geoB.port, 8443);
  EXPECT_TRUE(e.geoB.tls);
  EXPECT_EQ(e.geoToken, "");  // only lower-case hex digits
  EXPECT_EQ(e.caFile, "/tmp/ca.pem");

  // Reopening the file replaces its content. An http address gives port 80 and no TLS, the
  // counterpart of the https entry above.
  std::ofstream(file) << "[Statistics]\ngeo_b = http://geo.example\ngeo_token = " << TOKEN << "\n";
  e = ReadStatEndpoints(file);
  EXPECT_EQ(e.geoB.port, 80);
  EXPECT_FALSE(e.geoB.tls);
  EXPECT_EQ(e.geoToken, TOKEN);
  // A file that does not exist yields unset endpoints, not an error.
  EXPECT_EQ(ReadStatEndpoints(install_->path() / "none.ini").server.host, "");
}

// ---- HTTP GET ----

// A kept-alive reply of exactly 1024 bytes ends on its stated length, long
// before the receive time-out.
TEST_F(StatUploadTest, KeptAliveReplyOfTenTwentyFourBytesEnds) {
  // The first reply serves to measure the headers: its size less the 944 bytes of body. The second
  // uses that to bring the total to 1024. This works as long as both body lengths have three
  // digits, since Content-Length is part of the headers; the assertion confirms it.
  std::string reply = HttpReply(std::string(1024 - 80, 'x'));
  reply = HttpReply(std::string(1024 - (reply.size() - (1024 - 80)), 'x'));
  ASSERT_EQ(reply.size(), 1024u);
  HttpTestServer server({{reply, false}});
  server.Start();
  // The time-out is twice the limit checked below, so a reader that waits for more data after the
  // last byte fails the test instead of merely being slow.
  SetStatNetTimeoutForTest(60000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpGet(Local(server.Port()), nullptr, nullptr), reply);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  server.Stop();
  EXPECT_EQ(server.Requests()[0], "GET / HTTP/1.1\r\nHOST: 127.0.0.1\r\nUser-Agent: Mozilla/4.0\r\n\r\n");
}

TEST_F(StatUploadTest, ReplyWithoutLengthEndsWithTheConnection) {
  // Nothing states the length here, and the 3000-byte body arrives in several pieces, so only the
  // closed connection marks the end.
  const std::string reply = "HTTP/1.0 200 OK\r\n\r\n" + std::string(3000, 'y');
  HttpTestServer server({{reply, true, 1024}});
  server.Start();
  EXPECT_EQ(HttpGet(Local(server.Port()), nullptr, nullptr), reply);
  // An unreachable server gives an empty text, the same as no answer.
  EXPECT_EQ(HttpGet(Local(ClosedPort()), nullptr, nullptr), "");
}

// ---- public address ----

TEST(PublicIp, ParseLastLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"1.2.3.4", ""},  // no line before it
      {"HTTP/1.1 200 OK\r\n\r\n1.2.3.4", "1.2.3.4"},
      {"HTTP/1.1 200 OK\r\n\r\n81.2.69.160\r\n\r\n", "81.2.69.160"},
      {"x\n255.255.255.255", "255.255.255.255"},
      {"x\n0.0.0.0", "0.0.0.0"},
      {"x\n256.1.1.1", ""},
      {"x\n1.2.3", ""},
      {"x\n1.2.3.4.5", ""},
      {"x\n-1.2.3.4", ""},
      {"x\n<html>1.2.3.4</html>", ""},
      {"x\n001.02.3.4", "1.2.3.4"},
      // Numbers beyond the int range do not wrap round into 0..255.
      {"x\n4294967297.1.1.1", ""},
      {"x\n1.2.3.18446744073709551620", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePublicIp(c.first), c.second) << c.first;
}

// The first service answers with a page, so the second is asked. Its valid address ends the
// search, and the third must not see a request.
TEST_F(StatUploadTest, NonAddressAnswerLeadsToTheNextEchoService) {
  HttpTestServer first({{HttpReply("<html>busy</html>")}});
  HttpTestServer second({{HttpReply("81.2.69.160\n")}});
  HttpTestServer third({{HttpReply("9.9.9.9")}});
  for (auto* s : {&first, &second, &third}) s->Start();
  StatEndpoints e;
  e.ipEcho[0] = Local(first.Port());
  e.ipEcho[1] = Local(second.Port());
  e.ipEcho[2] = Local(third.Port());
  SetStatEndpoints(e);
  EXPECT_EQ(GetPublicIp(), "81.2.69.160");
  for (auto* s : {&first, &second, &third}) s->Stop();
  EXPECT_EQ(first.RequestCount(), 1u);
  EXPECT_EQ(second.RequestCount(), 1u);
  EXPECT_EQ(third.RequestCount(), 0u);
}

// ---- geolocation ----

TEST_F(StatUploadTest, GeolocationServices) {
  // Service A is asked first and B, which gives Berlin, stands in for it. The expected city
  // therefore tells which answer was used, and bAsked checks that B was left alone when A settled
  // the matter.
  struct Case {
    const char* name;
    std::vector<HttpAnswer> a;  // empty: service A not configured
    std::string city, coordinates;
    bool bAsked;
  };
  const std::string bCity = R"({"city":"Berlin","loc":"52.52,13.40"})";
  // An empty body from A ends the lookup with empty results, whereas an answer without a usable
  // city, or none at all, passes the question on to B. In the last row five characters take 15
  // bytes and leave one for the terminator; the sixth is dropped whole and not cut in the middle.
  // The coordinates are shortened from 70 to 63 characters.
  const Case cases[] = {
      {"A answers", {{HttpReply(R"({"data":{"city":"Hangzhou","latitude":"30.27","longitude":"120.15"}})")}},
       "Hangzhou", "30.27,120.15", false},
      {"A empty body", {{HttpReply("")}}, "", "", false},
      {"A without a city", {{HttpReply(R"({"code":1})")}}, "Berlin", "52.52,13.40", true},
      {"A of the wrong type", {{HttpReply(R"({"data":"none"})")}}, "Berlin", "52.52,13.40", true},
      {"A root not an object", {{HttpReply(R"([1,2])")}}, "Berlin", "52.52,13.40", true},
      {"A silent", {{""}}, "Berlin", "52.52,13.40", true},
      {"A not configured", {}, "Berlin", "52.52,13.40", true},
      // Six characters of three bytes each: five fit the 16-byte field.
      {"long texts",
       {{HttpReply(R"({"city":"乌鲁木齐市区","loc":")" + std::string(70, '7') + R"("})")}},
       "乌鲁木齐市",
       std::string(63, '7'),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer a(c.a);
    HttpTestServer b({{HttpReply(bCity)}});
    a.Start();
    b.Start();
    StatEndpoints e;
    // Leaving geoA unset is how a case describes a service that is not configured; the server
    // itself runs either way.
    if (!c.a.empty()) e.geoA = Local(a.Port());
    e.geoB = Local(b.Port());
    e.geoToken = TOKEN;
    SetStatEndpoints(e);
    std::string city, coordinates;
    GetGeoLocation("81.2.69.160", &city, &coordinates);
    a.Stop();
    b.Stop();
    EXPECT_EQ(city, c.city);
    EXPECT_EQ(coordinates, c.coordinates);
    // Stops before the request is read at index 0 when B was not asked as expected.
    ASSERT_EQ(b.RequestCount(), c.bAsked ? 1u : 0u);
    if (!c.a.empty()) {
      EXPECT_EQ(a.Requests()[0],
                "GET /client/v1/Ip/getInfoNew HTTP/1.1\r\nHOST: 127.0.0.1\r\nUser-Agent: Mozilla/5.0\r\n"
                "Accept: text/html;application/json\r\nAccept-Charset: utf-8\r\n\r\n");
    }
    if (c.bAsked) {
      EXPECT_EQ(b.Requests()[0],
                std::string("GET /81.2.69.160 HTTP/1.1\r\nAuthorization:token=") + TOKEN + "\r\nHOST: 127.0.0.1\r\n\r\n");
    }
  }
}

// Service B over https: the same request inside TLS, the chain and name verified.
TEST_F(StatUploadTest, GeolocationOverHttps) {
  const TestCa ca;
  // Has the same name as the first CA but another key, so a check that compared issuer names alone
  // would accept it wrongly.
  const TestCa other;
  const fs::path caFile = install_->path() / "ca.pem";
  const fs::path otherFile = install_->path() / "other.pem";
  std::ofstream(caFile) << ca.ca.cert;
  std::ofstream(otherFile) << other.ca.cert;
  struct Case {
    const char* name;
    std::string host;
    fs::path caFile;
    const char* city;
  };
  const Case cases[] = {
      {"trusted, by name", "localhost", caFile, "Berlin"},
      {"trusted, by address", "127.0.0.1", caFile, "Berlin"},
      {"another CA", "localhost", otherFile, ""},
      {"unreadable CA file", "localhost", install_->path() / "none.pem", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer b({{HttpReply(R"({"city":"Berlin","loc":"52.52,13.40"})")}}, ca.server);
    b.Start();
    StatEndpoints e;
    e.geoB = {c.host, b.Port(), true};
    e.geoToken = TOKEN;
    e.caFile = c.caFile.string();
    SetStatEndpoints(e);
    std::string city, coordinates;
    GetGeoLocation("81.2.69.160", &city, &coordinates);
    b.Stop();
    EXPECT_EQ(city, c.city);
    // An empty city marks the cases in which the handshake has to fail; for the others the request
    // inside TLS must equal the plain one, with the host as configured.
    if (*c.city) {
      ASSERT_EQ(b.RequestCount(), 1u);
      EXPECT_EQ(b.Requests()[0], "GET /81.2.69.160 HTTP/1.1\r\nAuthorization:token=" + std::string(TOKEN) +
                                     "\r\nHOST: " + c.host + "\r\n\r\n");
    } else {
      EXPECT_EQ(b.RequestCount(), 0u);  // nothing readable got through
    }
  }
}

// ---- internet check and the worker's turn ----

TEST_F(StatUploadTest, InternetCheck) {
  // A 404 is enough to count as online, because it proves that an HTTP server was reached. The
  // other server replies with text that is not HTTP, as a check for answers that must not count.
  HttpTestServer site({{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}});
  HttpTestServer noHttp({{"hello\r\n"}});
  site.Start();
  noHttp.Start();
  StatEndpoints e;
  EXPECT_EQ(CheckInternet(), 0);  // nothing configured
  // The first site refuses the connection, so the result depends on the second one being tried.
  e.checkSites[0] = Local(ClosedPort());
  e.checkSites[1] = Local(site.Port());
  SetStatEndpoints(e);
  EXPECT_EQ(CheckInternet(), 1);
  e.checkSites[1] = Local(noHttp.Port());
  SetStatEndpoints(e);
  EXPECT_EQ(CheckInternet(), 0);
  site.Stop();
  noHttp.Stop();
  ASSERT_EQ(site.RequestCount(), 1u);
  // Searching backwards from position 0 can match at the very start alone, so this tests what the
  // request begins with.
  EXPECT_EQ(site.Requests()[0].rfind("GET / HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(site.Requests()[0].find("\r\nUser-Agent: SP_InetStatus/1.0\r\n"), std::string::npos);

  // The check reads stat.cfg.
  WriteStatCfg(R"({"host":"after.check","port":"1"})");
  // The return value does not matter here; the call is made for its side effect on server entry 0.
  CheckInternet();
  EXPECT_EQ(GetStatServer(0).host, "after.check");
}

TEST_F(StatUploadTest, GoingOnlineFillsTheNetworkFactsOnce) {
  HttpTestServer site({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  HttpTestServer echo({{HttpReply("81.2.69.160")}});
  HttpTestServer stats({{"HTTP/1.1 200 OK\r\n\r\n"}});
  for (auto* s : {&site, &echo, &stats}) s->Start();
  StatEndpoints e;
  e.server = Local(stats.Port());
  e.checkSites[0] = Local(site.Port());
  e.ipEcho[0] = Local(echo.Port());
  SetStatEndpoints(e);
  {
    std::lock_guard<CritSec> lock(g_csInfoReady);
    // A set bit stands for facts still to be collected. The turn that goes online has to clear it.
    g_InfoReadyMask = INFO_NET;
  }
  g_StatEnabled = 1;
  Queue(2);

  // Kept across the turns, since the worker remembers in it what it has done before.
  StatThreadState state;
  StatisticsWakeup(state);  // no check asked: offline, nothing sent
  EXPECT_EQ(site.RequestCount(), 0u);
  // Both turns ask for a check and the site sees both, but the address is looked up in one of them
  // alone: 2 requests to the site against 1 to the echo service.
  for (int turn = 0; turn < 2; ++turn) {
    RequestInternetCheck();
    StatisticsWakeup(state);
    EXPECT_TRUE(GetInternetStatus());
  }
  for (auto* s : {&site, &echo, &stats}) s->Stop();
  EXPECT_EQ(site.RequestCount(), 2u);
  EXPECT_EQ(echo.RequestCount(), 1u);
  EXPECT_EQ(CopyStatRecord().IP, "81.2.69.160");
  EXPECT_EQ(GetInfoReadyMask(), 0u);
  ASSERT_EQ(stats.RequestCount(), 1u);  // the second turn found the queue empty
  // The address found in the same turn is already in the upload, so the lookup has to come before
  // the sending.
  EXPECT_NE(stats.Requests()[0].find("\"IP\" : \"81.2.69.160\""), std::string::npos);
  EXPECT_TRUE(GetStatActions().empty());
}

TEST_F(StatUploadTest, NetworkFactsAreMarkedCollectedWhenLookupsFail) {
  {
    std::lock_guard<CritSec> lock(g_csInfoReady);
    g_InfoReadyMask = INFO_NET;
  }
  // SetUp left the endpoints unset, so no lookup can succeed. The bit is cleared all the same;
  // otherwise whoever waits for these facts on a machine without a network would wait for good.
  EXPECT_EQ(Update_CIS_NetworkInfo(), 0);
  EXPECT_EQ(GetInfoReadyMask(), 0u);
  EXPECT_EQ(CopyStatRecord().IP, "");
}

}  // namespace
