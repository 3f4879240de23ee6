// Base of every device: settings binding, acquisition modes, LED power, streaming, board commands and camera setters.
#include "devices/DeviceImpl.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <utility>

#include "core/ExceptionImpl.h"
#include "core/Logger.h"
#include "devices/DeviceModeHelper.h"
#include "devices/SerialPortFlyCap.h"
#include "devices/SerialPortSpin.h"
#include "settings/NumberText.h"
#include "settings/SensorSettingsImpl.h"

namespace iqs {

namespace {

// Frame calls of any device in progress on this thread.
thread_local int deliveryDepth = 0;

// Pairs an acquisition-mode name with the FlyCapture2 board command that selects it. Several modes
// share one command; for example "Regular", "Regular_28" and "HS2_28" all map to
// SetAcquisitionMode1.
struct FlyCapModeRow {
    const char* mode;
    SerialPort::Command command;
};

// Command k selects the board's acquisition mode k + 1.
const FlyCapModeRow kFlyCapModeCommands[] = {
    {"Regular", SerialPort::SetAcquisitionMode1},  {"Regular8", SerialPort::SetAcquisitionMode2},
    {"Regular_28", SerialPort::SetAcquisitionMode1}, {"Regular_16", SerialPort::SetAcquisitionMode3},
    {"HS2_28", SerialPort::SetAcquisitionMode1},   {"HS2_16", SerialPort::SetAcquisitionMode3},
    {"HS1", SerialPort::SetAcquisitionMode3},      {"HS3", SerialPort::SetAcquisitionMode3},
    {"HS2", SerialPort::SetAcquisitionMode4},      {"ROI", SerialPort::SetAcquisitionMode4},
    {"ROI2", SerialPort::SetAcquisitionMode2},
};

// Pairs a Spinnaker acquisition-mode name with the text sent after "SetAcquisitionMode=". For
// example, "HS2_16" gives "SetAcquisitionMode=3".
struct SpinModeRow {
    const char* mode;
    const char* value;
};

const SpinModeRow kSpinModeValues[] = {
    {"Regular_28", "1"}, {"Regular_16", "3"}, {"HS2_28", "1"}, {"HS2_16", "3"},
    {"HS_28", "1"},      {"HS_16", "3"},      {"Mode1", "1"},  {"Mode2", "3"},
    {"Mode3", "1"},      {"Mode4", "3"},      {"Mode5", "1"},  {"Mode6", "3"},
};

// Settings key read by SetupMode and CurrentModeRegion to choose the acquisition mode.
const char kModeKey[] = "StackAcquisition:Mode";
// Settings key whose value SetSettings hands to SetLedPower when the device is connected.
const char kLedPowerKey[] = "CameraSettings:LEDPWM";
// Prefix that GetSpCommandByMode puts before the value from the Spinnaker table.
const char kSpinModeCommand[] = "SetAcquisitionMode=";
// The FlyCapture2 board takes the LED power as one byte.
constexpr long long kMaxFlyCapLedPower = 255;

// Copies each character as one byte, with no terminator added.
std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Unbinds `settings` from `device`, unless another device holds them by now.
void Unbind(const std::shared_ptr<ISettings>& settings, const IDevice* device) {
    // Settings of another ISettings type keep no device, so there is nothing to unbind.
    const auto impl = std::dynamic_pointer_cast<SensorSettingsImpl>(settings);
    if (!impl) return;
    const auto owner = impl->GetDevice();
    // An empty owner is cleared as well, so a binding whose device is gone does not keep the
    // settings busy for the next device.
    if (!owner || owner.get() == device) impl->SetDevice(nullptr);
}

}  // namespace

// Rows are inserted in list order, so a repeated key would keep its first row.
const std::map<std::string, SerialPort::Command> DeviceImpl::settingModeToSpCommand_FC_ = [] {
    // Built once during static initialisation, before any device exists.
    std::map<std::string, SerialPort::Command> table;
    for (const auto& row : kFlyCapModeCommands) table.emplace(row.mode, row.command);
    return table;
}();
// Mode names missing from this table make GetSpCommandByMode throw, so FlyCapture-only names such
// as "Regular8" are rejected here.
const std::map<std::string, std::string> DeviceImpl::settingModeToSpCommand_SPIN_ = [] {
    std::map<std::string, std::string> table;
    for (const auto& row : kSpinModeValues) table.emplace(row.mode, row.value);
    return table;
}();

// The setters map is moved in and kept const, so the name lookup in UpdateCameraSetting never sees
// changes.
DeviceImpl::DeviceImpl(SerialPort::DeviceVendor vendor, double maxExposureMs, double minExposureMs,
                       CameraSetterMap setters)
    : defaultMaxExposureTime_(maxExposureMs),
      minExposureTime_(minExposureMs),
      setters_(std::move(setters)),
      vendor_(vendor) {}

DeviceImpl::~DeviceImpl() {
    // A failing Stop is only logged, because an exception leaving a destructor would terminate the
    // program.
    try {
        if (serialPort_) serialPort_->Stop();
    } catch (const std::exception& e) {
        Logger::Get().Log(LOG_ERROR, "Stopping the board link failed: %s", e.what());
    }
    // The settings' weak reference to this device has expired already.
    Unbind(settings_, this);
}

double DeviceImpl::MaxExposureTime() const {
    // Uses BoundSettings rather than GetSettings, so reading the limit never binds default
    // settings. That keeps this method const and free of side effects.
    const auto settings = BoundSettings();
    if (!settings) return defaultMaxExposureTime_;
    // The stored user maximum is in microseconds; "50000" gives 50.0 milliseconds.
    return TextToDouble(settings->GetUserSetting("settings:exposuretime", "max", false)) / 1000.0;
}

std::shared_ptr<ISettings> DeviceImpl::BoundSettings() const {
    // Returns a copy taken under the lock, so the caller can keep using the pointer after the lock
    // is released.
    std::lock_guard lock(stateMutex_);
    return settings_;
}

std::shared_ptr<ISettings> DeviceImpl::GetSettings() {
    if (auto settings = BoundSettings()) return settings;
    // Without a bound object, a default one is created and bound through SetSettings. When
    // connected, that also applies its mode and LED power.
    auto fresh = std::make_shared<SensorSettingsImpl>();
    SetSettings(fresh);
    return fresh;
}

void DeviceImpl::SetSettings(const std::shared_ptr<ISettings>& settings) {
    if (!settings) throw ExceptionImpl("Settings is null");
    // Taken before anything changes, so a device not owned by a std::shared_ptr throws here and
    // leaves the binding as it was.
    const auto self = shared_from_this();
    const auto impl = std::dynamic_pointer_cast<SensorSettingsImpl>(settings);
    if (impl) {
        const auto owner = impl->GetDevice();
        // Only a different live owner is refused, so rebinding the settings this device already
        // holds passes.
        if (owner && owner.get() != static_cast<IDevice*>(this))
            throw ExceptionImpl("Settings is busy by another device");
    }
    std::shared_ptr<ISettings> previous;
    {
        std::lock_guard lock(stateMutex_);
        // When the same object is set again, previous stays empty and the Unbind below does
        // nothing.
        if (settings_ != settings) previous = std::exchange(settings_, settings);
    }
    // Unbinding happens after the lock is released, because stateMutex_ is a leaf and Unbind calls
    // into the settings.
    Unbind(previous, this);
    if (impl) impl->SetDevice(self);

    // The binding is already in place when SetupMode runs. An unknown mode therefore throws with
    // the new settings still bound.
    if (Connected()) {
        SetupMode();
        SetLedPower(settings->Get(kLedPowerKey));
    }
}

void DeviceImpl::ReleaseSettings() {
    std::shared_ptr<ISettings> previous;
    {
        std::lock_guard lock(stateMutex_);
        // The swap leaves settings_ empty, so the next GetSettings binds fresh defaults.
        previous.swap(settings_);
    }
    Unbind(previous, this);
}

void DeviceImpl::SetupMode() {
    // GetSettings may bind default settings first.
    const std::string mode = GetSettings()->Get(kModeKey);
    // After ForgetBoardState, currentMode_ is empty, so any non-empty mode is sent again.
    if (CurrentMode() == mode) return;
    // The offline device sends nothing; it only records the mode.
    if (vendor_ != SerialPort::Dummy) {
        const auto status = SendBytes(GetSpCommandByMode(mode));
        // On failure currentMode_ keeps its old value, so the next call sends the mode again.
        if (status != SerialPort::Ok) {
            Logger::Get().Log(LOG_WARN, "The board did not take the acquisition mode %s (status %d)", mode.c_str(),
                              static_cast<int>(status));
            return;
        }
    }
    std::lock_guard lock(stateMutex_);
    currentMode_ = mode;
}

void DeviceImpl::ForgetBoardState() {
    std::lock_guard lock(stateMutex_);
    currentMode_.clear();
    streaming_ = false;
}

std::string DeviceImpl::CurrentMode() const {
    std::lock_guard lock(stateMutex_);
    return currentMode_;
}

// Only FlyCapture uses the command table; every other vendor, including the offline one, gets the
// Spinnaker text form. For example, "Regular_16" gives the bytes of "SetAcquisitionMode=3".
std::vector<unsigned char> DeviceImpl::GetSpCommandByMode(const std::string& mode) const {
    if (vendor_ == SerialPort::FlyCapture) {
        const auto row = settingModeToSpCommand_FC_.find(mode);
        if (row == settingModeToSpCommand_FC_.end())
            throw ExceptionImpl("Cannot find appropriate sensor mode: " + mode);
        return GetCommandBytes(SerialPort::FlyCapture, row->second);
    }
    const auto row = settingModeToSpCommand_SPIN_.find(mode);
    if (row == settingModeToSpCommand_SPIN_.end()) throw ExceptionImpl("Cannot find appropriate sensor mode: " + mode);
    return bytesOf(kSpinModeCommand + row->second);
}

void DeviceImpl::SetOnStackFinished(const std::function<void(unsigned int)>& callback) {
    // Without a link the callback is dropped, and the ledger hears no sequence ends.
    if (!serialPort_) return;
    // The lambda holds its own copy of the ledger pointer, so the ledger stays alive as long as
    // the link keeps the callback.
    serialPort_->SetOnStackFinished([ledger = ledger_, callback](unsigned int value) {
        ledger->BoardEnded(value);
        if (callback) callback(value);
    });
}

void DeviceImpl::SetSerialPort(std::shared_ptr<SerialPort> link) {
    serialPort_ = std::move(link);
    // Installs an empty user callback so that the link's reports still reach the ledger before any
    // caller sets one.
    SetOnStackFinished({});
}

// deliveryDepth is per thread and counts nested frame calls across all devices.
bool DeviceImpl::DeliveringOnThisThread() { return deliveryDepth > 0; }

bool DeviceImpl::ClearFrameListener(IFrameReadyEventListener* expected) {
    IFrameReadyEventListener* current = expected;
    // A null expected never clears. The compare-exchange removes the listener only if nobody has
    // replaced it meanwhile.
    const bool cleared = expected != nullptr && listener_.compare_exchange_strong(current, nullptr);
    // Waiting after the clear means no OnFrameReady on the old listener is still running when this
    // returns, except on the delivering thread itself.
    if (cleared) WaitForDelivery();
    return cleared;
}

bool DeviceImpl::RetrieveFrameFor(std::chrono::milliseconds, std::shared_ptr<IFrame>& frame) {
    frame.reset();
    return false;
}

void DeviceImpl::DeliverFrame(std::shared_ptr<IFrame> frame) {
    // Held for the whole listener call; this is what WaitForDelivery blocks on.
    std::lock_guard lock(deliveryMutex_);
    // A frame owed to an abandoned sequence is settled and dropped before any listener sees it.
    if (ledger_->Settle() == SequenceLedger::Place::Owed) {
        Logger::Get().Log(LOG_DEBUG, "A frame of an abandoned sequence was dropped");
        return;
    }
    IFrameReadyEventListener* listener = listener_.load();
    if (listener == nullptr) return;
    // Scope guard that records the delivering thread and the nesting depth. Both are restored even
    // if OnFrameReady throws.
    struct Delivering {
        std::atomic<std::thread::id>& thread;
        explicit Delivering(std::atomic<std::thread::id>& t) : thread(t) {
            thread = std::this_thread::get_id();
            ++deliveryDepth;
        }
        ~Delivering() {
            --deliveryDepth;
            thread = std::thread::id();
        }
    } delivering(deliveringThread_);
    listener->OnFrameReady(std::move(frame));
}

void DeviceImpl::DropFrame() {
    std::lock_guard lock(deliveryMutex_);
    // The lost frame still takes its place in the ledger, so later frames settle against the right
    // sequence.
    ledger_->Settle();
    Logger::Get().Log(LOG_WARN, "A camera frame arrived incomplete and was dropped");
}

void DeviceImpl::WaitForDelivery() const {
    // std::mutex is not recursive, so locking here on the delivering thread would deadlock.
    if (deliveringThread_.load() == std::this_thread::get_id()) return;
    // Locking and unlocking at once is the whole wait: it returns only after any frame call in
    // flight releases the mutex.
    std::lock_guard lock(deliveryMutex_);
}

std::string DeviceImpl::GetModelName() const {
    if (modelName_.empty()) throw ExceptionImpl("Camera model is not set");
    return modelName_;
}

bool DeviceImpl::GetOverheatedStatus() const {
    // Only Spinnaker links report overheating; a link of another type also gives false.
    if (vendor_ != SerialPort::Spinnaker) return false;
    const auto link = std::dynamic_pointer_cast<SerialPortSpin>(serialPort_);
    return link && link->GetOverheated();
}

long long DeviceImpl::ParseLedPower(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
    int base = 10;
    // The prefix needs at least one digit after it. A bare "0x" stays decimal, stops at 'x' and
    // gives -1.
    if (last - first > 2 && text[first] == '0' && (text[first + 1] == 'x' || text[first + 1] == 'X')) {
        base = 16;
        first += 2;
    }
    // Text that is empty or blank, once trimmed, is not a number.
    if (first == last) return -1;
    long long value = 0;
    const char* begin = text.data() + first;
    const char* end = text.data() + last;
    // from_chars accepts a leading '-' but not '+'. So "-5" parses and is rejected by the range
    // check below, while "+5" fails to parse. Overflow reports result_out_of_range and also gives
    // -1.
    const auto [stop, error] = std::from_chars(begin, end, value, base);
    if (error != std::errc() || stop != end || value < 0 || value > INT_MAX) return -1;
    return value;
}

void DeviceImpl::SetLedPower(const std::string& value) {
    // The offline device returns before parsing, so it accepts any text.
    if (vendor_ == SerialPort::Dummy) return;
    const long long power = ParseLedPower(value);
    if (power < 0 || (vendor_ == SerialPort::FlyCapture && power > kMaxFlyCapLedPower))
        throw ExceptionImpl("Invalid LED power: " + value);
    std::vector<uint8_t> bytes = GetCommandBytes(vendor_, SerialPort::SetLEDPower);
    if (vendor_ == SerialPort::FlyCapture) {
        // FlyCapture2 takes the value as one raw byte; "0x80" appends 0x80.
        bytes.push_back(static_cast<uint8_t>(power));
    } else {
        // Other boards take decimal digits; " 0x1F " is sent as "31".
        const std::string digits = std::to_string(power);
        bytes.insert(bytes.end(), digits.begin(), digits.end());
    }
    SendBytes(bytes);
}

void DeviceImpl::UpdateCameraSetting(const std::string& name, const std::string& value) {
    const auto setter = setters_.find(name);
    // Names without a setter are ignored before the connection is checked, so they never throw.
    if (setter == setters_.end()) return;
    ValidateDeviceConnected(shared_from_this());
    (this->*(setter->second))(value);
}

void DeviceImpl::SetStreaming(bool on) {
    if (Streaming() == on) return;
    // The offline device's SendSerialPort returns Ok without sending, so only the flag changes.
    const auto response = SendSerialPort(on ? SerialPort::SetAcquisitionStart : SerialPort::SetAcquisitionStop, "");
    // The state changes once the board has taken the command (a stream trigger it sends before then would land in
    // the frames of whoever comes next): the LIMA board's answer is read on the link's own thread, the serial
    // board's ready value by the link's receive thread.
    if (response.status == SerialPort::Ok) {
        if (const auto link = std::dynamic_pointer_cast<SerialPortSpin>(serialPort_)) {
            link->AwaitAnswer();
        } else if (const auto serial = std::dynamic_pointer_cast<SerialPortFlyCap>(serialPort_)) {
            if (!serial->AwaitReady())
                Logger::Get().Log(LOG_WARN, "The board did not answer the acquisition %s", on ? "start" : "stop");
        }
    }
    // On failure streaming_ is left unchanged, so the next call with the same value sends the
    // command again.
    if (response.status != SerialPort::Ok) {
        Logger::Get().Log(LOG_WARN, "The board did not take the acquisition %s (status %d)", on ? "start" : "stop",
                          static_cast<int>(response.status));
        return;
    }
    std::lock_guard lock(stateMutex_);
    streaming_ = on;
}

bool DeviceImpl::Streaming() const {
    std::lock_guard lock(stateMutex_);
    return streaming_;
}

SerialPort::BoardResponse DeviceImpl::SendSerialPort(SerialPort::Command command, const std::string& argument) {
    switch (vendor_) {
        case SerialPort::Spinnaker: {
            const auto link = std::dynamic_pointer_cast<SerialPortSpin>(serialPort_);
            if (!link) throw ExceptionImpl("Serial port is not running");
            return link->SendSpecial(command, argument);
        }
        case SerialPort::FlyCapture: {
            // FlyCapture2 sends the command's bytes and always reports Ok, whatever SendBytes
            // returned.
            const auto bytes = GetCommandBytes(SerialPort::FlyCapture, command);
            SendBytes(bytes);
            return {SerialPort::Ok, ""};
        }
        case SerialPort::Dummy:
            break;
    }
    return {SerialPort::Ok, ""};
}

SerialPort::BoardStatus DeviceImpl::SendSerialPort(const std::vector<unsigned char>& bytes) { return SendBytes(bytes); }

SerialPort::BoardStatus DeviceImpl::SendBytes(const std::vector<uint8_t>& bytes) {
    // The offline device has no link, so its sends count as accepted.
    if (!serialPort_) return SerialPort::Ok;
    return serialPort_->Send(bytes);
}

int DeviceImpl::WriteBufferToSerialPort(const std::vector<unsigned char>& bytes, bool waitOk, int value) {
    // Without a link the result is 0 and nothing is sent.
    if (!serialPort_) return 0;
    return serialPort_->SendBuffer(bytes, waitOk, value);
}

SerialPort::BoardResponse DeviceImpl::ReadSerialPort(std::vector<unsigned char>& command, std::string& answer) {
    // Any vendor other than Spinnaker, or a link of another type, falls through to status Bad.
    if (vendor_ == SerialPort::Spinnaker) {
        if (const auto link = std::dynamic_pointer_cast<SerialPortSpin>(serialPort_))
            return link->ReadSerialPort(command, answer);
    }
    return {SerialPort::Bad, ""};
}

CameraSettings DeviceImpl::ModeRecord(const std::string& mode) {
    // GetModelName throws while the model is unset, whichever branch runs.
    if (const auto settings = std::dynamic_pointer_cast<SensorSettingsImpl>(GetSettings()))
        return settings->GetCamSettings(mode, GetModelName());
    return DeviceModeHelper::GetCamSettings(mode, GetModelName());
}

CamSettings DeviceImpl::CurrentModeRegion() {
    const CameraSettings record = ModeRecord(GetSettings()->Get(kModeKey));
    // Copies the record's left, top, width and height into the region, the reverse of
    // StoreModeRegion.
    return {record.left, record.top, record.width, record.height};
}

void DeviceImpl::StoreModeRegion(const std::string& mode, const CamSettings& region) {
    const auto settings = std::dynamic_pointer_cast<SensorSettingsImpl>(GetSettings());
    if (!settings) throw ExceptionImpl("The device's settings cannot keep camera records");
    // Starts from the stored record so that its other fields survive; only the four region fields
    // are replaced.
    CameraSettings record = settings->GetCamSettings(mode, GetModelName());
    record.left = region.offsetX;
    record.top = region.offsetY;
    record.width = region.width;
    record.height = region.height;
    settings->SetCamSettings(mode, record);
}

}  // namespace iqs
