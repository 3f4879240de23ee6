// A simulated projector board on the serial line of a simulated FlyCapture2 camera.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "sim/SimCameraConfig.h"
#include "sim/SimSerialEndpoint.h"

namespace sim {

class SimCameraModel;
struct SimTrigger;

/// What a board command asks for.
enum class SimBoardCommandKind {
    AcquisitionMode,    ///< 10 01 mm: pattern sequence of mode mm (1..6)
    LedOn,              ///< 10 FF 01
    LedOff,             ///< 10 FF 02
    LedPower,           ///< A0 00 vv: LED power vv (0..255)
    TriggerSoftware,    ///< 10 FF FE: project the current mode's sequence once and trigger the camera for it
    AcquisitionStart,   ///< 10 FF 03: trigger the camera continuously
    AcquisitionStop,    ///< 10 FF 04
    CalibrationStart,   ///< 10 FF 05: project the calibration sequence once
    TriggerSource,      ///< 10 FF 10: wait for triggers from outside (fireExternalTrigger)
    TriggerSourceStop,  ///< 10 FF 11
    Unknown,            ///< anything else: the rest of the transmission
};

/// One command as the board understood it.
struct SimBoardCommand {
    SimBoardCommandKind kind = SimBoardCommandKind::Unknown;
    int value = 0;               ///< the mode (AcquisitionMode) or the power (LedPower); 0 otherwise
    std::vector<uint8_t> bytes;  ///< the command's bytes without padding (Unknown: the rest of its transmission)
    bool operator==(const SimBoardCommand&) const = default;
};

/// What the board does wrong; changeable while it runs. A default value is a healthy board.
struct SimSerialBoardFaults {
    /// No ready value for any command.
    bool silent = false;
    /// No ready value for these commands.
    std::set<SimBoardCommandKind> silentCommands;
    /// Pause before each ready value.
    std::chrono::milliseconds readyDelay{0};
    /// Bytes sent just before each ready value.
    std::vector<uint8_t> garbageBeforeReady;
    /// Pause before the board acts on each command it reads (a busy board).
    std::chrono::milliseconds actDelay{0};
    /// The board goes on with a sequence when the camera's acquisition stops, as a real board does: the frames not
    /// yet delivered come once the camera acquires again, less the first framesLostAtRestart of them.
    bool sequenceOutlastsRestart = false;
    int framesLostAtRestart = 0;
    /// A sequence ends after this many frames (those of its first images) and the board reports that many; 0 or more
    /// than it has: it runs whole.
    int sequenceEndsAfter = 0;
};

/// How the board behaves.
struct SimSerialBoardOptions {
    /// Frames per sequence of acquisition modes 1 to 6.
    std::array<int, 6> modeFrames{28, 28, 16, 16, 28, 16};
    /// Mode at power-up.
    int initialMode = 1;
    /// Frames of the calibration sequence.
    int calibrationFrames = 42;
    /// LED power that gives the camera the brightness factor 1; also the power at power-up.
    int nominalLedPower = 16;
    /// Time between two frames of a sequence (0: as fast as the camera goes).
    std::chrono::microseconds frameInterval{0};
    /// Between two single-frame triggers while acquisition runs.
    std::chrono::milliseconds streamPeriod{50};
    /// How long the board waits for the camera to deliver a sequence before it reports it finished anyway.
    std::chrono::milliseconds deliveryTimeout{20000};
    /// Report a sequence finished once it is projected (the last frame's exposure is due), as a real board does,
    /// without waiting for the camera to deliver its frames.
    bool reportWhenProjected = false;
};

/// \brief The projector board of a FlyCapture2 sensor, hanging on the camera's serial line. It reads the host's
/// byte commands from the line (each quadlet arrives with its zero padding, which it skips), records them, and
/// answers each with the ready value FF FF FF FF. "SetTriggerSoftware" and "SetCalibrationStart" trigger the
/// attached camera for the frames of the sequence, wait until the camera has delivered them (or, with
/// reportWhenProjected, only until the sequence is projected), send the frame count
/// as a 32-bit value (first byte least significant; the host's stack-finished value) and then the ready value.
/// LED commands set the camera's LED brightness (power / nominal power while on, 0 while off). While acquisition
/// runs the board triggers one frame every streamPeriod (when the camera takes triggers).
///
/// Use: make the board, put endpoint() into the camera's SimCameraConfig::serialEndpoint, add the camera to the
/// registry and attach() it; addCamera does all three. The camera owns only the endpoint, so the board may be
/// destroyed before or after the camera. Without an attached camera the board records commands but cannot answer.
///
/// Threads: one worker thread of its own handles the commands in arrival order (answers, delays, triggers and
/// waits for the camera run on it). Thread safety: every public member may be called from any thread.
/// Lock order: the endpoint's mutex -> mutex_; no lock of the board is held while it calls the camera.
class SimSerialBoard {
public:
    /// The ready value, and the values the board sends, as the host reads them.
    static constexpr uint32_t kReady = 0xFFFFFFFF;

    explicit SimSerialBoard(SimSerialBoardOptions options = {});
    /// \brief Disconnects the endpoint (later bytes are dropped) and joins the worker.
    ~SimSerialBoard();
    SimSerialBoard(const SimSerialBoard&) = delete;
    SimSerialBoard& operator=(const SimSerialBoard&) = delete;

    /// \return the board's end of the serial line, for SimCameraConfig::serialEndpoint.
    std::shared_ptr<SimSerialEndpoint> endpoint() const;
    /// \brief Makes \p camera the one the board answers through and triggers (held weakly).
    void attach(const std::shared_ptr<SimCameraModel>& camera);
    /// \brief Puts the board on \p config's serial line, adds the camera to the registry and attaches it.
    /// Throws what SimCameraRegistry::add throws.
    std::shared_ptr<SimCameraModel> addCamera(SimCameraConfig config);

    void setFaults(const SimSerialBoardFaults& faults);
    SimSerialBoardFaults faults() const;

    /// \brief Fires the sequence of the current mode when "SetTriggerSource" armed the board, as an outside trigger
    /// would: the camera is triggered and the frame count reported, without a ready value. \return whether armed.
    bool fireExternalTrigger();
    /// \brief Renders into the attached camera's cache, however long that takes, the frames of the sequence that a
    /// software trigger fires in the current mode with the camera's current settings, lit at the LED power (a host
    /// switches the LED on for its sequences): the trigger then copies them at once instead of rendering them within
    /// the host's wait for its first frame.
    void renderSequenceAhead();

    /// \return every command received, in order.
    std::vector<SimBoardCommand> commands() const;
    /// \return every byte received, padding included, in order.
    std::vector<uint8_t> receivedBytes() const;
    /// \brief Waits until at least \p count commands have arrived. \return whether they did in time.
    bool waitForCommands(std::size_t count, std::chrono::milliseconds timeout) const;
    /// \brief Waits until every command received so far is handled (answered or left silent). Rethrows the first
    /// failure of the worker (a command whose handling threw; the worker goes on with the next). \return whether it
    /// was in time.
    bool waitIdle(std::chrono::milliseconds timeout) const;
    /// \brief Forgets the recorded commands, bytes and counters.
    void clearRecords();

    /// Current state.
    int mode() const;
    bool ledOn() const;
    int ledPower() const;
    bool acquisitionRunning() const;
    bool triggerSourceArmed() const;
    /// Sequences fired (software, calibration and outside triggers).
    std::size_t sequenceCount() const;
    /// Ready values sent.
    std::size_t readyCount() const;

private:
    class Port;
    friend class Port;

    struct Job {
        SimBoardCommand command;
        bool external = false;  // an outside trigger, not a host command
    };

    void receive(std::span<const uint8_t> bytes);  // endpoint's mutex held
    void parse();                                  // mutex_ held
    void run(const std::stop_token& stop);
    void handle(const Job& job, const std::stop_token& stop);
    void fireSequence(int frames, const std::stop_token& stop);
    int modeFrames() const;
    /// The camera trigger of a \p frames-frame sequence.
    SimTrigger sequenceTrigger(int frames) const;
    void answer(const SimBoardCommand& command, const std::stop_token& stop);
    std::shared_ptr<SimCameraModel> attached() const;
    void sendToHost(const std::vector<uint8_t>& bytes);
    void setCameraLed();
    bool pause(std::chrono::milliseconds duration, const std::stop_token& stop);

    const SimSerialBoardOptions options_;
    std::shared_ptr<Port> port_;

    mutable std::mutex mutex_;  // guards everything below up to worker_
    mutable std::condition_variable_any wake_;
    mutable std::condition_variable changed_;
    std::weak_ptr<SimCameraModel> camera_;
    SimSerialBoardFaults faults_;
    std::vector<uint8_t> unparsed_;  // bytes of a command not yet complete
    std::deque<Job> queue_;
    bool busy_ = false;
    std::vector<SimBoardCommand> commands_;
    std::vector<uint8_t> received_;
    int mode_ = 1;
    bool ledOn_ = true;
    int ledPower_ = 16;
    bool acquisition_ = false;
    bool armed_ = false;
    std::size_t sequences_ = 0;
    std::size_t readies_ = 0;
    std::exception_ptr failure_;  // first failure of the worker
    std::jthread worker_;  // last: started after everything it uses
};

}  // namespace sim
