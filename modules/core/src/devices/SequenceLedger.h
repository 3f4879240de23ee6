// A device's account of the pattern sequences triggered on its board: frames they still owe, sequences still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace iqs {

/// \brief What a device knows about the pattern sequences its board was triggered for: the frames that sequences
/// an image-stack grab gave up on still owe, the sequence a grab collects now, and, for boards that report the end
/// of a sequence, whether the board still runs one. The board runs its sequence on its own, whatever the host does
/// meanwhile, so the account belongs to the device: it outlasts capture restarts, grabbers that take the device and
/// grabbers that give up.
///
/// Every frame the camera hands over, and every frame its layer reports lost, settles one place in arrival order
/// (the camera delivers in exposure order): first a frame still owed (the device drops the frame, it belongs to an
/// abandoned sequence), else a frame of the open sequence, else a stray (a live stream's or a surplus frame).
/// While the capture runs the owed count is exact, provided the layer reports every frame it loses. A capture stop
/// while frames are owed or a sequence is open makes the count uncertain: pulses that found the camera stopped
/// expose nothing, so some owed frames may never come. So does a sequence given up without any frame: the board may
/// never have projected it.
///
/// Thread safety: every member from any thread; mutex_ is a leaf (nothing is called while it is held).
class SequenceLedger {
public:
    /// Where one frame that arrived (or was reported lost) belongs.
    enum class Place { Owed, Sequence, Stray };

    /// \brief Camera thread: one frame arrived, or the camera layer reports one lost. \return its place.
    Place Settle();
    /// \brief A sequence of \p frames is triggered now and collected (a sequence still open is abandoned first).
    void Open(uint32_t frames);
    /// \brief Ends the open sequence. An incomplete one owes the frames that have not arrived, except when
    /// \p mayNotHaveFired and none has arrived (an outside trigger that may never have come).
    void Close(bool complete, bool mayNotHaveFired);
    /// \brief The capture stopped: an owed count or an open sequence becomes uncertain.
    void CaptureStopped();
    /// \brief Writes the owed frames off (taken as lost).
    void Forget();
    uint32_t Owed() const;
    /// \return whether frames may have been lost without a report since they became owed.
    bool Uncertain() const;
    /// \return frames settled so far (arrived or reported lost).
    uint64_t Arrivals() const;

    /// \brief Board reports: a sequence of \p frames (0: not known) the board reports the end of is started now, the
    /// board reported one ended after projecting \p projected frames (an end reported beyond the sequences started
    /// does not count for a later one), no report is awaited any more. A report of the last sequence started that
    /// tells fewer frames than it had (a board that ended early) takes the frames never projected off what that
    /// sequence still owes or, while it is collected, off what it can still bring.
    void BoardStarted(uint32_t frames = 0);
    void BoardEnded(uint32_t projected = UINT32_MAX);
    void ForgetBoard();
    /// \return whether the board has not yet reported the end of a sequence started.
    bool BoardRunning() const;

    /// \return a number that changes with every settled frame, report, close and write-off.
    uint64_t Version() const;
    /// \brief Waits at most \p timeout until Version() differs from \p version.
    void WaitForChange(uint64_t version, std::chrono::milliseconds timeout) const;

private:
    void Changed();  // mutex_ held

    mutable std::mutex mutex_;  // leaf; guards everything below
    mutable std::condition_variable changed_;
    uint32_t owed_ = 0;
    bool uncertain_ = false;
    bool open_ = false;
    uint32_t openRemaining_ = 0;  // frames of the open sequence not yet arrived
    uint32_t openArrived_ = 0;
    uint64_t arrivals_ = 0;
    uint64_t boardStarted_ = 0;
    uint64_t boardEnded_ = 0;
    uint32_t boardFrames_ = 0;        // frames of the last board sequence started, until its report (0: not known)
    bool boardSequenceOpen_ = false;  // the open sequence is that board sequence
    uint64_t version_ = 0;
};

}  // namespace iqs
