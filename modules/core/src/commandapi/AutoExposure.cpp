// "SetAutoExposure": settles, measures a 4096-bin histogram of fresh 2D frames and writes exposure and gain.
#include "commandapi/AutoExposure.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "commandapi/AutoExposureMath.h"
#include "commandapi/BoardHardwareVersion.h"
#include "commandapi/CommandHandlers.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/SensorStatus.h"
#include "commandapi/WriteCommandTable.h"
#include "core/ExceptionImpl.h"
#include "core/FrameImpl.h"
#include "core/Logger.h"
#include "corvane/CorvaneApi.h"
#include "corvane/ISettings.h"
#include "devices/DeviceImpl.h"
#include "settings/NumberText.h"

namespace iqs::commandapi {
namespace {

constexpr int kReadExposureTime = 160;  // ReadData id of the "GetExposureTime" group
constexpr int kReadGain = 167;          // ReadData id of the "GetGain" group
constexpr std::chrono::milliseconds kPoll{5};

uint64_t frameMilliseconds(const IFrame& frame) { return frame.GetTimeStamp() / 1000000; }

ParameterInfo record(const DeviceInterface& connection, int readId) {
    const std::optional<ParameterInfo> info = connection.Parameters().RecordForRead(readId);
    if (!info) throw ExceptionImpl(std::string("The parameter model has no exposure or gain record"));
    return *info;
}

int leadingInt(const std::string& text) { return static_cast<int>(LeadingInteger(text)); }

// Only std::invalid_argument maps to 0; any other exception of TextToFloat still reaches the
// caller.
float leadingFloat(const std::string& text) {
    try {
        return TextToFloat(text);
    } catch (const std::invalid_argument&) {
        return 0.0f;
    }
}

// Only FrameImpl frames carry a matrix; any other IFrame throws, and the result is always
// single-channel 16-bit and continuous.
cv::Mat pixelsOf(const std::shared_ptr<IFrame>& frame) {
    auto* impl = dynamic_cast<FrameImpl*>(frame.get());
    if (impl == nullptr) throw ExceptionImpl(std::string("The frame holds no pixel matrix"));
    cv::Mat pixels = impl->GetMat(true);
    // 8-bit frames (2D mode) are spread over the 16-bit range, so that 255 lands in the saturated bins.
    if (pixels.type() == CV_8UC1) pixels.convertTo(pixels, CV_16UC1, 257.0);
    if (pixels.type() != CV_16UC1) throw ExceptionImpl(std::string("The frame's pixels are not 8 or 16 bits"));
    return pixels.isContinuous() ? pixels : pixels.clone();
}

int autoExposureCommand(DeviceInterface& connection, WriteCommandId, const std::string&) {
    return AutoExposure(connection).Run();
}

// Runs once during static initialization of this file and registers the handler under write id 20.
const bool registered = [] {
    CommandHandlers::Get().AddWrite(20, &autoExposureCommand);
    return true;
}();

}  // namespace

// Checks the status word, switches to camera mode 0 with the live picture running, measures, then
// restores mode and acquisition whether the steps before failed, threw or succeeded.
int AutoExposure::Run() {
    const auto start = std::chrono::steady_clock::now();
    Logger::Get().Log(LOG_INFO, "Start AutoExposure <--------[Start]---------->");
    int result = CommandApiResult_Ok;
    const int word = connection_.StatusWord();
    if ((word & (Connected | OfflineMode)) == 0)
        result = CommandApiResult_NotConnected;
    else if ((word & Overheated) != 0)
        result = CommandApiResult_Overheated;
    else if ((word & TriggerInProgress) != 0 || connection_.DeviceLent())
        result = CommandApiResult_AcquisitionRunning;
    else {
        // Captured before any change, because the restore replays them: mode 1 running is stopped,
        // switched, started, and at the end stopped, switched back and started again; mode 0
        // stopped is started and stopped again.
        const int mode = connection_.CameraMode();
        const bool running = connection_.AcquisitionRunning();
        // Whether this run started the live picture (and so stops it at its end).
        bool started = running && mode == 0;
        try {
            if (mode != 0) {
                if (running) connection_.StopAcquisition();
                connection_.ExecuteWriteCommand(write_id::CameraMode, "0");
            }
            // The live picture must run before anything is changed: a start refused (the device lent to the
            // image-stack dump meanwhile, an overheated board) ends the run with its result, LED and exposure
            // untouched.
            if (!started) {
                // A refused start becomes the result; started stays false, so in mode 0 the
                // restore touches nothing.
                result = connection_.StartAcquisition();
                started = result == CommandApiResult_Ok;
            }
        } catch (const std::exception& error) {
            connection_.errorHandler(error);
            result = CommandApiResult_Exception;
        }
        if (result == CommandApiResult_Ok) {
            try {
                connection_.ExecuteWriteCommand(write_id::Gain, "0");
                // The stack grabber leaves the LED off after every stack and at its stop: the scene is measured lit,
                // from frames at least the settle time after the first frame that arrives once the LED is switched on
                // (the frame held now, and frames already on their way, may show the scene unlit).
                if (const std::shared_ptr<DeviceImpl> device = connection_.DeviceImplementation())
                    device->SendSerialPort(SerialPort::SetLEDOn, "");
                connection_.Frames().TakeFrame();
                // For example a maximum of 100000 and a width of 2448 give 150 + 100 = 250 ms; a
                // width of 4096 gives 450 ms.
                const int emax = leadingInt(record(connection_, kReadExposureTime).max);
                const int width = leadingInt(connection_.Settings()->GetUserSetting("general", "pixel_x_max", true));
                const uint32_t settleMs = AutoExposureSettleMs(emax, width);
                std::shared_ptr<IFrame> reference;
                uint64_t lastFrameMs = 0;
                // With settle 0 and reference 0 any frame is accepted; its time becomes
                // lastFrameMs, the lit reference the first measured frame must lag by settleMs.
                result = waitForNewFrame(0, 0, reference, lastFrameMs);
                if (result == CommandApiResult_Ok) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
                    cv::Mat mask;
                    // The mask starts empty and is passed by reference, so a mask built in the
                    // first pass is reused by every later pass.
                    result = computeAutoExposure(kPassLimit, settleMs, lastFrameMs, mask, 0);
                }
            } catch (const std::exception& error) {
                connection_.errorHandler(error);
                result = CommandApiResult_Exception;
            }
        }
        // Restored after a failure too, so the connection is left as it was found.
        try {
            if (mode != 0) {
                if (started) connection_.StopAcquisition();
                connection_.ExecuteWriteCommand(write_id::CameraMode, "1");
                if (running) connection_.StartAcquisition();
            } else if (!running && started) {
                connection_.StopAcquisition();
            }
        } catch (const std::exception& error) {
            connection_.errorHandler(error);
            result = CommandApiResult_Exception;
        }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    Logger::Get().Log(LOG_INFO, "Auto Exposure Finished - processing time: %d - return: %d",
                      static_cast<int>(elapsed.count()), result);
    return result;
}

// One pass: waits for a frame settleMs past lastFrameMs, builds the mask if needed, measures the
// histogram and adjusts; over-exposed passes recurse with depth + 1.
int AutoExposure::computeAutoExposure(uint16_t passLimit, uint32_t settleMs, uint64_t& lastFrameMs, cv::Mat& mask,
                                      uint16_t depth) {
    Logger::Get().Log(LOG_INFO, "compute AutoExposure <----------[!]");
    std::shared_ptr<IFrame> frame;
    uint64_t frameMs = 0;
    if (const int waited = waitForNewFrame(settleMs, lastFrameMs, frame, frameMs); waited != 0) return waited;
    const cv::Mat image = pixelsOf(frame);
    const bool masking = masksExposure();
    // After the coverage check released the mask it is empty again, so the next pass switches the
    // LED off and measures a new one.
    if (masking && mask.empty()) {
        if (const int masked = applyExposureMask(image, settleMs, frameMs, mask); masked != 0) return masked;
    }
    cv::Mat histogram;
    const int channels[] = {0};
    const int bins[] = {kHistogramBins};
    const float range[] = {0.0f, 65536.0f};
    const float* ranges[] = {range};
    // 4096 uniform bins over [0, 65536) are 16 values wide; with a mask only pixels where it is 1
    // are counted.
    cv::calcHist(&image, 1, channels, mask.empty() ? cv::Mat() : mask, histogram, 1, bins, ranges, true, false);
    // Without masking, bins of 25 pixels or fewer are zeroed and bins of 26 or more kept, so
    // sparse values drop out of every statistic.
    if (!masking) cv::threshold(histogram, histogram, 25.0, 0.0, cv::THRESH_TOZERO);
    ImageStatistics statistics;
    // An empty histogram, for example every bin zeroed by the threshold above, ends the run here.
    if (ComputeImageStatistics(histogram, statistics) != 0) return CommandApiResult_Exception;
    float factor = ExposureFactor(histogram, statistics);
    // A factor of 1 or more takes a single adjustment and ends the search; an infinite factor from
    // a black image drives exposure and gain to their maximums.
    if (factor >= 1.0f) {
        adjustExposure(factor);
        return CommandApiResult_Ok;
    }
    // Depths 0 to 11 adjust and recurse, and depth 12 returns without adjusting, so at most 12
    // over-exposure steps are taken.
    if (depth >= passLimit) return CommandApiResult_Exception;
    adjustExposure(factor);
    // factor now holds the applied factor; within 2% of 1 the values barely moved, for example
    // factor 0 with exposure already at its minimum and gain at 0 applies exactly 1.
    if (std::fabs(factor - 1.0f) > 0.02f) {
        std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
        // The accepted frame becomes the reference, so the next pass needs a frame settleMs newer
        // than it.
        lastFrameMs = frameMs;
        return computeAutoExposure(passLimit, settleMs, lastFrameMs, mask, static_cast<uint16_t>(depth + 1));
    }
    // Over-exposed with exposure and gain at their lower limits: nothing is left to lower, the images stay saturated.
    Logger::Get().Log(LOG_INFO, "Still over-exposed at the lowest exposure and gain");
    return CommandApiResult_Exception;
}

// Polls every kPoll until kFrameWait is used up; frames too close to lastFrameMs are skipped and
// polling continues.
int AutoExposure::waitForNewFrame(uint32_t settleMs, uint64_t lastFrameMs, std::shared_ptr<IFrame>& frame,
                                  uint64_t& frameMs) {
    auto remaining = kFrameWait;
    while (remaining > std::chrono::milliseconds(0)) {
        bool accepted = false;
        if (std::shared_ptr<IFrame> taken = connection_.Frames().TakeFrame()) {
            frameMs = frameMilliseconds(*taken);
            // Compared signed, so a frame older than the reference gives a negative lag and is
            // skipped instead of wrapping; frameMs is written even for skipped frames.
            if (static_cast<int64_t>(frameMs - lastFrameMs) >= static_cast<int64_t>(settleMs)) {
                frame = std::move(taken);
                accepted = true;
            }
        }
        std::this_thread::sleep_for(kPoll);
        remaining -= kPoll;
        if (accepted && remaining > std::chrono::milliseconds(0)) return CommandApiResult_Ok;
    }
    Logger::Get().Log(LOG_INFO, "Command timeout");
    return CommandApiResult_Timeout;
}

// Takes a dark frame with the LED off and marks as 1 each pixel brighter lit than dark by more
// than half the mean difference.
int AutoExposure::applyExposureMask(const cv::Mat& image, uint32_t settleMs, uint64_t& frameMs, cv::Mat& mask) {
    const std::shared_ptr<DeviceImpl> device = connection_.DeviceImplementation();
    if (device) device->SendSerialPort(SerialPort::SetLEDOff, "");
    const uint32_t darkSettleMs = std::max<uint32_t>(settleMs, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(darkSettleMs));
    std::shared_ptr<IFrame> darkFrame;
    uint64_t darkMs = 0;
    const int waited = waitForNewFrame(darkSettleMs, frameMs, darkFrame, darkMs);
    // The LED goes back on before the wait's result is checked, so a timeout does not leave it
    // off.
    if (device) device->SendSerialPort(SerialPort::SetLEDOn, "");
    if (waited != 0) return waited;
    // The caller's frame time moves to the dark frame, so the next pass's frame must lag the dark
    // frame by settleMs.
    frameMs = darkMs;
    const cv::Mat dark = pixelsOf(darkFrame);
    if (dark.size() != image.size()) throw ExceptionImpl(std::string("The dark frame has another size"));
    mask = cv::Mat::zeros(dark.rows, dark.cols, CV_8UC1);
    cv::Mat difference;
    cv::subtract(image, dark, difference);  // saturates at 0
    const double total = cv::sum(difference)[0];
    // Half the mean per-pixel difference: a 1000 x 1000 image whose differences sum to 500,000,000
    // has mean 500 and threshold 250.
    const auto threshold = static_cast<uint16_t>(total / (static_cast<double>(difference.rows) * difference.cols) * 0.5);
    cv::Mat lit = difference > threshold;  // 255 where lit
    mask.setTo(1, lit);
    const int count = cv::countNonZero(lit);
    const float coverage = static_cast<float>(count) / static_cast<float>(image.cols * image.rows);
    // Below 5% coverage the histogram counts the whole image, still without the 25-count threshold
    // because masking stays true.
    if (coverage < 0.05f) {
        mask.release();
        Logger::Get().Log(LOG_DEBUG, "Exposure mask covers %f of the image: discarded", static_cast<double>(coverage));
    }
    return CommandApiResult_Ok;
}

void AutoExposure::adjustExposure(float& factor) {
    const std::shared_ptr<ISettings> settings = connection_.Settings();
    const ParameterInfo exposure = record(connection_, kReadExposureTime);
    const ParameterInfo gain = record(connection_, kReadGain);
    ExposureState state;
    state.exposure = leadingInt(settings->GetUserSetting("settings:exposuretime", "current", false));
    state.exposureMax = leadingInt(exposure.max);
    state.exposureMin = leadingInt(exposure.min);
    state.gain = leadingFloat(settings->GetUserSetting("settings:gain", "current", false));
    state.gainMax = leadingFloat(gain.max);
    if (factor > 1.0f)
        Logger::Get().Log(LOG_INFO, "UnderExposed !!!");
    else
        Logger::Get().Log(LOG_INFO, "OverExposed !!!");
    const ExposureAdjustment adjustment = AdjustExposureValues(factor, state);
    // The caller's factor becomes the applied one, which computeAutoExposure compares with 1 to
    // decide whether another pass can change anything.
    factor = adjustment.appliedFactor;
    Logger::Get().Log(LOG_INFO, "Set Exp Time to: %i", adjustment.exposure);
    connection_.ExecuteWriteCommand(write_id::ExposureTime, std::to_string(adjustment.exposure));
    // Gain is written only past the exposure maximum; the factor 0 case counts gain as 0 in
    // appliedFactor without writing it.
    if (adjustment.gainChanged) {
        Logger::Get().Log(LOG_INFO, "Set Gain to: %f", static_cast<double>(adjustment.gain));
        connection_.ExecuteWriteCommand(write_id::Gain, FixedSixDecimals(adjustment.gain));
    }
}

bool AutoExposure::masksExposure() const {
    try {
        const std::string version = connection_.Settings()->GetUserSetting("general:hardwareversion", "general", true);
        return BoardVersionAtLeast353(version);
    } catch (const std::logic_error&) {
        return false;  // a version text without a number: an old board
    }
}

}  // namespace iqs::commandapi
