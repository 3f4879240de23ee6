// WriteData commands that save and load the settings (".set") and the acquisition state (".sta").
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "commandapi/CommandHandlers.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/FileNames.h"
#include "commandapi/LoadedSettingsCheck.h"
#include "commandapi/MultiExposureCommands.h"
#include "commandapi/ParameterTable.h"
#include "commandapi/StateFile.h"
#include "commandapi/WriteCommandTable.h"
#include "core/ExceptionImpl.h"
#include "core/InputFile.h"
#include "core/Logger.h"
#include "core/OutputFile.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IDevice.h"
#include "corvane/IImageStack.h"
#include "corvane/IImageStackGrabber.h"
#include "settings/NumberText.h"
#include "settings/SensorSettingsImpl.h"

namespace iqs::commandapi {
namespace {

constexpr WriteCommandId kSaveSettings = 11;
constexpr WriteCommandId kLoadSettings = 12;
constexpr WriteCommandId kSaveState = 13;
constexpr WriteCommandId kLoadState = 14;
constexpr WriteCommandId kSaveServiceData = 60;
// A settings file is one settings document; the same limit as the settings object's own document files.
constexpr uint64_t kMaxSettingsFileBytes = uint64_t{64} << 20;

std::string settingsText(const DeviceInterface& connection) {
    std::string text;
    if (const auto device = connection.Device()) device->GetInfo(text, "XML");
    return text;
}

std::shared_ptr<SensorSettingsImpl> sensorSettings(const DeviceInterface& connection) {
    auto settings = std::dynamic_pointer_cast<SensorSettingsImpl>(connection.Settings());
    if (!settings) throw ExceptionImpl(std::string("The device's settings cannot take a settings document"));
    return settings;
}

bool multiExposureOn(const DeviceInterface& connection) {
    return sensorSettings(connection)->GetBool("CameraSettings:MultiExposureEnabled");
}

/// Whether taking \p checked would change the stack acquisition mode under a running 3D acquisition, which its
/// command refuses (after a LOG_ERROR line naming \p command).
bool changesModeWhileAcquiring(const DeviceInterface& connection, const SensorSettingsImpl& settings,
                               const CheckedSettings& checked, const char* command) {
    if (!checked.user || !connection.AcquisitionRunning() || connection.CameraMode() != 1) return false;
    const std::string loaded = checked.user->GetUserSetting(kStackAcquisitionModeKey, "current", false);
    const std::string current = settings.GetUserSetting(kStackAcquisitionModeKey, "current", false);
    if (loaded == current) return false;
    Logger::Get().Log(LOG_ERROR, "%s: stack acquisition mode %s cannot replace mode %s while an acquisition runs",
                      command, loaded.c_str(), current.c_str());
    return true;
}

/// Takes checked settings: the user settings as a whole (all or nothing, also on a connected device), then the
/// records. A file without settings text changes none.
void applyLoadedSettings(DeviceInterface& connection, SensorSettingsImpl& settings, const CheckedSettings& checked) {
    if (!checked.user) return;
    settings.TakeUserSettings(*checked.user);
    connection.fillMaps();
}

/// After a load that took settings, multi-exposure is as its command leaves it: the grabber follows the loaded
/// switch and, when it is on and \p fillLists, both lists are usable (padded to five entries).
void followLoadedMultiExposure(DeviceInterface& connection, bool fillLists) {
    const bool on = multiExposureOn(connection);
    if (const auto grabber = connection.StackGrabber()) grabber->SetMultiExposureEnabled(on);
    if (on && fillLists) InitMultiExposureLists(connection);
}

/// The connection's user settings with multi-exposure on and \p count exposures, for a state whose settings text is
/// empty (a FlyCapture2 sensor's) but which holds \p count exposures. \return nullptr after a LOG_ERROR line when the
/// number command would refuse \p count.
std::shared_ptr<SensorSettingsImpl> withMultiExposureOn(const DeviceInterface& connection,
                                                        const SensorSettingsImpl& settings, size_t count) {
    const std::string number = std::to_string(count);
    const std::optional<int> index = connection.Parameters().IndexForWrite(write_id::MultiExposureNumber);
    const std::optional<std::string> checked =
        index ? DeviceInterface::CheckedValue(connection.Parameters(), *index, number, true) : std::nullopt;
    const std::optional<std::string> enabledKey =
        connection.Parameters().SettingKeyForWrite(write_id::MultiExposureEnabled);
    const std::optional<std::string> numberKey =
        connection.Parameters().SettingKeyForWrite(write_id::MultiExposureNumber);
    if (!checked || !enabledKey || !numberKey) {
        Logger::Get().Log(LOG_ERROR, "SetLoadAcquisitionState: number of exposures \"%s\" is refused",
                          number.c_str());
        return nullptr;
    }
    std::shared_ptr<SensorSettingsImpl> user = settings.PreviewUserSettings("<device/>");
    user->SetUserSetting(*enabledKey, "current", "1", false);
    user->SetUserSetting(*numberKey, "current", *checked, false);
    return user;
}

/// The sensor a state's settings text names ("general" order and serial number), with the state's stack.
DeviceInterface::LoadedStateSensor stateSensor(const AcquisitionState& state) {
    DeviceInterface::LoadedStateSensor sensor;
    sensor.stack = state.stack;
    pugi::xml_document document;
    if (state.settings.empty() || !document.load_string(state.settings.c_str())) return sensor;
    const pugi::xml_node general = document.child("device").child("general");
    sensor.orderNumber = general.child("ordernumber").text().get();
    sensor.serialNumber = general.child("serialnumber").text().get();
    return sensor;
}

int saveSettings(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::string text = settingsText(connection);
    const std::string name = NameOrTimeStamped(*connection.Settings(), value, "Settings_") + ".set";
    return SaveOrRefuse(
        [&] {
            OutputFile out(name, "Cannot write the settings file " + name);
            out.write(text);
            out.close();
        },
        "SetSaveSettings");
}

int loadSettings(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    std::string text;
    try {
        text = InputFile::ReadText(value, kMaxSettingsFileBytes, "Cannot read the settings file " + value);
    } catch (const ExceptionImpl& error) {
        Logger::Get().Log(LOG_ERROR, "SetLoadSettings: %s", error.what());
        return CommandApiResult_NullArgument;
    }
    const std::shared_ptr<SensorSettingsImpl> settings = sensorSettings(connection);
    const std::optional<CheckedSettings> checked =
        CheckLoadedSettings(connection, *settings, text, {}, "SetLoadSettings");
    if (!checked) return CommandApiResult_InvalidValue;
    if (changesModeWhileAcquiring(connection, *settings, *checked, "SetLoadSettings"))
        return CommandApiResult_AcquisitionRunning;
    applyLoadedSettings(connection, *settings, *checked);
    if (checked->user) followLoadedMultiExposure(connection, true);
    return CommandApiResult_Ok;
}

int saveState(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const bool multi = multiExposureOn(connection);
    const std::shared_ptr<IImageStack> stack = multi ? connection.HdrImageStack() : connection.LastImageStack();
    if (!stack) return CommandApiResult_NoImageStack;
    std::vector<StateExposure> exposures;
    if (multi) {
        const int number = TextToInt(connection.Settings()->Get("CameraSettings:MultiExposureNumber"));
        const size_t count = static_cast<uint8_t>(number);
        const std::vector<std::string> times = connection.MultiExposureTimes();
        const std::vector<std::string> gains = connection.MultiExposureGains();
        // Never read beyond the lists (a loaded state may have left them shorter).
        if (count < 2 || count > times.size() || count > gains.size()) return CommandApiResult_InvalidValue;
        for (size_t i = 0; i < count; ++i) exposures.push_back({TextToInt(times[i]), TextToFloat(gains[i])});
    } else {
        stack->SortStack();
    }
    const std::string text = settingsText(connection);
    const std::string name = NameOrTimeStamped(*connection.Settings(), value, "State_") + ".sta";
    return SaveOrRefuse(
        [&] {
            StagedFile staged(name, "Cannot write the state file " + name);
            std::ofstream out(staged.path(), std::ios::binary | std::ios::trunc);
            try {
                StateFileCodec::Write(out, text, exposures, *stack);
            } catch (const StateFileError&) {
                if (out) throw;  // not a file failure
            }
            out.close();
            if (!out) throw ExceptionImpl("Failed to write the state file " + name);
            staged.commit();
        },
        "SetSaveAcquisitionState");
}

int loadState(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    std::ifstream in;
    try {
        InputFile::OpenStream(value, in, "Cannot read the state file " + value);
    } catch (const ExceptionImpl& error) {
        Logger::Get().Log(LOG_ERROR, "SetLoadAcquisitionState: %s", error.what());
        return CommandApiResult_NullArgument;
    }
    AcquisitionState state;
    try {
        state = StateFileCodec::Read(in, connection.Offline());
    } catch (const StateFileError& error) {
        Logger::Get().Log(LOG_ERROR, "SetLoadAcquisitionState: %s", error.what());
        return CommandApiResult_InvalidValue;
    }
    // Everything was read into new objects; every value is checked before anything changes.
    const std::shared_ptr<SensorSettingsImpl> settings = sensorSettings(connection);
    std::optional<CheckedSettings> checked =
        CheckLoadedSettings(connection, *settings, state.settings, state.exposures, "SetLoadAcquisitionState");
    if (!checked) return CommandApiResult_InvalidValue;
    if (!checked->user && state.exposures.size() >= 2) {
        checked->user = withMultiExposureOn(connection, *settings, state.exposures.size());
        if (!checked->user) return CommandApiResult_InvalidValue;
    }
    if (changesModeWhileAcquiring(connection, *settings, *checked, "SetLoadAcquisitionState"))
        return CommandApiResult_AcquisitionRunning;
    applyLoadedSettings(connection, *settings, *checked);
    connection.SetLoadedStateSensor(stateSensor(state));
    if (state.exposures.empty()) {
        connection.SetLastImageStack(state.stack);
        if (checked->user) followLoadedMultiExposure(connection, true);
        return CommandApiResult_Ok;
    }
    // The lists keep the state's entries; the next list command pads them.
    connection.Options().SetMultiExposureLists(std::move(checked->gains), std::move(checked->times));
    connection.SetHdrImageStack(state.stack);
    followLoadedMultiExposure(connection, false);
    return CommandApiResult_Ok;
}

int saveServiceData(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    connection.ExecuteWriteCommand(kSaveState, value);
    return CommandApiResult_Ok;
}

const WriteHandlerRegistration saveSettingsCommand({kSaveSettings}, &saveSettings);
const WriteHandlerRegistration loadSettingsCommand({kLoadSettings}, &loadSettings);
const WriteHandlerRegistration saveStateCommand({kSaveState}, &saveState);
const WriteHandlerRegistration loadStateCommand({kLoadState}, &loadState);
const WriteHandlerRegistration saveServiceDataCommand({kSaveServiceData}, &saveServiceData);

}  // namespace

std::shared_ptr<IImageStack> DeviceInterface::HdrImageStack() const {
    std::lock_guard lock(queueMutex_);
    return hdrImageStack_;
}

void DeviceInterface::SetHdrImageStack(std::shared_ptr<IImageStack> stack) {
    std::lock_guard lock(queueMutex_);
    hdrImageStack_ = std::move(stack);
}

}  // namespace iqs::commandapi
