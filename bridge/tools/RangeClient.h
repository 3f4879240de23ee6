// A GigE Vision client on libaravis that takes point clouds from Pellwick: it selects the range component as
// Coord3D_ABC32f (with the intensity component beside it), turns multi-part on, fires software triggers and compares
// what arrives with the simulated sensor's scene (a sphere resting on a plane).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

typedef struct _ArvCamera ArvCamera;
typedef struct _ArvStream ArvStream;

namespace pellwick_client {

/// One received point cloud: x, y, z in millimetres per pixel (z <= 0 or not finite: no measurement), and the
/// intensity part when it came along.
struct Cloud {
    int width = 0;
    int height = 0;
    std::vector<float> xyz;  ///< 3 x width x height
    int intensityWidth = 0;
    int intensityHeight = 0;
    std::vector<std::uint16_t> intensity;
    std::uint32_t rangeFormat = 0;  ///< PFNC pixel format of the range part
    int parts = 0;

    long long Measured() const;
};

/// The scene PellwickSim renders: the plane z = planeZ and a sphere of the radius resting on it towards the sensor.
struct Scene {
    double planeZ = 480.0;
    double sphereRadius = 60.0;
};

/// Distances of the measured points to the scene, in millimetres.
struct SceneDistance {
    long long measured = 0;
    double median = 0.0;
    double percentile99 = 0.0;
    double largest = 0.0;
    long long planePoints = 0;  ///< points well away from the sphere, compared with the plane alone
    double planeLargest = 0.0;  ///< largest |z - planeZ| over those
};

SceneDistance CompareWithScene(const Cloud& cloud, const Scene& scene);

/// The depth as a colour picture with a millimetre scale; grey marks pixels without a measurement.
cv::Mat DepthPicture(const Cloud& cloud);
/// Writes the measured points as "x y z" lines. \return false when the file cannot be written.
bool WriteAsc(const std::string& path, const Cloud& cloud);

/// The first GigE Vision device found by discovery ("<id>" and its address), or empty when there is none.
struct FoundDevice {
    std::string id;
    std::string address;
    std::string model;
};
std::vector<FoundDevice> Discover();

/// One open device. Every call throws std::runtime_error with Aravis's message on failure.
/// Thread safety: one thread at a time.
class RangeClient {
public:
    explicit RangeClient(const std::string& address);
    ~RangeClient();
    RangeClient(const RangeClient&) = delete;
    RangeClient& operator=(const RangeClient&) = delete;

    std::string Vendor();
    std::string Model();
    std::string Serial();
    /// The GenICam XML the device serves.
    std::string Xml();

    /// Range part as Coord3D_ABC32f, optionally the intensity part too, multi-part on.
    void SelectRange(bool withIntensity);
    void SetExposure(double microseconds);
    double Exposure();
    std::int64_t Integer(const char* feature);
    std::string Text(const char* feature);

    /// Software trigger mode, continuous acquisition, a stream with buffers, AcquisitionStart.
    void Start(int buffers = 3);
    /// One TriggerSoftware and the buffer it brings. Throws when nothing complete arrives in time.
    Cloud Trigger(int timeoutMs);
    void Stop();
    /// Buffers Aravis counted as failed so far.
    std::uint64_t Failures();

private:
    ArvCamera* camera_ = nullptr;
    ArvStream* stream_ = nullptr;
    bool started_ = false;
};

}  // namespace pellwick_client
