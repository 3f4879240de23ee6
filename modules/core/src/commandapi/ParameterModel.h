// A connection's model of its sensor's adjustable parameters and factory stack acquisition modes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace iqs {
class ISettings;
}

namespace iqs::commandapi {

/// One adjustable parameter as the user settings describe it, plus its settings key.
struct ParameterInfo {
    std::string command;
    std::string displayname;
    std::string current;
    std::string defaultValue;
    std::string min;
    std::string max;
    std::string help;
    std::string key;

    bool operator==(const ParameterInfo&) const = default;
};

/// One factory stack acquisition mode: sixteen texts in the order of its ReadData fields.
struct StackAcquisitionModeInfo {
    std::string name, maxexposuretime, framerate, left, top, width, height, stackimages, lastframedelay, pixelformat,
        videomode, sdkmode, adc, triggermode, dlpcmode, help;

    bool operator==(const StackAcquisitionModeInfo&) const = default;
};

/// The parameter records and stack-mode records of one connection, with the id bindings of the WriteData and
/// ReadData commands. Filled from the device's settings; entries are replaced, never removed.
/// Thread safety: every member from any thread; mutex_ (reader/writer) guards all maps and is a leaf: no settings
/// call is made while it is held.
class ParameterModel {
public:
    /// Number of ReadData ids per stack-mode block and the first id of each of the four blocks.
    static constexpr int kStackModeFields = 16;
    static constexpr int kStackModeBlocks[4] = {35, 51, 67, 83};

    /// \brief Builds or refreshes every map from \p settings (fillMaps). Throws what the settings throw for a
    /// missing section or setting; then no parameter record has changed (modes read before stay).
    void Fill(const std::shared_ptr<ISettings>& settings);

    /// \brief Writes every record's default as its user "current" value, then applies the user settings; the
    /// records keep their current texts (ApplyDefaultSettings).
    void ApplyDefaults(const std::shared_ptr<ISettings>& settings) const;

    /// \return the record bound to ReadData id \p readId, if any.
    std::optional<ParameterInfo> RecordForRead(int readId) const;
    /// \return the record index bound to WriteData id \p writeId, if any.
    std::optional<int> IndexForWrite(int writeId) const;
    /// \return the settings key bound to WriteData id \p writeId, if any.
    std::optional<std::string> SettingKeyForWrite(int writeId) const;
    /// \return the record at \p index, if any.
    std::optional<ParameterInfo> Record(int index) const;
    /// \return the text of the stack-mode record field that ReadData id \p readId reads (the k-th id of a block
    /// reads the k-th text), if the id is bound to a record.
    std::optional<std::string> StackModeFieldForRead(int readId) const;
    /// \return the stack-mode record of mode index \p index (mode number - 1), if any.
    std::optional<StackAcquisitionModeInfo> StackMode(int index) const;

    /// \brief Replaces the current text of record \p index. \return false when there is no such record.
    bool SetCurrent(int index, const std::string& value);
    /// \brief Replaces the max text of record \p index. \return false when there is no such record.
    bool SetMax(int index, const std::string& value);

    /// \return whether the whole of \p value is one plain decimal number (PlainDecimal) within the min and max of
    /// record \p index (or \p max in place of the record's, when not empty); false without record. The limits are
    /// read in the "C" form (TextToDouble); throws std::invalid_argument / std::out_of_range when a limit holds no
    /// leading number.
    bool CheckValue(int index, const std::string& value, const std::string& max = {}) const;

    /// \return the number of parameter records.
    size_t Size() const;

    /// \return the record of \p key read from \p settings (ReadParameterInfo).
    static ParameterInfo ReadParameterInfo(const std::string& key, const std::shared_ptr<ISettings>& settings);
    /// \return the factory stack-mode record under \p path (ReadStackAcquisitionModeInfo).
    static StackAcquisitionModeInfo ReadStackAcquisitionModeInfo(const std::string& path,
                                                                 const std::shared_ptr<ISettings>& settings);

private:
    void BindParameterIds(int firstReadId, int index);  // mutex_ held
    void BindStackModeIds(int firstReadId, int modeIndex);  // mutex_ held

    mutable std::shared_mutex mutex_;  // leaf; guards the six maps
    std::map<int, ParameterInfo> parameters_;
    std::map<int, int> readParameterIds_;
    std::map<int, int> writeParameterIds_;
    std::map<int, std::string> writeSettingKeys_;
    std::map<int, StackAcquisitionModeInfo> stackModes_;
    std::map<int, int> readStackModeIds_;
};

}  // namespace iqs::commandapi
