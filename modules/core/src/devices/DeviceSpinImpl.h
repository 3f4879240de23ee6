// The Spinnaker device: a camera driven through the Spinnaker SDK with its LIMA projector board.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "devices/DeviceImpl.h"
#include "devices/SerialPortSpinOptions.h"
#include "spinnaker/Spinnaker.h"

namespace iqs {

class SerialPortSpin;

/// \brief Connects camera and board, pulls the sensor's settings from the board, configures the camera for the
/// current acquisition mode, hands every complete camera image to the frame listener and moves the sensor database
/// between board and disk.
///
/// Calling order: CheckBoardAddress (starts the board link and loads the sensor's settings from the board), then
/// Connect (which starts the board link itself when the check did not), then WriteCameraSettings, StartCapture,
/// ..., finally Disconnect.
///
/// Threads: OnImageEvent runs on the camera SDK's delivery thread and calls the frame listener there; the board
/// link runs its status worker and temperature watchdog (see SerialPortSpin). Every other member runs on the
/// calling host thread; Connected(), GetTemperature() and GetOverheatedStatus() may be polled from another one.
/// The listener is called through the base's DeliverFrame; StopCapture, Disconnect and destruction on a host
/// thread wait for a listener call in flight, also when the listener itself has already stopped capture. There is
/// no capture lock: one host thread drives the device.
class DeviceSpinImpl : public DeviceImpl, public Spinnaker::ImageEvent {
public:
    /// \brief Reads model and serial number from the transport-layer node map \p deviceNodeMap and makes the board
    /// link. Throws "Unsupported sensor type <model>" for a model outside the table and ExceptionImpl (Generic)
    /// "Unsupported device" for a model of the other SDK. \p linkOptions: time-outs and addresses of the board link.
    DeviceSpinImpl(Spinnaker::CameraPtr camera, Spinnaker::GenApi::INodeMap& deviceNodeMap,
                   SerialPortSpinOptions linkOptions = {});
    /// \brief Disconnects when connected; stops image delivery in any case.
    ~DeviceSpinImpl() override;

    /// \brief Connects to the board at "CommandAddress:Ip" : "CommandAddress:Port" of the settings.
    void Connect() override;
    /// \brief Connects to the board at \p address : \p port. Nothing when already connected. Failures while
    /// configuring: ExceptionImpl passes unchanged (kind SerialPortTimeout stops the board link), any other
    /// std::exception becomes ExceptionImpl (CannotConnect); the camera is then left uninitialised.
    void Connect(const char* address, const char* port) override;
    /// \brief Stops streaming and capture, stops the board link, de-initialises the camera and releases the
    /// settings object.
    void Disconnect() override;
    /// \return whether the camera is initialised and the board link runs.
    bool Connected() const override;
    CamSettings GetCamSettings() override { return CurrentModeRegion(); }
    void SetCamSettings(const std::string& mode, const CamSettings& region) override { StoreModeRegion(mode, region); }
    /// \brief As the offline device: "XML" gives the user document, any other key the factory document.
    int GetInfo(std::string& text, const std::string& key) const override;
    /// \brief Whether a board answers at \p address : \p port within \p timeoutMs (500 when 0); then starts the
    /// board link, loads the sensor's user and factory settings from the board into the settings object and sets
    /// \p cameraSerial to the factory camera serial number. Throws nothing: a board that answers but does not hand
    /// over usable settings gives false (logged), with the board link stopped and \p cameraSerial unchanged; the
    /// settings object may then hold the part of the documents it took before the failure.
    bool CheckBoardAddress(const std::string& address, const std::string& port, int& cameraSerial,
                           int timeoutMs) override;
    /// \brief Downloads the sensor database into the file "SDB_" + order number + "_" + sensor serial (six digits at
    /// least) + ".bin" inside \p folder (with or without its trailing separator; the working directory when empty).
    /// Throws ExceptionImpl (Generic) for an order number that is no plain file name part, ExceptionImpl
    /// (CommunicationError) when the board did not deliver the file.
    void DownloadSensorDatabase(const std::string& folder) const override;
    /// \brief The same into the settings object's database folder. Throws "Settings is null" without settings.
    void DownloadSensorDatabase() const override;
    void CancelSensorDatabaseDonwload() const override;
    /// \return the board link's last temperature answer.
    const std::string GetTemperature() const override;
    void SetProgressCallback(std::function<void(unsigned short)> callback) const override;
    /// \return whether the board took the database at \p path (its final answer was "OK").
    bool UploadDatabase(std::string path) override;
    bool UploadDatabaseWithProgress(std::string path, std::function<void(unsigned short)> progress) override;
    /// \brief Writes the camera's heartbeat time-out when the camera is valid. Throws std::out_of_range, writing
    /// nothing, for a value outside the camera node's range.
    void SetCameraHeartbeatTimeout(int timeoutMs) const override;
    void SetCameraHeartbeatTimeoutEnable(bool enable) const override;
    /// \brief Sends "SetDLPCExposureTime=" + \p exposureTime unless the board took that text last.
    void SetDLPCExposureTime(const std::string& exposureTime) override;
    void StartCapture() override;
    void StopCapture() override;
    /// \brief Waits at most 10 s for the camera's next image. \return it as a frame; empty when it is incomplete or
    /// none came.
    std::shared_ptr<IFrame> RetrieveFrame() override;
    bool RetrieveFrameFor(std::chrono::milliseconds timeout, std::shared_ptr<IFrame>& frame) override;
    /// \brief The camera clock through "TimestampLatch" and "TimestampLatchValue" (nanoseconds, as the images' time
    /// stamps); none when the camera lacks them or refuses (logged).
    std::optional<uint64_t> LatchTimeStamp() override;
    void SetTrigger() override;
    void SetStrobe() override {}
    void ResetTrigger() override;
    void SetImageCounter() const override {}
    /// \brief Configures the camera for "StackAcquisition:Mode": gain, exposure, no gamma, ISP or sharpening,
    /// 12-bit ADC, region and binning, pixel format, link throughput limit, trigger and counter series.
    void WriteCameraSettings() override;
    void SetBandwidthLimit() override {}
    void GetStreamBufferStatistics(SpinStreamBufferDiagnostics& statistics) override;

    /// \brief Copies the board link's address and port.
    void GetBoardAddress(std::string& address, std::string& port) const;
    /// \brief Uploads the file at \p path with "SdbUpload". \return the board's response.
    SerialPort::BoardResponse UploadSDB(const std::string& path);
    /// \return the camera this device drives.
    Spinnaker::CameraPtr GetCamera() const { return camera_; }
    /// \return bytes per pixel of the pixel format WriteCameraSettings chose.
    float BytesPerPixel() const { return bytesPerPixel_.load(); }

    /// The camera setters by "CameraSettings" name.
    static CameraSetterMap InitUpdatingSettings();

    /// \return \p serial in decimal, padded on the left with '0' to at least six digits.
    static std::string PaddedSensorSerial(unsigned int serial);

private:
    void OnImageEvent(Spinnaker::ImagePtr image) override;
    void SendSpCommandWithValue(SerialPort::Command command, unsigned char value) override;

    void DoConnect();
    void ReleaseCameraAfterFailedConnect() noexcept;
    /// Starts the link at \p address : \p port and loads the board's documents into the settings object.
    /// \return the factory camera serial number. Throws on any failure.
    int LoadBoardSettings(const std::string& address, const std::string& port);
    std::shared_ptr<SerialPortSpin> Link() const;
    void StopDelivery() noexcept;
    /// \brief The board behind a new connection gets mode, streaming and projector exposure again.
    void ForgetLinkState();

    void SetExposureTime(double ms);
    void SetAutoExposure(bool on);
    void SetAutoGain(bool on);
    void UpdateExposureTime(const std::string& value);
    void UpdateAutoExposureTime(const std::string& value);
    void UpdateBrightness(const std::string& value);
    void UpdateGain(const std::string& value);
    void UpdateLEDPWM(const std::string& value);

    Spinnaker::GenApi::INodeMap& NodeMap() const;
    static void CheckNodeWritable(Spinnaker::GenApi::INode* node, const std::string& name);
    static void CheckNodeReadable(Spinnaker::GenApi::INode* node, const std::string& name);
    void SetEnumerationIntValue(const std::string& name, int64_t value);
    void SetBooleanNodeFalse(const std::string& name);
    int64_t GetEntryIntValue(const std::string& enumeration, const std::string& entry);

    Spinnaker::CameraPtr camera_;
    Spinnaker::GenApi::INodeMap& deviceNodeMap_;  // the camera's; lives as long as the camera
    SpinStreamBufferDiagnostics statistics_;
    std::atomic<float> bytesPerPixel_{2.0f};

    std::atomic<bool> handlerRegistered_{false};  // this device is the camera's image-event handler

    std::mutex transferMutex_;          // leaf; guards the two fields below
    std::string lastDlpcExposureTime_;  // the projector exposure text the board took last
    std::weak_ptr<ISettings> boardSettings_;  // settings that took the board's documents, not yet corrected
};

}  // namespace iqs
