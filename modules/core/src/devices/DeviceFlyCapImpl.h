// The FlyCapture2 device: a camera driven through the FlyCapture2 SDK with its board on the camera's serial line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "devices/DeviceImpl.h"
#include "devices/SerialPortFlyCap.h"
#include "flycapture2/FlyCapture2.h"

namespace iqs {

/// \brief Connects the camera, configures it from the settings (brightness, gain, exposure, auto exposure, frame
/// rate, region and pixel format of the current acquisition mode), runs capture with a per-frame callback that
/// hands each frame to the frame listener, sets the camera's hardware trigger, strobe output and frame counter,
/// and owns the board link over the camera's serial I/O registers (SerialPortFlyCap).
///
/// Threads: OnFrameReady runs on the camera SDK's capture thread and calls the frame listener there; the board
/// link runs its receive thread, which calls the stack-finished callback. Every other member runs on the one
/// controlling host thread; Connected() and GetTemperature() may be polled from another one. The frame listener may
/// call StopCapture from the frame callback; StopCapture, Disconnect and destruction on a host thread wait for a
/// listener call in flight (the base's DeliverFrame), also when the listener has already stopped capture.
class DeviceFlyCapImpl : public DeviceImpl {
public:
    /// \brief Reads the camera's information (connecting it briefly) and makes the board link. Throws ExceptionImpl:
    /// CommunicationError when the camera cannot be read, Generic "Unsupported device" for a camera of the other
    /// SDK and "Unsupported sensor type <model>" for a model outside the table. \p linkOptions: time-outs of the
    /// board link.
    DeviceFlyCapImpl(const FlyCapture2::PGRGuid& guid, unsigned int serial, FlyCapture2::InterfaceType type,
                     SerialPortFlyCapOptions linkOptions = {});
    /// \brief Stops capture and disconnects when connected; failures are logged.
    ~DeviceFlyCapImpl() override;

    /// \brief Connects the camera, starts the board link and sends the LED power of the settings. Nothing when
    /// connected. On failure the link is stopped and the camera disconnected again before the error goes on.
    void Connect() override;
    /// \brief As Connect(); the arguments are not used.
    void Connect(const char* address, const char* port) override;
    /// \brief Stops capture and streaming (their failures are logged), stops the board link and disconnects the
    /// camera. Throws ExceptionImpl (CommunicationError) when the camera cannot be disconnected.
    void Disconnect() override;
    /// \return whether the camera is connected and the board link receives.
    bool Connected() const override;
    CamSettings GetCamSettings() override { return CurrentModeRegion(); }
    void SetCamSettings(const std::string& mode, const CamSettings& region) override { StoreModeRegion(mode, region); }
    /// \return 0; \p text stays as it is (the serial board has no documents).
    int GetInfo(std::string&, const std::string&) const override { return 0; }
    /// \return true: a board on the serial line is always accepted; \p cameraSerial stays as it is.
    bool CheckBoardAddress(const std::string&, const std::string&, int&, int) override { return true; }
    void DownloadSensorDatabase(const std::string&) const override {}
    void DownloadSensorDatabase() const override {}
    void CancelSensorDatabaseDonwload() const override {}
    /// \return "-1.0": the serial board reports no temperature.
    const std::string GetTemperature() const override { return "-1.0"; }
    void SetProgressCallback(std::function<void(unsigned short)>) const override {}
    bool UploadDatabase(std::string) override { return false; }
    void SetCameraHeartbeatTimeout(int) const override {}
    void SetCameraHeartbeatTimeoutEnable(bool) const override {}
    void SetDLPCExposureTime(const std::string&) override {}
    /// \brief Starts capture, with the frame callback when a frame listener is set at this moment.
    void StartCapture() override;
    void StopCapture() override;
    /// \brief Waits at most 10 s for the next image of a capture started without listener. \return it as a frame;
    /// empty when none came.
    std::shared_ptr<IFrame> RetrieveFrame() override;
    bool RetrieveFrameFor(std::chrono::milliseconds timeout, std::shared_ptr<IFrame>& frame) override;
    /// \brief Hardware trigger on, polarity high, mode 14.
    void SetTrigger() override;
    /// \brief GPIO pin 1 as output; its strobe with polarity high, no delay, no duration.
    void SetStrobe() override;
    void ResetTrigger() override;
    /// \brief Switches the embedded frame counter on ("Frame Counter not available" on standard output when the
    /// camera lacks it).
    void SetImageCounter() const override;
    /// \brief Configures the camera for "StackAcquisition:Mode": brightness, gain, exposure, auto exposure (a
    /// missing "CameraSettings:Autoexposure" is off), frame rate, region and pixel format.
    void WriteCameraSettings() override;
    void SetBandwidthLimit() override {}
    void GetStreamBufferStatistics(SpinStreamBufferDiagnostics&) override {}

    /// \brief Marks the board link ready, so that the next board command does not wait for the board's ready value.
    void UnlockSerialPort();
    /// \return the camera's identifier on the bus.
    const FlyCapture2::PGRGuid& GetGuid() const { return guid_; }
    /// \return the camera's interface as it reports it.
    FlyCapture2::InterfaceType GetInterfaceType() const { return interfaceType_; }

    /// \brief 32-bit register access of the connected camera (failures throw ExceptionImpl CommunicationError).
    void WriteRegister(unsigned int address, unsigned int value);
    unsigned int ReadRegister(unsigned int address);
    /// \brief Block access at a 48-bit register address; \p values is resized to \p count before reading.
    void WriteRegister(unsigned long long address, const std::vector<unsigned int>& values);
    void ReadRegister(unsigned long long address, std::vector<unsigned int>& values, unsigned int count);
    /// \brief Splits a 48-bit register address into bits 32 to 47 and 0 to 31. Throws std::runtime_error "Invalid
    /// register address" above 0xFFFFFFFFFFFF.
    static void DecomposeAddress(unsigned long long address, unsigned short& high, unsigned int& low);

    /// The camera setters by "CameraSettings" name.
    static CameraSetterMap InitUpdatingSettings();

private:
    static void OnFrameReady(FlyCapture2::Image* image, const void* context);
    void SendSpCommandWithValue(SerialPort::Command command, unsigned char value) override;

    std::shared_ptr<SerialPortFlyCap> Link() const;
    FlyCapture2::Error StartCameraCapture();

    void SetFCProperty(FlyCapture2::PropertyType type, float value, bool on, bool autoMode, bool absolute);
    void SetExposureTime(double ms);
    void SetAutoExposure(bool on);
    void UpdateShutterTime(const std::string& value);
    void UpdateAutoExposure(const std::string& value);
    void UpdateBrightness(const std::string& value);
    void UpdateGain(const std::string& value);
    void UpdateLEDPWM(const std::string& value);

    FlyCapture2::InterfaceType interfaceType_;
    FlyCapture2::PGRGuid guid_;
    std::shared_ptr<FlyCapture2::CameraBase> camera_;  // shared with the board link
    std::shared_ptr<FlyCapture2::Camera> usbCamera_;   // camera_ as a USB camera, or null
    std::shared_ptr<FlyCapture2::GigECamera> gigeCamera_;  // camera_ as a GigE camera, or null
};

/// \brief Throws ExceptionImpl (CommunicationError) made from \p error unless it is the OK code.
void CheckFlyCapError(const FlyCapture2::Error& error);
/// \brief The same with the detail "<description>; <context>".
void CheckFlyCapError(const FlyCapture2::Error& error, const std::string& context);

}  // namespace iqs
