// A connection's model of its sensor's adjustable parameters and factory stack acquisition modes.
#include "commandapi/ParameterModel.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "commandapi/CommandText.h"
#include "commandapi/ParameterTable.h"
#include "commandapi/ReadCommandTable.h"
#include "corvane/ISettings.h"
#include "settings/NumberText.h"

namespace iqs::commandapi {
namespace {

// A mode's path is this prefix followed by its number as text: mode 2 is read from
// "factory:stackacquisitionmode:mode2".
constexpr const char* kStackModePath = "factory:stackacquisitionmode:mode";

// Maps position k to a field in the same order as kStackModeNames, so reading a mode by name and
// answering a read id by offset use one numbering. k must lie in [0, kStackModeFields).
std::string* fieldOf(StackAcquisitionModeInfo& mode, int k) {
    std::string* fields[ParameterModel::kStackModeFields] = {
        &mode.name,     &mode.maxexposuretime, &mode.framerate,      &mode.left,        &mode.top,
        &mode.width,    &mode.height,          &mode.stackimages,    &mode.lastframedelay, &mode.pixelformat,
        &mode.videomode, &mode.sdkmode,        &mode.adc,            &mode.triggermode, &mode.dlpcmode,
        &mode.help};
    return fields[k];
}

constexpr const char* kStackModeNames[ParameterModel::kStackModeFields] = {
    "name",   "maxexposuretime", "framerate", "left",    "top", "width",       "height",   "stackimages",
    "lastframedelay", "pixelformat", "videomode", "sdkmode", "adc", "triggermode", "dlpcmode", "help"};

}  // namespace

// Copies each attribute of \p key's user record as text. The exposure time's max is then replaced
// by the maxexposuretime of the stack mode named by the stack acquisition mode's current value.
// With current "3", the max is read from "factory:stackacquisitionmode:mode3".
ParameterInfo ParameterModel::ReadParameterInfo(const std::string& key, const std::shared_ptr<ISettings>& settings) {
    ParameterInfo record;
    record.command = settings->GetUserSetting(key, "command", false);
    record.displayname = settings->GetUserSetting(key, "displayname", false);
    record.current = settings->GetUserSetting(key, "current", false);
    record.defaultValue = settings->GetUserSetting(key, "default", false);
    record.min = settings->GetUserSetting(key, "min", false);
    record.max = settings->GetUserSetting(key, "max", false);
    record.help = settings->GetUserSetting(key, "help", false);
    if (key == kExposureTimeKey) {
        const std::string mode = settings->GetUserSetting(kStackAcquisitionModeKey, "current", false);
        record.max = settings->GetUserSetting(kStackModePath + mode, "maxexposuretime", true);
    }
    record.key = key;
    return record;
}

StackAcquisitionModeInfo ParameterModel::ReadStackAcquisitionModeInfo(const std::string& path,
                                                                      const std::shared_ptr<ISettings>& settings) {
    StackAcquisitionModeInfo mode;
    for (int k = 0; k < kStackModeFields; ++k) *fieldOf(mode, k) = settings->GetUserSetting(path, kStackModeNames[k], true);
    return mode;
}

// The mode count is the leading integer of the stack acquisition mode's "max". With "3", modes 1
// to 3 are read from their paths and stored at indices 0 to 2. Each mode is read without the lock
// and stored under its own short lock.
void ParameterModel::Fill(const std::shared_ptr<ISettings>& settings) {
    const auto count = static_cast<uint16_t>(LeadingInteger(settings->GetUserSetting(kStackAcquisitionModeKey, "max", false)));
    for (int i = 0; i < count; ++i) {
        StackAcquisitionModeInfo mode = ReadStackAcquisitionModeInfo(kStackModePath + std::to_string(i + 1), settings);
        std::unique_lock lock(mutex_);
        stackModes_[i] = std::move(mode);
    }
    // Every record is read before any is stored.
    std::vector<ParameterInfo> records;
    // Reading the settings before taking the lock keeps settings calls outside mutex_.
    for (const ParameterRow& row : ParameterTable()) records.push_back(ReadParameterInfo(row.key, settings));

    std::unique_lock lock(mutex_);
    // Each of the four blocks binds kStackModeFields consecutive read ids to one mode index, 0 to
    // 3.
    for (int block = 0; block < 4; ++block) BindStackModeIds(kStackModeBlocks[block], block);
    size_t r = 0;
    for (const ParameterRow& row : ParameterTable()) {
        // Records were pushed in table order, so r stays in step with row. A row without
        // bindsSettingKey gets no setting key, and its write command then answers unknown command.
        parameters_[row.index] = std::move(records[r++]);
        BindParameterIds(row.readBase, row.index);
        writeParameterIds_[row.writeId] = row.index;
        if (row.bindsSettingKey) writeSettingKeys_[row.writeId] = row.key;
    }
}

// A parameter answers kParameterGroupIds consecutive read ids, starting at firstReadId.
void ParameterModel::BindParameterIds(int firstReadId, int index) {
    for (int k = 0; k < kParameterGroupIds; ++k) readParameterIds_[firstReadId + k] = index;
}

void ParameterModel::BindStackModeIds(int firstReadId, int modeIndex) {
    for (int k = 0; k < kStackModeFields; ++k) readStackModeIds_[firstReadId + k] = modeIndex;
}

// The pairs are copied under the shared lock and written afterwards, so the settings calls never
// run while mutex_ is held. The records' current values stay as they were until the model is
// filled again.
void ParameterModel::ApplyDefaults(const std::shared_ptr<ISettings>& settings) const {
    std::vector<std::pair<std::string, std::string>> defaults;
    {
        std::shared_lock lock(mutex_);
        for (const auto& [index, record] : parameters_) defaults.emplace_back(record.key, record.defaultValue);
    }
    for (const auto& [key, value] : defaults) settings->SetUserSetting(key, "current", value, false);
    settings->ApplySettings(false);
}

// Returns a copy of the record. It is empty when the read id is unbound or its index has no
// record.
std::optional<ParameterInfo> ParameterModel::RecordForRead(int readId) const {
    std::shared_lock lock(mutex_);
    const auto id = readParameterIds_.find(readId);
    if (id == readParameterIds_.end()) return std::nullopt;
    const auto record = parameters_.find(id->second);
    if (record == parameters_.end()) return std::nullopt;
    return record->second;
}

// A write id bound to an index whose record is missing counts as unbound.
std::optional<int> ParameterModel::IndexForWrite(int writeId) const {
    std::shared_lock lock(mutex_);
    const auto id = writeParameterIds_.find(writeId);
    if (id == writeParameterIds_.end() || parameters_.count(id->second) == 0) return std::nullopt;
    return id->second;
}

std::optional<std::string> ParameterModel::SettingKeyForWrite(int writeId) const {
    std::shared_lock lock(mutex_);
    const auto key = writeSettingKeys_.find(writeId);
    if (key == writeSettingKeys_.end()) return std::nullopt;
    return key->second;
}

std::optional<ParameterInfo> ParameterModel::Record(int index) const {
    std::shared_lock lock(mutex_);
    const auto record = parameters_.find(index);
    if (record == parameters_.end()) return std::nullopt;
    return record->second;
}

// The field is found by the offset from the first block's start, modulo kStackModeFields. This
// matches a later block only when that block starts a multiple of kStackModeFields after the
// first. The copy exists because fieldOf needs a non-const mode.
std::optional<std::string> ParameterModel::StackModeFieldForRead(int readId) const {
    std::shared_lock lock(mutex_);
    const auto id = readStackModeIds_.find(readId);
    if (id == readStackModeIds_.end()) return std::nullopt;
    const auto mode = stackModes_.find(id->second);
    if (mode == stackModes_.end()) return std::nullopt;
    StackAcquisitionModeInfo copy = mode->second;
    return *fieldOf(copy, (readId - kStackModeBlocks[0]) % kStackModeFields);
}

std::optional<StackAcquisitionModeInfo> ParameterModel::StackMode(int index) const {
    std::shared_lock lock(mutex_);
    const auto mode = stackModes_.find(index);
    if (mode == stackModes_.end()) return std::nullopt;
    return mode->second;
}

// Changes only the model's record, not the settings tree. Returns false when no record has \p
// index.
bool ParameterModel::SetCurrent(int index, const std::string& value) {
    std::unique_lock lock(mutex_);
    const auto record = parameters_.find(index);
    if (record == parameters_.end()) return false;
    record->second.current = value;
    return true;
}

// Like SetCurrent, this leaves the settings tree untouched.
bool ParameterModel::SetMax(int index, const std::string& value) {
    std::unique_lock lock(mutex_);
    const auto record = parameters_.find(index);
    if (record == parameters_.end()) return false;
    record->second.max = value;
    return true;
}

// The whole text must parse as one plain decimal, and both bounds are inclusive. A non-empty \p
// max replaces the record's max. With min "10" and max "1000", "1000" passes and "1000.5" is
// refused; with \p max "500", "600" is refused. Record takes its own shared lock, so none is taken
// here.
bool ParameterModel::CheckValue(int index, const std::string& value, const std::string& max) const {
    const std::optional<double> number = PlainDecimal(value);
    if (!number) return false;
    const std::optional<ParameterInfo> record = Record(index);
    if (!record) return false;
    return TextToDouble(record->min) <= *number && *number <= TextToDouble(max.empty() ? record->max : max);
}

size_t ParameterModel::Size() const {
    std::shared_lock lock(mutex_);
    return parameters_.size();
}

}  // namespace iqs::commandapi
