/*
 * Formats eye positions as one XML text message and sends it over UDP to a port on the local
 * machine. A sender is created once and reused for later samples; the wrapper that the run loop
 * calls stamps the send time and turns exceptions into a false result.
 */
#include "ettobii/scene_data.h"

#include <chrono>
#include <cstdio>

#include <boost/asio/ip/udp.hpp>


namespace ettobii {

using boost::asio::ip::udp;

// IPv4 for both the lookup and the socket, since the endpoint must fit the socket's protocol. A
// failed lookup or open throws, and the caller has to catch it.
std::unique_ptr<SceneDataSender> CreateSceneDataSender(int port) {
    auto sender = std::make_unique<SceneDataSender>();
    udp::resolver resolver(sender->io);
    const auto results = resolver.resolve(udp::v4(), "localhost", std::to_string(port));
    sender->endpoint = *results.begin();
    sender->socket.open(udp::v4());
    return sender;
}

static std::string fixed(float v) {
    // "%f" gives six decimals, 1.5 as 1.500000. The longest float takes 47 characters with its
    // sign, so 64 is enough.
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(v));
    return text;
}

std::string BuildSceneDatagram(float LX, float LY, float LZ, float RX, float RY, float RZ, const std::string& eyetrackerId,
                               const std::string& captureTime, const std::string& sendTime, const std::string& quality) {
    std::string d = "<!DOCTYPE Message><SceneData><User><EyeData><Quality>";
    d += quality;
    d += "</Quality><PositionLeft>";
    d += fixed(LX) + "," + fixed(LY) + "," + fixed(LZ);
    d += "</PositionLeft><PositionRight>";
    d += fixed(RX) + "," + fixed(RY) + "," + fixed(RZ);
    d += "</PositionRight><TimestampCapture>";
    d += captureTime;
    d += "</TimestampCapture><TimestampSend>";
    d += sendTime;
    d += "</TimestampSend><EyetrackerID>";
    d += eyetrackerId;
    d += "</EyetrackerID></EyeData></User></SceneData>";
    return d;
}

void SendSceneData(SceneDataSender& sender, float LX, float LY, float LZ, float RX, float RY, float RZ,
                   const std::string& eyetrackerId, const std::string& captureTime, const std::string& sendTime,
                   const std::string& quality) {
    const std::string d = BuildSceneDatagram(LX, LY, LZ, RX, RY, RZ, eyetrackerId, captureTime, sendTime, quality);
    sender.socket.send_to(boost::asio::buffer(d), sender.endpoint);
}

// Counts steps of ten microseconds since 1601: Unix time 1000000 becomes 116444736010000000
// intervals and then 1164447360100000.
std::string SceneSendTime(int64_t unixMicroseconds) {
    // 1601-01-01 to 1970-01-01 in 100-ns intervals.
    const int64_t fileTime = unixMicroseconds * 10 + 116444736000000000LL;
    return std::to_string(fileTime / 100);
}

int64_t UnixMicrosecondsNow() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// error is written only on failure and may be null.
bool SendSceneSample(SceneDataSender& sender, float LX, float LY, float LZ, float RX, float RY, float RZ,
                     int64_t unixMicroseconds, std::string* error) {
    try {
        SendSceneData(sender, LX, LY, LZ, RX, RY, RZ, "VereRodoDizore", "0", SceneSendTime(unixMicroseconds), "1");
        return true;
    } catch (const std::exception& e) {
        if (error != nullptr) *error = e.what();
        return false;
    }
}

}  // namespace ettobii
