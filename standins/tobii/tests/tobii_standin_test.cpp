/*
 * Drives the Tobii C API against a simulated viewer whose time comes from a fake clock. Each test
 * fills a ViewerConfig and hands it to start(), which installs the simulator and then creates the
 * API handle. The test then calls the tobii functions as a client would. The two callbacks append
 * what they receive to a Seen, which the assertions read afterwards.
 */
#include "tobii/tobii.h"
#include "tobii/tobii_standin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Seen {
    std::vector<std::string> urls;
    std::vector<tobii_user_position_guide_t> samples;
};

void onUrl(const char* url, void* data) { static_cast<Seen*>(data)->urls.push_back(url); }
void onSample(const tobii_user_position_guide_t* s, void* data) { static_cast<Seen*>(data)->samples.push_back(*s); }

class TobiiStandin : public ::testing::Test {
protected:
    void start(viewer::ViewerConfig c) {
        clock_ = std::make_shared<viewer::FakeClock>();
        tobii_standin::SetViewer(std::make_shared<viewer::ViewerSim>(c, clock_));
        ASSERT_EQ(tobii_api_create(&api_, nullptr, nullptr), TOBII_ERROR_NO_ERROR);
    }
    void TearDown() override {
        // The device goes before the API it was created from. The null checks cover tests that
        // never open a device.
        if (device_) tobii_device_destroy(device_);
        if (api_) tobii_api_destroy(api_);
        // Takes this test's simulator out again so that the next test does not start with it.
        tobii_standin::SetViewer(nullptr);
    }
    std::shared_ptr<viewer::FakeClock> clock_;
    tobii_api_t* api_ = nullptr;
    tobii_device_t* device_ = nullptr;
    Seen seen_;
};

TEST_F(TobiiStandin, TrackerAppearsAtTheChosenEnumeration) {
    viewer::ViewerConfig c;
    c.appearAtEnumeration = 3;
    start(c);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tobii_enumerate_local_device_urls(api_, onUrl, &seen_), TOBII_ERROR_NO_ERROR);
    // Three enumerations must leave exactly one url, so the earlier calls have to succeed while
    // reporting nothing.
    EXPECT_EQ(seen_.urls, std::vector<std::string>{c.url});
    EXPECT_EQ(tobii_standin::EnumerationCalls(), 3);
    EXPECT_EQ(tobii_device_create(api_, "tobii-prp://other", TOBII_FIELD_OF_USE_INTERACTIVE, &device_),
              TOBII_ERROR_CONNECTION_FAILED);
    ASSERT_EQ(tobii_device_create(api_, c.url.c_str(), TOBII_FIELD_OF_USE_INTERACTIVE, &device_), TOBII_ERROR_NO_ERROR);
    tobii_display_area_t area{};
    ASSERT_EQ(tobii_get_display_area(device_, &area), TOBII_ERROR_NO_ERROR);
    EXPECT_EQ(area.top_right_mm_xyz[0], 300.0f);
}

TEST_F(TobiiStandin, AbsentTrackerIsNeverFound) {
    viewer::ViewerConfig c;
    c.present = false;
    start(c);
    for (int i = 0; i < 6; ++i) tobii_enumerate_local_device_urls(api_, onUrl, &seen_);
    EXPECT_TRUE(seen_.urls.empty());
}

TEST_F(TobiiStandin, SamplesArriveAtTheRateUntilTheConnectionIsLost) {
    viewer::ViewerConfig c;
    // 100 Hz means one sample every 10000 us, so the loss at 50000 us falls where the fifth sample
    // would be due.
    c.rateHz = 100;
    c.lostAfterUs = 50000;
    start(c);
    ASSERT_EQ(tobii_device_create(api_, c.url.c_str(), TOBII_FIELD_OF_USE_INTERACTIVE, &device_), TOBII_ERROR_NO_ERROR);
    ASSERT_EQ(tobii_user_position_guide_subscribe(device_, onSample, &seen_), TOBII_ERROR_NO_ERROR);
    EXPECT_EQ(tobii_user_position_guide_subscribe(device_, onSample, &seen_), TOBII_ERROR_ALREADY_SUBSCRIBED);
    tobii_error_t err = TOBII_ERROR_NO_ERROR;
    int turns = 0;
    // The cap of 100 turns ends the loop even if the loss is never reported.
    while (err == TOBII_ERROR_NO_ERROR && turns++ < 100) {
        tobii_wait_for_callbacks(1, &device_);
        err = tobii_device_process_callbacks(device_);
    }
    EXPECT_EQ(err, TOBII_ERROR_CONNECTION_FAILED);
    ASSERT_EQ(seen_.samples.size(), 4u);  // 10, 20, 30, 40 ms; lost at 50
    EXPECT_EQ(seen_.samples[0].timestamp_us, 10000);
    EXPECT_EQ(seen_.samples[3].timestamp_us, 40000);
    // Sample stamps count from 0 while the clock is 1000000 ahead, so the loss at 50000 reads as
    // 1050000.
    EXPECT_EQ(clock_->NowUs(), 1000000 + 50000);
    EXPECT_EQ(tobii_user_position_guide_unsubscribe(device_), TOBII_ERROR_NO_ERROR);
    EXPECT_STREQ(tobii_error_message(TOBII_ERROR_CONNECTION_FAILED), "TOBII_ERROR_CONNECTION_FAILED");
}

}  // namespace
