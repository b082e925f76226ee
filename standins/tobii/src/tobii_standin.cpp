/*
 * Implements the tobii_ calls on top of a simulated viewer. An api object takes the current viewer
 * when it is created and hands it on to its devices, so a later SetViewer does not reach them. A
 * client subscribes one callback per device, waits until a tick is due, and then has the callback
 * run on its own thread for each tick after lastTick. One mutex guards the global viewer and the
 * enumeration count; the devices have no lock, so calls on the same device must not overlap.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "tobii/tobii.h"
#include "tobii/tobii_standin.h"

// The viewer may be null. Creating the api still succeeds then, but enumeration reports no device
// and creating one fails.
struct tobii_api_t {
    std::shared_ptr<viewer::ViewerSim> viewer;
};

// Shares ownership of the viewer, so a device does not depend on its api object staying alive.
struct tobii_device_t {
    std::shared_ptr<viewer::ViewerSim> viewer;
    tobii_user_position_guide_callback_t callback = nullptr;
    void* userData = nullptr;
    int64_t lastTick = -1;  // the last tick delivered
};

namespace {

// Pending samples beyond this are dropped, as a tracker drops what nobody reads.
constexpr int64_t kMaxBacklog = 32;
// Longest single wait for a sample.
constexpr int64_t kWaitLimitUs = 100000;

std::mutex g_lock;
std::shared_ptr<viewer::ViewerSim> g_viewer;
int g_enumerations = 0;

// A viewer set or loaded earlier is reused, so api objects created one after another share its
// clock and ticks. A failed load is not remembered and is tried again at the next call. The lock
// is held while loading, so two threads cannot build a viewer each.
std::shared_ptr<viewer::ViewerSim> currentViewer() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_viewer) return g_viewer;
    const char* file = std::getenv("NOVIQ_TOBII_VIEWER");
    if (file == nullptr || *file == '\0') return nullptr;
    viewer::ViewerConfig config;
    std::string error;
    if (!viewer::LoadScenario(file, config, &error)) return nullptr;
    g_viewer = std::make_shared<viewer::ViewerSim>(config, std::make_shared<viewer::SteadyClock>());
    return g_viewer;
}

}  // namespace

namespace tobii_standin {

// Passing null makes the next api creation turn to the scenario file again. The count restarts
// because appearAtEnumeration is measured from here.
void SetViewer(std::shared_ptr<viewer::ViewerSim> viewer) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_viewer = std::move(viewer);
    g_enumerations = 0;
}

int EnumerationCalls() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_enumerations;
}

}  // namespace tobii_standin

extern "C" {

const char* tobii_error_message(tobii_error_t error) {
    switch (error) {
    case TOBII_ERROR_NO_ERROR: return "TOBII_ERROR_NO_ERROR";
    case TOBII_ERROR_INTERNAL: return "TOBII_ERROR_INTERNAL";
    case TOBII_ERROR_INSUFFICIENT_LICENSE: return "TOBII_ERROR_INSUFFICIENT_LICENSE";
    case TOBII_ERROR_NOT_SUPPORTED: return "TOBII_ERROR_NOT_SUPPORTED";
    case TOBII_ERROR_NOT_AVAILABLE: return "TOBII_ERROR_NOT_AVAILABLE";
    case TOBII_ERROR_CONNECTION_FAILED: return "TOBII_ERROR_CONNECTION_FAILED";
    case TOBII_ERROR_TIMED_OUT: return "TOBII_ERROR_TIMED_OUT";
    case TOBII_ERROR_ALLOCATION_FAILED: return "TOBII_ERROR_ALLOCATION_FAILED";
    case TOBII_ERROR_INVALID_PARAMETER: return "TOBII_ERROR_INVALID_PARAMETER";
    case TOBII_ERROR_ALREADY_SUBSCRIBED: return "TOBII_ERROR_ALREADY_SUBSCRIBED";
    case TOBII_ERROR_NOT_SUBSCRIBED: return "TOBII_ERROR_NOT_SUBSCRIBED";
    }
    // Reached by numbers outside the enumeration, which a C caller can pass.
    return "Unknown error.";
}

tobii_error_t tobii_api_create(tobii_api_t** api, const tobii_custom_alloc_t*, const tobii_custom_log_t*) {
    if (api == nullptr) return TOBII_ERROR_INVALID_PARAMETER;
    *api = new tobii_api_t{currentViewer()};
    return TOBII_ERROR_NO_ERROR;
}

tobii_error_t tobii_api_destroy(tobii_api_t* api) {
    if (api == nullptr) return TOBII_ERROR_INVALID_PARAMETER;
    delete api;
    return TOBII_ERROR_NO_ERROR;
}

tobii_error_t tobii_enumerate_local_device_urls(tobii_api_t* api, tobii_device_url_receiver_t receiver,
                                                void* user_data) {
    if (api == nullptr || receiver == nullptr) return TOBII_ERROR_INVALID_PARAMETER;
    int call;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // The number is copied under the lock, and the receiver runs after its release, so it may
        // itself call EnumerationCalls. With appearAtEnumeration at 3 the first two calls report
        // nothing, yet return no error. The count covers all api objects together.
        call = ++g_enumerations;
    }
    if (api->viewer && api->viewer->Config().present && call >= api->viewer->Config().appearAtEnumeration)
        receiver(api->viewer->Config().url.c_str(), user_data);
    return TOBII_ERROR_NO_ERROR;
}

tobii_error_t tobii_device_create(tobii_api_t* api, const char* url, tobii_field_of_use_t field_of_use,
                                  tobii_device_t** device) {
    if (api == nullptr || url == nullptr || device == nullptr) return TOBII_ERROR_INVALID_PARAMETER;
    if (field_of_use != TOBII_FIELD_OF_USE_INTERACTIVE && field_of_use != TOBII_FIELD_OF_USE_ANALYTICAL)
        return TOBII_ERROR_INVALID_PARAMETER;
    if (!api->viewer || !api->viewer->Config().present || api->viewer->Config().url != url)
        return TOBII_ERROR_CONNECTION_FAILED;
    auto* d = new tobii_device_t;
    d->viewer = api->viewer;
    // Ticks up to now count as delivered: a device created at tick 50 starts with 51.
    d->lastTick = d->viewer->LastTickAt(d->viewer->ElapsedUs());
    *device = d;
    return TOBII_ERROR_NO_ERROR;
}

tobii_error_t tobii_device_destroy(tobii_device_t* device) {
    if (device == nullptr) return TOBII_ERROR_INVALID_PARAMETER;
    delete device;
    return TOBII_ERROR_NO_ERROR;
}

tobii_error_t tobii_get_display_area(tobii_device_t* device, tobii_display_area_t* area) {
    if (device == nullptr || area == nullptr) return TOBII_ERROR_INVALID_PARAMETER;
    const viewer::ViewerConfig& c = device->viewer->Config();
    if (!c.hasDisplayArea) return TOBII_ERROR_NOT_AVAILABLE;
    for (int k = 0; k < 3; ++k) {
        area->top_left_mm_xyz[k] = c.topLeft[k];
        area->top_right_mm_xyz[k] = c.topRight[k];
        area->bottom_left_mm_xyz[k] = c.bottomLeft[k];
    }
    return TOBII_ERROR_NO_ERROR;
}

tobii_error_t tobii_user_position_guide_subscribe(tobii_device_t* device,
                                                  tobii_user_position_guide_callback_t callback, void* user_data) {
    if (device == nullptr || callback == nullptr) return TOBII_ERROR_INVALID_PARAMETER;
    // A second subscription is refused and leaves the first in force. user_data is kept as a bare
    // pointer, so it must stay valid until the callback is removed.
    if (device->callback != nullptr) return TOBII_ERROR_ALREADY_SUBSCRIBED;
    device->callback = callback;
    device->userData = user_data;
    return TOBII_ERROR_NO_ERROR;
}

tobii_error_t tobii_user_position_guide_unsubscribe(tobii_device_t* device) {
    if (device == nullptr) return TOBII_ERROR_INVALID_PARAMETER;
    if (device->callback == nullptr) return TOBII_ERROR_NOT_SUBSCRIBED;
    device->callback = nullptr;
    device->userData = nullptr;
    return TOBII_ERROR_NO_ERROR;
}

// Only waits; the callbacks run in tobii_device_process_callbacks.
tobii_error_t tobii_wait_for_callbacks(int device_count, tobii_device_t* const* devices) {
    if (device_count <= 0 || devices == nullptr) return TOBII_ERROR_INVALID_PARAMETER;
    // Sleep until the earliest next sample of the devices, at most the wait limit.
    viewer::Clock* clock = nullptr;
    int64_t wakeUs = INT64_MAX;
    for (int i = 0; i < device_count; ++i) {
        tobii_device_t* d = devices[i];
        if (d == nullptr) return TOBII_ERROR_INVALID_PARAMETER;
        viewer::ViewerSim& v = *d->viewer;
        const int64_t elapsed = v.ElapsedUs();
        // A lost viewer ends the wait without an error as well; the processing call that follows
        // reports the lost connection.
        if (v.LostAt(elapsed) || v.LastTickAt(elapsed) > d->lastTick) return TOBII_ERROR_NO_ERROR;
        // Turns the tick's time since the viewer's start into clock time, so that it can be
        // compared with NowUs and with other devices. Devices waited for together therefore need
        // clocks with a common time base.
        int64_t due = v.StartUs() + v.TickTimeUs(d->lastTick + 1);
        // A loss due before the next tick must end the sleep too, or it would be noticed late.
        if (v.Config().lostAfterUs >= 0) due = std::min(due, v.StartUs() + v.Config().lostAfterUs);
        if (due < wakeUs) {
            wakeUs = due;
            clock = &v.GetClock();
        }
    }
    const int64_t limit = clock->NowUs() + kWaitLimitUs;
    clock->SleepUntilUs(std::min(wakeUs, limit));
    // A tick due in 8000 us is slept for and gives no error; one due in 250000 us gives a time-out
    // after 100000 us.
    return wakeUs <= limit ? TOBII_ERROR_NO_ERROR : TOBII_ERROR_TIMED_OUT;
}

tobii_error_t tobii_device_process_callbacks(tobii_device_t* device) {
    if (device == nullptr) return TOBII_ERROR_INVALID_PARAMETER;
    viewer::ViewerSim& v = *device->viewer;
    const int64_t elapsed = v.ElapsedUs();
    // Once the viewer is lost, ticks still pending are not delivered.
    if (v.LostAt(elapsed)) return TOBII_ERROR_CONNECTION_FAILED;
    const int64_t last = v.LastTickAt(elapsed);
    // With lastTick 10 and last 100 the gap of 90 exceeds 32, so lastTick moves to 68 and ticks 69
    // to 100 are delivered.
    if (last - device->lastTick > kMaxBacklog) device->lastTick = last - kMaxBacklog;
    for (int64_t tick = device->lastTick + 1; tick <= last; ++tick) {
        // Advanced before the callback runs, so a nested call does not deliver this tick again. It
        // also moves on without a subscriber, so a later subscription gets no old samples.
        device->lastTick = tick;
        // Read anew for each tick, so unsubscribing from inside the callback ends the delivery.
        // Destroying the device there is not allowed, as the loop goes on using it.
        if (device->callback == nullptr) continue;
        const viewer::ViewerSample s = v.SampleAt(tick);
        // Lives only for this round; a receiver that needs the sample later has to copy it.
        // Positions are filled in even for an eye marked invalid, so the validity must be checked
        // first.
        tobii_user_position_guide_t g{};
        g.timestamp_us = s.timeUs;
        g.left_position_validity = s.leftValid ? TOBII_VALIDITY_VALID : TOBII_VALIDITY_INVALID;
        g.right_position_validity = s.rightValid ? TOBII_VALIDITY_VALID : TOBII_VALIDITY_INVALID;
        for (int k = 0; k < 3; ++k) {
            g.left_position_normalized_xyz[k] = s.left[k];
            g.right_position_normalized_xyz[k] = s.right[k];
        }
        device->callback(&g, device->userData);
    }
    return TOBII_ERROR_NO_ERROR;
}

}  // extern "C"
