// The parameter model read from a sensor's settings: records, id bindings, stack modes, defaults.
#include "commandapi/ParameterModel.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commandapi/ParameterTable.h"
#include "commandapi/ReadCommandTable.h"
#include "settings/SensorSettingsImpl.h"

namespace {

using iqs::commandapi::ParameterInfo;
using iqs::commandapi::ParameterModel;
using iqs::commandapi::ParameterTable;

// Each test gets fresh SensorSettingsImpl settings and an unfilled model. user() reads one leaf of
// the user tree.
class ParameterModelTest : public ::testing::Test {
protected:
    std::string user(const std::string& key, const std::string& name) const {
        return settings_->GetUserSetting(key, name, false);
    }

    std::shared_ptr<iqs::ISettings> settings_ = std::make_shared<iqs::SensorSettingsImpl>();
    ParameterModel model_;
};

TEST_F(ParameterModelTest, FillReadsEveryParameterFromTheUserTree) {
    model_.Fill(settings_);
    // Fill copies each field of the user tree into a record, except the exposure max, which
    // follows the stack mode. Each id from readBase up to kParameterGroupIds ids later must give
    // the same record pointer.
    EXPECT_EQ(model_.Size(), 42u);
    for (const auto& row : ParameterTable()) {
        SCOPED_TRACE(row.key);
        const auto record = model_.Record(row.index);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->key, row.key);
        EXPECT_EQ(record->command, user(row.key, "command"));
        EXPECT_EQ(record->displayname, user(row.key, "displayname"));
        EXPECT_EQ(record->current, user(row.key, "current"));
        EXPECT_EQ(record->defaultValue, user(row.key, "default"));
        EXPECT_EQ(record->min, user(row.key, "min"));
        EXPECT_EQ(record->help, user(row.key, "help"));
        if (std::string(row.key) != iqs::commandapi::kExposureTimeKey) {
            EXPECT_EQ(record->max, user(row.key, "max"));
        }
        for (int k = 0; k < iqs::commandapi::kParameterGroupIds; ++k) EXPECT_EQ(model_.RecordForRead(row.readBase + k), record);
        EXPECT_EQ(model_.IndexForWrite(row.writeId), row.index);
        EXPECT_EQ(model_.SettingKeyForWrite(row.writeId).has_value(), row.bindsSettingKey);
    }
    // Index 11 and write id 20 have no binding, so both lookups come back empty.
    EXPECT_FALSE(model_.Record(11));
    EXPECT_FALSE(model_.IndexForWrite(20));
}

TEST_F(ParameterModelTest, ExposureMaximumFollowsTheCurrentStackMode) {
    // With stack mode 2 current, the exposure record's max comes from factory mode2's
    // maxexposuretime. The user tree's own max stays different, so the record derives the value
    // and does not write it back.
    settings_->SetUserSetting("factory:stackacquisitionmode:mode2", "maxexposuretime", "33000", true);
    settings_->SetUserSetting("settings:stackacquisitionmode", "current", "2", false);
    model_.Fill(settings_);
    EXPECT_EQ(model_.Record(1)->max, "33000");
    EXPECT_NE(user("settings:exposuretime", "max"), "33000");
}

// Fields answer only for modes within the user max. With max 2, ids 35 and 51 answer and 67 and 98
// do not; raising max to 4 makes mode 3's field at 67+7 readable. Dropping back to 2 keeps "42"
// from the earlier fill, though the factory leaf now says "16". A non-numeric max gives a fresh
// model no modes.
TEST_F(ParameterModelTest, StackModesFollowTheModeCountAndStayAfterADrop) {
    settings_->SetUserSetting("factory:stackacquisitionmode:mode1", "name", "first", true);
    settings_->SetUserSetting("factory:stackacquisitionmode:mode3", "stackimages", "42", true);
    settings_->SetUserSetting("settings:stackacquisitionmode", "max", "2", false);
    model_.Fill(settings_);
    EXPECT_EQ(model_.StackModeFieldForRead(35), "first");
    EXPECT_TRUE(model_.StackModeFieldForRead(51));
    EXPECT_FALSE(model_.StackModeFieldForRead(67));
    EXPECT_FALSE(model_.StackModeFieldForRead(98));

    settings_->SetUserSetting("settings:stackacquisitionmode", "max", "4", false);
    model_.Fill(settings_);
    EXPECT_EQ(model_.StackModeFieldForRead(67 + 7), "42");  // stackimages is the eighth field
    settings_->SetUserSetting("factory:stackacquisitionmode:mode3", "stackimages", "16", true);
    settings_->SetUserSetting("settings:stackacquisitionmode", "max", "2", false);
    model_.Fill(settings_);
    EXPECT_EQ(model_.StackModeFieldForRead(67 + 7), "42");  // left as the earlier fill made it

    settings_->SetUserSetting("settings:stackacquisitionmode", "max", "none", false);
    ParameterModel empty;
    empty.Fill(settings_);
    EXPECT_FALSE(empty.StackModeFieldForRead(35));
}

TEST_F(ParameterModelTest, ApplyDefaultsWritesTheSettingsAndKeepsTheRecords) {
    // ApplyDefaults writes every default into the user tree's current, yet the records keep what
    // Fill read: gain's record at index 2 still holds "3".
    settings_->SetUserSetting("settings:gain", "current", "3", false);
    model_.Fill(settings_);
    model_.ApplyDefaults(settings_);
    for (const auto& row : ParameterTable())
        EXPECT_EQ(user(row.key, "current"), user(row.key, "default")) << row.key;
    EXPECT_EQ(model_.Record(2)->current, "3");
}

TEST_F(ParameterModelTest, AMissingSettingLeavesTheRecordsAsTheyWere) {
    // Fill throws because stack mode 9 has no factory mode9 entry. Record 0 must still equal the
    // copy taken before, although the other settings carry ledpower 77.
    model_.Fill(settings_);
    const ParameterInfo before = *model_.Record(0);
    auto other = std::make_shared<iqs::SensorSettingsImpl>();
    other->SetUserSetting("settings:ledpower", "current", "77", false);
    other->SetUserSetting("settings:stackacquisitionmode", "current", "9", false);  // no factory mode9
    EXPECT_THROW(model_.Fill(other), std::exception);
    EXPECT_EQ(*model_.Record(0), before);
}

// accepted is what CheckValue must return for value; name becomes the test's suffix through the
// lambda at the end of the instantiation.
struct RangeCase {
    const char* name;
    std::string value;
    bool accepted;
};

class ParameterModelRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParameterModelRangeTest, ChecksAgainstMinAndMaxBothIncluded) {
    // Gain gets min 1 and max 12.5, so both bounds count as inside, while 0.99, 12.51, two dots, a
    // negative, letters and empty text are refused.
    auto settings = std::make_shared<iqs::SensorSettingsImpl>();
    settings->SetUserSetting("settings:gain", "min", "1", false);
    settings->SetUserSetting("settings:gain", "max", "12.5", false);
    ParameterModel model;
    model.Fill(settings);
    EXPECT_EQ(model.CheckValue(2, GetParam().value), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Values, ParameterModelRangeTest,
                         ::testing::Values(RangeCase{"Min", "1", true}, RangeCase{"Max", "12.5", true},
                                           RangeCase{"BelowMin", "0.99", false}, RangeCase{"AboveMax", "12.51", false},
                                           RangeCase{"TwoDotsAreNoNumber", "1.5.7", false},
                                           RangeCase{"Negative", "-1", false}, RangeCase{"Letters", "abc", false},
                                           RangeCase{"Empty", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
