/*
 * Runs CoreLink against FakeService over loopback TCP and checks both directions: what the link
 * sends and how it reacts to what the service sends. The CoreLink cases drive the walk over the
 * ports; the Dispatch cases start from a link that has already registered. Messages cross threads,
 * so a test waits with WaitForCount before it reads the recorded ones. The link gets its ports,
 * short timeout and empty sleep from configure, which has to run before StartCoreLink.
 */
#include "ettobii/core_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <chrono>
#include <future>
#include <thread>

#include "common/protocol.h"
#include "ettobii/varu_log.h"
#include "fake_service.h"

namespace ettobii {
namespace {

// A port nothing listens on.
uint16_t closedPort() {
    // The OS picks a free port. The listener is destroyed on return, so a later connect to that
    // number is refused.
    auto l = platform::TcpListener::Listen(0, 1);
    return l->Port();
}

void configure(CoreLink& link, std::vector<uint16_t> ports) {
    link.SetPorts(std::move(ports));
    // Bounds the wait on a port that accepts but does not acknowledge; the empty sleep below takes
    // the pauses out of the walk.
    link.SetAckTimeoutMs(300);
    link.SetSleep([](unsigned) {});
}

TEST(CoreLink, RegistersAsTheEyeTrackingModule) {
    FakeService service;
    CoreLink link;
    configure(link, {service.Port()});
    ASSERT_EQ(link.StartCoreLink(), 0);
    // No wait is needed: the service records the notice before it acknowledges, and StartCoreLink
    // returns 0 only after the acknowledgement.
    const auto notices = service.Messages(NQS_MSG_NOTICE_CLIENT_TYPE);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0][NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_EYETRACK_MODULE);
    // The greeting (type 254) is answered.
    ASSERT_TRUE(service.WaitForCount(NQS_MSG_CLIENT_TYPE, 1));
    EXPECT_EQ(service.Messages(NQS_MSG_CLIENT_TYPE)[0][NQS_KEY_CLIENT_TYPE].asInt(), 5);
}

TEST(CoreLink, WalksThePortsUntilAnAcknowledgement) {
    FakeService silent(false);
    FakeService wrongType(true, CLIENT_TYPE_UNKNOWN);  // an ack of type 254 does not count
    FakeService good;
    CoreLink link;
    // Four answers in walk order: refused, accepted but silent, acknowledged for another client
    // type, acknowledged for this one. Only the last ends the walk, hence index 3.
    configure(link, {closedPort(), silent.Port(), wrongType.Port(), good.Port()});
    ASSERT_EQ(link.StartCoreLink(), 0);
    EXPECT_EQ(link.PortIndex(), 3);
    EXPECT_EQ(silent.Connections(), 1);
    EXPECT_EQ(wrongType.Connections(), 1);
    EXPECT_EQ(good.Connections(), 1);
}

TEST(CoreLink, APassThatTimedOutIsEndedBeforeTheNextStarts) {
    std::mutex lock;
    std::string lines;
    SetVaruLogSink([&](int, const std::string& line) {
        std::lock_guard<std::mutex> g(lock);
        lines += line;
    });
    {
        // This port accepts and then stays silent, so the first pass can end only by the 300 ms
        // timeout.
        FakeService silent(false);
        FakeService good;
        CoreLink link;
        configure(link, {silent.Port(), good.Port()});
        ASSERT_EQ(link.StartCoreLink(), 0);
    }
    // The sink captures lock and lines by reference, so it has to be taken out before they leave
    // scope.
    SetVaruLogSink(nullptr);
    // The abandoned pass's receive thread has ended (and its socket gone) when the next pass begins.
    const size_t ended = lines.find("ETRecvThread destoryed.\n");
    // The searched texts must match the logged ones exactly, spelling included.
    const size_t next = lines.find("ETCP connect next port idx=1!\n");
    ASSERT_NE(ended, std::string::npos);
    ASSERT_NE(next, std::string::npos);
    EXPECT_LT(ended, next);
}

TEST(CoreLink, FailsWhenNoPortAccepts) {
    CoreLink link;
    // Each port refuses, so the walk runs through all three and the index comes round to 0.
    configure(link, {closedPort(), closedPort(), closedPort()});
    EXPECT_EQ(link.StartCoreLink(), -1);
    EXPECT_EQ(link.PortIndex(), 0);  // back where it started
}

// Starts each test with a registered link that has one camera in the running state. Cameras,
// status and level setter are set before StartCoreLink, so they are in place when the first
// request arrives.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        configure(link_, {service_.Port()});
        link_.SetLevelSetter([this](int level) { level_ = level; });
        link_.SetCameras({"Tobii Camera"});
        link_.InitCameraStatus();
        link_.SetCameraStatus(kCameraRunning);
        ASSERT_EQ(link_.StartCoreLink(), 0);
    }
    // Builds a request that names its origin, which the reply has to carry back. The socket value
    // is 2^32 + 5, so a reply that kept only 32 bits of it would show 5.
    Json::Value request(int msg, int type) {
        Json::Value m = NqsNewMessage(msg, type);
        m[NQS_KEY_SOURCE_TYPE] = 7;
        m[NQS_KEY_SOURCE_SOCK] = Json::UInt64(4294967301ULL);
        return m;
    }

    FakeService service_;
    // Declared after service_, so it is destroyed first, while the service still runs.
    CoreLink link_;
    std::atomic<int> level_{-1};
};

TEST_F(Dispatch, RepliesToEachRequestOfOneRead) {
    Json::Value select = request(NQS_MSG_SELECT_EYETRACK_CAMERA, 5);
    select[NQS_KEY_SELECTED_ITEM] = "Tobii Camera";
    std::string bytes = NqsFrameMessage(NqsNewMessage(NQS_MSG_KEEP_ALIVE, 5)) +
                        NqsFrameMessage(request(NQS_MSG_GET_CAMERA_STATUS, 254)) +
                        NqsFrameMessage(request(NQS_MSG_GET_EYETRACK_CAMERA_LIST, 5)) + NqsFrameMessage(select);
    // Four frames leave in one send, so the link can get them in a single read and has to answer
    // each one.
    service_.SendRaw(bytes);
    // The select request is last in the batch. Its acknowledgement shows that the replies before
    // it have arrived, so at(0) finds a message in the checks below.
    ASSERT_TRUE(service_.WaitForCount(NQS_MSG_SELECT_EYETRACK_CAMERA_ACK, 1));
    EXPECT_EQ(service_.Messages(NQS_MSG_KEEP_ALIVE_ACK).size(), 1u);

    const Json::Value status = service_.Messages(NQS_MSG_CAMERA_STATUS).at(0);
    // The request had type 254, so a reply shows that this type passes the filter as well as 5.
    EXPECT_EQ(status[NQS_KEY_CLIENT_TYPE].asInt(), 5);
    EXPECT_EQ(status[NQS_KEY_SOURCE_TYPE].asUInt(), 7u);
    EXPECT_EQ(status[NQS_KEY_SOURCE_SOCK].asUInt64(), 4294967301ULL);
    EXPECT_EQ(status[NQS_KEY_CURRENT_CAMERA_IDX].asInt(), 0);
    EXPECT_EQ(status[NQS_KEY_CURRENT_CAMERA_ID].asString(), "Tobii Camera");
    EXPECT_EQ(status[NQS_KEY_CURRENT_CAMERA_STATUS].asInt(), kCameraRunning);

    const Json::Value list = service_.Messages(NQS_MSG_EYETRACK_CAMERA_LIST).at(0);
    EXPECT_EQ(list[NQS_KEY_EYETRACK_CAMERA_NUM].asInt(), 1);
    EXPECT_EQ(list[NQS_KEY_CURRENT_EYETRACK_CAMERA].asString(), "Tobii Camera");
    EXPECT_EQ(list["EYETRACK_CAMERA_0"].asString(), "Tobii Camera");

    const Json::Value ack = service_.Messages(NQS_MSG_SELECT_EYETRACK_CAMERA_ACK).at(0);
    EXPECT_EQ(ack[NQS_KEY_SELECTED_ITEM].asString(), "Tobii Camera");
    EXPECT_EQ(ack[NQS_KEY_STATUS].asInt(), 2);
    EXPECT_EQ(link_.Cameras().selected, 0);
}

TEST_F(Dispatch, FiltersByClientTypeAndDropsMalformedMessages) {
    Json::Value bad = NqsNewMessage(NQS_MSG_KEEP_ALIVE, 5);
    // Text where a number belongs: asInt throws on it in JsonCpp. The link has to drop this
    // message and still handle the frames behind it.
    bad[NQS_KEY_SERVER_MSG] = "five";
    Json::Value other = request(NQS_MSG_SELECT_EYETRACK_CAMERA, 5);
    other[NQS_KEY_SELECTED_ITEM] = "Other Camera";
    const std::string frame = NqsFrameMessage(NqsNewMessage(NQS_MSG_KEEP_ALIVE, 5));
    service_.SendRaw(NqsFrameMessage(NqsNewMessage(NQS_MSG_KEEP_ALIVE, CLIENT_TYPE_TRAY)) +  // not for us
                     NqsFrameMessage(bad) + NqsFrameMessage(other) +
                     frame.substr(0, 10));  // the rest arrives in a later read
    // Gives the link time to read the 10 bytes on their own, so that it must keep a partial frame
    // and join it to the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    service_.SendRaw(frame.substr(10));
    ASSERT_TRUE(service_.WaitForCount(NQS_MSG_KEEP_ALIVE_ACK, 1));
    // A request for an unknown camera is still acknowledged; only the selection stays as it was.
    ASSERT_TRUE(service_.WaitForCount(NQS_MSG_SELECT_EYETRACK_CAMERA_ACK, 1));
    // Three keep-alives were sent and one is answered: the tray's is filtered out, the malformed
    // one dropped, the split one put together.
    EXPECT_EQ(service_.Messages(NQS_MSG_KEEP_ALIVE_ACK).size(), 1u);
    // A name not in the list changes nothing.
    EXPECT_EQ(link_.Cameras().current, "Tobii Camera");
    EXPECT_EQ(link_.CurrentStatus().id, "Tobii Camera");
}

TEST_F(Dispatch, LogLevelWordFromTheTrayOrDebugTool) {
    struct Case {
        int clientType;
        uint32_t word;
        int level;
    };
    const Case cases[] = {
        {CLIENT_TYPE_TRAY, 0x82000000u, 2},        // bit 31: level from bits 24-25
        {CLIENT_TYPE_DEBUG_TOOL, 0x83000000u, 3},
        {CLIENT_TYPE_TRAY, 0x02000000u, -1},       // bit 31 clear: only logged
        {CLIENT_TYPE_EYETRACK_MODULE, 0x81000000u, -1},  // not forwarded by the service
    };
    for (const Case& c : cases) {
        // Two bits hold 0 to 3, so -1 remains only if the setter was not called.
        level_ = -1;
        Json::Value m = NqsNewMessage(NQS_MSG_LOG_DEBUG_SETTING, c.clientType);
        m[NQS_KEY_LOG_DEBUG_SETTING] = Json::UInt(c.word);
        service_.Send(m);
        // A keep-alive behind it shows the setting was handled.
        const size_t before = service_.Messages(NQS_MSG_KEEP_ALIVE_ACK).size();
        service_.Send(NqsNewMessage(NQS_MSG_KEEP_ALIVE, 5));
        ASSERT_TRUE(service_.WaitForCount(NQS_MSG_KEEP_ALIVE_ACK, before + 1));
        EXPECT_EQ(level_, c.level) << c.clientType << " " << c.word;
    }
}

TEST_F(Dispatch, EyeDataAndStatusMessages) {
    EyeRecord eye;
    eye.FACENUM = 1;
    eye.LX = -32.5f;
    eye.LY = 10;
    eye.LZ = 600;
    eye.RX = 32.5f;
    eye.RY = 10;
    eye.RZ = 601;
    link_.SendEyeData(eye);
    ASSERT_TRUE(service_.WaitForCount(NQS_MSG_EYE_DATA, 1));
    const Json::Value d = service_.Messages(NQS_MSG_EYE_DATA)[0];
    EXPECT_EQ(d[NQS_KEY_CLIENT_TYPE].asInt(), 5);
    EXPECT_EQ(d[NQS_KEY_EYETRACKID].asInt(), 1);
    EXPECT_EQ(d[NQS_KEY_FACENUM].asInt(), 1);
    // These values have exact binary forms, so they survive the way through JSON and can be
    // compared for equality.
    EXPECT_EQ(d[NQS_KEY_LX].asDouble(), -32.5);
    EXPECT_EQ(d[NQS_KEY_RZ].asDouble(), 601.0);
    EXPECT_TRUE(d[NQS_KEY_FX].isInt());

    // The status change from SetUp is still unreported, so this call sends. A report uses the
    // change up, and the next one is sent only after SetCameraStatus brings another.
    EXPECT_EQ(link_.ReportTrackerStatus(0), 0);
    EXPECT_EQ(link_.ReportTrackerStatus(6), 1);  // no change since: nothing sent, whatever the code
    link_.SetCameraStatus(kCameraError);
    EXPECT_EQ(link_.ReportTrackerStatus(6), 0);
    ASSERT_TRUE(service_.WaitForCount(NQS_MSG_EYETRACK_STATUS, 2));
    const auto statuses = service_.Messages(NQS_MSG_EYETRACK_STATUS);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0][NQS_KEY_ETSTATUS].asInt(), 0);
    EXPECT_EQ(statuses[0][NQS_KEY_STATUS_CHANGE_FLAG].asInt(), kCameraRunning);
    EXPECT_EQ(statuses[1][NQS_KEY_ETSTATUS].asInt(), 6);
    EXPECT_EQ(statuses[1][NQS_KEY_STATUS_CHANGE_FLAG].asInt(), kCameraError);
    EXPECT_EQ(statuses[1][NQS_KEY_CLIENT_ID].asInt(), 1);
}

TEST_F(Dispatch, ALostServiceMakesSendsFail) {
    service_.DropClient();
    EyeRecord eye;
    // TCP can take a few writes after the peer has gone, so the first sends may still succeed. The
    // loop allows 50 tries, 5 ms apart, for three failures.
    for (int i = 0; i < 50 && link_.SendFailures() < 3; ++i) {
        link_.SendEyeData(eye);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(link_.SendFailures(), 3);
}

TEST_F(Dispatch, AServiceThatStopsReadingCostsTimedOutSends) {
    // Sends go on succeeding until the socket buffers are full; only from then on does each one
    // run into its timeout.
    service_.StopReading();
    EyeRecord eye;
    const auto start = std::chrono::steady_clock::now();
    // Sending has its own thread, so a send that blocks for good fails the test after 30 s instead
    // of hanging it.
    auto sending = std::async(std::launch::async, [&] {
        for (long i = 0; i < 10000000 && link_.SendFailures() < 3; ++i) link_.SendEyeData(eye);
    });
    const bool ended = sending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) link_.Close();  // wakes the blocked send, so the test can end
    sending.wait();
    ASSERT_TRUE(ended) << "a send blocked on a service that does not read";
    EXPECT_GE(link_.SendFailures(), 3);
    // Three sends waited out the service's 1000 ms each.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
}

TEST(CoreLinkSceneMode, ReportsNothing) {
    CoreLink link(1);
    link.SetCameras({"Tobii Camera"});
    link.InitCameraStatus();
    link.SetCameraStatus(kCameraInitialising);
    // StartCoreLink was never called. A result of 0 with no failure counted shows that no send was
    // even tried.
    EXPECT_EQ(link.ReportTrackerStatus(255), 0);
    EXPECT_EQ(link.SendFailures(), 0);
}

}  // namespace
}  // namespace ettobii
