/*
 * Keeps a local TCP link to the core service. StartCoreLink runs connection passes: ConnectCore
 * finds a port, starts a receive thread and sends the registration, and the acknowledgement comes
 * back through DispatchCoreMessage on that thread, which sets the event StartCoreLink waits for.
 * Afterwards the receive thread answers requests on the socket they came from, while eye data and
 * status go out on the current socket. Sockets, threads, cameras and status each have a lock of
 * their own; no method holds two of them at once, so there is no locking order to keep.
 */
#include "ettobii/core_link.h"

#include "common/log.h"
#include "common/protocol.h"
#include "ettobii/varu_log.h"
#include "platform/clock.h"

namespace ettobii {

namespace {
constexpr int kClientType = CLIENT_TYPE_EYETRACK_MODULE;
constexpr unsigned kConnectTimeoutMs = 2000;
// The service's own send time-out: a service that stops reading costs a send
// this long, counted as a failed send, never a thread blocked for good.
constexpr unsigned kSendTimeoutMs = 1000;
// The size of one read, not a limit on messages: 1200 bytes take at least three reads, and the
// deframer joins them.
constexpr size_t kReceiveBytes = 512;
}  // namespace

// The ports, pause and level setter have no lock, and a receive thread reads the setter, so
// replace them before StartCoreLink.
CoreLink::CoreLink(int runMode)
    : runMode_(runMode),
      ports_(NQS_PORTS, NQS_PORTS + NQS_PORT_COUNT),
      sleep_([](unsigned ms) { platform::SleepMs(ms); }),
      setLevel_([](int level) { LogSetLevel(level, -1); }) {
    SetCameras({"Tobii Camera"});
}

CoreLink::~CoreLink() { Close(); }

// Shutting the sockets down makes the blocked receives fail, which lets the joins finish. A second
// call finds no threads left, so the destructor may follow an explicit Close. It must not run on a
// receive thread, which would then join itself.
void CoreLink::Close() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(threadsLock_);
        for (auto& s : passes_) s->Shutdown();
        threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
}

// The pass given up after a time-out: its receive thread wakes and ends, and
// its socket goes with it, so endless passes keep no threads or sockets.
void CoreLink::endCurrentPass() {
    std::shared_ptr<platform::TcpConnection> socket;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(threadsLock_);
        // ConnectCore adds a thread and its socket together, so the two last entries belong to the
        // same pass. Earlier passes stay listed until Close. After Close the thread list is empty
        // and nothing is taken.
        if (!threads_.empty() && threads_.size() == passes_.size()) {
            thread = std::move(threads_.back());
            threads_.pop_back();
            socket = std::move(passes_.back());
            passes_.pop_back();
        }
    }
    {
        std::lock_guard<std::mutex> lock(socketLock_);
        socket_.reset();
    }
    if (socket) socket->Shutdown();
    // Joined with no lock held: the thread may be inside currentSocket(), and holding socketLock_
    // here would leave both waiting for good.
    if (thread.joinable()) thread.join();
}

std::shared_ptr<platform::TcpConnection> CoreLink::currentSocket() {
    std::lock_guard<std::mutex> lock(socketLock_);
    return socket_;
}

int CoreLink::ConnectCore() {
    VaruLog(2, "ETCP current port index:%d\n", portIndex_);
    const int n = static_cast<int>(ports_.size());
    if (n == 0) return -1;
    // With three ports and portIndex_ 4 the order is 1, 2, 0. If all fail, index has wrapped back
    // to 1, and that is what gets stored. The check for no ports above also prevents a division by
    // zero.
    int index = portIndex_ % n;
    std::unique_ptr<platform::TcpConnection> conn;
    for (int i = 0; i < n && !conn; ++i) {
        VaruLog(2, "ETCP is now connecting:%d \n", ports_[index]);
        int error = 0;
        conn = platform::ConnectTcp("127.0.0.1", ports_[index], &error, kConnectTimeoutMs);
        if (!conn) {
            VaruLog(0, "ET connecting (%d) fail, ErrorCode=%d.\n", ports_[index], error);
            sleep_(100);
            index = (index + 1) % n;
        }
    }
    portIndex_ = index;
    if (!conn) {
        VaruLog(0, "ETCP could NOT connect to NQServer after loop 3times.\n");
        return -1;
    }
    VaruLog(1, "ETCP connected on port %d\n", ports_[index]);
    conn->SetSendTimeout(kSendTimeoutMs);
    std::shared_ptr<platform::TcpConnection> socket(std::move(conn));
    try {
        std::lock_guard<std::mutex> lock(threadsLock_);
        threads_.emplace_back(&CoreLink::ETRecvThread, this, socket);
        passes_.push_back(socket);
    } catch (const std::exception&) {
        VaruLog(0, "ETCP create receive thread failure.\n");
        return -2;
    }
    {
        std::lock_guard<std::mutex> lock(socketLock_);
        socket_ = socket;
    }
    sleep_(5);
    VaruLog(2, "ETCP connected ... wait Sync ACK.\n");
    // Clears an acknowledgement that arrived after the last wait had timed out. It has to come
    // before the send, or a quick answer to this notice could be wiped and the wait would time
    // out.
    ack_.Reset();
    VaruLog(2, "Send Notify Message 3.\n");
    return SendJsonMessage(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, kClientType), *socket, 3);
}

// Moves on when a port accepts the connection but does not acknowledge in time. With three ports,
// a time-out at index 2 makes portIndex_ 3, which ConnectCore wraps to 0. The number of such
// passes has no limit; only an acknowledgement or a failed ConnectCore ends the loop.
int CoreLink::StartCoreLink() {
    portIndex_ = 0;
    for (;;) {
        if (ConnectCore() != 0) {
            VaruLog(0, "Could not initialize ETCP Client!\n");
            return -1;
        }
        if (ack_.Wait(ackTimeoutMs_) == WAIT_OBJECT_0) {
            VaruLog(1, "ETCP and NOVIQ successfully connected.\n");
            return 0;
        }
        VaruLog(2, "ETCP Wait for Event timeout!\n");
        ++portIndex_;
        endCurrentPass();
        VaruLog(2, "DeInitTcpClient.\n");
        VaruLog(2, "ETCP connect next port idx=%d!\n", portIndex_);
    }
}

void CoreLink::ETRecvThread(std::shared_ptr<platform::TcpConnection> socket) {
    VaruLog(1, "ETRecvThread created.\n");
    NqsDeframer deframer;
    char buffer[kReceiveBytes];
    int failures = 0;
    // Three failed or empty reads in a row end the thread, and one good read starts the count
    // again. This is also how it ends after a Shutdown from Close or endCurrentPass. It does not
    // reconnect by itself.
    while (failures < 3) {
        const long n = socket->Receive(buffer, sizeof buffer);
        if (n <= 0) {
            ++failures;
            continue;
        }
        failures = 0;
        // Every complete message of the read; a message split over reads waits for its rest.
        for (const Json::Value& msg : deframer.Feed(buffer, static_cast<size_t>(n)).messages) {
            if (msg.isObject()) DispatchCoreMessage(msg, *socket);
        }
    }
    // Sends on this socket fail from now on; its last owner closes it, once.
    socket->Shutdown();
    VaruLog(1, "Received 0 byte, exit thread. \n");
    VaruLog(1, "ETRecvThread destoryed.\n");
}

// Runs on the receive thread and replies on the socket the message came from, even if that is no
// longer the current one. The log setting is taken from the debug tool or tray only; other
// messages must carry this module's own type or the unknown type.
void CoreLink::DispatchCoreMessage(const Json::Value& msg, platform::TcpConnection& socket) {
    try {
        const NqsReader r(msg);
        const int clientType = r.ClientType();
        const int serverMsg = r.ServerMsg();
        if (serverMsg == NQS_MSG_LOG_DEBUG_SETTING) {
            if (clientType != CLIENT_TYPE_DEBUG_TOOL && clientType != CLIENT_TYPE_TRAY) return;
            const uint32_t word = r.UInt(NQS_KEY_LOG_DEBUG_SETTING);
            VaruLog(1, "Receive LV0x%02x!\n", word >> 24);
            // The top bit says whether to apply the level held in bits 24 and 25: 0x82000000 sets
            // level 2, while 0x02000000 is only logged.
            if ((word & 0x80000000u) != 0) setLevel_(static_cast<int>((word >> 24) & 3));
            return;
        }
        if (clientType != kClientType && clientType != CLIENT_TYPE_UNKNOWN) return;
        switch (serverMsg) {
        case NQS_MSG_GET_CLIENT_TYPE:
            SendJsonMessage(NqsNewMessage(NQS_MSG_CLIENT_TYPE, kClientType), socket, 1);
            break;
        case NQS_MSG_CLIENT_TYPE_ACK:
            // Only an acknowledgement on the pass now waiting counts.
            if (clientType == kClientType && currentSocket().get() == &socket) ack_.Set();
            break;
        case NQS_MSG_KEEP_ALIVE:
            SendJsonMessage(NqsNewMessage(NQS_MSG_KEEP_ALIVE_ACK, kClientType), socket, 1);
            break;
        case NQS_MSG_SHOW_EYETRACK_IMAGE:
            VaruLog(0, "Showing eye tracking img is not supported.\n");
            break;
        case NQS_MSG_GET_CAMERA_STATUS: {
            Json::Value reply = NqsNewMessage(NQS_MSG_CAMERA_STATUS, kClientType);
            reply[NQS_KEY_SOURCE_TYPE] = Json::UInt(r.UInt(NQS_KEY_SOURCE_TYPE));
            reply[NQS_KEY_SOURCE_SOCK] = Json::UInt64(r.UInt64(NQS_KEY_SOURCE_SOCK));
            const CameraStatus s = CurrentStatus();
            reply[NQS_KEY_CURRENT_CAMERA_IDX] = s.idx;
            reply[NQS_KEY_CURRENT_CAMERA_ID] = s.id;
            reply[NQS_KEY_CURRENT_CAMERA_STATUS] = s.status;
            SendJsonMessage(reply, socket, 1);
            break;
        }
        case NQS_MSG_GET_EYETRACK_CAMERA_LIST: {
            Json::Value reply = NqsNewMessage(NQS_MSG_EYETRACK_CAMERA_LIST, kClientType);
            reply[NQS_KEY_SOURCE_TYPE] = Json::UInt(r.UInt(NQS_KEY_SOURCE_TYPE));
            reply[NQS_KEY_SOURCE_SOCK] = Json::UInt64(r.UInt64(NQS_KEY_SOURCE_SOCK));
            const CameraRecord c = Cameras();
            reply[NQS_KEY_EYETRACK_CAMERA_NUM] = c.count;
            reply[NQS_KEY_CURRENT_EYETRACK_CAMERA] = c.current;
            for (int i = 0; i < c.count && i < kMaxCameras; ++i)
                reply[NqsIndexedKey(NQS_KEY_EYETRACK_CAMERA_PREFIX, i)] = c.names[i];
            SendJsonMessage(reply, socket, 1);
            break;
        }
        case NQS_MSG_SELECT_EYETRACK_CAMERA: {
            const std::string item = r.Text(NQS_KEY_SELECTED_ITEM);
            Json::Value reply = NqsNewMessage(NQS_MSG_SELECT_EYETRACK_CAMERA_ACK, kClientType);
            reply[NQS_KEY_SOURCE_TYPE] = Json::UInt(r.UInt(NQS_KEY_SOURCE_TYPE));
            reply[NQS_KEY_SOURCE_SOCK] = Json::UInt64(r.UInt64(NQS_KEY_SOURCE_SOCK));
            reply[NQS_KEY_SELECTED_ITEM] = item;
            reply[NQS_KEY_STATUS] = 2;
            selectCamera(item);
            SendJsonMessage(reply, socket, 1);
            break;
        }
        default:
            break;
        }
    } catch (const std::exception&) {
        // A member of the wrong type: the message is dropped, the link stays.
    }
}

// Works on copies and writes them back, so an unknown name changes nothing. Only idx and id go
// back into current_, which keeps a status set in the meantime. A real change makes current_
// differ from reported_, so the next ReportTrackerStatus sends.
void CoreLink::selectCamera(const std::string& item) {
    CameraRecord cameras = Cameras();
    CameraStatus status;
    {
        std::lock_guard<std::mutex> lock(statusLock_);
        status = current_;
    }
    if (item == cameras.current || cameras.count == 0) return;
    for (int i = 0; i < cameras.count && i < kMaxCameras; ++i) {
        if (cameras.names[i] != item) continue;
        cameras.current = item;
        cameras.selected = 1;
        status.idx = i;
        status.id = item;
    }
    {
        std::lock_guard<std::mutex> lock(cameraLock_);
        cameras_ = cameras;
    }
    std::lock_guard<std::mutex> lock(statusLock_);
    current_.idx = status.idx;
    current_.id = status.id;
}

// sendFailures_ counts failures in a row over all senders, since any whole send sets it back to 0.
// It is atomic because replies and eye data can go out from different threads.
int CoreLink::SendJsonMessage(const Json::Value& msg, platform::TcpConnection& socket, int attempts) {
    const std::string frame = NqsFrameMessage(msg);
    for (int i = 0; i < attempts; ++i) {
        // The connection keeps each send whole; no lock of ours is held while
        // it waits. A send cut short by the time-out is a failed one.
        const long sent = socket.Send(frame.data(), frame.size());
        if (sent == static_cast<long>(frame.size())) {
            sendFailures_ = 0;
            return 0;
        }
        ++sendFailures_;
    }
    return -1;
}

// One attempt on the link's socket; without one it counts as a failed send.
void CoreLink::sendOnProcessSocket(const Json::Value& msg) {
    // The shared pointer keeps the connection alive during the send even if endCurrentPass drops
    // it meanwhile.
    auto socket = currentSocket();
    if (!socket) {
        ++sendFailures_;
        return;
    }
    SendJsonMessage(msg, *socket, 1);
}

// Does not look at runMode_, so the caller decides whether to send. A failed sample is counted and
// dropped, not repeated.
void CoreLink::SendEyeData(const EyeRecord& eye) {
    Json::Value msg = NqsNewMessage(NQS_MSG_EYE_DATA, kClientType);
    msg[NQS_KEY_EYETRACKID] = 1;
    msg[NQS_KEY_FACENUM] = eye.FACENUM;
    msg[NQS_KEY_LX] = static_cast<double>(eye.LX);
    msg[NQS_KEY_LY] = static_cast<double>(eye.LY);
    msg[NQS_KEY_LZ] = static_cast<double>(eye.LZ);
    msg[NQS_KEY_RX] = static_cast<double>(eye.RX);
    msg[NQS_KEY_RY] = static_cast<double>(eye.RY);
    msg[NQS_KEY_RZ] = static_cast<double>(eye.RZ);
    msg[NQS_KEY_FX] = eye.FX;
    msg[NQS_KEY_FY] = eye.FY;
    msg[NQS_KEY_FW] = eye.FW;
    msg[NQS_KEY_FH] = eye.FH;
    sendOnProcessSocket(msg);
}

void CoreLink::SendEyeTrackStatus(int code) {
    Json::Value msg = NqsNewMessage(NQS_MSG_EYETRACK_STATUS, kClientType);
    msg[NQS_KEY_CLIENT_ID] = 1;
    // Carries the camera status value, such as 1 for kCameraRunning, rather than a yes or no; the
    // caller's code travels in ETSTATUS.
    msg[NQS_KEY_STATUS_CHANGE_FLAG] = CurrentStatus().status;
    msg[NQS_KEY_ETSTATUS] = code;
    sendOnProcessSocket(msg);
}

int CoreLink::ReportTrackerStatus(int code) {
    if (runMode_ != 0) return 0;
    {
        std::lock_guard<std::mutex> lock(statusLock_);
        // Only the camera's idx, id and status are compared. A new code with the same camera
        // status returns 1 and is not sent.
        if (current_ == reported_) return 1;
        reported_ = current_;
    }
    // Called after the lock is released, because SendEyeTrackStatus takes statusLock_ again
    // through CurrentStatus() and would block itself.
    SendEyeTrackStatus(code);
    return 0;
}

// Names beyond the first 20 are dropped, and an empty list leaves current empty. The status is
// untouched, so InitCameraStatus has to follow for idx and id to match the new list.
void CoreLink::SetCameras(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(cameraLock_);
    cameras_ = CameraRecord{};
    cameras_.count = static_cast<int>(std::min<size_t>(names.size(), kMaxCameras));
    for (int i = 0; i < cameras_.count; ++i) cameras_.names[i] = names[static_cast<size_t>(i)];
    if (cameras_.count > 0) cameras_.current = cameras_.names[0];
}

// Clearing reported_ while current_ gets the camera's name makes the two differ, so the first
// ReportTrackerStatus in mode 0 sends even with the status still unset. With no cameras they stay
// equal and nothing is sent.
void CoreLink::InitCameraStatus() {
    const CameraRecord c = Cameras();
    std::lock_guard<std::mutex> lock(statusLock_);
    current_ = CameraStatus{};
    reported_ = CameraStatus{};
    for (int i = 0; i < c.count && i < kMaxCameras; ++i) {
        if (c.names[i] == c.current) {
            current_.idx = i;
            break;
        }
    }
    current_.id = c.current;
}

void CoreLink::SetCameraStatus(int status) {
    std::lock_guard<std::mutex> lock(statusLock_);
    current_.status = status;
}

CameraRecord CoreLink::Cameras() {
    std::lock_guard<std::mutex> lock(cameraLock_);
    return cameras_;
}

CameraStatus CoreLink::CurrentStatus() {
    std::lock_guard<std::mutex> lock(statusLock_);
    return current_;
}

}  // namespace ettobii
