// The LIMA board link: lifecycle, command sending with its post-send actions, raw sends and the command dispatcher.
#include "devices/SerialPortSpin.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>
#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/throw_exception.hpp>

#include "core/ExceptionImpl.h"
#include "core/Logger.h"
#include "devices/SerialPortSpinFiles.h"

namespace iqs {

namespace {

const char* const kNotRunning = "Serial port is not running";
const char* const kIoFailure = "Error in SerialPortSpin::RunAsyncSocketCommand";
constexpr size_t kFailed = static_cast<size_t>(-1);
constexpr size_t kLoggedBytes = 2048;
constexpr std::chrono::milliseconds kCancelQuiet{100};  // no more bytes for this long: the board stopped sending

std::string toText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<uint8_t> toBytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Restores the default time-out when a command ends, also by an exception.
class TimeoutReset {
public:
    TimeoutReset(std::chrono::milliseconds& timeout, std::chrono::milliseconds value) : timeout_(timeout), value_(value) {
        timeout_ = value_;
    }
    ~TimeoutReset() { timeout_ = value_; }
    TimeoutReset(const TimeoutReset&) = delete;
    TimeoutReset& operator=(const TimeoutReset&) = delete;

private:
    std::chrono::milliseconds& timeout_;
    std::chrono::milliseconds value_;
};

bool isQuery(SerialPort::Command command) {
    switch (command) {
        case SerialPort::SensorSerialRead:
        case SerialPort::SensorModelRead:
        case SerialPort::GetFirmwareVersion:
        case SerialPort::GetFirmwareVersionFPGA:
        case SerialPort::GetFirmwareVersionUB:
        case SerialPort::GetTemperature: return true;
        default: return false;
    }
}

bool isUpload(SerialPort::Command command) {
    switch (command) {
        case SerialPort::SdbUpload:
        case SerialPort::FPGAConfigurationSpiUpdate:
        case SerialPort::WriteFactorySettings:
        case SerialPort::WriteSystemSettings:
        case SerialPort::WriteUserSettings: return true;
        default: return false;
    }
}

/// The command the board sees in a line: the text before its first "=". Every decision about what a line is (driven
/// command, heartbeat, long time-out) is made on this name, never on the value after "=".
std::string commandName(const std::string& text) { return text.substr(0, text.find('=')); }

/// The command name of a table command ("SetTriggerSource" of "SetTriggerSource=1").
std::string limaName(SerialPort::Command command) {
    return commandName(toText(GetCommandBytes(SerialPort::Spinnaker, command)));
}

/// Whether \p name is the erase \p command as a board may read it: blanks around it and the letters' case aside.
bool isErase(const std::string& name, SerialPort::Command command) {
    const size_t first = name.find_first_not_of(' ');
    if (first == std::string::npos) return false;
    const size_t last = name.find_last_not_of(' ');
    const std::string erase = limaName(command);
    if (last - first + 1 != erase.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::equal(erase.begin(), erase.end(), name.begin() + static_cast<std::ptrdiff_t>(first),
                      [&](char a, char b) { return lower(a) == lower(b); });
}

// Commands whose data the link exchanges itself between the command line and the status line (the transfers).
// Passed through as plain text they would leave that data unread and every later command would read the answer
// meant for the one before.
constexpr SerialPort::Command kDrivenCommands[] = {
    SerialPort::SdbDownload,          SerialPort::SdbUpload,           SerialPort::FPGAConfigurationSpiUpdate,
    SerialPort::FPGAConfigurationSpiVerify, SerialPort::ReadFactorySettings, SerialPort::WriteFactorySettings,
    SerialPort::ReadSystemSettings,   SerialPort::WriteSystemSettings, SerialPort::ReadUserSettings,
    SerialPort::WriteUserSettings};

// Every command that erases the board's flash: the FPGA image (answered with heartbeat lines), the sensor database,
// or all of it. Only the link's own operations erase (the database upload), never a free text: an erased database
// leaves the sensor without calibration.
constexpr SerialPort::Command kEraseCommands[] = {SerialPort::FPGAConfigurationSpiFlashErase,
                                                  SerialPort::SdbSpiFlashErase, SerialPort::SpiFlashEraseAll};

// Commands after which the board may take long to answer. A name that merely contains one of them
// ("SetTriggerSourceStop", "SetDLPShowTestPatternStop") gets the long time-out too.
constexpr SerialPort::Command kSlowCommands[] = {SerialPort::SetCalibrationStart, SerialPort::SetDLPShowTestPattern,
                                                 SerialPort::SetTriggerSource, SerialPort::FPGAConfigurationSpiVerify};

/// Whether a text handed in whole must not reach the board: a line longer than the board takes (it drops the
/// connection), a control byte (the board ends a line at CR and at LF, so the text would be several commands with
/// several answers), an empty or blank line (the board ignores it and never answers), a command the link drives
/// itself, or an erase. Commands are judged by their name, the text before "=".
bool refusedPassThrough(const std::vector<uint8_t>& bytes) {
    if (bytes.size() > SerialPortSpin::kMaxLineLength) return true;
    bool blank = true;
    for (const uint8_t byte : bytes) {
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte != ' ') blank = false;
    }
    if (blank) return true;
    const std::string name = commandName(toText(bytes));
    for (const SerialPort::Command command : kDrivenCommands)
        if (name == limaName(command)) return true;
    for (const SerialPort::Command command : kEraseCommands)
        if (isErase(name, command)) return true;
    return false;
}

/// The status a board line stands for, or nothing for an answer line.
std::optional<SerialPort::BoardStatus> statusOfLine(const std::string& line) {
    if (line == "OK") return SerialPort::Ok;
    if (line == "BAD") return SerialPort::Bad;
    if (line == "HighTemperatureStatus") return SerialPort::HighTemperature;
    return std::nullopt;
}

}  // namespace

const std::string SerialPortSpin::deviceScanRequest_ = "<LIMA DIR=\"Request\" CMD=\"Device_ScanVarnholt\" />";
const std::string SerialPortSpin::heartbeatCmd_ = "Heartbeat=";

SerialPortSpin::SerialPortSpin(const std::string& cameraSerial, SerialPortSpinOptions options)
    : cameraSerial_(cameraSerial),
      options_(std::move(options)),
      connection_(kMaxLineLength),
      timeout_(options_.defaultTimeout) {}

SerialPortSpin::~SerialPortSpin() {
    try {
        std::lock_guard life(lifecycleMutex_);
        stopLocked();
    } catch (...) {
        // Nothing may leave a destructor; stopLocked only fails on exhausted resources.
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Address and lifecycle

void SerialPortSpin::SetBoardAdress(const std::string& ip, const std::string& port) {
    trace("Set " + ip + " " + port);
    std::lock_guard state(stateMutex_);
    if (!ip.empty() && !port.empty()) {
        boardAddress_ = ip;
        boardPort_ = port;
    } else {
        boardAddress_ = options_.defaultBoardAddress;
        boardPort_ = options_.defaultBoardPort;
    }
}

void SerialPortSpin::GetBoardAdress(std::string& ip, std::string& port) const {
    std::lock_guard state(stateMutex_);
    ip = boardAddress_;
    port = boardPort_;
}

bool SerialPortSpin::Running() const { return running_; }

bool SerialPortSpin::connectTo(const std::string& ip, const std::string& port, std::chrono::milliseconds timeout,
                               bool retry) {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v4(ip, error);
    unsigned portNumber = 0;
    const auto [end, parseError] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (error || parseError != std::errc() || end != port.data() + port.size() || portNumber == 0 ||
        portNumber > 65535) {
        trace("Cannot parse board address " + ip + " " + port);
        return false;
    }
    try {
        connection_.Connect({address, static_cast<uint16_t>(portNumber)}, timeout, retry);
    } catch (const LimaIoError& failure) {
        trace(failure.what());
        Logger::Get().Log(LOG_DEBUG, "Connection error, error code : %d\n", failure.code());
        return false;
    }
    Logger::Get().Log(LOG_DEBUG, "Connection established!");
    return true;
}

bool SerialPortSpin::CheckBoardAddress(const std::string& ip, const std::string& port, int timeoutMs) {
    Logger::Get().Log(LOG_DEBUG, "CheckBoardAdress");
    std::lock_guard life(lifecycleMutex_);
    stopLocked();
    bool connected = false;
    if (!ip.empty() && !port.empty()) {
        const auto timeout =
            timeoutMs > 0 ? std::chrono::milliseconds(timeoutMs) : options_.checkBoardDefaultTimeout;
        std::lock_guard command(commandMutex_);
        connected = connectTo(ip, port, timeout, true);
        running_ = connected;
    }
    Logger::Get().Log(LOG_DEBUG, "CheckBoardAdress Finished - ret: %i", connected ? 1 : 0);
    return connected;
}

void SerialPortSpin::Start() {
    std::lock_guard life(lifecycleMutex_);
    stopLocked();
    std::lock_guard command(commandMutex_);
    timeout_ = options_.defaultTimeout;
    std::string ip;
    std::string port;
    GetBoardAdress(ip, port);
    trace("Try to connect to: " + ip + " " + port);
    if (!ip.empty() && !port.empty()) {
        if (connectTo(ip, port, options_.defaultTimeout, false)) {
            running_ = true;
            return;
        }
        std::lock_guard state(stateMutex_);
        boardAddress_.clear();
        boardPort_.clear();
    }
    getBoardAddressWithUdp();
    GetBoardAdress(ip, port);
    if (ip.empty() || port.empty())
        boost::throw_exception(ExceptionImpl(std::string("Failed to receive board address via udp")),
                               BOOST_CURRENT_LOCATION);
    if (!connectTo(ip, port, options_.defaultTimeout, false))
        boost::throw_exception(ExceptionImpl(std::string(kIoFailure)), BOOST_CURRENT_LOCATION);
    running_ = true;
}

void SerialPortSpin::Stop() {
    std::lock_guard life(lifecycleMutex_);
    stopLocked();
}

void SerialPortSpin::stopLocked() {
    const bool onWatchdog = watchdog_.joinable() && watchdog_.get_id() == std::this_thread::get_id();
    if (watchdog_.joinable()) watchdog_.request_stop();
    if (running_) {
        // A status line may be on its way: let the worker read it before the connection closes.
        std::unique_lock worker(workerMutex_);
        workerDone_.wait_for(worker, options_.stopGrace, [this] { return !workerBusy_; });
    }
    if (running_) trace("Stop");
    closeLink();
    {
        std::lock_guard command(commandMutex_);
        try {
            joinStatusWorker();
        } catch (const std::exception& error) {
            trace(std::string("Status worker: ") + error.what());  // the link is closing anyway
        } catch (...) {
            trace("Status worker: unknown failure");
        }
    }
    if (!onWatchdog && watchdog_.joinable()) watchdog_.join();
}

void SerialPortSpin::closeLink() {
    running_ = false;
    connection_.Interrupt();
    {
        std::lock_guard wake(watchdogMutex_);
    }
    watchdogWake_.notify_all();
}

void SerialPortSpin::touchCommandTime() { lastCommandNs_ = steadyNowNs(); }

void SerialPortSpin::checkRunning() {
    if (!running_) {
        trace(kNotRunning);
        boost::throw_exception(ExceptionImpl(std::string(kNotRunning)), BOOST_CURRENT_LOCATION);
    }
    touchCommandTime();
}

// ---------------------------------------------------------------------------------------------------------------
// I/O with logging

void SerialPortSpin::reportIoFailure(const LimaIoError& error) {
    if (error.failure() == LimaIoFailure::Timeout) Logger::Get().Log(LOG_DEBUG, "Timeout");
    if (error.failure() == LimaIoFailure::Socket) Logger::Get().Log(LOG_DEBUG, "Error %i!", error.code());
    trace(error.what());
    trace(std::string("Error! ") + kIoFailure);
    closeLink();
}

size_t SerialPortSpin::writeBytes(const uint8_t* data, size_t size, bool logDetails, std::chrono::milliseconds timeout) {
    if (Logger::Get().IsOpen()) {
        // The logger keeps at most one line's worth of text.
        const std::string text(reinterpret_cast<const char*>(data), std::min(size, kLoggedBytes));
        Logger::Get().Log(LOG_DEBUG, "write: %s", text.c_str());
    }
    try {
        connection_.Write(data, size, timeout);
    } catch (const LimaIoError& error) {
        // A write that did not complete leaves the board with part of a line or block: the link stops.
        reportIoFailure(error);
        return kFailed;
    }
    if (logDetails && TraceLogOpen()) {
        trace("Write size: " + std::to_string(size) + " bytes");
        trace("Write buffer: " + std::string(reinterpret_cast<const char*>(data), size));
    }
    return size;
}

std::optional<std::string> SerialPortSpin::readLine(bool logDetails, std::chrono::milliseconds timeout) {
    std::string line;
    try {
        line = connection_.ReadLine(timeout);
    } catch (const LimaIoError& error) {
        reportIoFailure(error);
        return std::nullopt;
    }
    if (Logger::Get().IsOpen()) Logger::Get().Log(LOG_DEBUG, "read: %s", line.substr(0, kLoggedBytes).c_str());
    if (logDetails && TraceLogOpen()) {
        trace("Read size: " + std::to_string(line.size()) + " bytes");
        trace("Read buffer: " + line);
    }
    return line;
}

bool SerialPortSpin::readRaw(uint8_t* out, size_t size, std::chrono::milliseconds timeout) {
    try {
        connection_.ReadRaw(out, size, timeout);
    } catch (const LimaIoError& error) {
        reportIoFailure(error);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Commands

bool SerialPortSpin::sendCommand(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> line(bytes);
    line.push_back('\r');
    if (writeBytes(line, true, timeout_) == kFailed) return false;
    postSendingActionByCommand(bytes);
    return true;
}

void SerialPortSpin::postSendingActionByCommand(const std::vector<uint8_t>& bytes) {
    const std::string name = commandName(toText(bytes));
    if (name == limaName(FPGAConfigurationSpiFlashErase)) {
        listenHeartbeat();
        return;
    }
    for (const Command slow : kSlowCommands) {
        if (name.find(limaName(slow)) != std::string::npos) {
            timeout_ = options_.extraTimeout;
            return;
        }
    }
}

SerialPort::BoardStatus SerialPortSpin::Send(const std::string&) {
    boost::throw_exception(std::runtime_error("Method is not implemented"), BOOST_CURRENT_LOCATION);
}

SerialPort::BoardStatus SerialPortSpin::Send(const std::vector<uint8_t>& bytes) {
    const std::string text = toText(bytes);
    if (text == "SetTriggerSoftware") return SendSpecial(SetTriggerSoftware, "").status;
    if (text == "SetCalibrationStart") return SendSpecial(SetCalibrationStart, "").status;
    if (refusedPassThrough(bytes)) {
        trace("Refused, not sent: " + text);
        return Bad;
    }
    checkRunning();
    std::lock_guard command(commandMutex_);
    joinStatusWorker();
    checkRunning();
    TimeoutReset reset(timeout_, options_.defaultTimeout);
    if (!sendCommand(bytes)) return SendFailed;
    // A query answers with a line of its own before the status line; that line is read too, so that the next
    // command reads its own answer.
    const std::optional<std::string> first = readLine(true, timeout_);
    if (!first) return Bad;
    trace("Board status: " + *first);
    if (const std::optional<BoardStatus> status = statusOfLine(*first)) return *status;
    return readBoardStatus(false, timeout_);
}

int SerialPortSpin::SendBuffer(const std::vector<uint8_t>& bytes, bool waitOk, int) {
    std::lock_guard command(commandMutex_);
    joinStatusWorker();
    touchCommandTime();
    const size_t written = writeBytes(bytes, true, timeout_);
    if (written == kFailed) return -1;
    int result = written > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(written);
    if (result > 0 && waitOk) {
        const std::string line = readLine(true, timeout_).value_or("");
        if (line.empty()) {
            // No confirmation (the read failed and stopped the link, or the line was empty): not a success.
            Logger::Get().Log(LOG_DEBUG, "Error, no response");
            result = 0;
        } else if (line != "OK") {
            Logger::Get().Log(LOG_DEBUG, "Read Error: %s", line.c_str());
            result = 0;
        } else {
            Logger::Get().Log(LOG_DEBUG, "Read finished: %s", line.c_str());
        }
    }
    return result;
}

SerialPort::BoardResponse SerialPortSpin::ReadSerialPort(std::vector<uint8_t>& command, std::string& answer) {
    if (refusedPassThrough(command)) {
        trace("Refused, not sent: " + toText(command));
        return {Bad, ""};
    }
    std::lock_guard lock(commandMutex_);
    joinStatusWorker();
    touchCommandTime();
    std::vector<uint8_t> line(command);
    line.push_back('\r');
    if (writeBytes(line, true, timeout_) == kFailed) return {SendFailed, ""};
    command.clear();
    const auto first = readLine(true, timeout_);
    answer = first.value_or("");
    if (!first) return {Bad, ""};
    command = toBytes(*first);
    // A plain command answers with its status alone.
    if (*first == "BAD") {
        trace("Board status: BAD");
        return {Bad, ""};
    }
    if (*first == "OK") return {Ok, ""};
    if (*first == "HighTemperatureStatus") return {HighTemperature, ""};
    command.clear();
    const auto second = readLine(true, timeout_);
    BoardResponse response{Bad, *first};
    if (!second) return response;
    command = toBytes(*second);
    if (*second == "OK") {
        response.status = Ok;
    } else if (*second == "BAD") {
        trace("Board status: BAD");
    } else if (*second == "HighTemperatureStatus") {
        response.status = HighTemperature;
    }
    return response;
}

SerialPort::BoardResponse SerialPortSpin::SendSpecial(Command command, const std::string& argument) {
    checkRunning();
    // A cancel must not wait behind the download it cancels.
    if (command == SdbDownloadCancel && requestDownloadCancel()) return {Ok, ""};
    std::lock_guard lock(commandMutex_);
    joinStatusWorker();
    checkRunning();
    TimeoutReset reset(timeout_, options_.defaultTimeout);
    const std::vector<uint8_t> bytes = GetCommandBytes(Spinnaker, command);
    BoardResponse response;
    bool sent = false;
    // Errors found after the board started answering wait until its status line has been read, so the
    // stream stays in step with the board.
    std::exception_ptr deferred;
    std::optional<DownloadTarget> download;
    std::optional<RunningDownload> running;
    bool downloadComplete = false;
    bool cancelled = false;

    try {
        if (command == SdbDownload || command == ReadSystemSettings) {
            download.emplace(*this, argument);
            if (command == SdbDownload) running.emplace(*this);  // the cancel names the database download
            sent = sendCommand(bytes);
            if (sent) {
                if (command == SdbDownload) trace("Starting Sdb download");
                downloadComplete = fileDataDownload(*download, getDownloadDataSize(false), cancelled);
            }
        } else if (isUpload(command)) {
            UploadSource source(*this, argument);
            sent = sendCommand(toBytes(toText(bytes) + "=" + std::to_string(source.size())));
            // An upload that stopped at a failed write counts as not sent.
            if (sent) sent = fileUpload(source);
        } else if (isQuery(command)) {
            sent = sendCommand(bytes);
            if (sent) {
                const auto line = readLine(true, timeout_);
                response.text = line.value_or("");
                std::lock_guard state(stateMutex_);
                lastAnswer_ = response.text;
                if (command == Command::GetTemperature && line) temperature_ = *line;
            }
        } else if (command == FPGAConfigurationSpiVerify) {
            UploadSource source(*this, argument);
            sent = sendCommand(bytes);
            if (sent) spiFlashVerify(source, deferred);
        } else if (command == SetTemperatureLimit || command == SetSocketConnectionTimeout) {
            sent = sendCommand(toBytes(toText(bytes) + "=" + argument));
        } else if (command == ReadFactorySettings || command == ReadUserSettings) {
            sent = sendCommand(bytes);
            if (sent) settingsDownload(argument, command, deferred);
        } else {
            sent = sendCommand(bytes);
        }
    } catch (const std::invalid_argument&) {
        // A size line without a number: where the board's data ends is unknown.
        closeLink();
        throw;
    } catch (const std::out_of_range&) {
        closeLink();
        throw;
    }

    if (!sent) {
        response.status = SendFailed;
        return response;
    }
    if (cancelled) {
        abandonDownload();  // the partial file goes with the target
        response.status = Bad;
        return response;
    }
    if (running_ && (command == SetTriggerSoftware || command == SetAcquisitionStart || command == SetAcquisitionStop)) {
        startStatusWorker(command == SetTriggerSoftware);
        response.status = Ok;
        return response;
    }
    response.status = readBoardStatus(false, timeout_);
    if (deferred) std::rethrow_exception(deferred);
    // A download replaces the file of that name only once the board has vouched for it; a BAD or missing status
    // line leaves an older file as it was.
    const bool accepted = response.status == Ok || response.status == HighTemperature;
    if (download && downloadComplete && accepted) download->commit();
    return response;
}

// ---------------------------------------------------------------------------------------------------------------
// Cancel

bool SerialPortSpin::requestDownloadCancel() {
    std::lock_guard lock(cancelMutex_);
    if (!downloadRunning_) return false;
    cancelRequested_ = true;
    return true;
}

bool SerialPortSpin::downloadCancelRequested() {
    std::lock_guard lock(cancelMutex_);
    return cancelRequested_;
}

void SerialPortSpin::abandonDownload() {
    std::string line = toText(GetCommandBytes(Spinnaker, SdbDownloadCancel));
    trace("write: " + line);
    line.push_back('\r');
    try {
        connection_.Write(reinterpret_cast<const uint8_t*>(line.data()), line.size(), timeout_);
    } catch (const LimaIoError& error) {
        trace(error.what());  // the fresh connection below ends the transfer all the same
    }
    // The rest of the block is read and dropped, so that the board gets the cancel before the connection closes.
    connection_.DrainAndClose(kCancelQuiet, timeout_);
    std::string ip, port;
    GetBoardAdress(ip, port);
    if (!running_ || !connectTo(ip, port, options_.defaultTimeout, true)) {
        trace(std::string("Error! ") + kIoFailure);
        closeLink();
        return;
    }
    // A Stop that came meanwhile keeps the link stopped.
    if (!running_) connection_.Close();
}

// ---------------------------------------------------------------------------------------------------------------
// Hardware versions

namespace {

std::vector<unsigned long> parseVersion(const std::string& text) {
    std::vector<unsigned long> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        unsigned long value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || error != std::errc() || end != part.data() + part.size())
            throw std::invalid_argument("Invalid hardware version: " + text);
        parts.push_back(value);
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

}  // namespace

int SerialPortSpin::CompareHardwareVersions(const std::string& a, const std::string& b) {
    const auto left = parseVersion(a);
    const auto right = parseVersion(b);
    const size_t count = std::max(left.size(), right.size());
    for (size_t i = 0; i < count; ++i) {
        const unsigned long l = i < left.size() ? left[i] : 0;
        const unsigned long r = i < right.size() ? right[i] : 0;
        if (l != r) return l < r ? -1 : 1;
    }
    return 0;
}

}  // namespace iqs
