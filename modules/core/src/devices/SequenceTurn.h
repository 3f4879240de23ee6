// The turn of one device's image-stack grabs: one grab at a time runs a sequence on the device.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace iqs {

/// \brief Grabs of one device take turns: a grab holds the turn from its check that it holds the device to the end
/// of its stack, so that two grabbers of one device never configure, trigger or collect at the same time, and each
/// stack holds only its own sequence. A grab waiting for its turn is ended by its grabber's Stop (Wake).
///
/// Thread safety: every member from any thread; mutex_ is a leaf (nothing is called while it is held but the
/// caller's \p wanted predicate of Take, which must take no lock).
class SequenceTurn {
public:
    /// \brief Waits until the turn is free and takes it for \p holder; checks \p wanted first and whenever woken.
    /// \return false, without the turn, once \p wanted answers false.
    bool Take(const void* holder, const std::function<bool()>& wanted);
    /// \brief Takes the turn for \p holder only when it is free. \return whether it did.
    bool TryTake(const void* holder);
    /// \brief Gives the turn back, when \p holder has it.
    void Give(const void* holder);
    /// \return the holder of the turn, or null.
    const void* Holder() const;
    /// \return how many Takes wait for the turn now.
    unsigned Waiting() const;
    /// \brief Waiting Takes check their \p wanted again (call after making it false).
    void Wake();

    /// \brief Gives the turn back for \p holder as it goes out of scope.
    struct Held {
        SequenceTurn& turn;
        const void* holder;
        ~Held() { turn.Give(holder); }
    };

private:
    mutable std::mutex mutex_;  // leaf; guards the two fields below
    std::condition_variable changed_;
    const void* holder_ = nullptr;
    unsigned waiting_ = 0;
};

}  // namespace iqs
