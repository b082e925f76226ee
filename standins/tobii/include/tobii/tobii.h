// Stand-in for the Tobii Stream Engine: the calls the bridge makes, with a
// simulated viewer (sim/viewer) as its tracker.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum tobii_error_t {
    TOBII_ERROR_NO_ERROR = 0,
    TOBII_ERROR_INTERNAL = 1,
    TOBII_ERROR_INSUFFICIENT_LICENSE = 2,
    TOBII_ERROR_NOT_SUPPORTED = 3,
    TOBII_ERROR_NOT_AVAILABLE = 4,
    TOBII_ERROR_CONNECTION_FAILED = 5,
    TOBII_ERROR_TIMED_OUT = 6,
    TOBII_ERROR_ALLOCATION_FAILED = 7,
    TOBII_ERROR_INVALID_PARAMETER = 8,
    TOBII_ERROR_ALREADY_SUBSCRIBED = 9,
    TOBII_ERROR_NOT_SUBSCRIBED = 10,
} tobii_error_t;

typedef enum tobii_validity_t {
    TOBII_VALIDITY_INVALID = 0,
    TOBII_VALIDITY_VALID = 1,
} tobii_validity_t;

typedef enum tobii_field_of_use_t {
    TOBII_FIELD_OF_USE_INTERACTIVE = 1,
    TOBII_FIELD_OF_USE_ANALYTICAL = 2,
} tobii_field_of_use_t;

typedef struct tobii_api_t tobii_api_t;
typedef struct tobii_device_t tobii_device_t;
typedef struct tobii_custom_alloc_t tobii_custom_alloc_t;
typedef struct tobii_custom_log_t tobii_custom_log_t;

// One user-position sample: the eyes in the tracker's normalized box (0..1).
typedef struct tobii_user_position_guide_t {
    int64_t timestamp_us;
    tobii_validity_t left_position_validity;
    float left_position_normalized_xyz[3];
    tobii_validity_t right_position_validity;
    float right_position_normalized_xyz[3];
} tobii_user_position_guide_t;

// Corners of the display in the tracker's frame, millimetres.
typedef struct tobii_display_area_t {
    float top_left_mm_xyz[3];
    float top_right_mm_xyz[3];
    float bottom_left_mm_xyz[3];
} tobii_display_area_t;

typedef void (*tobii_device_url_receiver_t)(const char* url, void* user_data);
typedef void (*tobii_user_position_guide_callback_t)(const tobii_user_position_guide_t* sample, void* user_data);

extern "C" {
const char* tobii_error_message(tobii_error_t error);

tobii_error_t tobii_api_create(tobii_api_t** api, const tobii_custom_alloc_t* custom_alloc,
                               const tobii_custom_log_t* custom_log);
tobii_error_t tobii_api_destroy(tobii_api_t* api);

tobii_error_t tobii_enumerate_local_device_urls(tobii_api_t* api, tobii_device_url_receiver_t receiver,
                                                void* user_data);

tobii_error_t tobii_device_create(tobii_api_t* api, const char* url, tobii_field_of_use_t field_of_use,
                                  tobii_device_t** device);
tobii_error_t tobii_device_destroy(tobii_device_t* device);

tobii_error_t tobii_get_display_area(tobii_device_t* device, tobii_display_area_t* display_area);

tobii_error_t tobii_user_position_guide_subscribe(tobii_device_t* device,
                                                  tobii_user_position_guide_callback_t callback, void* user_data);
tobii_error_t tobii_user_position_guide_unsubscribe(tobii_device_t* device);

// Blocks until one of the devices has a sample due (or a short time-out).
tobii_error_t tobii_wait_for_callbacks(int device_count, tobii_device_t* const* devices);
// Runs the callbacks of every sample due since the last call.
tobii_error_t tobii_device_process_callbacks(tobii_device_t* device);
}
