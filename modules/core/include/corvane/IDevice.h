// Interface of one sensor device (camera and projector board) and of its frame listener.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "corvane/IFrame.h"
#include "corvane/Instance.h"
#include "corvane/SerialPort.h"

namespace iqs {

class ISettings;

/// \brief Camera region of interest of an acquisition mode.
struct CamSettings {
    int32_t offsetX = 0;
    int32_t offsetY = 0;
    int32_t width = 0;
    int32_t height = 0;
};

/// \brief Stream statistics of a Spinnaker camera.
struct SpinStreamBufferDiagnostics {
    int64_t TotalPacketCount = 0;
    int32_t FailedPacketCount = 0;
    int32_t ResendPacketCount = 0;
    int32_t FailedBufferCount = 0;
    int32_t BufferUnderrunCount = 0;
    int32_t ResendRequestCount = 0;
    int32_t MissingTriggers = 0;
};
static_assert(sizeof(CamSettings) == 16);
static_assert(sizeof(SpinStreamBufferDiagnostics) == 32);

/// \brief Receives every new frame of a device.
/// Thread safety: OnFrameReady runs on the camera SDK's thread, one frame at a time; it must not block for long.
class IFrameReadyEventListener : public Instance {
public:
    /// \param[in] frame a new frame holding its own copy of the camera image.
    virtual void OnFrameReady(std::shared_ptr<IFrame> frame) = 0;
};

/// \brief One sensor: a camera driven through a camera SDK with its projector board (or the offline device, which
/// has neither). Devices are made by the device manager (or, offline, by the command API) and shared as
/// std::shared_ptr<IDevice>.
///
/// Usual order: CheckBoardAddress, Connect, GetSettings / SetSettings, WriteCameraSettings, SetupMode,
/// StartCapture ... StopCapture, Disconnect. Camera operations need a connected device (the camera SDK's own
/// exception otherwise); board commands need a running board link.
/// Thread safety: one host thread drives a device; Connected, GetTemperature and Serial may be polled from another
/// thread. Frames reach the frame listener on the camera SDK's thread.
class IDevice : public Instance {
public:
    /// \brief Connects camera and board (a network board at \p address : \p port). Nothing when connected.
    /// Throws ExceptionImpl (CannotConnect and others) on failure.
    virtual void Connect(const char* address, const char* port) = 0;
    /// \brief Connects camera and board at the address of the settings ("CommandAddress").
    virtual void Connect() = 0;
    /// \brief Stops capture and streaming and disconnects camera and board. Allowed in any state.
    virtual void Disconnect() = 0;
    /// \return whether camera and board are connected (the offline device: always).
    virtual bool Connected() const = 0;
    /// \return the camera's serial number.
    virtual unsigned int Serial() const = 0;
    /// \return milliseconds: the user maximum of the settings, or the device's default without settings.
    virtual double MaxExposureTime() const = 0;
    /// \return milliseconds.
    virtual double MinExposureTime() const = 0;
    /// \return the bound settings object; a new default one is bound first when there is none.
    virtual std::shared_ptr<ISettings> GetSettings() = 0;
    /// \brief Binds \p settings (not bound to another device); when connected, applies mode and LED power.
    virtual void SetSettings(const std::shared_ptr<ISettings>& settings) = 0;
    /// \return the region of the current acquisition mode ("StackAcquisition:Mode").
    virtual CamSettings GetCamSettings() = 0;
    /// \brief Replaces the region of \p mode, process-wide.
    virtual void SetCamSettings(const std::string& mode, const CamSettings& region) = 0;
    /// \brief Puts a settings document into \p text: with \p key "XML" the sensor's descriptor, else the factory
    /// document. \return its length (0, text untouched, where a device has none).
    virtual int GetInfo(std::string& text, const std::string& key) const = 0;
    /// \brief Whether the projector board at \p address : \p port can be used with this camera; a network board
    /// must accept a connection within \p timeoutMs (500 when 0) and hand over the sensor's settings, and
    /// \p cameraSerial then receives the camera serial number of its factory settings. Throws nothing: every
    /// failure of the check answers false.
    virtual bool CheckBoardAddress(const std::string& address, const std::string& port, int& cameraSerial,
                                   int timeoutMs) = 0;
    /// \brief Downloads the sensor database from the board into the file "SDB_<ordernumber>_<serialnumber>.bin" inside
    /// \p folder, given with or without its trailing separator (the working directory when empty).
    virtual void DownloadSensorDatabase(const std::string& folder) const = 0;
    /// \brief Downloads the sensor database into the settings' database folder.
    virtual void DownloadSensorDatabase() const = 0;
    /// \brief Asks the board to cancel a database download.
    virtual void CancelSensorDatabaseDonwload() const = 0;
    /// \return the board's last temperature answer ("-1.0" without one).
    virtual const std::string GetTemperature() const = 0;
    /// \brief The function that database transfers report their progress in percent to.
    virtual void SetProgressCallback(std::function<void(unsigned short)> callback) const = 0;
    /// \brief Uploads the sensor database at \p path to the board. \return whether the board took it.
    virtual bool UploadDatabase(std::string path) = 0;
    /// \brief Uploads as UploadDatabase, reporting this transfer's progress to \p progress alone (an empty function:
    /// no reports) and leaving the callback of SetProgressCallback to other transfers. A device that cannot tell
    /// its transfers apart reports nothing.
    virtual bool UploadDatabaseWithProgress(std::string path, std::function<void(unsigned short)> progress) {
        static_cast<void>(progress);
        return UploadDatabase(std::move(path));
    }
    /// \brief GigE camera heartbeat time-out in milliseconds (Spinnaker devices).
    virtual void SetCameraHeartbeatTimeout(int timeout) const = 0;
    virtual void SetCameraHeartbeatTimeoutEnable(bool enable) const = 0;
    /// \brief Sends the projector its exposure time when it differs from the last one sent (Spinnaker devices).
    virtual void SetDLPCExposureTime(const std::string& exposureTime) = 0;
    /// \brief Starts image delivery; each complete image goes to the frame listener set at this moment.
    virtual void StartCapture() = 0;
    virtual void StopCapture() = 0;
    /// \brief Waits for the camera's next image (capture started without a listener). \return it as a frame.
    virtual std::shared_ptr<IFrame> RetrieveFrame() = 0;
    /// \brief Switches the camera to its hardware trigger.
    virtual void SetTrigger() = 0;
    virtual void SetStrobe() = 0;
    virtual void ResetTrigger() = 0;
    virtual void SetImageCounter() const = 0;
    /// \brief Configures the camera from the settings for the current acquisition mode.
    virtual void WriteCameraSettings() = 0;
    virtual void SetBandwidthLimit() = 0;
    /// \brief The function the board link calls with each value the board reports.
    virtual void SetOnStackFinished(const std::function<void(unsigned int)>& callback) = 0;
    /// \brief Sends the board the command of the current acquisition mode when the mode changed.
    virtual void SetupMode() = 0;
    /// \brief Fills \p statistics (Spinnaker devices; the others leave it as it is).
    virtual void GetStreamBufferStatistics(SpinStreamBufferDiagnostics& statistics) = 0;

private:
    virtual void SendSpCommandWithValue(SerialPort::Command command, unsigned char value) = 0;
};

/// \brief Throws ExceptionImpl (DeviceIsNull) when \p device is empty.
void ValidateDevice(const std::shared_ptr<IDevice>& device);
/// \brief ValidateDevice, then throws ExceptionImpl (DeviceNotConnected) when the device is not connected.
void ValidateDeviceConnected(const std::shared_ptr<IDevice>& device);

}  // namespace iqs
