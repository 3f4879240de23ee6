// WriteData commands that switch multi-exposure and set its lists; the multi-exposure grab sequence.
#include "commandapi/MultiExposureCommands.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commandapi/CommandHandlers.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/ParameterTable.h"
#include "core/HdrImageStackImpl.h"
#include "core/Logger.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IImageStackGrabber.h"
#include "corvane/ISettings.h"
#include "settings/NumberText.h"

namespace iqs::commandapi {
namespace {

constexpr WriteCommandId kEnabled = 77;
constexpr WriteCommandId kNumber = 78;
constexpr WriteCommandId kFirstTime = 79;
constexpr WriteCommandId kLastTime = 83;
constexpr WriteCommandId kFirstGain = 84;
constexpr WriteCommandId kLastGain = 88;
constexpr WriteCommandId kExposureTime = 18;
constexpr WriteCommandId kGain = 19;
constexpr int kExposureMinRead = 163;
constexpr int kExposureMaxRead = 164;
constexpr int kGainRead = 169;
constexpr size_t kListSize = 5;

/// Range check of a parameter command: \return the record's index, -10 without record, or -12; \p value becomes
/// the text to store. \p integer asks for a whole number whatever the record.
int checkedRecord(DeviceInterface& connection, WriteCommandId id, std::string& value, bool integer = false) {
    const std::optional<int> index = connection.Parameters().IndexForWrite(id);
    if (!index) return CommandApiResult_UnknownCommand;
    const std::optional<std::string> checked =
        connection.CheckedParameterValue(*index, value, integer || IntegerParameter(*index));
    if (!checked) return CommandApiResult_InvalidValue;
    value = *checked;
    return *index;
}

int storeInSettings(DeviceInterface& connection, WriteCommandId id, int index, const std::string& value) {
    const std::optional<std::string> key = connection.Parameters().SettingKeyForWrite(id);
    if (!key) return CommandApiResult_UnknownCommand;
    connection.Settings()->SetUserSetting(*key, "current", value, false);
    connection.Parameters().SetCurrent(index, value);
    return CommandApiResult_Ok;
}

int setEnabled(DeviceInterface& connection, WriteCommandId id, const std::string& text) {
    std::string value = text;
    const int index = checkedRecord(connection, id, value);
    if (index < 0) return index;
    if (const int stored = storeInSettings(connection, id, index, value); stored != CommandApiResult_Ok) return stored;
    const bool on = (TextToInt(value) & 0xFF) != 0;
    if (const auto grabber = connection.StackGrabber()) grabber->SetMultiExposureEnabled(on);
    if (!on) connection.SetHdrImageStack(nullptr);
    InitMultiExposureLists(connection);
    connection.ApplyUserSettings();
    return CommandApiResult_Ok;
}

int setNumber(DeviceInterface& connection, WriteCommandId id, const std::string& text) {
    std::string value = text;
    const int index = checkedRecord(connection, id, value);
    if (index < 0) return index;
    InitMultiExposureLists(connection);
    if (const int stored = storeInSettings(connection, id, index, value); stored != CommandApiResult_Ok) return stored;
    connection.ApplyUserSettings();
    return CommandApiResult_Ok;
}

int setListEntry(DeviceInterface& connection, WriteCommandId id, const std::string& text) {
    const bool time = id >= kFirstTime && id <= kLastTime;
    // List times are whole microseconds: the multi-exposure stack reads them as integers.
    std::string value = text;
    const int index = checkedRecord(connection, time ? kExposureTime : kGain, value, time);
    if (index < 0) return index;
    InitMultiExposureLists(connection);
    std::vector<std::string> times = connection.MultiExposureTimes();
    std::vector<std::string> gains = connection.MultiExposureGains();
    auto& list = time ? times : gains;
    const size_t entry = static_cast<size_t>(id - (time ? kFirstTime : kFirstGain));
    if (entry >= list.size()) list.resize(kListSize);
    list[entry] = value;
    connection.Options().SetMultiExposureLists(std::move(gains), std::move(times));
    return CommandApiResult_Ok;
}

/// LOG_ERROR line of a list entry that the exposure-time or gain command refused inside a trigger's sequence: the
/// entry, its value and the range the command takes.
void logRefusedPair(const DeviceInterface& connection, WriteCommandId id, const char* what, size_t entry,
                    const std::string& value) {
    const std::optional<int> index = connection.Parameters().IndexForWrite(id);
    const std::optional<ParameterInfo> record = index ? connection.Parameters().Record(*index) : std::nullopt;
    Logger::Get().Log(LOG_ERROR,
                      "SetTriggerSoftware: multi-exposure %s %zu of %s is refused: the %s takes %s to %s; "
                      "the sequence ends without a stack",
                      what, entry + 1, value.c_str(), id == kExposureTime ? "exposure time" : "gain",
                      record ? record->min.c_str() : "?", record ? record->max.c_str() : "?");
}

const WriteHandlerRegistration enabledCommand({kEnabled}, &setEnabled);
const WriteHandlerRegistration numberCommand({kNumber}, &setNumber);
const WriteHandlerRegistration listCommands({79, 80, 81, 82, 83, 84, 85, 86, 87, kLastGain}, &setListEntry);

}  // namespace

bool MultiExposureCountAllowed(const DeviceInterface& connection, unsigned count) {
    const std::optional<int> index = connection.Parameters().IndexForWrite(kNumber);
    return index && connection.CheckedParameterValue(*index, std::to_string(count)).has_value();
}

void SwitchMultiExposure(DeviceInterface& connection, bool on, unsigned count) {
    ParameterModel& parameters = connection.Parameters();
    if (const std::optional<int> index = parameters.IndexForWrite(kEnabled))
        storeInSettings(connection, kEnabled, *index, on ? "1" : "0");
    if (const std::optional<int> index = parameters.IndexForWrite(kNumber); index && on)
        storeInSettings(connection, kNumber, *index, std::to_string(count));
    if (const auto grabber = connection.StackGrabber()) grabber->SetMultiExposureEnabled(on);
    if (on) InitMultiExposureLists(connection);
    connection.ApplyUserSettings();
}

void InitMultiExposureLists(DeviceInterface& connection) {
    std::vector<std::string> times = connection.MultiExposureTimes();
    std::vector<std::string> gains = connection.MultiExposureGains();
    if (times.size() >= kListSize && gains.size() >= kListSize) return;
    // Only the missing entries get defaults: a loaded state's shorter lists keep their entries.
    if (times.size() < kListSize) {
        const auto minRecord = connection.Parameters().RecordForRead(kExposureMinRead);
        const auto maxRecord = connection.Parameters().RecordForRead(kExposureMaxRead);
        const uint32_t min = minRecord ? static_cast<uint32_t>(TextToInt(minRecord->min)) : 0;
        const uint32_t max = maxRecord ? static_cast<uint32_t>(TextToInt(maxRecord->max)) : 0;
        const uint32_t q = (max - min) >> 2;
        const std::string defaults[kListSize] = {std::to_string(min + q), std::to_string(min + 2 * q),
                                                 std::to_string(min + 3 * q), std::to_string(max),
                                                 std::to_string(min)};
        for (size_t k = times.size(); k < kListSize; ++k) times.push_back(defaults[k]);
    }
    if (gains.size() < kListSize) {
        const auto gainRecord = connection.Parameters().RecordForRead(kGainRead);
        gains.resize(kListSize, gainRecord ? gainRecord->current : std::string("0"));
    }
    connection.Options().SetMultiExposureLists(std::move(gains), std::move(times));
}

bool LowerMultiExposureTimes(DeviceInterface& connection, const std::string& maxExposure) {
    const int max = TextToInt(maxExposure);
    std::vector<std::string> times = connection.MultiExposureTimes();
    bool lowered = false;
    for (std::string& time : times)
        if (TextToInt(time) > max) {
            time = maxExposure;
            lowered = true;
        }
    if (lowered) connection.Options().SetMultiExposureLists(connection.MultiExposureGains(), std::move(times));
    return lowered;
}

int TriggerMultiExposure(DeviceInterface& connection) {
    // Every trigger fills a stack of its own: the stack a load brought (and what describes it, such as its sensor's
    // identity) is replaced, never refilled, and a cloud still computing from it keeps it whole.
    const auto stack = std::make_shared<HdrImageStackImpl>();
    // One copy of the lists for the whole sequence, kept with its stack: list commands may run meanwhile.
    const std::vector<std::string> times = connection.MultiExposureTimes();
    const std::vector<std::string> gains = connection.MultiExposureGains();
    connection.SetHdrImageStack(stack, times, gains);
    const auto count = static_cast<uint8_t>(TextToInt(connection.Settings()->Get("CameraSettings:MultiExposureNumber")));
    stack->SetNumberOfExposures(count);
    if (times.size() < count || gains.size() < count) return CommandApiResult_InvalidValue;
    const auto grabber = connection.StackGrabber();
    unsigned grabbed = 0;
    try {
        stack->SetExposureParams(times, gains);
        for (unsigned i = 0; i < count && grabber; ++i) {
            // A refused exposure or gain would leave the camera at the previous pair while the merge scales the
            // stack by this one: the sequence ends without a stack.
            if (connection.ExecuteWriteCommand(kExposureTime, times[i]) != CommandApiResult_Ok) {
                logRefusedPair(connection, kExposureTime, "time", i, times[i]);
                break;
            }
            if (connection.ExecuteWriteCommand(kGain, gains[i]) != CommandApiResult_Ok) {
                logRefusedPair(connection, kGain, "gain", i, gains[i]);
                break;
            }
            const std::shared_ptr<IImageStack> one = grabber->Grab(false);
            if (!one) break;
            stack->Push(one);
            ++grabbed;
        }
    } catch (...) {
        // A refused list text or stack leaves no half-merged stack behind.
        stack->Clear();
        connection.SetHdrImageStack(nullptr);
        throw;
    }
    if (grabbed == count) return CommandApiResult_Ok;
    stack->Clear();
    connection.SetHdrImageStack(nullptr);
    return CommandApiResult_NoImageStack;
}

}  // namespace iqs::commandapi
