// Shared pieces of the bridge tests: the descriptor fixture and its edits, and a bridge over the recording camera,
// the fake sensor and captured output.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gige/GevServerOptions.h"
#include "gige/RecordingCamera.h"

#include "CMainClass.h"
#include "FakeCorvane.h"

namespace pellwick::test {

/// The descriptor of tests/data/bridge/descriptor.xml: a 64 x 48 sensor.
std::string fixtureDescriptor();
/// \p xml with the element at \p path ("device:general:mac") given the text \p value.
std::string withValue(const std::string& xml, const std::string& path, const std::string& value);
/// \p xml without the element at \p path.
std::string without(const std::string& xml, const std::string& path);

/// A bridge whose camera is a recording camera, whose output is captured and whose clock is set by hand.
class BridgeHarness {
public:
    BridgeHarness();
    ~BridgeHarness();

    /// Makes the bridge (the fake must be reset before).
    CMainClass& make();
    CMainClass& main() { return *main_; }
    RecordingCamera& camera() { return *camera_; }
    /// Ends the bridge (its shutdown) and keeps its output.
    void destroy();

    std::string out() const;
    std::string err() const;
    void setTicks(std::uint32_t ticks) { ticks_ = ticks; }

    /// Connects with the fixture descriptor as the sensor's and builds the model (fails the test otherwise).
    void connectAndBuild(const std::string& serverIp = "127.0.0.1", int interfaceIndex = -1);
    /// As connectAndBuild, with a network camera of \p options online on 127.0.0.1 instead of the recording camera
    /// (none when the build failed).
    CGevNetworkCamera* connectOnLoopback(const GevServerOptions& options);

    BridgeEnvironment environment;

private:
    std::ostringstream out_;
    std::ostringstream err_;
    std::atomic<std::uint32_t> ticks_{5000};
    RecordingCamera* camera_ = nullptr;
    CGevNetworkCamera* networkCamera_ = nullptr;
    std::unique_ptr<CMainClass> main_;
};

}  // namespace pellwick::test
