// The LIMA board link: the projector board of a Spinnaker sensor commanded over TCP, found by UDP discovery.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "corvane/SerialPort.h"
#include "devices/LimaConnection.h"
#include "devices/SerialPortSpinOptions.h"

namespace iqs {

/// \brief Board link of devices whose camera is driven by the Spinnaker SDK. Commands are text lines ended by a
/// carriage return; the board answers with lines (an answer line for queries, then a status line "OK", "BAD" or
/// "HighTemperatureStatus") and raw data blocks announced by a size line. The link has no authentication: the
/// protocol has none, so anyone on the board's network can command it.
///
/// Threads: all network I/O runs on the calling thread. The link starts two threads of its own: the status worker
/// (reads the status of "SetTriggerSoftware", "SetAcquisitionStart" and "SetAcquisitionStop" in the background;
/// readBoardStatus runs on it) and the temperature watchdog (watchdogLoop; its polls go through SendSpecial).
/// Thread safety: every public member may be called from any thread. Commands are serialised by commandMutex_; a
/// pending status worker is joined under commandMutex_ before the next exchange. Start, Stop, CheckBoardAddress and
/// StartTemperatureThread are serialised by lifecycleMutex_; Stop is idempotent, wakes every wait (a command in
/// flight fails at once) and joins both threads. Callbacks (progress) run inside a command and must not call the
/// link.
/// Lock order: lifecycleMutex_ -> commandMutex_ -> the connection's I/O mutex -> stateMutex_; workerMutex_,
/// watchdogMutex_ and cancelMutex_ are taken last and alone.
class SerialPortSpin : public SerialPort {
public:
    /// The discovery request: <LIMA DIR="Request" CMD="Device_ScanVarnholt" />.
    static const std::string deviceScanRequest_;
    /// Prefix of the heartbeat lines after "FPGAConfigurationSpiFlashErase".
    static const std::string heartbeatCmd_;
    static constexpr uint16_t PORT_UDP_TO_DEVICE_ = 32003;
    static constexpr uint16_t PORT_UDP_FROM_DEVICE_ = 32004;
    static constexpr size_t MAX_PACKAGE_SIZE_ = 65536;
    /// Milliseconds.
    static constexpr size_t TIMEOUT_DEFAULT_ = 10500;
    static constexpr size_t TIMEOUT_EXTRA_ = 30500;
    static constexpr size_t TIMEOUT_LIMA_FIND_DEVICE_ = 1000;

    /// Longest line exchanged with the board, without its carriage return: a longer answer stops the link, and a
    /// longer pass-through text is refused unsent (the board drops the connection on a longer command line).
    static constexpr size_t kMaxLineLength = 1024 * 1024;
    static constexpr size_t kDownloadBlockSize = 65536;
    static constexpr size_t kUploadBlockSize = 2048;

    /// \brief An idle link (not running, no address). \p cameraSerial is kept for reference only.
    explicit SerialPortSpin(const std::string& cameraSerial, SerialPortSpinOptions options = {});
    /// \brief Stops the link and joins its threads.
    ~SerialPortSpin() override;

    /// \brief Stores the board address; an empty address or port stores the default pair.
    void SetBoardAdress(const std::string& ip, const std::string& port);
    void GetBoardAdress(std::string& ip, std::string& port) const;
    /// \brief Stops the link, then tries a TCP connection to \p ip : \p port, repeating refused attempts until
    /// \p timeoutMs (500 when 0 or less) has passed. \return true when connected; the link is then running.
    bool CheckBoardAddress(const std::string& ip, const std::string& port, int timeoutMs);

    /// \brief Stops the link, connects to the stored address, and falls back to discovery when there is none or it
    /// cannot be reached. Throws ExceptionImpl "Failed to receive board address via udp" when no board answers and
    /// "Error in SerialPortSpin::RunAsyncSocketCommand" when the discovered board cannot be reached;
    /// boost::system::system_error when a discovery socket cannot be bound.
    void Start() override;
    /// \brief Ends the watchdog, lets a pending status read finish (up to stopGrace), closes the connection and
    /// joins both threads. Does nothing more when already stopped.
    void Stop() override;
    bool Running() const override;

    /// \brief Not offered: throws std::runtime_error "Method is not implemented".
    BoardStatus Send(const std::string& text) override;
    /// \brief Sends \p bytes as one command line and reads its status; the texts "SetTriggerSoftware" and
    /// "SetCalibrationStart" take the SendSpecial path. Throws "Serial port is not running" when stopped.
    /// Answers Bad without sending: a text longer than kMaxLineLength, a text with a control byte, an empty or
    /// blank text, and a text whose command name (before "=") is one the link drives itself (the transfers) or an
    /// erase ("FPGAConfigurationSpiFlashErase", "SdbSpiFlashErase", "SpiFlashEraseAll", also with blanks around
    /// the name or in another case, as a board may read it).
    BoardStatus Send(const std::vector<uint8_t>& bytes) override;
    /// \brief Writes \p bytes unchanged; with \p waitOk reads one reply line. \return the count written, -1 when the
    /// write failed, 0 when a reply was awaited and was not "OK" (no reply at all, an empty line included). The
    /// third argument is not used.
    int SendBuffer(const std::vector<uint8_t>& bytes, bool waitOk, int unused) override;
    /// \brief Sends \p command as a line and reads the board's reply: a first line "OK", "BAD" or
    /// "HighTemperatureStatus" is the status; any other first line is the answer and a status line follows.
    /// \p answer receives the first line and \p command the last line read. Refuses the same texts as Send (Bad,
    /// nothing sent, \p answer untouched).
    BoardResponse ReadSerialPort(std::vector<uint8_t>& command, std::string& answer);
    /// \brief One table command with its follow-up (answer line, file transfer, heartbeat) and status line.
    /// Throws "Serial port is not running" when stopped, GetCommandBytes' error for a command without LIMA text, and
    /// the transfer errors ("File not found: ", "Failed to write to ", "Faulty settings.", "Files sizes are not
    /// equal", "\nFiles are not equal", "Heartbeat fail", std::invalid_argument / std::out_of_range for a bad size
    /// line). A download ("SdbDownload", "ReadSystemSettings") replaces the file named by \p argument only when
    /// the whole block arrived and the status is Ok or HighTemperature; otherwise an older file stays unchanged.
    /// "SdbDownloadCancel" while an "SdbDownload" runs on another thread does not wait for it: it marks the download,
    /// which stops before its next block, sends the cancel, discards its file, reconnects (the bytes already on
    /// their way cannot be told from later answers) and answers Bad; the call itself answers Ok at once.
    BoardResponse SendSpecial(Command command, const std::string& argument);
    /// \brief Waits until the board has answered the last trigger or acquisition start or stop (read on a thread of
    /// its own), so that the board acts on it before the caller goes on. Rethrows that read's failure.
    void AwaitAnswer();

    /// \brief Erases the board's flash and uploads the sensor database at \p path. Throws "File not found: " before
    /// anything is sent when the file cannot be opened. \return true exactly when the board's final line is "OK".
    bool UploadDatabaseToSensor(std::string path);
    /// \brief The same, reporting this transfer's progress to \p progress only (an empty function: no reports): it
    /// takes the place of the link's callback once the transfer holds the command lock, until it ends, so a transfer
    /// waiting for the link neither takes nor replaces another one's reports.
    bool UploadDatabaseToSensor(std::string path, std::function<void(unsigned short)> progress);
    /// \brief Replaces the transfer progress callback (percent); an empty function switches reports off.
    void SetProgressCallback(std::function<void(unsigned short)> callback);
    /// \return the last user settings text received with "ReadUserSettings".
    std::string GetSensorSettingsBuffer() const;
    /// \return the last factory settings text received with "ReadFactorySettings".
    std::string GetFactorySettingsBuffer() const;

    /// \return the last answer to "GetTemperature" ("-1.0" before the first).
    std::string GetTemperature() const;
    /// \return the last answer line of a query or the last trigger time stamp ("-1.0" before the first).
    std::string GetLastAnswer() const;
    /// \return whether the board reported its high-temperature status (last poll or trigger).
    bool GetOverheated() const;
    /// \brief Starts the temperature watchdog when it is enabled and none is running. Its first poll runs at once;
    /// the call returns when that poll has been answered (or has failed, or the watchdog ended), at most after the
    /// link's time-out, so that GetTemperature then gives the board's reading.
    void StartTemperatureThread();
    /// \brief Enables or disables the watchdog; a running one ends at once when disabled, the link stays up.
    void SetTemperatureThreadEnabled(bool enabled);
    void setTemperatureLoggingEnabled(bool enabled) override;

    /// \brief The value after \p key in a discovery reply, up to the next double quote. Throws std::runtime_error
    /// "Can't find LIMA key: " + key, or "Can't parse LIMA value" without a closing quote.
    static std::string ParseLimaValue(const std::string& text, std::string key);
    /// \brief Compares dotted hardware versions component by component ("4.0" > "3.5.3", "3.10" > "3.5.3");
    /// missing components count as 0. Throws std::invalid_argument for a component that is not a decimal number.
    /// \return negative, zero or positive.
    static int CompareHardwareVersions(const std::string& a, const std::string& b);
    /// \return whether \p version is at least \p minimum (see CompareHardwareVersions).
    static bool HardwareVersionAtLeast(const std::string& version, const std::string& minimum) {
        return CompareHardwareVersions(version, minimum) >= 0;
    }

private:
    class DownloadTarget;
    class UploadSource;
    class RunningDownload;

    // Link state.
    void stopLocked();
    void closeLink();
    void checkRunning();
    void touchCommandTime();
    bool connectTo(const std::string& ip, const std::string& port, std::chrono::milliseconds timeout, bool retry);
    void getBoardAddressWithUdp();
    bool acceptDiscoveryReply(const std::string& reply);

    // I/O with logging; failures stop the link and are reported by the result.
    size_t writeBytes(const uint8_t* data, size_t size, bool logDetails, std::chrono::milliseconds timeout);
    size_t writeBytes(const std::vector<uint8_t>& bytes, bool logDetails, std::chrono::milliseconds timeout) {
        return writeBytes(bytes.data(), bytes.size(), logDetails, timeout);
    }
    std::optional<std::string> readLine(bool logDetails, std::chrono::milliseconds timeout);
    bool readRaw(uint8_t* out, size_t size, std::chrono::milliseconds timeout);
    void reportIoFailure(const LimaIoError& error);

    // Commands (caller holds commandMutex_).
    bool sendCommand(const std::vector<uint8_t>& bytes);
    void postSendingActionByCommand(const std::vector<uint8_t>& bytes);
    BoardStatus readBoardStatus(bool withTimestamp, std::chrono::milliseconds timeout);
    void listenHeartbeat();
    void joinStatusWorker();
    void startStatusWorker(bool withTimestamp);

    // Transfers (caller holds commandMutex_).
    uint64_t getDownloadDataSize(bool wide);
    bool fileDataDownload(DownloadTarget& target, uint64_t size, bool& cancelled);
    /// Marks a running download as cancelled. \return false when none runs.
    bool requestDownloadCancel();
    bool downloadCancelRequested();
    /// After a cancelled download: sends the cancel and starts a fresh connection to the board.
    void abandonDownload();
    void settingsDownload(const std::string& path, Command command, std::exception_ptr& deferred);
    bool fileUpload(UploadSource& source);
    bool uploadDatabaseLocked(std::string path);
    void spiFlashVerify(UploadSource& source, std::exception_ptr& deferred);
    void updateProgress(uint64_t total, uint64_t remaining);

    // Watchdog.
    void watchdogLoop(std::stop_token stop);
    void appendTemperatureLog();

    void trace(const std::string& text) { Log(text); }

    const std::string cameraSerial_;
    const SerialPortSpinOptions options_;
    LimaConnection connection_;

    std::mutex lifecycleMutex_;
    std::mutex commandMutex_;
    mutable std::mutex stateMutex_;

    std::chrono::milliseconds timeout_;  // guarded by commandMutex_
    std::atomic<bool> running_{false};
    std::atomic<bool> overheated_{false};
    std::atomic<bool> temperatureThreadEnabled_{true};
    std::atomic<bool> temperatureLoggingEnabled_{false};
    std::atomic<int64_t> lastCommandNs_{0};  // steady clock; 0 before the first command

    // Guarded by stateMutex_.
    std::string boardAddress_;
    std::string boardPort_;
    std::string temperature_{"-1.0"};
    std::string lastAnswer_{"-1.0"};
    std::string userSettings_;
    std::string factorySettings_;
    std::function<void(unsigned short)> progress_;
    // The running transfer's own callback, in place of progress_ while it is set (under commandMutex_).
    std::optional<std::function<void(unsigned short)>> transferProgress_;

    // Status worker: started and joined under commandMutex_; workerBusy_ guarded by workerMutex_.
    std::thread statusWorker_;
    std::exception_ptr workerError_;  // set by the worker, taken after joining it
    std::mutex workerMutex_;
    std::condition_variable workerDone_;
    bool workerBusy_ = false;

    // Watchdog: started and joined under lifecycleMutex_; watchdogWake_ wakes its pause.
    std::jthread watchdog_;
    std::atomic<bool> watchdogEnded_{true};
    std::mutex watchdogMutex_;
    std::condition_variable_any watchdogWake_;
    bool firstPollDone_ = true;  // guarded by watchdogMutex_; false from a start until its first poll is over

    // Cancel of a running download; cancelMutex_ is a leaf.
    std::mutex cancelMutex_;
    bool downloadRunning_ = false;
    bool cancelRequested_ = false;
};

}  // namespace iqs
