// Base of every device: settings binding, acquisition modes, LED power, streaming, board commands and camera setters.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/IDevice.h"
#include "corvane/SerialPort.h"
#include "devices/CameraSettings.h"
#include "devices/SequenceLedger.h"
#include "devices/SequenceTurn.h"

namespace iqs {

/// Common base of the devices. Every device object is owned by a std::shared_ptr (SetSettings and
/// UpdateCameraSetting take a shared reference to the device from the object itself).
///
/// What the base keeps: the bound settings object (the settings hold the device only weakly), the camera model
/// name, the serial numbers, the exposure limits, the one frame listener, the projector-board link, the
/// acquisition mode and streaming state the board was last told, and the ledger of the board's sequences (which
/// frames abandoned sequences still owe) with the turn its grabs take. Recorded board state (current mode, streaming flag) changes only once the
/// board has accepted the command, so a failed send is repeated by the next call.
///
/// Thread safety: one host thread drives a device; Connected(), GetOverheatedStatus() and GetTemperature() may be
/// polled from another thread. The frame listener is read on the camera SDK's thread; set it while capture is
/// stopped. Every frame call runs under deliveryMutex_ (DeliverFrame), so StopCapture, Disconnect, destruction and
/// ClearFrameListener on a host thread wait for a listener call in flight. UpdateCameraSetting runs on the thread that writes the setting, while the bound settings object holds
/// its device lock, so a setter must not call back into Set of that settings object. stateMutex_ is a leaf: it
/// guards the settings pointer, the current mode and the streaming flag, and nothing is called while it is held.
class DeviceImpl : public IDevice, public std::enable_shared_from_this<DeviceImpl> {
public:
    /// Applies a new value of one "CameraSettings" key to the camera.
    using CameraSetter = void (DeviceImpl::*)(const std::string&);
    /// Setting name (the part after "CameraSettings:") to the setter of the concrete device.
    using CameraSetterMap = std::map<std::string, CameraSetter>;

    /// \param[in] maxExposureMs the maximum exposure while no settings object is bound, milliseconds.
    /// \param[in] setters the camera setters of the concrete device; never changed afterwards.
    DeviceImpl(SerialPort::DeviceVendor vendor, double maxExposureMs, double minExposureMs, CameraSetterMap setters);
    /// \brief Stops the board link and unbinds the settings object (unless another device holds it by now).
    ~DeviceImpl() override;
    DeviceImpl(const DeviceImpl&) = delete;
    DeviceImpl& operator=(const DeviceImpl&) = delete;

    unsigned int Serial() const override { return serial_; }
    /// \return without settings the constructor's default; with settings the user maximum
    /// "settings:exposuretime" "max" (microseconds) / 1000. A text that is no number throws std::invalid_argument
    /// or std::out_of_range.
    double MaxExposureTime() const override;
    double MinExposureTime() const override { return minExposureTime_; }
    /// \return the bound settings object; binds a new default SensorSettingsImpl first when there is none.
    std::shared_ptr<ISettings> GetSettings() override;
    /// \brief Binds \p settings to this device (the one held before is unbound); when connected, then applies the
    /// acquisition mode and the LED power. Throws ExceptionImpl (Generic) "Settings is null" and "Settings is busy by
    /// another device".
    void SetSettings(const std::shared_ptr<ISettings>& settings) override;
    /// \brief Sends the board the command of "StackAcquisition:Mode" when it differs from the mode the board last
    /// accepted (the offline device only records it). Throws "Cannot find appropriate sensor mode: " + mode.
    void SetupMode() override;
    /// \brief Hands \p callback to the board link, which calls it with the values the board reports (each also
    /// counts as the end of a board sequence in the ledger).
    void SetOnStackFinished(const std::function<void(unsigned int)>& callback) override;
    void SetDLPCExposureTime(const std::string&) override {}
    void GetStreamBufferStatistics(SpinStreamBufferDiagnostics&) override {}

    /// \brief Stores the one listener of the device's frames (not owned; null removes it). Call while capture is
    /// stopped; the caller keeps the listener alive while it is set.
    void SetFrameListener(IFrameReadyEventListener* listener) { listener_.store(listener); }
    IFrameReadyEventListener* GetFrameListener() const { return listener_.load(); }
    /// \brief Removes the frame listener only when it is still \p expected, then (off the delivery thread) waits
    /// for a frame call in flight, so \p expected may be destroyed after the return. \return whether it was
    /// removed.
    bool ClearFrameListener(IFrameReadyEventListener* expected);
    /// \return whether the calling thread is inside a frame call of any device (a listener's OnFrameReady): a
    /// capture stopped or a frame call awaited from here may wait for this very thread.
    static bool DeliveringOnThisThread();
    /// \return whether the calling thread is inside a frame call of this device.
    bool DeliversOnThisThread() const { return deliveringThread_.load() == std::this_thread::get_id(); }
    /// \brief Waits at most \p timeout for the camera's next image of a capture started without listener.
    /// \param[out] frame the image as a frame; empty when none came or (Spinnaker) it arrived incomplete.
    /// \return false when no image came within \p timeout. The base has no camera: false at once.
    virtual bool RetrieveFrameFor(std::chrono::milliseconds timeout, std::shared_ptr<IFrame>& frame);
    /// \brief Latches the camera's clock. \return its value in the units of the frames' time stamps (IFrame::
    /// GetTimeStamp), so that a frame stamped below it was exposed before the call; none when the camera cannot
    /// tell (the base, and cameras whose time stamps are no clock).
    virtual std::optional<uint64_t> LatchTimeStamp() { return std::nullopt; }
    /// \return the account of the sequences triggered on this device's board and the frames they still owe. Every
    /// frame the camera delivers, retrieves or reports lost settles in it; a delivered frame that an abandoned
    /// sequence owes reaches no listener.
    SequenceLedger& Ledger() const { return *ledger_; }
    /// \return the turn of the image-stack grabs on this device: one grab at a time runs a sequence on it.
    SequenceTurn& Turn() const { return turn_; }
    /// \return the camera model text. Throws ExceptionImpl (Generic) "Camera model is not set" while it is empty.
    std::string GetModelName() const;
    void SetModelName(const std::string& name) { modelName_ = name; }
    SerialPort::DeviceVendor Vendor() const { return vendor_; }
    /// \return the board link; empty for the offline device.
    std::shared_ptr<SerialPort> GetSerialPort() const { return serialPort_; }
    /// \return for a Spinnaker device the overheated flag of its board link, else false.
    bool GetOverheatedStatus() const;

    /// \brief Sends the board the LED power \p value: "0x" or "0X" and hexadecimal digits, or decimal digits.
    /// Spinnaker boards get "SetLEDPower=" and the decimal value, FlyCapture2 boards A0 00 and one byte (0..255);
    /// the offline device sends nothing. Throws ExceptionImpl (Generic) "Invalid LED power: " + value before
    /// anything is sent when the text is no such number or out of range.
    void SetLedPower(const std::string& value);
    /// \brief Runs the setter mapped to \p name with \p value; a name without setter is ignored.
    /// Throws ExceptionImpl (DeviceNotConnected) when there is a setter and the device is not connected.
    void UpdateCameraSetting(const std::string& name, const std::string& value);
    /// \return the board command that selects \p mode: the FlyCapture2 bytes, or "SetAcquisitionMode=" and the
    /// mode's value for the other vendors. Throws ExceptionImpl (Generic) "Cannot find appropriate sensor mode: ".
    std::vector<unsigned char> GetSpCommandByMode(const std::string& mode) const;
    /// \brief When \p on differs from the streaming state the board last accepted, sends SetAcquisitionStart or
    /// SetAcquisitionStop.
    void SetStreaming(bool on);
    bool Streaming() const;
    /// \return whether the camera's capture runs (between StartCapture and StopCapture; the offline device has none).
    bool Capturing() const { return capturing_.load(); }
    /// \return the mode the board last accepted (the offline device: the last mode recorded); empty at start.
    std::string CurrentMode() const;

    /// \brief One board command: the LIMA command with \p argument (Spinnaker), the command's FlyCapture2 bytes
    /// (FlyCapture2: status Ok once sent), nothing (offline: Ok). Board-link failures pass unchanged.
    SerialPort::BoardResponse SendSerialPort(SerialPort::Command command, const std::string& argument);
    /// \return the board link's status for \p bytes; Ok without a link.
    SerialPort::BoardStatus SendSerialPort(const std::vector<unsigned char>& bytes);
    /// \return the board link's raw send result; 0 without a link.
    int WriteBufferToSerialPort(const std::vector<unsigned char>& bytes, bool waitOk, int value);
    /// \brief Spinnaker: the LIMA request \p command with its answer in \p answer. Other vendors: status Bad, empty
    /// text, nothing sent.
    SerialPort::BoardResponse ReadSerialPort(std::vector<unsigned char>& command, std::string& answer);

    /// How long RetrieveFrame() waits for an image.
    static constexpr std::chrono::milliseconds kRetrieveFrameLimit{10000};

    /// Board command that selects each acquisition mode on a FlyCapture2 sensor.
    static const std::map<std::string, SerialPort::Command> settingModeToSpCommand_FC_;
    /// Value sent after "SetAcquisitionMode=" for each acquisition mode on a Spinnaker sensor.
    static const std::map<std::string, std::string> settingModeToSpCommand_SPIN_;

    /// \return the value of an LED power text ("0x"/"0X" hexadecimal, else decimal; blanks around it allowed), or
    /// -1 when it is none or does not fit in an int.
    static long long ParseLedPower(const std::string& text);

protected:
    /// \return the bound settings object, or empty.
    std::shared_ptr<ISettings> BoundSettings() const;
    /// \brief Drops the bound settings object and unbinds it from this device.
    void ReleaseSettings();
    /// \return the camera record of \p mode that the bound settings keep (binding default settings when there are
    /// none); the built-in record of the camera model for settings that keep none.
    CameraSettings ModeRecord(const std::string& mode);
    /// \return the region of the current "StackAcquisition:Mode" (ModeRecord).
    CamSettings CurrentModeRegion();
    /// \brief Stores the camera record of \p mode with \p region in the bound settings' records. Throws ExceptionImpl
    /// (Generic) for settings that keep no camera records.
    void StoreModeRegion(const std::string& mode, const CamSettings& region);
    /// \brief Forgets the mode and streaming state the board took, so that the next connection sends them again.
    void ForgetBoardState();
    /// \brief Sends \p bytes to the board link; status Ok without a link.
    SerialPort::BoardStatus SendBytes(const std::vector<uint8_t>& bytes);

    void SetSerial(unsigned int serial) { serial_ = serial; }
    /// \brief Hands \p frame to the frame listener (nothing without one) on the delivery thread, unless an abandoned
    /// sequence owes it; a host thread's WaitForDelivery waits for this call.
    void DeliverFrame(std::shared_ptr<IFrame> frame);
    /// \brief Delivery thread: the camera layer lost a frame (it arrived incomplete); it takes its place in the
    /// ledger.
    void DropFrame();
    /// \brief A frame was retrieved without listener: it takes its place in the ledger.
    void NoteFrameRetrieved() { ledger_->Settle(); }
    /// \brief The capture stopped (the concrete StopCapture, when it ran): frames owed may be lost.
    void NoteCaptureStopped() { ledger_->CaptureStopped(); }
    /// \brief Waits until no frame call is in flight; returns at once on the delivering thread itself (a listener
    /// may stop capture from its frame call).
    void WaitForDelivery() const;
    /// \brief Makes \p link the board link; its reports count as sequence ends in the ledger.
    void SetSerialPort(std::shared_ptr<SerialPort> link);

    const double defaultMaxExposureTime_;  // milliseconds
    const double minExposureTime_;         // milliseconds
    const CameraSetterMap setters_;
    /// Set by StartCapture, cleared by StopCapture of the concrete device.
    std::atomic<bool> capturing_{false};
    /// The sensor's own serial number (factory "general" "serialnumber"); set by the Spinnaker device at connect.
    std::atomic<unsigned int> sensorSerial_{0};

private:
    const SerialPort::DeviceVendor vendor_;
    // Shared with the link's report callback.
    const std::shared_ptr<SequenceLedger> ledger_ = std::make_shared<SequenceLedger>();
    mutable SequenceTurn turn_;
    std::atomic<IFrameReadyEventListener*> listener_{nullptr};
    mutable std::mutex deliveryMutex_;  // held by the delivery thread for each frame call; leaf besides the listener's
    std::atomic<std::thread::id> deliveringThread_{};  // the thread inside a frame call, or none
    std::shared_ptr<SerialPort> serialPort_;  // set by the concrete class's constructor, then fixed
    std::string modelName_;                   // set by the concrete class's constructor, then fixed
    std::atomic<unsigned int> serial_{0};

    mutable std::mutex stateMutex_;      // leaf; guards the three fields below
    std::shared_ptr<ISettings> settings_;
    std::string currentMode_;
    bool streaming_ = false;
};

}  // namespace iqs
