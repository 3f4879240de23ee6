// "SetAutoExposure": the closed-loop search for exposure time and gain on the live camera images of 2D mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "corvane/IFrame.h"

namespace iqs::commandapi {

class DeviceInterface;

/// One run of the auto exposure on a connection. Runs on the WriteData task's thread; frames arrive through the
/// connection's FrameGetter (its own mutex). Holds no lock of its own.
class AutoExposure {
public:
    /// Longest wait for an acceptable frame.
    static constexpr std::chrono::milliseconds kFrameWait{2000};
    /// Greatest pass depth at which an over-exposure step may still be taken.
    static constexpr uint16_t kPassLimit = 12;

    explicit AutoExposure(DeviceInterface& connection) : connection_(connection) {}

    /// \brief Switches the LED on and measures the lit scene. \return 0, -4 (neither connected nor offline), -5
    /// (overheated), -30 (trigger in progress, or the device lent to the image-stack dump), the result of a refused
    /// start of the live picture (LED, gain and exposure are then left untouched), -6 (no frame in time) or -1000
    /// (empty histogram, still over-exposed at the pass limit or at the lowest exposure and gain, or an exception;
    /// camera mode and acquisition are restored in every case).
    int Run();

private:
    int computeAutoExposure(uint16_t passLimit, uint32_t settleMs, uint64_t& lastFrameMs, cv::Mat& mask,
                            uint16_t depth);
    int waitForNewFrame(uint32_t settleMs, uint64_t lastFrameMs, std::shared_ptr<IFrame>& frame,
                        uint64_t& frameMs);
    int applyExposureMask(const cv::Mat& image, uint32_t settleMs, uint64_t& frameMs, cv::Mat& mask);
    /// \brief Writes the exposure (and gain) for \p factor; replaces it by the factor applied.
    void adjustExposure(float& factor);
    /// Whether the board's hardware version (3.5.3 or newer) builds the exposure mask with its LED.
    bool masksExposure() const;

    DeviceInterface& connection_;
};

}  // namespace iqs::commandapi
