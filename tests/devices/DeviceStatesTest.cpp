// Every device operation tried on fresh, connected and disconnected devices of each kind: what works, what fails
// and with which error.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "devices/DeviceDummyImpl.h"
#include "devices/DeviceFlyCapImpl.h"
#include "devices/DeviceSpinImpl.h"

namespace {

using iqs::DeviceImpl;
using iqs::SerialPort;

/// What an operation does in one state.
enum class Outcome {
    Ok,
    CameraError,   ///< the camera SDK refuses (Spinnaker's own exception, FlyCapture2's as kind 2)
    NotRunning,    ///< "Serial port is not running": the board link is down
    NotConnected,  ///< kind 5 "Device is not connected"
};

// Each outcome gets a printable name so that EXPECT_STREQ compares names and a mismatch prints
// both sides readably. The trailing return covers values outside the enum.
const char* Name(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ok: return "Ok";
        case Outcome::CameraError: return "CameraError";
        case Outcome::NotRunning: return "NotRunning";
        case Outcome::NotConnected: return "NotConnected";
    }
    return "?";
}

// Runs the call and sorts how it ends. A Spinnaker::Exception counts as CameraError, and an
// ExceptionImpl is sorted first by its type, then by its exact message. Exceptions of any other
// type are not caught and reach the test.
Outcome Attempt(const std::function<void()>& call) {
    try {
        call();
        return Outcome::Ok;
    } catch (const Spinnaker::Exception&) {
        return Outcome::CameraError;
    } catch (const iqs::ExceptionImpl& e) {
        if (e.type() == iqs::ErrorType::DeviceNotConnected) return Outcome::NotConnected;
        if (e.type() == iqs::ErrorType::CommunicationError) return Outcome::CameraError;  // the FlyCapture2 SDK's
        if (std::string(e.what()) == "Serial port is not running") return Outcome::NotRunning;
        // An ExceptionImpl that matches none of the known cases records a non-fatal failure that
        // shows its message. Ok is returned only so the caller can go on comparing.
        ADD_FAILURE() << "unexpected error: " << e.what();
        return Outcome::Ok;
    }
}

enum class State { Fresh, Connected, Disconnected };

/// Outcomes in the three states.
struct Outcomes {
    Outcome fresh;
    Outcome connected;
    Outcome disconnected;

    // Picks the member for the state. For example, {Down, Ok, Down}.in(State::Disconnected) yields
    // Down.
    Outcome in(State state) const {
        return state == State::Fresh ? fresh : state == State::Connected ? connected : disconnected;
    }
};

// One table row holds the call to try and its expected outcomes per state, with the Spinnaker
// device first and the FlyCapture2 device second.
struct Operation {
    const char* name;
    std::function<void(DeviceImpl&)> run;
    Outcomes spinnaker;
    Outcomes flyCapture;
    // The offline device answers Ok in every state.
};

// Short aliases keep each row readable as {fresh, connected, disconnected}.
const Outcome Ok = Outcome::Ok;
const Outcome Cam = Outcome::CameraError;
const Outcome Down = Outcome::NotRunning;
const Outcome Off = Outcome::NotConnected;

// The table is built once, on first use, as a function-local static. The vendors' expectations
// differ only for SetStrobe, SetDLPCExposureTime, SetCameraHeartbeatTimeout and
// GetStreamBufferStatistics.
const std::vector<Operation>& Operations() {
    static const std::vector<Operation> operations = {
        {"WriteCameraSettings", [](DeviceImpl& d) { d.WriteCameraSettings(); }, {Cam, Ok, Cam}, {Cam, Ok, Cam}},
        {"SetTrigger", [](DeviceImpl& d) { d.SetTrigger(); }, {Cam, Ok, Cam}, {Cam, Ok, Cam}},
        {"ResetTrigger", [](DeviceImpl& d) { d.ResetTrigger(); }, {Cam, Ok, Cam}, {Cam, Ok, Cam}},
        {"SetStrobe", [](DeviceImpl& d) { d.SetStrobe(); }, {Ok, Ok, Ok}, {Cam, Ok, Cam}},
        {"StartCapture", [](DeviceImpl& d) { d.StartCapture(); }, {Cam, Ok, Cam}, {Cam, Ok, Cam}},
        {"StopCapture", [](DeviceImpl& d) { d.StopCapture(); }, {Ok, Ok, Ok}, {Ok, Ok, Ok}},
        {"RetrieveFrame without capture", [](DeviceImpl& d) { d.RetrieveFrame(); }, {Cam, Cam, Cam}, {Cam, Cam, Cam}},
        {"SetupMode", [](DeviceImpl& d) { d.SetupMode(); }, {Down, Ok, Down}, {Down, Ok, Down}},
        {"SetStreaming", [](DeviceImpl& d) { d.SetStreaming(true); }, {Down, Ok, Down}, {Down, Ok, Down}},
        {"SendSerialPort", [](DeviceImpl& d) { d.SendSerialPort(SerialPort::SetLEDOn, ""); }, {Down, Ok, Down},
         {Down, Ok, Down}},
        {"SetLedPower", [](DeviceImpl& d) { d.SetLedPower("20"); }, {Down, Ok, Down}, {Down, Ok, Down}},
        {"SetDLPCExposureTime", [](DeviceImpl& d) { d.SetDLPCExposureTime("9000"); }, {Down, Ok, Down},
         {Ok, Ok, Ok}},
        {"UpdateCameraSetting", [](DeviceImpl& d) { d.UpdateCameraSetting("Gain", "1.5"); }, {Off, Ok, Off},
         {Off, Ok, Off}},
        {"SetCameraHeartbeatTimeout", [](DeviceImpl& d) { d.SetCameraHeartbeatTimeout(5000); }, {Cam, Ok, Cam},
         {Ok, Ok, Ok}},
        {"GetStreamBufferStatistics",
         [](DeviceImpl& d) {
             // The statistics object only receives output; the table checks nothing but the call's
             // outcome.
             iqs::SpinStreamBufferDiagnostics statistics;
             d.GetStreamBufferStatistics(statistics);
         },
         {Cam, Ok, Cam}, {Ok, Ok, Ok}},
        {"GetCamSettings", [](DeviceImpl& d) { d.GetCamSettings(); }, {Ok, Ok, Ok}, {Ok, Ok, Ok}},
        {"GetTemperature", [](DeviceImpl& d) { d.GetTemperature(); }, {Ok, Ok, Ok}, {Ok, Ok, Ok}},
        {"Disconnect", [](DeviceImpl& d) { d.Disconnect(); }, {Ok, Ok, Ok}, {Ok, Ok, Ok}},
    };
    return operations;
}

// Reuses the Spinnaker fixture's setup once per case, so each operation meets a newly built board
// and device.
class DeviceStatesTest : public iqs::test::SpinnakerSensorTest {
protected:
    // A Spinnaker device brought into `state`, on a fresh camera and board link.
    std::shared_ptr<DeviceImpl> spinnakerIn(State state) {
        // TearDown before SetUp drops the previous case's device, cameras and board, so no state
        // carries over from one operation to the next.
        TearDown();
        SetUp();
        factory_.cameraSerial.assign(1, '1');  // the modes take the camera's sensor size
        // The factory document is set again because SetUp loaded it with the default serial.
        board_->SetFactorySettings(factory_.xml());
        // Removes cameras left by earlier cases before makeDevice adds this one.
        sim::SimCameraRegistry::instance().clear();
        auto device = makeDevice();
        // Connected and Disconnected both go through a real board check and connect. Disconnected
        // then disconnects, so it differs from Fresh by having been connected once.
        if (state != State::Fresh) checkAndConnect();
        if (state == State::Disconnected) device->Disconnect();
        return device;
    }
};

// Wraps the FlyCapture2 fixture in an object the test can own. TestBody is overridden because the
// gtest base declares it pure virtual.
class FlyCapStates : public iqs::test::FlyCapSensorTest {
public:
    void TestBody() override {}
    // A FlyCapture2 device brought into `state`, on a fresh camera and serial board.
    std::shared_ptr<DeviceImpl> in(State state) {
        TearDown();
        // Clears the previous camera before SetUp, and makeDevice then builds a new board and
        // camera.
        sim::SimCameraRegistry::instance().clear();
        SetUp();
        auto device = makeDevice();
        if (state != State::Fresh) bindAndConnect();
        if (state == State::Disconnected) device->Disconnect();
        return device;
    }
    // Exposes the protected TearDown so the test can release the last device and board.
    void finish() { TearDown(); }
};

// For every row and state, builds a fresh device of each of the three kinds and runs the operation
// once on each. The offline device must answer Ok and still report itself connected, even after
// Disconnect.
TEST_F(DeviceStatesTest, EveryOperationInEveryState) {
    FlyCapStates flyCapture;
    for (const auto& operation : Operations()) {
        for (const State state : {State::Fresh, State::Connected, State::Disconnected}) {
            // The state prints as its number: 0 for Fresh, 1 for Connected, 2 for Disconnected.
            SCOPED_TRACE(std::string(operation.name) + " in state " + std::to_string(static_cast<int>(state)));
            {
                auto spinnaker = spinnakerIn(state);
                EXPECT_STREQ(Name(Attempt([&] { operation.run(*spinnaker); })), Name(operation.spinnaker.in(state)))
                    << "Spinnaker";
            }
            {
                auto device = flyCapture.in(state);
                EXPECT_STREQ(Name(Attempt([&] { operation.run(*device); })), Name(operation.flyCapture.in(state)))
                    << "FlyCapture2";
            }
            auto offline = std::make_shared<iqs::DeviceDummyImpl>();
            if (state != State::Fresh) offline->Connect();
            if (state == State::Disconnected) offline->Disconnect();
            EXPECT_STREQ(Name(Attempt([&] { operation.run(*offline); })), "Ok") << "offline";
            EXPECT_TRUE(offline->Connected());
        }
    }
    // The FlyCapture2 fixture is torn down once, after all rows.
    flyCapture.finish();
}

}  // namespace
