// The bridge's link to the core service: registration as the eye-tracking
// module, the receive thread and its replies, eye data and tracker status.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "ettobii/pipeline.h"
#include "platform/event.h"
#include "platform/socket.h"

namespace ettobii {

constexpr int kMaxCameras = 20;

// The cameras the bridge offers (guarded by the camera lock).
struct CameraRecord {
    int selected = 0;  // 1 once a selection changed the current camera
    int count = 0;
    std::string current;
    std::string names[kMaxCameras];
};

// CURRENT_CAMERA_STATUS values.
enum CameraState { kCameraUnset = 0, kCameraRunning = 1, kCameraError = 2, kCameraInitialising = 3 };

struct CameraStatus {
    int idx = 0;
    std::string id;
    int status = kCameraUnset;
    bool operator==(const CameraStatus& o) const { return idx == o.idx && id == o.id && status == o.status; }
};

class CoreLink {
public:
    // Run mode 0 talks to the service; mode 1 (scene data) never does.
    explicit CoreLink(int runMode = 0);
    ~CoreLink();
    CoreLink(const CoreLink&) = delete;
    CoreLink& operator=(const CoreLink&) = delete;

    // Settings for tests: the service's ports, the acknowledgement wait, the
    // pause routine, and what a level change of message 109 does.
    void SetPorts(std::vector<uint16_t> ports) { ports_ = std::move(ports); }
    void SetAckTimeoutMs(unsigned ms) { ackTimeoutMs_ = ms; }
    void SetSleep(std::function<void(unsigned)> sleep) { sleep_ = std::move(sleep); }
    void SetLevelSetter(std::function<void(int)> setter) { setLevel_ = std::move(setter); }

    // 0 once the service acknowledged the registration, -1 when a pass failed.
    int StartCoreLink();
    // One connection pass: 0 connected and registration sent; -1 no connect
    // or the send failed; -2 the receive thread could not start.
    int ConnectCore();
    void ETRecvThread(std::shared_ptr<platform::TcpConnection> socket);
    void DispatchCoreMessage(const Json::Value& msg, platform::TcpConnection& socket);
    int SendJsonMessage(const Json::Value& msg, platform::TcpConnection& socket, int attempts);
    void SendEyeData(const EyeRecord& eye);
    void SendEyeTrackStatus(int code);
    // 0 message 19 sent, 1 nothing changed; 0 without sending in mode 1.
    int ReportTrackerStatus(int code);

    // Camera record and status.
    void SetCameras(const std::vector<std::string>& names);
    void InitCameraStatus();
    void SetCameraStatus(int status);
    CameraRecord Cameras();
    CameraStatus CurrentStatus();

    int RunMode() const { return runMode_; }
    int PortIndex() const { return portIndex_; }
    int SendFailures() const { return sendFailures_; }
    // Ends the link: shuts the sockets down and joins the receive threads.
    void Close();

private:
    std::shared_ptr<platform::TcpConnection> currentSocket();
    void endCurrentPass();
    void sendOnProcessSocket(const Json::Value& msg);
    void selectCamera(const std::string& item);

    int runMode_;
    std::vector<uint16_t> ports_;
    unsigned ackTimeoutMs_ = 5000;
    std::function<void(unsigned)> sleep_;
    std::function<void(int)> setLevel_;

    int portIndex_ = 0;
    std::atomic<int> sendFailures_{0};
    platform::Event ack_{true, false};

    std::mutex socketLock_;  // the current socket
    std::shared_ptr<platform::TcpConnection> socket_;
    std::mutex threadsLock_;
    std::vector<std::shared_ptr<platform::TcpConnection>> passes_;  // to wake their threads at the end
    std::vector<std::thread> threads_;

    std::mutex cameraLock_;
    CameraRecord cameras_;
    std::mutex statusLock_;
    CameraStatus current_, reported_;
};

}  // namespace ettobii
