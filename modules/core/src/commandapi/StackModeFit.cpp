// The stack acquisition mode that takes a loaded image stack: the modes of a connection by their image counts.
#include "commandapi/StackModeFit.h"

#include <charconv>

#include "commandapi/BoardHardwareVersion.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/MultiExposureCommands.h"
#include "commandapi/ParameterModel.h"
#include "commandapi/ParameterTable.h"
#include "commandapi/WriteCommandTable.h"
#include "core/Logger.h"
#include "corvane/CorvaneApi.h"
#include "corvane/ISettings.h"
#include "settings/NumberText.h"

namespace iqs::commandapi {
namespace {

std::optional<int> wholeNumber(const std::string& text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

/// Number of stack acquisition modes: the maximum of the mode's record.
int modeCount(const DeviceInterface& connection) {
    const std::optional<int> index = connection.Parameters().IndexForWrite(write_id::StackAcquisitionMode);
    const std::optional<ParameterInfo> record = index ? connection.Parameters().Record(*index) : std::nullopt;
    return record ? wholeNumber(record->max).value_or(0) : 0;
}

}  // namespace

std::optional<unsigned> StackModeImages(const DeviceInterface& connection, int mode) {
    if (mode < 1) return std::nullopt;
    const std::optional<StackAcquisitionModeInfo> info = connection.Parameters().StackMode(mode - 1);
    if (!info) return std::nullopt;
    const std::string& name = info->name;
    if (name.size() > 3 && name[name.size() - 3] == '_') {
        const std::string digits = name.substr(name.size() - 2);
        if (digits == "16" || digits == "28") return digits == "16" ? 16u : 28u;
    }
    const std::optional<int> images = wholeNumber(info->stackimages);
    if (!images || *images == 0) return std::nullopt;
    return static_cast<unsigned>(*images);
}

std::optional<int> StackModeForImages(const DeviceInterface& connection, int current, unsigned images) {
    if (StackModeImages(connection, current) == images) return current;
    const int count = modeCount(connection);
    for (int mode = 1; mode <= count; ++mode)
        if (StackModeImages(connection, mode) == images) return mode;
    return std::nullopt;
}

int CurrentStackMode(const DeviceInterface& connection) {
    return wholeNumber(connection.Settings()->GetUserSetting(kStackAcquisitionModeKey, "current", false)).value_or(0);
}

std::string NoStackModeText(const DeviceInterface& connection, int mode, unsigned images) {
    const std::optional<unsigned> taken = StackModeImages(connection, mode);
    return "the image stack holds " + std::to_string(images) + " images; stack acquisition mode " +
           std::to_string(mode) + " takes " + (taken ? std::to_string(*taken) : std::string("none")) +
           " and no mode of the sensor takes " + std::to_string(images);
}

void EnterStackMode(DeviceInterface& connection, const std::string& mode, const char* road) {
    ParameterModel& parameters = connection.Parameters();
    const std::shared_ptr<ISettings> settings = connection.Settings();
    const std::string modePath = "factory:stackacquisitionmode:mode" + mode;
    const std::string name = settings->GetUserSetting(modePath, "name", true);
    const std::string maxExposure = settings->GetUserSetting(modePath, "maxexposuretime", true);
    const std::string currentExposure = settings->GetUserSetting(kExposureTimeKey, "current", false);
    settings->SetUserSetting(kStackAcquisitionModeKey, "current", mode, false);
    // The device checks the exposure time against the tree's maximum: that of the mode now named.
    settings->SetUserSetting(kExposureTimeKey, "max", maxExposure, false);
    settings->Set("StackAcquisition:Mode", name);

    if (const std::optional<int> index = parameters.IndexForWrite(write_id::StackAcquisitionMode))
        parameters.SetCurrent(*index, mode);
    const std::optional<int> exposureIndex = parameters.IndexForWrite(write_id::ExposureTime);
    if (const auto info = parameters.StackMode(TextToInt(mode) - 1); info && exposureIndex)
        parameters.SetMax(*exposureIndex, info->maxexposuretime);

    if (BoardVersionAtLeast353(settings->GetUserSetting("general:hardwareversion", "general", true)))
        connection.StartProjectorExposureTask(maxExposure);

    if (TextToInt(currentExposure) > TextToInt(maxExposure)) {
        settings->SetUserSetting(kExposureTimeKey, "current", maxExposure, false);
        if (exposureIndex) parameters.SetCurrent(*exposureIndex, maxExposure);
        Logger::Get().Log(LOG_INFO, "%s: exposure time lowered from %s to %s us, the maximum of stack acquisition mode %s",
                          road, currentExposure.c_str(), maxExposure.c_str(), mode.c_str());
    }
    if (LowerMultiExposureTimes(connection, maxExposure))
        Logger::Get().Log(LOG_INFO,
                          "%s: multi-exposure times above %s us lowered to it, the maximum of stack acquisition mode %s",
                          road, maxExposure.c_str(), mode.c_str());
    settings->ApplySettings(false);
}

int StackModeForLoadedStack(const DeviceInterface& connection, unsigned images, const char* command) {
    const int current = CurrentStackMode(connection);
    const std::optional<int> mode = StackModeForImages(connection, current, images);
    if (mode) return *mode;
    Logger::Get().Log(LOG_WARN, "%s: %s", command, NoStackModeText(connection, current, images).c_str());
    return current;
}

std::optional<std::string> StackModeHeld(const DeviceInterface& connection) {
    if (connection.AcquisitionRunning() && connection.CameraMode() == 1) return "a 3D acquisition runs";
    if (const size_t queued = connection.QueuedStacks(); queued > 0)
        return std::to_string(queued) + " stacks that triggers queued wait for their clouds";
    return std::nullopt;
}

int StackModeChangeAllowed(const DeviceInterface& connection, int mode, const char* command) {
    const int current = CurrentStackMode(connection);
    if (mode == current) return CommandApiResult_Ok;
    const std::optional<std::string> held = StackModeHeld(connection);
    if (!held) return CommandApiResult_Ok;
    Logger::Get().Log(LOG_ERROR, "%s: stack acquisition mode %d cannot replace mode %d while %s", command, mode,
                      current, held->c_str());
    return CommandApiResult_AcquisitionRunning;
}

void EnterLoadedStackMode(DeviceInterface& connection, int before, int mode, bool fitted, bool exposureNamed,
                          const char* command) {
    ConnectionOptions& options = connection.Options();
    const std::optional<ConnectionOptions::FitExposure> lowered = options.ExposureLoweredByFit();
    if (exposureNamed) options.SetExposureLoweredByFit(std::nullopt);
    if (mode == before) return;
    if (fitted)
        Logger::Get().Log(LOG_INFO, "%s: stack acquisition mode %d, which takes the image stack's images, replaces mode %d",
                          command, mode, before);
    const std::shared_ptr<ISettings> settings = connection.Settings();
    const std::string exposure = settings->GetUserSetting(kExposureTimeKey, "current", false);
    EnterStackMode(connection, std::to_string(mode), command);
    if (exposureNamed) return;
    const std::string now = settings->GetUserSetting(kExposureTimeKey, "current", false);
    if (now != exposure) {
        options.SetExposureLoweredByFit(ConnectionOptions::FitExposure{exposure, now});
        return;
    }
    if (!lowered || lowered->lowered != now) return;
    const std::optional<StackAcquisitionModeInfo> info = connection.Parameters().StackMode(mode - 1);
    const std::optional<int> modeMax = info ? wholeNumber(info->maxexposuretime) : std::nullopt;
    const std::optional<int> earlier = wholeNumber(lowered->before);
    if (!modeMax || !earlier || *earlier > *modeMax) return;
    if (connection.ExecuteWriteCommand(write_id::ExposureTime, lowered->before) != CommandApiResult_Ok) return;
    options.SetExposureLoweredByFit(std::nullopt);
    Logger::Get().Log(LOG_INFO, "%s: exposure time back at %s us, which an earlier load lowered to %s us", command,
                      lowered->before.c_str(), now.c_str());
}

}  // namespace iqs::commandapi
