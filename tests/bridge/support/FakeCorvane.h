// A stand-in for the Corvane_* command API that answers like a sensor and records every call it receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pellwick::test {

/// The buffers of a point-cloud call.
struct PointCloudBuffersView {
    double* xyz = nullptr;
    std::uint16_t* intensity = nullptr;
};

/// Status-word bits the fake keeps.
inline constexpr int kStatusConnected = 0x01;
inline constexpr int kStatusDatabaseLoaded = 0x02;
inline constexpr int kStatusProjectorUpdating = 0x40;

/// The frames the fake delivers: point i of frame f and pixel i of camera image f, for the tests' oracles.
struct FakePoint {
    double x, y, z;
    std::uint16_t intensity;
};
FakePoint fakePoint(std::size_t index, std::size_t width, int frame);
std::uint8_t fakePixel(std::size_t index, int frame);

/// One answer of a scripted query.
struct FakeAnswer {
    int code = 0;
    std::string text;
};

/// The one fake sensor behind the Corvane_* functions of this process. Tests call reset() first, then script it.
/// It answers like a sensor: "SetLoadSdb" and "SetLoadSdbFromSensor" set the database bit, a "Name=value" write
/// whose name is a parameter's command in the descriptor changes that parameter's current value (and a "SetX=value"
/// the answer of the query "GetX"), and "GetXmlDescriptor" answers the descriptor as it is now. Its scene is dark:
/// "SetAutoExposure" leaves exposure time and gain at their maximum. With multi-exposure on, "SetTriggerSoftware"
/// leaves them at the last pair of the lists ("GetMultiExposureTimeN" and "GetMultiExposureGainN" for the number of
/// exposures N).
/// Thread safety: every member from any thread; mutex_ is a leaf.
class FakeCorvane {
public:
    static FakeCorvane& instance();

    /// A connected sensor with its database not loaded, the given descriptor, and nothing recorded.
    void reset(std::string descriptor = {});

    // Scripting.
    void setConnectFails(bool fails);
    void setStatusWord(int word);
    int statusWord() const;
    /// The next GetSensorStatus calls answer these codes in turn (0 reports the word); then 0 again.
    void scriptStatusResults(std::vector<int> codes);
    /// WriteData of exactly \p text answers \p code (and does nothing else when it is not 0).
    void setWriteResult(const std::string& text, int code);
    /// WriteData of any text starting with \p prefix answers \p code.
    void setWritePrefixResult(const std::string& prefix, int code);
    /// ReadData of \p command answers \p answer.
    void setReadAnswer(const std::string& command, FakeAnswer answer);
    /// Whether a successful "SetLoadSdbFromSensor" sets the database bit (default true).
    void setDownloadLoadsDatabase(bool loads);
    void setDescriptor(std::string descriptor);
    std::string descriptor() const;

    // Records.
    /// Every call in order, e.g. "Connect 10.0.0.5 32001 0", "GetSensorStatus", "WriteData SetLoadSdb",
    /// "ReadData GetXmlDescriptor 132000", "Disconnect".
    std::vector<std::string> calls() const;
    /// The texts of every WriteData call in order.
    std::vector<std::string> writes() const;
    bool connected() const;
    /// Size of the delivered camera images and point clouds.
    void setFrameSize(std::size_t width, std::size_t height);
    /// The next GetPointCloud / GetCameraImage calls answer these codes in turn (0 delivers a frame).
    void scriptFrameResults(std::vector<int> codes);
    /// Frames delivered so far (camera images and point clouds together).
    int framesDelivered() const;
    /// Runs \p hook on the caller's thread after each delivered frame, before the call returns (outside the
    /// fake's lock): what a client does while the bridge holds a fetched frame. Null removes it.
    void setAfterFrame(std::function<void()> hook);
    /// Runs the hook of setAfterFrame, if any.
    void afterFrame();
    /// Runs \p hook on the caller's thread after each "GetXmlDescriptor" query has been answered into the caller's
    /// buffer, before the call returns (outside the fake's lock): a descriptor fetched, not yet stored by the bridge.
    /// Null removes it.
    void setAfterDescriptorQuery(std::function<void()> hook);
    /// Runs \p hook on the caller's thread after each WriteData has been answered, with its text, before the call
    /// returns (outside the fake's lock): what the sensor changes besides, such as the exposure an auto exposure
    /// sets. Null removes it.
    void setAfterWrite(std::function<void(const std::string& text)> hook);
    /// Runs \p hook on the caller's thread before each WriteData is recorded and applied, with its text (outside the
    /// fake's lock): a command on its way to the sensor. Null removes it.
    void setBeforeWrite(std::function<void(const std::string& text)> hook);

    // The C entry points' bodies.
    void* connect(const char* ip, const char* port, int timeoutMs);
    int disconnect(void* handle);
    int getSensorStatus(void* handle, int* status);
    int readData(void* handle, const char* command, char* dst, int size);
    int writeData(void* handle, const char* text);
    int getPointCloud(void* handle, PointCloudBuffersView buffers, int size);
    int getCameraImage(void* handle, unsigned char* buffer, int size);

private:
    FakeCorvane() = default;
    int nextFrameResult();  // mutex_ held
    bool knownHandle(const void* handle) const;   // mutex_ held
    void applyParameterWrite(const std::string& text);  // mutex_ held
    std::string descriptorValue(const std::string& path) const;  // mutex_ held; "" when missing
    void applySensorRun(const std::string& command);  // mutex_ held
    int write(void* handle, const std::string& command);  // mutex_ held

    mutable std::mutex mutex_;
    bool connectFails_ = false;
    bool connected_ = false;
    int statusWord_ = 0;
    std::vector<int> statusResults_;
    std::map<std::string, int> writeResults_;
    std::map<std::string, int> writePrefixResults_;
    std::map<std::string, FakeAnswer> readAnswers_;
    bool downloadLoadsDatabase_ = true;
    std::string descriptor_;
    std::vector<std::string> calls_;
    std::vector<std::string> writes_;
    std::size_t frameWidth_ = 64;
    std::size_t frameHeight_ = 48;
    std::vector<int> frameResults_;
    int framesDelivered_ = 0;
    int cameraMode_ = 0;
    int pendingStacks_ = 0;
    std::function<void()> afterFrame_;
    std::function<void()> afterDescriptorQuery_;
    std::function<void(const std::string&)> afterWrite_;
    std::function<void(const std::string&)> beforeWrite_;
};

}  // namespace pellwick::test
