// The stack acquisition mode that takes a loaded image stack: the modes of a connection by their image counts.
#include "commandapi/StackModeFit.h"

#include <charconv>

#include "commandapi/DeviceInterface.h"
#include "commandapi/ParameterModel.h"
#include "commandapi/ParameterTable.h"
#include "commandapi/WriteCommandTable.h"
#include "core/Logger.h"
#include "corvane/CorvaneApi.h"
#include "corvane/ISettings.h"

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

int FitStackModeToStack(DeviceInterface& connection, unsigned images, const char* command) {
    const int current = CurrentStackMode(connection);
    const std::optional<int> mode = StackModeForImages(connection, current, images);
    if (!mode) {
        Logger::Get().Log(LOG_ERROR, "%s: %s", command, NoStackModeText(connection, current, images).c_str());
        return CommandApiResult_InvalidValue;
    }
    if (*mode == current) return CommandApiResult_Ok;
    const int result = connection.ExecuteWriteCommand(write_id::StackAcquisitionMode, std::to_string(*mode));
    if (result != CommandApiResult_Ok)
        Logger::Get().Log(LOG_ERROR, "%s: stack acquisition mode %d, which takes the image stack's %u images, is refused (%d)",
                          command, *mode, images, result);
    return result;
}

}  // namespace iqs::commandapi
