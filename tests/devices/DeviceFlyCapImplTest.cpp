// The FlyCapture2 device against a simulated camera with the simulated serial board on its line: construction,
// connect, triggered grabs through the board, the board handshake and byte packing, camera configuration per mode.
#include "devices/DeviceFlyCapImpl.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "sim/SimRegisterSpace.h"

namespace {

using namespace std::chrono_literals;
using FlyCapture2::PropertyType;
using iqs::ErrorType;
using iqs::SerialPort;
using iqs::test::expectError;
using iqs::test::FrameCollector;
using Kind = sim::SimBoardCommandKind;
using Bytes = std::vector<uint8_t>;

// The fixture builds on FlyCapSensorTest, which provides makeDevice, bindAndConnect, board_,
// model_ and observer. property reads back what the device wrote to the camera.
class DeviceFlyCapImplTest : public iqs::test::FlyCapSensorTest {
protected:
    // Only the type is filled before GetProperty, so the camera fills in that property's current
    // state. A non-Ok result is recorded as a failure, and the rest of the structure is still
    // returned.
    FlyCapture2::Property property(FlyCapture2::CameraBase& camera, PropertyType type) {
        FlyCapture2::Property p;
        p.type = type;
        EXPECT_EQ(camera.GetProperty(&p), FlyCapture2::ErrorType::Ok);
        return p;
    }
};

// A device built from the simulated camera reports model, serial, USB3 interface and exposure
// limits at once, but it stays disconnected until Connect.
TEST_F(DeviceFlyCapImplTest, ConstructionReadsTheCameraAndLeavesItDisconnected) {
    auto device = makeDevice();
    EXPECT_EQ(device->GetModelName(), kModel);
    EXPECT_EQ(device->Serial(), kCameraSerial);
    EXPECT_EQ(device->Vendor(), SerialPort::FlyCapture);
    EXPECT_EQ(device->GetInterfaceType(), FlyCapture2::InterfaceType::Usb3);
    EXPECT_EQ(device->MaxExposureTime(), 7.0);
    EXPECT_EQ(device->MinExposureTime(), 0.005);
    ASSERT_NE(std::dynamic_pointer_cast<iqs::SerialPortFlyCap>(device->GetSerialPort()), nullptr);
    EXPECT_FALSE(device->Connected());
    // Its fixed answers.
    std::string text = "untouched";
    EXPECT_EQ(device->GetInfo(text, "XML"), 0);
    EXPECT_EQ(text, "untouched");
    int serial = 5;
    // Unlike the offline device, this device accepts any board address and leaves the serial
    // untouched.
    EXPECT_TRUE(device->CheckBoardAddress("", "", serial, 0));
    EXPECT_EQ(serial, 5);
    EXPECT_EQ(device->GetTemperature(), "-1.0");
    EXPECT_FALSE(device->UploadDatabase("any.bin"));
    Bytes request{'x'};
    std::string answer = "untouched";
    EXPECT_EQ(device->ReadSerialPort(request, answer).status, SerialPort::Bad);
    EXPECT_EQ(answer, "untouched");
}

// Each row registers a fresh simulated camera, and the constructor itself throws for it.
TEST_F(DeviceFlyCapImplTest, ConstructionRefusesCamerasItCannotDrive) {
    struct Row {
        const char* model;
        sim::SimInterface interface;
        FlyCapture2::InterfaceType asked;
        ErrorType type;
        const char* message;
    };
    const Row rows[] = {
        {"Oryx ORX-10G-51S5M", sim::SimInterface::GigE, FlyCapture2::InterfaceType::GigE, ErrorType::Generic,
         "Unsupported device"},
        {"Unknown Camera 3", sim::SimInterface::Usb3, FlyCapture2::InterfaceType::Usb3, ErrorType::Generic,
         "Unsupported sensor type Unknown Camera 3"},
        // A USB camera asked for as a GigE camera: the GigE handle cannot connect to it.
        {kModel, sim::SimInterface::Usb3, FlyCapture2::InterfaceType::GigE, ErrorType::CommunicationError,
         "Error in communication part: "},
    };
    // The serial is pre-incremented, so the rows register 801, 802 and 803 and never reuse a
    // serial.
    uint32_t serial = 800;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model);
        sim::SimCameraRegistry::instance().add(
            camtest::cameraConfig(sim::SimSdk::FlyCapture2, row.model, ++serial, row.interface));
        FlyCapture2::BusManager bus;
        FlyCapture2::PGRGuid guid;
        // The guid is found on the bus by serial number, as for a real camera.
        ASSERT_EQ(bus.GetCameraFromSerialNumber(serial, &guid), FlyCapture2::ErrorType::Ok);
        expectError(row.type, row.message, [&] { iqs::DeviceFlyCapImpl device(guid, serial, row.asked); });
    }
}

// Connect sends exactly one LED power command. Later Connect calls do nothing, and a change of
// LEDPWM while connected is sent at once.
TEST_F(DeviceFlyCapImplTest, ConnectStartsTheLinkAndSendsTheLedPower) {
    makeDevice();
    auto settings = bindAndConnect();
    // The internal default "0x10" is hexadecimal: 16.
    EXPECT_EQ(board_->commands(), (std::vector<sim::SimBoardCommand>{{Kind::LedPower, 16, {0xA0, 0x00, 0x10}}}));
    device_->Connect();  // connected: nothing
    device_->Connect("ignored", "ignored");
    // The user's decimal 0..255 value is decimal on the wire too.
    settings->Set("CameraSettings:LEDPWM", "255");
    // The board's state is read only after waitIdle, so the second LED power command has been
    // handled first.
    ASSERT_TRUE(board_->waitIdle(camtest::kWait));
    EXPECT_EQ(board_->ledPower(), 255);
    EXPECT_EQ(board_->commands().size(), 2u);

    // Streaming started before Disconnect is stopped by it, so the board log ends with
    // AcquisitionStart then AcquisitionStop.
    device_->SetStreaming(true);
    device_->Disconnect();
    EXPECT_FALSE(device_->Connected());
    // Disconnect also stops the serial port from receiving.
    EXPECT_FALSE(std::static_pointer_cast<iqs::SerialPortFlyCap>(device_->GetSerialPort())->Receiving());
    ASSERT_TRUE(board_->waitIdle(camtest::kWait));
    EXPECT_EQ(boardKinds(), (std::vector<Kind>{Kind::LedPower, Kind::LedPower, Kind::AcquisitionStart,
                                               Kind::AcquisitionStop}));
    EXPECT_FALSE(board_->acquisitionRunning());
    EXPECT_EQ(device_->GetSettings(), settings);  // the FlyCapture2 device keeps its settings
    device_->Disconnect();                        // not connected: nothing
}

// A Connect that throws leaves the device disconnected, so the same device can connect once the
// cause is gone.
TEST_F(DeviceFlyCapImplTest, FailedConnectIsTakenBackAndCanBeRepeated) {
    makeDevice();
    auto settings = std::make_shared<iqs::SensorSettingsImpl>();
    device_->SetSettings(settings);
    // The board link cannot find the serial block: the camera is disconnected again.
    model_->registers().failNextAccesses(sim::SimRegisterSpace::kSerialInquiry, 1);
    expectError(ErrorType::CommunicationError, "Error in communication part", [&] { device_->Connect(); });
    EXPECT_FALSE(device_->Connected());
    // An LED power that is no number: refused before anything is sent, and taken back as well.
    settings->Set("CameraSettings:LEDPWM", "bright");
    // The LED power is parsed before anything is sent: the board log at the end holds only the
    // command of the successful Connect.
    expectError(ErrorType::Generic, "Invalid LED power: bright", [&] { device_->Connect(); });
    EXPECT_FALSE(device_->Connected());
    settings->Set("CameraSettings:LEDPWM", "12");
    device_->Connect();
    EXPECT_TRUE(device_->Connected());
    ASSERT_TRUE(board_->waitIdle(camtest::kWait));
    // Decimal 12 appears as 0x0C in the last byte of the command.
    EXPECT_EQ(board_->commands(), (std::vector<sim::SimBoardCommand>{{Kind::LedPower, 12, {0xA0, 0x00, 0x0C}}}));
}

// Each case gives the stack mode name, the mode number the board should report and the number of
// frames in its stack.
struct GrabRow {
    const char* mode;
    int boardMode;
    int frames;
};

// A software trigger sent through the board starts the mode's stack. Each frame reaches the
// listener, and the stack size is reported once the stack is done.
TEST_F(DeviceFlyCapImplTest, TriggeredGrabThroughTheSerialBoard) {
    makeDevice();
    auto settings = bindAndConnect();
    settings->Set("CameraSettings:Brightness", "0");
    settings->Set("CameraSettings:ExposureTime", "3.5");
    // Settings, trigger and frame counter are set up before any capture, so the frames carry the
    // counter checked below.
    device_->WriteCameraSettings();
    device_->SetTrigger();
    device_->SetImageCounter();
    std::mutex mutex;
    std::vector<unsigned> finished;
    std::condition_variable reported;
    // The list is guarded by the mutex because the test reads it while waiting, and notify_all
    // wakes that wait.
    device_->SetOnStackFinished([&](unsigned value) {
        std::lock_guard lock(mutex);
        finished.push_back(value);
        reported.notify_all();
    });

    const GrabRow rows[] = {{"Regular_28", 1, 28}, {"Regular_16", 3, 16}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        // The mode is changed in the settings, then capture starts and SetupMode runs, all before
        // the trigger is sent.
        settings->Set("StackAcquisition:Mode", row.mode);
        FrameCollector listener;
        device_->SetFrameListener(&listener);
        device_->StartCapture();
        device_->SetupMode();
        ASSERT_EQ(device_->SendSerialPort(SerialPort::SetTriggerSoftware, "").status, SerialPort::Ok);
        {
            std::unique_lock lock(mutex);
            // The predicate covers spurious wake-ups and a report that came before the wait began.
            // kWait bounds the wait if no report comes.
            ASSERT_TRUE(reported.wait_for(lock, camtest::kWait, [&] { return !finished.empty(); }));
            // There is one report per stack, carrying its frame count: 28 for Regular_28, 16 for
            // Regular_16.
            EXPECT_EQ(finished, std::vector<unsigned>{static_cast<unsigned>(row.frames)});
            finished.clear();
        }
        EXPECT_EQ(board_->mode(), row.boardMode);
        // The listener must hold the full count before capture is stopped.
        ASSERT_TRUE(listener.waitFor(static_cast<size_t>(row.frames)));
        device_->StopCapture();
        device_->SetFrameListener(nullptr);

        // The frames of the mode's sequence, in order, as the renderer makes them.
        const auto frames = listener.frames();
        ASSERT_EQ(frames.size(), static_cast<size_t>(row.frames));
        // Reference images for the 64 by 48 region at exposure 3.5, one per frame in sequence
        // order.
        const auto expected = camtest::renderedStack(row.frames, cv::Rect(0, 0, 64, 48), false, 3.5);
        for (size_t k = 0; k < frames.size(); ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(frames[k]->GetWidth(), 64u);
            ASSERT_EQ(frames[k]->GetBitsPerPixel(), 12u);
            if (k > 0) {
                // The timestamp holds the frame counter, which rises by one per frame.
                EXPECT_EQ(frames[k]->GetTimeStamp(), frames[k - 1]->GetTimeStamp() + 1);  // the frame counter
            }
            // The data is unpacked from 12 bits per pixel into a 48-row, 64-column image for
            // comparison.
            const cv::Mat pixels = camtest::unpack12(reinterpret_cast<const uint8_t*>(frames[k]->GetData()), 48, 64);
            EXPECT_TRUE(camtest::same(pixels, expected[k]));
        }
        // Every frame must be delivered on a thread other than the test's own.
        for (const auto& thread : listener.threads()) EXPECT_NE(thread, std::this_thread::get_id());
    }
    // The callback captures locals by reference and device_ outlives them, so it is cleared before
    // they go out of scope.
    device_->SetOnStackFinished({});
    ASSERT_TRUE(board_->waitIdle(camtest::kWait));
    // On the wire: each command in one quadlet, first byte least significant, padded with zeros.
    const Bytes wire = {0xA0, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x00, 0x10, 0xFF, 0xFE, 0x00,
                        0x10, 0x01, 0x03, 0x00, 0x10, 0xFF, 0xFE, 0x00};
    EXPECT_EQ(board_->receivedBytes(), wire);
}

// Even with a 200 ms action delay, acquisitionRunning already matches right after each
// SetStreaming call. So SetStreaming returns only once the board has acted.
TEST_F(DeviceFlyCapImplTest, StreamingChangesOnceTheBoardHasTakenTheCommand) {
    makeDevice();
    bindAndConnect();
    // A busy board acts on each command a while after it arrived; until it has taken the stop it goes on
    // triggering stream frames, which would reach whoever captures next.
    sim::SimSerialBoardFaults faults;
    faults.actDelay = 200ms;
    board_->setFaults(faults);
    device_->SetStreaming(true);
    EXPECT_TRUE(board_->acquisitionRunning());
    EXPECT_TRUE(device_->Streaming());
    device_->SetStreaming(false);
    EXPECT_FALSE(board_->acquisitionRunning());
    EXPECT_FALSE(device_->Streaming());
}

// Commands go out one at a time, each waiting for the board's ready answer. A time-out or
// UnlockSerialPort releases the link.
TEST_F(DeviceFlyCapImplTest, OneCommandAtATimeWithTheBoardsReadyValue) {
    makeDevice();
    bindAndConnect();
    sim::SimSerialBoardFaults faults;
    // Only LedOn goes unanswered, so LedPower and LedOff are answered normally.
    faults.silentCommands = {Kind::LedOn};
    board_->setFaults(faults);
    device_->SendSerialPort(SerialPort::SetLEDOn, "");  // goes out: the board answered the LED power
    // The board never answers it: the next command waits, then fails without being sent.
    expectError(ErrorType::SerialPortTimeout, "Serial port timeout",
                [&] { device_->SendSerialPort(SerialPort::SetLEDOff, ""); });
    ASSERT_TRUE(board_->waitIdle(camtest::kWait));
    EXPECT_EQ(boardKinds(), (std::vector<Kind>{Kind::LedPower, Kind::LedOn}));
    // The time-out marked the link ready: the next command goes out at once.
    device_->SendSerialPort(SerialPort::SetLEDOff, "");
    // Unlocked by the host instead of the board.
    device_->SendSerialPort(SerialPort::SetLEDOn, "");
    // Unlocking by hand lets the next LedOff go out without the board's answer to the LedOn before
    // it.
    device_->UnlockSerialPort();
    const auto start = std::chrono::steady_clock::now();
    device_->SendSerialPort(SerialPort::SetLEDOff, "");
    // The 250 ms bound shows the send did not wait for an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    ASSERT_TRUE(board_->waitIdle(camtest::kWait));
    EXPECT_EQ(boardKinds(),
              (std::vector<Kind>{Kind::LedPower, Kind::LedOn, Kind::LedOff, Kind::LedOn, Kind::LedOff}));
}

// For each mode the camera record is rewritten, the mode selected and the settings written. The
// camera's properties and Format7 configuration are then read back.
TEST_F(DeviceFlyCapImplTest, UsbConfigurationPerMode) {
    makeDevice();
    auto settings = bindAndConnect();
    settings->Set("CameraSettings:Gain", "6.5");
    settings->Set("CameraSettings:ExposureTime", "4.5");
    settings->SetUserSetting("settings:exposuretime", "max", "9000", false);  // 9 ms: 111 frames per second fit
    struct Row {
        const char* mode;
        int framerate;
        bool rateControl;
        cv::Rect region;
        FlyCapture2::PixelFormat format;
        int videomode;
    };
    // Rows give frame rate, rate-control switch, region, pixel format and video mode. Only
    // Regular_16 has frame-rate control on.
    const Row rows[] = {
        {"Regular_28", 106, false, {0, 0, 64, 48}, FlyCapture2::PixelFormat::Raw12, 7},
        {"Regular_16", 112, true, {8, 4, 48, 40}, FlyCapture2::PixelFormat::Raw16, 0},
        {"HS2_28", 49, false, {16, 8, 32, 20}, FlyCapture2::PixelFormat::Raw8, 7},
    };
    auto camera = observer();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        // Starts from the stored record of this mode for the model and overrides just these
        // fields.
        iqs::CameraSettings record = settings->GetCamSettings(row.mode, kModel);
        record.framerate = row.framerate;
        record.left = row.region.x;
        record.top = row.region.y;
        record.width = row.region.width;
        record.height = row.region.height;
        record.pixelformat = static_cast<uint32_t>(row.format);
        record.videomode = row.videomode;
        settings->SetCamSettings(row.mode, record);
        settings->Set("StackAcquisition:Mode", row.mode);
        device_->WriteCameraSettings();

        const auto brightness = property(*camera, PropertyType::Brightness);
        EXPECT_TRUE(brightness.onOff);
        EXPECT_TRUE(brightness.absControl);
        EXPECT_EQ(brightness.absValue, 1.0f);
        const auto gain = property(*camera, PropertyType::Gain);
        EXPECT_EQ(gain.absValue, 6.5f);
        EXPECT_FALSE(gain.autoManualMode);
        const auto shutter = property(*camera, PropertyType::Shutter);
        EXPECT_EQ(shutter.absValue, 4.5f);
        EXPECT_FALSE(shutter.autoManualMode);
        // No "CameraSettings:Autoexposure" among the internal settings: auto exposure is off.
        const auto autoExposure = property(*camera, PropertyType::AutoExposure);
        EXPECT_FALSE(autoExposure.onOff);
        const auto rate = property(*camera, PropertyType::FrameRate);
        EXPECT_EQ(rate.onOff, row.rateControl);
        // The frame rate is written as the record's value whether its control is on or off.
        EXPECT_EQ(rate.absValue, static_cast<float>(row.framerate));

        FlyCapture2::Format7ImageSettings format7;
        unsigned packetSize = 0;
        float percentage = 0.0f;
        // The camera is cast to the USB camera type to read the Format7 settings the device
        // applied.
        ASSERT_EQ(static_cast<FlyCapture2::Camera&>(*camera).GetFormat7Configuration(&format7, &packetSize,
                                                                                     &percentage),
                  FlyCapture2::ErrorType::Ok);
        EXPECT_EQ(static_cast<int>(format7.mode), row.videomode);
        EXPECT_EQ(cv::Rect(int(format7.offsetX), int(format7.offsetY), int(format7.width), int(format7.height)),
                  row.region);
        EXPECT_EQ(format7.pixelFormat, row.format);
        // Any packet size above zero passes, since its value is left to the camera.
        EXPECT_GT(packetSize, 0u);
        const auto region = device_->GetCamSettings();
        // The device reports the same region the camera holds.
        EXPECT_EQ(cv::Rect(region.offsetX, region.offsetY, region.width, region.height), row.region);
    }

    iqs::CameraSettings record = settings->GetCamSettings("HS2_28", kModel);
    record.pixelformat = 0x1;
    settings->SetCamSettings("HS2_28", record);
    // Pixel format 0x1 is refused, with the value named in hex in the message.
    expectError(ErrorType::Generic, "The pixel format 0x1 is not supported", [&] { device_->WriteCameraSettings(); });
    record.pixelformat = iqs::kPixelFormatRaw8;
    record.width = 44;  // off the camera's width step
    settings->SetCamSettings("HS2_28", record);
    // A width off the step is caught by Format7 validation.
    expectError(ErrorType::Generic, "Format 7 validation failed", [&] { device_->WriteCameraSettings(); });
}

// A GigE camera takes its region and pixel format through the GigE image settings rather than
// Format7.
TEST_F(DeviceFlyCapImplTest, GigEConfiguration) {
    makeDevice(sim::SimInterface::GigE, "Grasshopper3 GS3-PGE-23S6M");
    EXPECT_EQ(device_->GetInterfaceType(), FlyCapture2::InterfaceType::GigE);
    auto settings = bindAndConnect();
    // The Regular_28 region is set on the device, and WriteCameraSettings then applies it to the
    // camera.
    device_->SetCamSettings("Regular_28", {16, 8, 32, 20});
    device_->WriteCameraSettings();
    auto camera = observer(true);
    FlyCapture2::GigEImageSettings image;
    ASSERT_EQ(static_cast<FlyCapture2::GigECamera&>(*camera).GetGigEImageSettings(&image),
              FlyCapture2::ErrorType::Ok);
    EXPECT_EQ(cv::Rect(int(image.offsetX), int(image.offsetY), int(image.width), int(image.height)),
              cv::Rect(16, 8, 32, 20));
    EXPECT_EQ(image.pixelFormat, FlyCapture2::PixelFormat::Raw12);
}

// Each exposure, gain or brightness value set through the settings object reaches the camera
// without a WriteCameraSettings call.
TEST_F(DeviceFlyCapImplTest, ExposureAndAutoExposureSetters) {
    makeDevice();
    auto settings = bindAndConnect();
    auto camera = observer();
    // The user maximum of 20 ms, plus 0.1 ms.
    settings->Set("CameraSettings:ExposureTime", "20.05");
    EXPECT_EQ(property(*camera, PropertyType::Shutter).absValue, 20.05f);
    // 20.2 lies above the 20.1 limit and 0.004 below the 0.005 minimum. Both give the same error,
    // and the shutter keeps 20.05.
    for (const char* refused : {"20.2", "0.004"}) {
        SCOPED_TRACE(refused);
        expectError(ErrorType::ExposureAboveMaximum, "The exposure value is above maximum range",
                    [&] { settings->Set("CameraSettings:ExposureTime", refused); });
        EXPECT_EQ(property(*camera, PropertyType::Shutter).absValue, 20.05f);
    }
    settings->Set("CameraSettings:Gain", "3.25");
    EXPECT_EQ(property(*camera, PropertyType::Gain).absValue, 3.25f);
    settings->Set("CameraSettings:Brightness", "2");
    EXPECT_EQ(property(*camera, PropertyType::Brightness).absValue, 2.0f);

    // Auto exposure on also puts the shutter into automatic mode, and the value "1" switches both
    // off again.
    device_->UpdateCameraSetting("Autoexposure", "on");
    EXPECT_TRUE(property(*camera, PropertyType::AutoExposure).onOff);
    EXPECT_TRUE(property(*camera, PropertyType::Shutter).autoManualMode);
    device_->UpdateCameraSetting("Autoexposure", "1");  // only "on" switches it on
    EXPECT_FALSE(property(*camera, PropertyType::AutoExposure).onOff);
    EXPECT_FALSE(property(*camera, PropertyType::Shutter).autoManualMode);
}

// With no listener at StartCapture, frames are served by RetrieveFrame. A listener set while
// capturing is used only from the next StartCapture.
TEST_F(DeviceFlyCapImplTest, CaptureWithoutListenerServesRetrieveFrame) {
    makeDevice();
    bindAndConnect();
    device_->WriteCameraSettings();
    device_->SetTrigger();
    device_->StartCapture();
    device_->StartCapture();  // capturing: nothing
    FrameCollector listener;
    device_->SetFrameListener(&listener);  // too late for this capture
    // Two frames are triggered, both are retrieved, and the listener sees none.
    ASSERT_TRUE(model_->trigger(sim::SimTrigger(2)));
    EXPECT_NE(device_->RetrieveFrame(), nullptr);
    EXPECT_NE(device_->RetrieveFrame(), nullptr);
    EXPECT_EQ(listener.count(), 0u);
    device_->StopCapture();
    // The restarted capture uses the listener, which receives all three triggered frames.
    device_->StartCapture();
    ASSERT_TRUE(model_->trigger(sim::SimTrigger(3)));
    ASSERT_TRUE(listener.waitFor(3));
    device_->StopCapture();
    device_->SetFrameListener(nullptr);
    // ResetTrigger switches triggering off, while mode 14 and polarity 1 are read back.
    device_->ResetTrigger();
    FlyCapture2::TriggerMode trigger;
    ASSERT_EQ(observer()->GetTriggerMode(&trigger), FlyCapture2::ErrorType::Ok);
    EXPECT_FALSE(trigger.onOff);
    EXPECT_EQ(trigger.mode, 14u);
    EXPECT_EQ(trigger.polarity, 1u);
}

// The listener stops capture from inside its callback. Of 28 triggered frames only three arrive,
// the model stops acquiring, and capture can start again afterwards.
TEST_F(DeviceFlyCapImplTest, ListenerMayStopCaptureFromTheCallback) {
    makeDevice();
    bindAndConnect();
    device_->WriteCameraSettings();
    device_->SetTrigger();
    iqs::test::StoppingListener listener(*device_, 3);
    device_->SetFrameListener(&listener);
    device_->StartCapture();
    ASSERT_TRUE(model_->trigger(sim::SimTrigger(28)));
    ASSERT_TRUE(listener.waitFor(3));
    ASSERT_TRUE(model_->waitIdle(camtest::kWait));
    EXPECT_EQ(listener.count(), 3u);
    EXPECT_FALSE(model_->acquiring());
    device_->StartCapture();
    EXPECT_TRUE(model_->acquiring());
    device_->Disconnect();
    EXPECT_FALSE(model_->acquiring());
}

TEST_F(DeviceFlyCapImplTest, StrobeAndFrameCounter) {
    // The false argument gives a camera without frame counter, as the notice checked below shows.
    makeDevice(sim::SimInterface::Usb3, kModel, false);
    bindAndConnect();
    // SetStrobe leaves GPIO pin 1 at direction 1 and sets strobe source 1 to polarity 1, with zero
    // delay and zero duration.
    device_->SetStrobe();
    auto camera = observer();
    unsigned direction = 0;
    ASSERT_EQ(camera->GetGPIOPinDirection(1, &direction), FlyCapture2::ErrorType::Ok);
    EXPECT_EQ(direction, 1u);
    FlyCapture2::StrobeControl strobe;
    strobe.source = 1;
    ASSERT_EQ(camera->GetStrobe(&strobe), FlyCapture2::ErrorType::Ok);
    EXPECT_EQ(strobe.polarity, 1u);
    EXPECT_EQ(strobe.delay, 0.0f);
    EXPECT_EQ(strobe.duration, 0.0f);
    // A camera without frame counter: the notice, then the camera refuses to switch it on.
    testing::internal::CaptureStdout();
    // The notice is printed to stdout before the camera's refusal throws ExceptionImpl.
    EXPECT_THROW(device_->SetImageCounter(), iqs::ExceptionImpl);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Frame Counter not available\n");
}

TEST_F(DeviceFlyCapImplTest, RegisterAccessAndAddresses) {
    makeDevice();
    bindAndConnect();
    // Register 0x488 reads the simulated serial inquiry value, and a value written at 0x1000 reads
    // back unchanged.
    EXPECT_EQ(device_->ReadRegister(0x488u), sim::SimRegisterSpace::kSerialInquiryValue);
    device_->WriteRegister(0x1000u, 0x12345678u);
    EXPECT_EQ(device_->ReadRegister(0x1000u), 0x12345678u);
    unsigned short high = 0;
    unsigned int low = 0;
    // A 48-bit address is split into its top 16 and low 32 bits: 0xFFFFF0F02104 gives 0xFFFF and
    // 0xF0F02104.
    iqs::DeviceFlyCapImpl::DecomposeAddress(0xFFFFF0F02104ull, high, low);
    EXPECT_EQ(high, 0xFFFF);
    EXPECT_EQ(low, 0xF0F02104u);
    try {
        // 2 to the 48th needs 49 bits, so it is refused with a runtime_error.
        iqs::DeviceFlyCapImpl::DecomposeAddress(0x1000000000000ull, high, low);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid register address");
    }
    std::vector<unsigned int> values;
    // A block read of one word at kBlockBase plus 0x1000 returns the value written at offset
    // 0x1000.
    device_->ReadRegister(sim::SimRegisterSpace::kBlockBase + 0x1000, values, 1);
    EXPECT_EQ(values, std::vector<unsigned int>{0x12345678u});
}

}  // namespace
