// A simulated LIMA projector board: TCP command server and UDP discovery responder on a local address.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/FaultPlan.h"
#include "sim/SimBoardCodec.h"

namespace sim {
class SimCameraModel;
struct SimTrigger;
}

namespace corvane_sim {

/// \brief Speaks the board protocol as the host sees it: command lines ended by CR (LF also ends a line), answers
/// "Name=value", status lines "OK", "BAD", "HighTemperatureStatus", size lines and raw data blocks, heartbeat lines,
/// the settings containers, and the discovery reply. It serves the user and factory settings documents, the system
/// settings, a sensor database and an FPGA image given as bytes, stores uploads, injects the faults of its FaultPlan
/// and records what it received.
///
/// With a camera attached (AttachCamera) it drives it as the real board does: "SetTriggerSoftware" fires the
/// current mode's sequence ("SetAcquisitionMode=" 1 to 6), "SetCalibrationStart" the calibration sequence,
/// "SetAcquisitionStart" triggers one frame every streamPeriod until "SetAcquisitionStop", "SetTriggerSource=1"
/// arms the board for FireExternalTrigger until "SetTriggerSourceStop", and "SetLED=1"/"SetLED=0" and
/// "SetLEDPower=" set the camera's LED brightness (power / nominal power while on, 0 while off); the frames of a
/// sequence are lit at the LED power whatever the switch says (the board lights its patterns). A trigger hook, when
/// set, replaces the camera trigger of "SetTriggerSoftware". A command the fault plan silences does nothing.
///
/// Threads: one I/O thread of its own serves every connection, the datagram socket and the streaming timer; the
/// trigger hook and the camera triggers run on it (the camera only queues them). Thread safety: every public member
/// may be called from any thread. Lock order: mutex_, then the camera's own locks (triggers are sent without
/// mutex_).
class SimProjectorBoard {
public:
    struct Options {
        /// Address of the command server; also the address the discovery reply announces.
        std::string address = "127.0.0.1";
        /// 0 picks a free port.
        uint16_t tcpPort = 0;
        /// Address the discovery responder binds ("0.0.0.0" receives broadcasts).
        std::string udpAddress = "127.0.0.1";
        uint16_t udpPort = 0;
        std::string articleNumber = "3110-0001";
        std::string serialNumber = "123456";
        /// Frames per sequence of acquisition modes 1 to 6.
        std::array<int, 6> modeFrames{28, 28, 16, 16, 28, 16};
        /// Mode at power-up.
        int initialMode = 1;
        /// Frames of the calibration sequence (42, or 46 for the extended one).
        int calibrationFrames = 42;
        /// LED power that gives the camera the brightness factor 1; also the power at power-up.
        int nominalLedPower = 16;
        /// Time between two frames of a sequence (0: as fast as the camera goes).
        std::chrono::microseconds frameInterval{0};
        /// Between two single-frame triggers while acquisition runs.
        std::chrono::milliseconds streamPeriod{50};
    };

    SimProjectorBoard();
    /// \brief Binds both sockets and starts serving. Throws boost::system::system_error when a bind fails.
    explicit SimProjectorBoard(Options options);
    /// \brief Closes every socket and joins the I/O thread.
    ~SimProjectorBoard();
    SimProjectorBoard(const SimProjectorBoard&) = delete;
    SimProjectorBoard& operator=(const SimProjectorBoard&) = delete;

    uint16_t TcpPort() const { return tcpPort_; }
    uint16_t UdpPort() const { return udpPort_; }
    const std::string& Address() const { return options_.address; }
    /// \return the board's own discovery reply.
    std::string ScanReplyText() const;

    // Content the board serves; uploads replace it.
    void SetUserSettings(const std::string& xml);
    void SetFactorySettings(const std::string& xml);
    void SetSystemSettings(const std::vector<uint8_t>& bytes);
    void SetSensorDatabase(const std::vector<uint8_t>& bytes);
    /// \return false when the file cannot be read.
    bool LoadSensorDatabase(const std::string& path);
    void SetFpgaImage(const std::vector<uint8_t>& bytes);
    std::string UserSettings() const;
    std::string FactorySettings() const;
    std::vector<uint8_t> SystemSettings() const;
    std::vector<uint8_t> SensorDatabase() const;
    std::vector<uint8_t> FpgaImage() const;
    /// \brief Value of a query answer by its name: "Temperature", "SensorSerial", "SensorModel",
    /// "FirmwareVersion", "FirmwareVersionFPGA", "FirmwareVersionUB"; "SdbGetChecksum" overrides the computed one.
    void SetValue(const std::string& name, const std::string& value);

    /// \brief Called on the board's thread for every "SetTriggerSoftware", before the time stamp line goes out, in
    /// place of the attached camera's trigger.
    void SetTriggerHook(std::function<void()> hook);
    /// \brief Makes \p camera the one the board triggers and lights (held weakly); sets its LED brightness.
    void AttachCamera(const std::shared_ptr<sim::SimCameraModel>& camera);
    /// \brief As an outside trigger: fires the current mode's sequence when "SetTriggerSource=1" armed the board.
    /// \return whether it was armed.
    bool FireExternalTrigger();
    /// \brief Renders into the attached camera's cache, however long that takes, the frames of the sequence that
    /// "SetTriggerSoftware" fires in the current mode with the camera's current settings: the trigger then copies them
    /// at once instead of rendering them within the host's wait for its first frame.
    void RenderSequenceAhead();
    int Mode() const;
    bool LedOn() const;
    int LedPower() const;
    bool Streaming() const;
    bool TriggerSourceArmed() const;
    /// Sequences fired at the attached camera (software, calibration and outside triggers).
    size_t SequenceCount() const;
    void SetFaultPlan(const FaultPlan& plan);
    FaultPlan GetFaultPlan() const;

    /// \return every byte received on every command connection, in arrival order.
    std::vector<uint8_t> ReceivedBytes() const;
    /// \return each command line received, without its terminator.
    std::vector<std::string> ReceivedCommands() const;
    /// \return each datagram received by the discovery responder.
    std::vector<std::string> ReceivedDatagrams() const;
    size_t ConnectionCount() const;
    size_t TriggerCount() const;
    /// Data blocks that "SdbDownloadCancel" ended before all their bytes were sent (FaultPlan::dataSliceBytes).
    size_t CancelledTransfers() const;
    /// \brief Lets the data block held at the next of FaultPlan::dataHolds go on: the one held now, else the next hold
    /// a block reaches passes at once.
    void ReleaseHeldData();
    void ClearRecords();
    /// \brief Waits until at least \p count command lines have arrived. \return whether they did in time.
    bool WaitForCommands(size_t count, std::chrono::milliseconds timeout) const;
    /// \brief Drops every open command connection; returns once they are closed.
    void CloseConnections();

private:
    class Server;
    friend class Server;

    /// Board I/O thread: what a command does to the attached camera and the board's state.
    void Act(const std::string& name, const std::string& argument);
    /// Triggers the attached camera for \p frames frames (mutex_ not held).
    void FireSequence(int frames);
    /// The camera trigger of a \p frames-frame sequence, and the LED brightness its frames are lit at (mutex_ held).
    sim::SimTrigger SequenceTrigger(int frames) const;
    double SequenceBrightness() const;
    void SetCameraLed();
    int ModeFrames() const;  // mutex_ held

    const Options options_;
    uint16_t tcpPort_ = 0;
    uint16_t udpPort_ = 0;

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable commandArrived_;
    std::string userSettings_;
    std::string factorySettings_;
    std::vector<uint8_t> systemSettings_;
    std::vector<uint8_t> sensorDatabase_;
    std::vector<uint8_t> fpgaImage_;
    std::map<std::string, std::string> values_;
    std::function<void()> triggerHook_;
    FaultPlan plan_;
    std::vector<uint8_t> receivedBytes_;
    std::vector<std::string> receivedCommands_;
    std::vector<std::string> receivedDatagrams_;
    size_t connectionCount_ = 0;
    size_t triggerCount_ = 0;
    size_t cancelledTransfers_ = 0;
    size_t holdsReached_ = 0;
    size_t holdsReleased_ = 0;
    std::weak_ptr<sim::SimCameraModel> camera_;
    int mode_ = 1;
    bool ledOn_ = true;
    int ledPower_ = 16;
    bool streaming_ = false;
    bool armed_ = false;
    size_t sequences_ = 0;

    std::unique_ptr<Server> server_;  // sockets and the I/O thread
};

}  // namespace corvane_sim
