// "AnalyzeFading": per LED power step, 80 live frames with their arrival times and mean intensities.
#include "commandapi/FadingAnalysis.h"

#include <cstdio>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "commandapi/CommandHandlers.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/WriteCommandTable.h"
#include "core/ExceptionImpl.h"
#include "core/FrameImpl.h"
#include "core/Logger.h"
#include "core/OutputFile.h"
#include "corvane/CorvaneApi.h"
#include "corvane/ISettings.h"
#include "devices/DeviceImpl.h"
#include "settings/NumberText.h"

namespace iqs::commandapi {
namespace {

constexpr WriteCommandId kSetLedPower = 17;

int fadingCommand(DeviceInterface& connection, WriteCommandId, const std::string&) {
    return FadingAnalysis(connection).Run();
}

const bool registered = [] {
    CommandHandlers::Get().AddWrite(93, &fadingCommand);
    return true;
}();

/// \return the next frame, or empty when none came within \p wait.
std::shared_ptr<IFrame> nextFrame(DeviceInterface& connection, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (std::shared_ptr<IFrame> frame = connection.Frames().TakeFrame()) return frame;
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(FadingAnalysis::kPoll);
    }
}

double meanIntensity(const std::shared_ptr<IFrame>& frame, double pixels) {
    auto* impl = dynamic_cast<FrameImpl*>(frame.get());
    if (impl == nullptr) throw ExceptionImpl(std::string("The frame holds no pixel matrix"));
    return cv::sum(impl->GetMat(true))[0] / pixels;
}

}  // namespace

int FadingAnalysis::Run() {
    const std::shared_ptr<ISettings> settings = connection_.Settings();
    const std::string minText = settings->GetUserSetting("settings:ledpower", "min", false);
    const std::string maxText = settings->GetUserSetting("settings:ledpower", "max", false);
    const std::string exposureText =
        settings->GetUserSetting("factory:stackacquisitionmode:mode1", "maxexposuretime", true);
    Logger::Get().Log(LOG_INFO, "AnalyzeFading");
    const int maxPower = TextToInt(maxText);
    const int minPower = TextToInt(minText);
    const int exposure = TextToInt(exposureText);
    Logger::Get().Log(LOG_INFO, "dlpcTime: %i", exposure);
    connection_.ExecuteWriteCommand(write_id::CameraMode, "0");
    for (long long power = maxPower; power >= minPower; power -= 2) {
        const std::shared_ptr<DeviceImpl> device = connection_.DeviceImplementation();
        if (device) device->SendSerialPort(SerialPort::SetLEDOff, "");
        connection_.ExecuteWriteCommand(kSetLedPower, std::to_string(power));
        // The power alone leaves a switched-off LED dark: the step measures the light from the LED's switch-on.
        if (device) device->SendSerialPort(SerialPort::SetLEDOn, "");
        connection_.StartAcquisition();
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<IFrame>> frames;
        std::vector<long long> times;
        for (int k = 0; k < kFramesPerStep; ++k) {
            std::shared_ptr<IFrame> frame = nextFrame(connection_, frameWait_);
            if (!frame) {
                connection_.StopAcquisition();
                Logger::Get().Log(LOG_INFO, "Command timeout");
                return CommandApiResult_Timeout;
            }
            times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                                .count());
            frames.push_back(std::move(frame));
            Logger::Get().Log(LOG_INFO, "Got Frame %i", k);
        }
        connection_.StopAcquisition();
        Logger::Get().Log(LOG_INFO, "Frames got %i", kFramesPerStep);
        const double pixels = static_cast<double>(frames.front()->GetWidth()) * frames.front()->GetHeight();
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << "LED Power: " << power << std::endl;
        out << "time \t" << " avgIntensity: " << std::endl;
        for (int k = 0; k < kFramesPerStep; ++k) out << times[k] << '\t' << meanIntensity(frames[k], pixels) << std::endl;
        // Appended to a regular file only: a FIFO or a device of that name is left alone.
        if (std::FILE* file = OutputFile::OpenForAppend("FadingAnalysis.txt")) {
            const std::string text = out.str();
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
        }
    }
    return CommandApiResult_Ok;
}

}  // namespace iqs::commandapi
