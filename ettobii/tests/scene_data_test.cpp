/*
 * Checks the scene datagram's text and send time with fixed input, then the bytes that
 * SendSceneSample puts through a real UDP socket on loopback. The two failures differ: a target
 * that does not resolve throws, while a failed send returns false and the datagram is lost.
 */
#include "ettobii/scene_data.h"

#include <gtest/gtest.h>

#include <array>

#include <boost/asio/ip/udp.hpp>

namespace ettobii {
namespace {

using boost::asio::ip::udp;

TEST(SceneData, DatagramText) {
    // Coordinates have six decimals, so -0.000001 still shows its last digit.
    const std::string d = BuildSceneDatagram(-12.5f, 3, 600, 50.25f, -0.000001f, 601, "VereRodoDizore", "0",
                                             "1164447360000000", "1");
    EXPECT_EQ(d,
              "<!DOCTYPE Message><SceneData><User><EyeData><Quality>1</Quality>"
              "<PositionLeft>-12.500000,3.000000,600.000000</PositionLeft>"
              "<PositionRight>50.250000,-0.000001,601.000000</PositionRight>"
              "<TimestampCapture>0</TimestampCapture><TimestampSend>1164447360000000</TimestampSend>"
              "<EyetrackerID>VereRodoDizore</EyetrackerID></EyeData></User></SceneData>");
}

TEST(SceneData, SendTimeIsInTensOfMicrosecondsSince1601) {
    // The input is microseconds since 1970. From 1601 to 1970 there are 11644473600 s, or
    // 1164447360000000 units of 10 us. 9 us are less than a unit and are cut; 10 us add one.
    EXPECT_EQ(SceneSendTime(0), "1164447360000000");
    EXPECT_EQ(SceneSendTime(9), "1164447360000000");
    EXPECT_EQ(SceneSendTime(10), "1164447360000001");
    EXPECT_EQ(SceneSendTime(1766000000123456), "1341047360012345");
    EXPECT_EQ(SceneSendTime(-11644473600001000), "-100");  // before 1601: signed division
}

TEST(SceneData, ExactBytesOverUdpOnLoopback) {
    boost::asio::io_context io;
    // Bound before anything is sent, so the datagram waits in this socket until receive_from. Port
    // 0 lets the OS choose.
    udp::socket receiver(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const int port = receiver.local_endpoint().port();

    auto sender = CreateSceneDataSender(port);
    ASSERT_TRUE(SendSceneSample(*sender, -12.5f, 3, 600, 52.5f, 3, 601.25f, 1766000000123456));

    std::array<char, 2048> buffer{};
    udp::endpoint from;
    const size_t n = receiver.receive_from(boost::asio::buffer(buffer), from);
    const std::string got(buffer.data(), n);
    EXPECT_EQ(got,
              "<!DOCTYPE Message><SceneData><User><EyeData><Quality>1</Quality>"
              "<PositionLeft>-12.500000,3.000000,600.000000</PositionLeft>"
              "<PositionRight>52.500000,3.000000,601.250000</PositionRight>"
              "<TimestampCapture>0</TimestampCapture><TimestampSend>1341047360012345</TimestampSend>"
              "<EyetrackerID>VereRodoDizore</EyetrackerID></EyeData></User></SceneData>");
    // The text goes out without its string terminator.
    EXPECT_EQ(got.find('\0'), std::string::npos);
    EXPECT_EQ(got.find('\n'), std::string::npos);
    EXPECT_TRUE(from.address().is_loopback());
}

TEST(SceneData, ResolveFailureIsRaised) {
    // -1 is not a port number, so resolving fails.
    EXPECT_THROW(CreateSceneDataSender(-1), boost::system::system_error);
}

TEST(SceneData, SendFailureDropsTheDatagram) {
    auto sender = CreateSceneDataSender(9);
    // A closed socket makes the send fail whether or not something listens on the port.
    sender->socket.close();
    EXPECT_FALSE(SendSceneSample(*sender, 0, 0, 0, 0, 0, 0, 0));
}

}  // namespace
}  // namespace ettobii
