// The settings object's mappings: user values to internal keys, internal values back to the user tree, and the
// factory stack-acquisition modes to this object's camera records and the processing mask.
#include "settings/SensorSettingsImpl.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/thread/lock_guard.hpp>

#include "core/ExceptionImpl.h"
#include "settings/NumberText.h"
#include "settings/SettingsMapping.h"

namespace iqs {

namespace {

using Lock = boost::lock_guard<boost::mutex>;

const char kStackModes[] = "factory:stackacquisitionmode";
const char kModeSectionPrefix[] = "factory:stackacquisitionmode:mode";
const char kUserModePath[] = "settings:stackacquisitionmode";
const char kInternalModeKey[] = "StackAcquisition:Mode";
// Sides above this make no camera image; a factory document with such a region gets an error, not an allocation.
constexpr int32_t kMaxMaskSide = 1 << 15;

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether an internal key belongs to the "Processing" item `item`: the key "Processing:<item>" or a key of the
// sub-section "Processing/<item>".
bool InProcessingItem(const std::string& key, const std::string& item) {
    return key == "Processing:" + item || StartsWith(key, "Processing/" + item + ":");
}

}  // namespace

bool SensorSettingsImpl::TakeChangedLedPower(const std::string& ledPower) {
    Lock lock(stateMutex_);
    if (ledPower == lastLedPower_) return false;
    lastLedPower_ = ledPower;
    return true;
}

void SensorSettingsImpl::CopyUserSettingsToInternal() {
    {
        Lock lock(treeMutex_);
        if (!internalRoot_ || !userRoot_ || !factoryRoot_) return;
    }
    const auto parameters = ParameterMappings();

    // Every user value first, then the writes in their fixed order.
    std::vector<std::string> userValues(parameters.size());
    for (size_t i = 0; i < parameters.size(); ++i) {
        const auto& row = parameters[i];
        if (row.toInternal == ToInternal::NotRead || row.toInternal == ToInternal::ModeNumberToName) continue;
        userValues[i] = GetUserSetting(row.userPath, row.userSetting, false);
    }
    auto writeParameter = [&](size_t i) {
        const auto& row = parameters[i];
        switch (row.toInternal) {
            case ToInternal::Copy:
                Set(row.internalKey, userValues[i]);
                break;
            case ToInternal::CopyWhenChanged:
                if (TakeChangedLedPower(userValues[i])) Set(row.internalKey, userValues[i]);
                break;
            case ToInternal::MicrosecondsToMilliseconds:
                Set(row.internalKey, MicrosecondsToMillisecondsText(userValues[i]));
                break;
            case ToInternal::ModeNumberToName:
            case ToInternal::NotRead:
                break;
        }
    };

    for (size_t i = 0; i < parameters.size(); ++i)
        if (StartsWith(parameters[i].internalKey, "CameraSettings:")) writeParameter(i);
    for (const std::string item : ProcessingWriteOrder()) {
        for (size_t i = 0; i < parameters.size(); ++i)
            if (InProcessingItem(parameters[i].internalKey, item)) writeParameter(i);
        for (const auto& fixed : FixedInternalValues())
            if (InProcessingItem(fixed.internalKey, item)) Set(fixed.internalKey, fixed.value);
    }

    const std::string modeNumber = GetUserSetting(kUserModePath, "current", false);
    Set(kInternalModeKey, GetUserSetting(kModeSectionPrefix + modeNumber, "name", true));

    for (const auto& fixed : FixedInternalValues())
        if (!StartsWith(fixed.internalKey, "Processing")) Set(fixed.internalKey, fixed.value);
    for (size_t i = 0; i < parameters.size(); ++i) {
        const std::string key = parameters[i].internalKey;
        if (!key.empty() && !StartsWith(key, "CameraSettings:") && !StartsWith(key, "Processing") &&
            key != kInternalModeKey)
            writeParameter(i);
    }
}

void SensorSettingsImpl::CopyInternalToUserSettings() {
    {
        Lock lock(treeMutex_);
        if (!internalRoot_ || !userRoot_ || !factoryRoot_) return;
    }
    const auto parameters = ParameterMappings();
    auto isNetwork = [](const ParameterMapping& row) { return std::string(row.userPath) == "network"; };

    // 1. The parameters, LED power and exposure time first.
    std::vector<std::pair<const ParameterMapping*, std::string>> written;
    for (const auto& row : parameters) {
        if (isNetwork(row)) continue;
        std::string value;
        if (row.toUser == ToUser::Copy)
            value = Get(row.internalKey);
        else if (row.toUser == ToUser::MillisecondsToMicroseconds)
            value = MillisecondsToMicrosecondsText(Get(row.internalKey));
        else
            continue;
        SetUserSetting(row.userPath, row.userSetting, value, false);
        written.emplace_back(&row, std::move(value));
    }

    // 2. The number of the first factory mode named as the internal mode (0 for none), and its exposure limit.
    const std::string modeName = Get(kInternalModeKey);
    const int modes = TextToInt(GetNumberOfNodes(kStackModes));
    int modeNumber = 0;
    for (int i = 1; i <= modes && modeNumber == 0; ++i)
        if (GetUserSetting(kModeSectionPrefix + std::to_string(i), "name", true) == modeName) modeNumber = i;
    const std::string maxExposure =
        GetUserSetting(kModeSectionPrefix + std::to_string(modeNumber), "maxexposuretime", true);
    SetUserSetting(kUserModePath, "current", std::to_string(modeNumber), false);
    SetUserSetting("settings:exposuretime", "max", maxExposure, false);
    for (const auto& row : parameters)
        if (row.toUser == ToUser::ModeNameToNumber) written.emplace_back(&row, std::to_string(modeNumber));

    // 3. The command address.
    for (const auto& row : parameters) {
        if (!isNetwork(row)) continue;
        std::string value = Get(row.internalKey);
        SetUserSetting(row.userPath, row.userSetting, value, false);
        written.emplace_back(&row, std::move(value));
    }

    // 4. While a device is connected, the factory tree's copy of the parameters follows.
    const auto device = GetDevice();
    if (!device || !device->Connected()) return;
    for (const auto& [row, value] : written)
        if (row->mirrored) SetUserSetting(row->userPath, row->userSetting, value, true);
}

void SensorSettingsImpl::CopyFactorySettingsToInternal() {
    {
        Lock lock(treeMutex_);
        if (!internalRoot_ || !userRoot_ || !factoryRoot_) return;
    }
    const std::string serialNumber = GetUserSetting("factory:camera", "serialnumber", true);
    const int modes = TextToInt(GetNumberOfNodes(kStackModes));
    const auto fields = FactoryModeFields();

    // One record serves every mode in turn, so a pixel format or video mode that a mode does not name correctly
    // stays that of the mode before it.
    CameraSettings record;
    std::string lastMode;
    for (int i = 1; i <= modes; ++i) {
        const std::string path = kModeSectionPrefix + std::to_string(i);
        lastMode = GetUserSetting(path, "name", true);
        std::vector<std::string> texts;
        texts.reserve(fields.size());
        for (const auto& field : fields) texts.push_back(GetUserSetting(path, field.setting, true));
        Set("CameraSettings:SerialNum", serialNumber);
        for (size_t f = 0; f < fields.size(); ++f) ApplyFactoryModeField(fields[f], texts[f], record);
        cameraRecords_.Set(lastMode, record);
    }
    if (modes < 1) return;

    if (record.width < 1 || record.height < 1 || record.width > kMaxMaskSide || record.height > kMaxMaskSide)
        throw ExceptionImpl("Invalid image size " + std::to_string(record.width) + " x " +
                            std::to_string(record.height) + " of stack acquisition mode " + lastMode);
    cv::Mat mask(record.height, record.width, CV_8UC1, cv::Scalar(1));
    Lock lock(stateMutex_);
    processingMask_ = mask;
}

}  // namespace iqs
