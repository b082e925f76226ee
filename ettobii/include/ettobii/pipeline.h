// Tracking pipeline: tracker sample -> display millimetres -> configured
// display transform -> per-axis Kalman smoothing and prediction -> eyes.
#pragma once

#include <functional>
#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "tobii/tobii.h"

namespace ettobii {

// One axis: position and velocity, one measurement.
struct AxisKalman {
    cv::KalmanFilter kf;
    double posNoise = 0;
    double velNoise = 0;
    double forgetFactor = 0;
    double lastTime = 0;  // seconds of the last prediction; 0 = not started
};

AxisKalman AxisKalman_Create(double posNoise, double velNoise, double forgetFactor);
double AxisKalman_Predict(AxisKalman& f, double t, bool update);
double AxisKalman_Correct(AxisKalman& f, double t, double z, double noise);

struct Point3 {
    float x = 0, y = 0, z = 0;
};

enum MatrixOption { kMatrixRt = 0, kMatrixEuler = 1, kMatrixTrt = 2 };

struct EulerParams {
    double Xrot_deg = 0, Yrot_deg = 0, Zrot_deg = 0;
    double Xoff_cm = 0, Yoff_cm = 0, Zoff_cm = 0;
};

struct KalmanParams {
    double kalmanFilterOff = 0, predictionTime_s = 0, predictionTimeScene_s = 0, forgetFactorD = 0;
    double smoothThres = 0, smoothMaxScale = 0;
    double procNoiseX = 0, procNoiseDX = 0, procNoiseY = 0, procNoiseDY = 0, procNoiseZ = 0, procNoiseDZ = 0;
    double measNoiseX = 0, measNoiseY = 0, measNoiseZ = 0;
    double measNoiseScaleX = 0, measNoiseScaleY = 0, measNoiseScaleZ = 0;
};

// R row-major, T a column.
struct RtParams {
    double R[3][3] = {};
    double T[3] = {};
};

// Seconds of a monotonic tick counter.
using TickClock = std::function<double()>;
double SteadyTickSeconds();

// The record of one tracker run.
struct TrackerContext {
    tobii_api_t* api = nullptr;
    tobii_device_t* device = nullptr;
    cv::Mat displayTransform;  // 4 x 4 CV_32F; empty until built

    bool newSample = false;
    double sampleTime = 0;      // seconds of the tick counter at the callback
    double trackerTimeUs = 0;   // the tracker's own stamp; kept only
    int displayIndex = 0;
    Point3 rawLeft, rawRight;   // normalized, as the tracker gives them
    Point3 left, right;         // after the display-area transform
    Point3 centre, predictedCentre;
    int faceValid = 0;          // 1 when the latest sample had both eyes
    std::mutex sampleMutex;

    EulerParams euler, eulerBackup;
    KalmanParams kalman;
    RtParams rt;
    int matrixOption = kMatrixRt;
    char deviceUrl[256] = {};

    TickClock clock = SteadyTickSeconds;
};

// What the bridge reports for one sample (SERVER_MSG 41 in the core link).
struct EyeRecord {
    int FACENUM = 0;
    float LX = 0, LY = 0, LZ = 0, RX = 0, RY = 0, RZ = 0;
    int FX = 0, FY = 0, FW = 0, FH = 0;
};

// The filters and the reported eyes, kept across samples of a run.
struct PipelineState {
    AxisKalman x, y, z;
    float LX = 0, LY = 0, LZ = 0, RX = 0, RY = 0, RZ = 0;
};

void OnUserPosition(const tobii_user_position_guide_t* sample, void* context);
void BuildDisplayTransform(TrackerContext& ctx);
// The same from corners already read (also used when the query fails: null).
void BuildDisplayTransformFrom(TrackerContext& ctx, const tobii_display_area_t* area);
Point3 NormalizedToMm(const TrackerContext& ctx, Point3 p);
Point3 EulerTransform(const TrackerContext& ctx, Point3 p);

// The three filters of a run, from the context's Kalman parameters.
void CreateAxisFilters(const TrackerContext& ctx, PipelineState& st);

// The face count rule of the eye record.
int FaceCount(float LZ, float RZ, int faceValid);

// Steps 1-7 of a sample taken by the loop (left/right mm are the taken copy):
// filters corrected and predicted at ctx.clock(); LX..RZ updated.
void RunPipelineStep(TrackerContext& ctx, PipelineState& st, Point3 left, Point3 right, double sampleTime);
// True when all six reported eye coordinates are finite numbers.
bool EyesFinite(const PipelineState& st);
// The eye record of the core link: FACENUM from the face-valid flag.
EyeRecord MakeEyeRecord(TrackerContext& ctx, const PipelineState& st);

}  // namespace ettobii
