// The bytes of one client connection as the service receives them: cut by the
// connection's deframer and handled by the dispatcher, against the real state
// store and client table with fake connections and no threads. The first byte
// picks the sender's role (unregistered, application, module, tray, debug
// tool), the second the size of each read, so messages split anywhere.
// Everything the service sends back must be well-framed JSON objects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "core/broadcast.h"
#include "core/client_table.h"
#include "core/dispatcher.h"
#include "core/dispatcher_requests.h"
#include "core/state_store.h"
#include "core/statistics.h"
#include "core/tcp_server.h"
#include "display/weaving/eyetrack_options.h"
#include "display/weaving/weave_params.h"
#include "fuzz_support.h"

namespace {

struct FakeConn : ServerConnection {
    void Close() override {}
    bool SendAll(const char* data, std::size_t len) override {
        sent.append(data, len);
        return true;
    }
    bool FindPeer(uint32_t*, std::filesystem::path*) const override { return false; }
    std::string sent;
};

// Every frame sent is a JSON object, and its NUL ends it.
void CheckSent(const std::string& bytes) {
    if (!bytes.empty() && bytes.back() != '\0') std::abort();
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::size_t begin = 0;
    while (begin < bytes.size()) {
        const std::size_t end = bytes.find('\0', begin);
        Json::Value v;
        std::string errors;
        if (!reader->parse(bytes.data() + begin, bytes.data() + end, &v, &errors) || !v.isObject()) std::abort();
        begin = end + 1;
    }
}

std::shared_ptr<FakeConn> AddPeer(int type, ConnId* id) {
    auto conn = std::make_shared<FakeConn>();
    *id = NewConnId();
    std::lock_guard<CritSec> lock(g_csClients);
    ClientManage::AddClientInfo(*id, conn);
    if (type != CLIENT_TYPE_UNKNOWN) ClientManage::SetClientType(*id, type);
    return conn;
}

const int kRoles[] = {CLIENT_TYPE_UNKNOWN, CLIENT_TYPE_APP1, CLIENT_TYPE_EYETRACK_MODULE, CLIENT_TYPE_TRAY,
                      CLIENT_TYPE_DEBUG_TOOL};

// Message 3 waits 20 ms after its answer and message 87 may start a program:
// both would slow the run to a crawl, and registration is reached through 2.
bool Skipped(const Json::Value& msg) {
    const Json::Value& number = msg[NQS_KEY_SERVER_MSG];
    if (!number.isInt()) return false;
    return number.asInt() == NQS_MSG_NOTICE_CLIENT_TYPE || number.asInt() == NQS_MSG_REG_UWP_APP_TO_SYS_EXEMPT_POOL;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Installation();
    CreateStateEvents();
    // The posts that would reach other threads do nothing here.
    RequestPosts posts;
    posts.xyzBackup = [] { return 0; };
    posts.xyzReload = [] { return 0; };
    posts.switchMode = [](const SwitchModeRecord*) { return 0; };
    posts.tick = [] { return 0; };
    SetRequestPosts(posts);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int role = kRoles[data[0] % (sizeof kRoles / sizeof kRoles[0])];
    const std::size_t chunk = 1 + data[1];
    data += 2;
    size -= 2;

    {
        std::lock_guard<CritSec> lock(g_csClients);
        ClientManage::ClearAll();
    }
    ResetSharedState();
    ResetEyetrackOptions();
    ResetWeaveResult();
    ResetPreset3DParams();
    RemoveStatActions(-1);

    // The peers that forwarded messages reach: a module and a tray.
    ConnId self = NO_CONN, module = NO_CONN, tray = NO_CONN;
    std::shared_ptr<FakeConn> moduleConn, trayConn;
    if (role != CLIENT_TYPE_EYETRACK_MODULE) moduleConn = AddPeer(CLIENT_TYPE_EYETRACK_MODULE, &module);
    if (role != CLIENT_TYPE_TRAY) trayConn = AddPeer(CLIENT_TYPE_TRAY, &tray);
    std::shared_ptr<FakeConn> conn = AddPeer(role, &self);

    auto deframer = std::make_unique<NqsDeframer>();
    for (std::size_t at = 0; at < size; at += chunk) {
        const std::size_t n = size - at < chunk ? size - at : chunk;
        for (Json::Value& msg : FeedFrames(deframer, reinterpret_cast<const char*>(data + at), n, self)) {
            if (Skipped(msg)) continue;
            DispatchClientMessage(std::move(msg), self);
        }
    }

    for (const auto& c : {conn, moduleConn, trayConn}) {
        if (c) CheckSent(c->sent);
    }
    std::lock_guard<CritSec> lock(g_csClients);
    ClientManage::ClearAll();
    return 0;
}
