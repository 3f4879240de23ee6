// "AnalyzeFading": mean brightness of live 2D frames over time, per LED power, appended to "FadingAnalysis.txt".
#pragma once

#include <chrono>

namespace iqs::commandapi {

class DeviceInterface;

/// One sweep of the fading analysis on a connection. Runs on the WriteData task's thread; frames arrive through the
/// connection's FrameGetter (its own mutex). Holds no lock of its own.
class FadingAnalysis {
public:
    /// Frames recorded per LED power.
    static constexpr int kFramesPerStep = 80;
    /// Longest wait for each frame.
    static constexpr std::chrono::milliseconds kFrameWait{2000};
    /// Pause between polls of the frame getter.
    static constexpr std::chrono::milliseconds kPoll{1};

    explicit FadingAnalysis(DeviceInterface& connection, std::chrono::milliseconds frameWait = kFrameWait)
        : connection_(connection), frameWait_(frameWait) {}

    /// \brief Sweeps the LED power from its maximum down to its minimum in steps of 2, one block per step. Each step
    /// switches the LED off, sets the power and switches the LED on again before the frames are taken, so that
    /// every block shows the light from the moment the LED comes on.
    /// \return 0, or -6 when a frame does not come within the frame wait (the acquisition is stopped, the step's
    /// block is not written, earlier blocks stay). Throws for settings that are not numbers and for failures of the
    /// board link or frames.
    int Run();

private:
    DeviceInterface& connection_;
    const std::chrono::milliseconds frameWait_;
};

}  // namespace iqs::commandapi
