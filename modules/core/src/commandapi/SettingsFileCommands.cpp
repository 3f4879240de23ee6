// WriteData commands that save and load the settings (".set") and the acquisition state (".sta").
#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "commandapi/CommandHandlers.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/FileNames.h"
#include "commandapi/LoadedSettingsCheck.h"
#include "commandapi/MultiExposureCommands.h"
#include "commandapi/ParameterModel.h"
#include "commandapi/ParameterTable.h"
#include "commandapi/StackModeFit.h"
#include "commandapi/StateFile.h"
#include "commandapi/WriteCommandTable.h"
#include "core/ExceptionImpl.h"
#include "core/HdrImageStackImpl.h"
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

/// Whether taking \p checked would change the stack acquisition mode while it is held (StackModeHeld), which its
/// command refuses (after a LOG_ERROR line naming \p command).
bool changesModeWhileAcquiring(const DeviceInterface& connection, const SensorSettingsImpl& settings,
                               const CheckedSettings& checked, const char* command) {
    if (!checked.user) return false;
    const std::string loaded = checked.user->GetUserSetting(kStackAcquisitionModeKey, "current", false);
    const std::string current = settings.GetUserSetting(kStackAcquisitionModeKey, "current", false);
    if (loaded == current) return false;
    const std::optional<std::string> held = StackModeHeld(connection);
    if (!held) return false;
    Logger::Get().Log(LOG_ERROR, "%s: stack acquisition mode %s cannot replace mode %s while %s", command,
                      loaded.c_str(), current.c_str(), held->c_str());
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
/// switch; when it is off the multi-exposure stack is released (a later switch-on finds no stack until a trigger or
/// a load brings one), and when it is on and \p fillLists both lists are usable (padded to five entries).
void followLoadedMultiExposure(DeviceInterface& connection, bool fillLists) {
    const bool on = multiExposureOn(connection);
    if (const auto grabber = connection.StackGrabber()) grabber->SetMultiExposureEnabled(on);
    if (!on) connection.SetHdrImageStack(nullptr);
    if (on && fillLists) InitMultiExposureLists(connection);
}

/// The "current" element of settings key \p key ("settings:stackacquisitionmode") in \p device; made where \p make
/// asks and it is missing, else empty when missing.
pugi::xml_node currentNode(pugi::xml_node device, const std::string& key, bool make) {
    pugi::xml_node node = device;
    size_t start = 0;
    while (node && start <= key.size()) {
        const size_t end = std::min(key.find(':', start), key.size());
        const std::string name = key.substr(start, end - start);
        pugi::xml_node child = node.child(name.c_str());
        if (!child && make) child = node.append_child(name.c_str());
        node = child;
        start = end + 1;
    }
    if (!node) return node;
    pugi::xml_node current = node.child("current");
    if (!current && make) current = node.append_child("current");
    return current;
}

/// \return whether \p current is an element whose text starts with a number (std::stoi rules), which becomes
/// \p value; the value check judges the text itself.
bool leadingNumber(const pugi::xml_node& current, int& value) {
    if (!current) return false;
    try {
        value = TextToInt(current.text().get());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void setCurrent(pugi::xml_node device, const std::string& key, const std::string& value) {
    currentNode(device, key, true).text().set(value.c_str());
}

/// A state's settings text as it is loaded, and what the load takes from the state's data.
struct StateCompletion {
    std::string text;
    /// The stack acquisition mode that takes the state's stack, where the text names none.
    std::optional<int> fittedMode;
    /// Whether the text names the exposure time.
    bool exposureNamed;
};

/// \brief A state replaces the measurement context whole: what its settings text leaves unsaid is taken from what
/// it brings. The multi-exposure switch is on for two or more exposures and off for one stack, and the number of
/// exposures is the number of pairs: \return the text with these values in place (unchanged where it is no
/// "device" document, which the settings check refuses), or nothing after a LOG_ERROR line naming both values when
/// the text says otherwise than the data about multi-exposure. A text that names no stack acquisition mode leaves
/// the mode to the stack: the completion names the one that takes its image count (StackModeForLoadedStack).
std::optional<StateCompletion> completedStateText(const DeviceInterface& connection, const AcquisitionState& state) {
    const char* command = "SetLoadAcquisitionState";
    Logger& log = Logger::Get();
    pugi::xml_document xml;
    StateCompletion completion{state.settings, std::nullopt, true};
    if (!HoldsNoSettings(state.settings) && !xml.load_string(state.settings.c_str())) return completion;
    pugi::xml_node device = xml.child("device");
    if (!device) {
        if (!HoldsNoSettings(state.settings)) return completion;
        device = xml.append_child("device");
    }
    const size_t exposures = state.exposures.size();
    const bool multi = exposures >= 2;
    const ParameterModel& parameters = connection.Parameters();
    bool completed = false;  // a text that says everything is taken as it is
    if (const std::optional<std::string> key = parameters.SettingKeyForWrite(write_id::MultiExposureEnabled)) {
        const pugi::xml_node named = currentNode(device, *key, false);
        int value = 0;
        if (!named) {
            setCurrent(device, *key, multi ? "1" : "0");
            completed = true;
        } else if (leadingNumber(named, value) && ((value & 0xFF) != 0) != multi) {
            log.Log(LOG_ERROR, "%s: the settings switch multi-exposure %s, the state holds %zu %s", command,
                    multi ? "off" : "on", multi ? exposures : size_t{1}, multi ? "exposures" : "stack");
            return std::nullopt;
        }
    }
    if (const std::optional<std::string> key = parameters.SettingKeyForWrite(write_id::MultiExposureNumber);
        key && multi) {
        const pugi::xml_node named = currentNode(device, *key, false);
        int value = 0;
        if (!named) {
            setCurrent(device, *key, std::to_string(exposures));
            completed = true;
        } else if (leadingNumber(named, value) && static_cast<size_t>(static_cast<uint8_t>(value)) != exposures) {
            log.Log(LOG_ERROR, "%s: the settings name %d exposures, the state holds %zu", command, value, exposures);
            return std::nullopt;
        }
    }
    completion.exposureNamed = static_cast<bool>(currentNode(device, kExposureTimeKey, false));
    if (!currentNode(device, kStackAcquisitionModeKey, false))
        completion.fittedMode = StackModeForLoadedStack(connection, state.stack->Size(), command);
    if (!completed) return completion;
    std::ostringstream text;
    xml.save(text, "", pugi::format_raw);
    completion.text = text.str();
    return completion;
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

/// The connection's settings text as the state of \p stack (the current measurement) writes it: naming the sensor a
/// loaded stack came with, never the connection's in its place, a stack acquisition mode that takes the stack's
/// images where the connection's current one does not (the mode was changed after the measurement), and the number
/// of \p exposures of a multi-exposure stack (0 for a single stack) where the number was changed after it.
std::string measurementText(const DeviceInterface& connection, const std::shared_ptr<IImageStack>& stack,
                            size_t exposures) {
    const std::string text = settingsText(connection);
    pugi::xml_document xml;
    if (!xml.load_string(text.c_str())) return text;
    pugi::xml_node device = xml.child("device");
    if (!device) return text;
    bool changed = false;
    pugi::xml_node general = device.child("general");
    const std::optional<DeviceInterface::LoadedStateSensor> sensor = connection.LoadedSensor(stack);
    if (sensor && general)
        for (const auto& [leaf, named] : {std::pair{"ordernumber", &sensor->orderNumber},
                                          std::pair{"serialnumber", &sensor->serialNumber}}) {
            if (named->empty() || general.child(leaf).text().get() == *named) continue;
            pugi::xml_node node = general.child(leaf);
            if (!node) node = general.append_child(leaf);
            node.text().set(named->c_str());
            changed = true;
        }
    const int current = CurrentStackMode(connection);
    if (currentNode(device, kStackAcquisitionModeKey, false) && StackModeImages(connection, current) != stack->Size())
        if (const std::optional<int> mode = StackModeForImages(connection, current, stack->Size())) {
            setCurrent(device, kStackAcquisitionModeKey, std::to_string(*mode));
            changed = true;
        }
    const std::optional<std::string> numberKey =
        connection.Parameters().SettingKeyForWrite(write_id::MultiExposureNumber);
    const pugi::xml_node number = numberKey && exposures > 0 ? currentNode(device, *numberKey, false) : pugi::xml_node();
    if (number && number.text().get() != std::to_string(exposures)) {
        number.text().set(std::to_string(exposures).c_str());
        changed = true;
    }
    if (!changed) return text;
    std::ostringstream out;
    xml.save(out, "  ", pugi::format_indent);
    return out.str();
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
        CheckLoadedSettings(connection, *settings, text, {}, std::nullopt, "SetLoadSettings", value);
    if (!checked) return CommandApiResult_InvalidValue;
    if (changesModeWhileAcquiring(connection, *settings, *checked, "SetLoadSettings"))
        return CommandApiResult_AcquisitionRunning;
    const int before = CurrentStackMode(connection);
    applyLoadedSettings(connection, *settings, *checked);
    if (!checked->user) return CommandApiResult_Ok;
    EnterLoadedStackMode(connection, before, CurrentStackMode(connection), false, true, "SetLoadSettings");
    followLoadedMultiExposure(connection, true);
    return CommandApiResult_Ok;
}

int saveState(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const bool multi = multiExposureOn(connection);
    const DeviceInterface::MultiExposureMeasurement measured =
        multi ? connection.HdrMeasurement()
              : DeviceInterface::MultiExposureMeasurement{connection.LastImageStack(), {}, {}};
    const std::shared_ptr<IImageStack>& stack = measured.stack;
    // A stack without images (a list that named no stack) holds no measurement either.
    if (!stack || stack->Size() == 0) return CommandApiResult_NoImageStack;
    std::vector<StateExposure> exposures;
    if (multi) {
        // The exposures the stack was measured or loaded with, whatever the number and the lists are now.
        const auto hdr = std::dynamic_pointer_cast<HdrImageStackImpl>(stack);
        const size_t count =
            hdr ? hdr->Exposures()
                : static_cast<uint8_t>(TextToInt(connection.Settings()->Get("CameraSettings:MultiExposureNumber")));
        // Never read beyond the lists (a loaded state may have left them shorter).
        if (count < 2 || count > measured.times.size() || count > measured.gains.size())
            return CommandApiResult_InvalidValue;
        for (size_t i = 0; i < count; ++i)
            exposures.push_back({TextToInt(measured.times[i]), TextToFloat(measured.gains[i])});
    } else {
        stack->SortStack();
    }
    const std::string text = measurementText(connection, stack, exposures.size());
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
    const char* command = "SetLoadAcquisitionState";
    const std::shared_ptr<SensorSettingsImpl> settings = sensorSettings(connection);
    const std::optional<StateCompletion> completion = completedStateText(connection, state);
    if (!completion) return CommandApiResult_InvalidValue;
    std::optional<CheckedSettings> checked =
        CheckLoadedSettings(connection, *settings, completion->text, state.exposures, completion->fittedMode, command,
                            "the settings text of " + value);
    if (!checked) return CommandApiResult_InvalidValue;
    if (changesModeWhileAcquiring(connection, *settings, *checked, command)) return CommandApiResult_AcquisitionRunning;
    if (completion->fittedMode)
        if (const int refused = StackModeChangeAllowed(connection, *completion->fittedMode, command);
            refused != CommandApiResult_Ok)
            return refused;
    const int before = CurrentStackMode(connection);
    applyLoadedSettings(connection, *settings, *checked);
    const bool multi = !state.exposures.empty();
    // The lists keep the state's entries; the next list command pads them.
    if (multi) connection.Options().SetMultiExposureLists(std::move(checked->gains), std::move(checked->times));
    EnterLoadedStackMode(connection, before, completion->fittedMode.value_or(CurrentStackMode(connection)),
                         completion->fittedMode.has_value(), completion->exposureNamed, command);
    connection.TakeLoadedStack(state.stack, multi, stateSensor(state));
    followLoadedMultiExposure(connection, !multi);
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

DeviceInterface::MultiExposureMeasurement DeviceInterface::HdrMeasurement() const {
    std::lock_guard lock(queueMutex_);
    return {hdrImageStack_, hdrTimes_, hdrGains_};
}

void DeviceInterface::SetHdrImageStack(std::shared_ptr<IImageStack> stack, std::vector<std::string> times,
                                       std::vector<std::string> gains) {
    std::lock_guard lock(queueMutex_);
    // A trigger's new multi-exposure stack replaces the measurement: the single stack of the last trigger or load is
    // left for no save, a load's for no cloud. The stacks queued triggers owe a cloud each stay.
    if (stack) {
        loadedForCloud_.reset();
        lastImageStack_.reset();
    }
    hdrImageStack_ = std::move(stack);
    hdrTimes_ = std::move(times);
    hdrGains_ = std::move(gains);
}

}  // namespace iqs::commandapi
