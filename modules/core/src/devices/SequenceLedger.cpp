// A device's account of the pattern sequences triggered on its board: frames they still owe, sequences still running.
#include "devices/SequenceLedger.h"

#include <algorithm>

namespace iqs {

SequenceLedger::Place SequenceLedger::Settle() {
    std::lock_guard lock(mutex_);
    ++arrivals_;
    Changed();
    if (owed_ > 0) {
        // The camera delivers in exposure order: an abandoned sequence's frames come before any later one's.
        if (--owed_ == 0) uncertain_ = false;
        return Place::Owed;
    }
    if (open_ && openRemaining_ > 0) {
        --openRemaining_;
        ++openArrived_;
        return Place::Sequence;
    }
    return Place::Stray;
}

void SequenceLedger::Open(uint32_t frames) {
    std::lock_guard lock(mutex_);
    if (open_) owed_ += openRemaining_;
    open_ = true;
    boardSequenceOpen_ = false;
    openRemaining_ = frames;
    openArrived_ = 0;
    Changed();
}

void SequenceLedger::Close(bool complete, bool mayNotHaveFired) {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    open_ = false;
    boardSequenceOpen_ = false;
    if (!complete && !(mayNotHaveFired && openArrived_ == 0)) {
        owed_ += openRemaining_;
        // A sequence that brought no frame at all may never have been projected.
        if (openArrived_ == 0 && openRemaining_ > 0) uncertain_ = true;
    }
    openRemaining_ = 0;
    Changed();
}

void SequenceLedger::CaptureStopped() {
    std::lock_guard lock(mutex_);
    if (owed_ > 0 || (open_ && openRemaining_ > 0)) uncertain_ = true;
}

void SequenceLedger::Forget() {
    std::lock_guard lock(mutex_);
    owed_ = 0;
    uncertain_ = false;
    Changed();
}

uint32_t SequenceLedger::Owed() const {
    std::lock_guard lock(mutex_);
    return owed_;
}

bool SequenceLedger::Uncertain() const {
    std::lock_guard lock(mutex_);
    return uncertain_;
}

uint64_t SequenceLedger::Arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

void SequenceLedger::BoardStarted(uint32_t frames) {
    std::lock_guard lock(mutex_);
    boardStarted_ = std::max(boardStarted_, boardEnded_) + 1;
    boardFrames_ = frames;
    boardSequenceOpen_ = open_;
    Changed();
}

void SequenceLedger::BoardEnded(uint32_t projected) {
    std::lock_guard lock(mutex_);
    ++boardEnded_;
    if (boardEnded_ == boardStarted_ && projected < boardFrames_) {
        // The frames the board never projected never come. The sequence's frames are the last the camera delivers,
        // so what it still owes is the tail of the owed count.
        const uint32_t never = boardFrames_ - projected;
        if (boardSequenceOpen_) {
            openRemaining_ -= std::min(never, openRemaining_);
        } else {
            owed_ -= std::min(never, owed_);
            if (owed_ == 0) uncertain_ = false;
        }
    }
    if (boardEnded_ >= boardStarted_) boardFrames_ = 0;
    Changed();
}

void SequenceLedger::ForgetBoard() {
    std::lock_guard lock(mutex_);
    boardEnded_ = std::max(boardStarted_, boardEnded_);
    Changed();
}

bool SequenceLedger::BoardRunning() const {
    std::lock_guard lock(mutex_);
    return boardEnded_ < boardStarted_;
}

uint64_t SequenceLedger::Version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

void SequenceLedger::WaitForChange(uint64_t version, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return version_ != version; });
}

void SequenceLedger::Changed() {
    ++version_;
    changed_.notify_all();
}

}  // namespace iqs
