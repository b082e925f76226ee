// Scene-data datagrams: each sample's eyes as one XML text over UDP to a
// program on this machine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace ettobii {

struct SceneDataSender {
    boost::asio::io_context io;
    boost::asio::ip::udp::endpoint endpoint;
    boost::asio::ip::udp::socket socket{io};
};

// Resolves "localhost" with the port for IPv4 UDP and opens the socket.
// Raises boost::system::system_error ("resolve", "open").
std::unique_ptr<SceneDataSender> CreateSceneDataSender(int port);

std::string BuildSceneDatagram(float LX, float LY, float LZ, float RX, float RY, float RZ, const std::string& eyetrackerId,
                               const std::string& captureTime, const std::string& sendTime, const std::string& quality);

// One synchronous send_to. Raises boost::system::system_error ("send_to").
void SendSceneData(SceneDataSender& sender, float LX, float LY, float LZ, float RX, float RY, float RZ,
                   const std::string& eyetrackerId, const std::string& captureTime, const std::string& sendTime,
                   const std::string& quality);

// The send time: 100-ns intervals since 1601-01-01 UTC, divided by 100.
std::string SceneSendTime(int64_t unixMicroseconds);
int64_t UnixMicrosecondsNow();

// Per sample in scene-data mode: the datagram of the eyes with the clock's
// send time. A failed send drops that datagram: false, *error its reason
// (the caller logs it, at most once a minute).
bool SendSceneSample(SceneDataSender& sender, float LX, float LY, float LZ, float RX, float RY, float RZ,
                     int64_t unixMicroseconds, std::string* error = nullptr);

}  // namespace ettobii
