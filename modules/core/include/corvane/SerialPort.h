// Projector-board link: the board commands, the board's answers and the abstract link.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace iqs {

/// \brief Link of a device to its projector board (LIMA over the network, or the serial line of a
/// FlyCapture2 camera).
/// Thread safety: implementations serialise their commands; Log may be called from any thread.
class SerialPort {
public:
    /// Board commands; 42 to 44 are unused.
    enum Command : int {
        SetAcquisitionMode1 = 0,
        SetAcquisitionMode2 = 1,
        SetAcquisitionMode3 = 2,
        SetAcquisitionMode4 = 3,
        SetAcquisitionMode5 = 4,
        SetAcquisitionMode6 = 5,
        SetLEDOn = 6,
        SetLEDOff = 7,
        SetLEDPower = 8,
        SetTriggerSoftware = 9,
        SetAcquisitionStart = 10,
        SetAcquisitionStop = 11,
        SetCalibrationStart = 12,
        SetAcquisitionContStart = 13,
        SetAcquisitionContStop = 14,
        SetTriggerSource = 15,
        SetTriggerSourceStop = 16,
        SetDLPShowTestPattern = 17,
        SetDLPShowTestPatternStart = 18,
        SetDLPShowTestPatternStop = 19,
        SetTriggerCameraOnly = 20,
        TestBulbTrigger = 21,
        SdbSpiFlashErase = 22,
        SdbDownload = 23,
        SdbUpload = 24,
        SdbDownloadCancel = 25,
        SensorSerialRead = 26,
        SensorSerialWrite = 27,
        SensorModelRead = 28,
        SensorModelWrite = 29,
        FPGAConfigurationSpiFlashErase = 30,
        FPGAConfigurationSpiUpdate = 31,
        FPGAConfigurationSpiVerify = 32,
        SpiFlashEraseAll = 33,
        SetSettingsToFactory = 34,
        GetFirmwareVersion = 35,
        GetFirmwareVersionFPGA = 36,
        GetFirmwareVersionUB = 37,
        GetTemperature = 38,
        SdbGetChecksum = 39,
        SetTemperatureLimit = 40,
        SetSocketConnectionTimeout = 41,
        ReadFactorySettings = 45,
        WriteFactorySettings = 46,
        ReadSystemSettings = 47,
        WriteSystemSettings = 48,
        ReadUserSettings = 49,
        WriteUserSettings = 50,
    };

    /// Status of the board after a command.
    enum BoardStatus : int { Ok = 0, Bad = 1, HighTemperature = 2, SendFailed = 3 };

    /// Camera SDK family of a device, which decides how its board is reached.
    enum DeviceVendor : int { FlyCapture = 0, Spinnaker = 1, Dummy = 2 };

    /// Status and answer line of one board command (text empty for commands without answer).
    struct BoardResponse {
        BoardStatus status = Ok;
        std::string text;
    };

    SerialPort();
    virtual ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    /// \brief Opens the link to the board.
    virtual void Start() = 0;
    /// \brief Closes the link; does nothing when it is not running.
    virtual void Stop() = 0;
    virtual bool Running() const = 0;
    /// \brief Text commands are not offered: always throws std::runtime_error "Method is not implemented".
    virtual BoardStatus Send(const std::string& text) = 0;
    /// \brief Sends one command given as bytes. \return the board's status.
    virtual BoardStatus Send(const std::vector<uint8_t>& bytes) = 0;
    /// \brief Sends raw bytes; with \p waitOk reads one reply line and checks it.
    /// \return the bytes written; -1 when the write failed; 0 when a reply was awaited and was not "OK" or did not
    /// come (the serial-line link always answers 0).
    virtual int SendBuffer(const std::vector<uint8_t>& bytes, bool waitOk, int value) = 0;
    /// \brief Switches the board temperature log on or off (network link only).
    virtual void setTemperatureLoggingEnabled(bool enabled) = 0;

    /// \brief Appends one line to the link's trace log (dropped while no trace file is open): milliseconds since
    /// 1970-01-01 UTC, a blank and \p text.
    void Log(const std::string& text);
    /// \brief Points the trace log at \p path (appending); an empty path closes it. \return whether it is open.
    bool SetTraceLogFile(const std::string& path);
    /// \return whether trace lines currently reach a file.
    bool TraceLogOpen();

    /// \brief Replaces the callback that receives the values the board reports (FlyCapture2 link). Safe while the
    /// link runs: a callback already called finishes with the old function.
    void SetOnStackFinished(const std::function<void(unsigned)>& callback);

    /// LIMA texts (no terminator) of the network board, one row per command it knows.
    static const std::map<Command, std::vector<uint8_t>> spCommandBytes_SPIN_;
    /// Byte sequences of the FlyCapture2 serial-line board.
    static const std::map<Command, std::vector<uint8_t>> spCommandBytes_FC_;

protected:
    /// \brief Calls the stack-finished callback with \p value when one is set (on the caller's thread, without
    /// holding the callback's lock). \return whether a callback was called.
    bool NotifyStackFinished(unsigned value);

    std::function<void(unsigned)> onStackFinished_;  // guarded by callbackMutex_

private:
    std::ofstream traceLog_;
    std::mutex traceLogMutex_;
    std::mutex callbackMutex_;  // guards onStackFinished_; taken alone
};

/// \brief The bytes of \p command for \p vendor: the LIMA text (no terminator) or the FlyCapture2 bytes.
/// Throws ExceptionImpl (Generic) when the vendor has no row for the command (the Dummy vendor has none).
/// Thread safety: reads constant tables only.
std::vector<uint8_t> GetCommandBytes(SerialPort::DeviceVendor vendor, SerialPort::Command command);

}  // namespace iqs
