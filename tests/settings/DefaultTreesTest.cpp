// The default internal, user and factory trees against golden dumps written by hand from the key tables.
#include <string>

#include <gtest/gtest.h>

#include "settings/InternalSettingsDefaults.h"
#include "settings/SensorSettingsImpl.h"
#include "settings/SensorSettingsPeer.h"
#include "settings/TreeDump.h"
#include "settings/UserSettingsDefaults.h"

namespace {

using iqs::test::DumpTree;
using iqs::test::ReadGolden;
using Peer = iqs::test::SensorSettingsPeer;

class DefaultTreesTest : public testing::Test {};

TEST_F(DefaultTreesTest, GoldenFilesAreThere) {
    // A golden file of 1000 bytes or fewer counts as missing or cut short.
    for (const char* name : {"internal_defaults.txt", "user_defaults.txt", "factory_defaults.txt"})
        EXPECT_GT(ReadGolden(name).size(), 1000u) << name;
}

TEST_F(DefaultTreesTest, BuiltTreesMatchTheGoldenDumps) {
    // The internal tree is dumped with '/' between path parts, and the user and factory trees with
    // ':'.
    EXPECT_EQ(DumpTree(iqs::BuildInternalSettingsDefaults(), '/'), ReadGolden("internal_defaults.txt"));
    EXPECT_EQ(DumpTree(iqs::BuildUserSettingsDefaults(), ':'), ReadGolden("user_defaults.txt"));
    EXPECT_EQ(DumpTree(iqs::BuildFactorySettingsDefaults(), ':'), ReadGolden("factory_defaults.txt"));
}

TEST_F(DefaultTreesTest, SettingsObjectHoldsTheDefaultTrees) {
    iqs::SensorSettingsImpl settings;
    EXPECT_EQ(DumpTree(Peer::UserRoot(settings), ':'), ReadGolden("user_defaults.txt"));
    EXPECT_EQ(DumpTree(Peer::FactoryRoot(settings), ':'), ReadGolden("factory_defaults.txt"));
    // A value set before SetDefaults is dropped, and calling SetDefaults twice still gives the
    // golden internal tree.
    settings.Set("Processing/SOR:sigma", "3.5");
    settings.SetDefaults();
    settings.SetDefaults();
    const auto internal = Peer::InternalRoot(settings);
    EXPECT_EQ(DumpTree(internal, '/'), ReadGolden("internal_defaults.txt"));
    // The internal root has five sections, and Processing has fifteen.
    EXPECT_EQ(internal->GetSections().size(), 5u);
    EXPECT_EQ(internal->GetSection("Processing")->GetSections().size(), 15u);
}

TEST_F(DefaultTreesTest, SetDefaultsUndoesTheConstructionMappingOnly) {
    iqs::SensorSettingsImpl settings;
    // Right after construction, Get returns values that differ from the internal defaults restored
    // below.
    EXPECT_EQ(settings.Get("Processing:FilterOrder"), "SOR/FOutliers/PMedian/MSAL2");
    EXPECT_EQ(settings.Get("StackAcquisition:AdditionalTimeoutMs"), "4000");
    // A user value set before SetDefaults shows that the user tree is left alone.
    settings.SetUserSetting("settings:gain", "current", "9", false);
    // This section is taken before SetDefaults. It later still answers "16" while Get answers
    // "0x10", so SetDefaults puts a new internal tree in place instead of editing the held
    // section.
    const auto heldSection = Peer::InternalRoot(settings)->GetSection("CameraSettings");
    settings.SetDefaults();
    EXPECT_EQ(settings.Get("Processing:FilterOrder"), "Median/PMedian/Mean/FOutliers/MSAL/MSAL2");
    EXPECT_EQ(settings.Get("StackAcquisition:AdditionalTimeoutMs"), "50");
    EXPECT_EQ(settings.Get("CameraSettings:LEDPWM"), "0x10");
    EXPECT_EQ(settings.Get("CameraSettings:SerialNum"), "000000");
    EXPECT_EQ(settings.GetUserSetting("settings:gain", "current", false), "9") << "user tree untouched";
    EXPECT_EQ(heldSection->GetSetting("LEDPWM")->GetValue(), "16") << "a node of the old tree stays valid";
}

TEST_F(DefaultTreesTest, NetworkAndSettingsAreEqualInBothTreesButSeparate) {
    iqs::SensorSettingsImpl settings;
    const auto user = Peer::UserRoot(settings);
    const auto factory = Peer::FactoryRoot(settings);
    // network and settings dump the same in both trees, yet each tree holds its own section
    // object.
    for (const char* name : {"network", "settings"}) {
        const std::string userDump = DumpTree(user->GetSection(name), ':');
        const std::string factoryDump = DumpTree(factory->GetSection(name), ':');
        EXPECT_EQ(userDump, factoryDump) << name;
        EXPECT_NE(user->GetSection(name), factory->GetSection(name));
    }
    // The user tree has only those two sections, and the factory tree has two more.
    EXPECT_EQ(user->GetSections().size(), 2u);
    EXPECT_EQ(factory->GetSections().size(), 4u);
}

TEST_F(DefaultTreesTest, VocabularyHighlights) {
    iqs::SensorSettingsImpl settings;
    // The last argument of GetUserSetting picks the factory tree (true) or the user tree (false).
    auto factory = [&](const char* path, const char* name) { return settings.GetUserSetting(path, name, true); };
    auto user = [&](const char* path, const char* name) { return settings.GetUserSetting(path, name, false); };
    // Identity values in the factory tree: producer, order number, serial numbers and firmware
    // version.
    EXPECT_EQ(factory("general", "producer"), "Varnholt");
    EXPECT_EQ(factory("general", "ordernumber"), "QZVR410");
    EXPECT_EQ(factory("general", "serialnumber"), "12345");
    EXPECT_EQ(factory("factory:camera", "serialnumber"), "1234566");
    EXPECT_EQ(factory("general:firmwareversion", "general"), "1.2.0");
    // The camera mode has different current and default values, and triggersoftware has equal min
    // and max.
    EXPECT_EQ(user("settings:cameramode", "current"), "0");
    EXPECT_EQ(user("settings:cameramode", "default"), "1");
    EXPECT_EQ(user("settings:triggersoftware", "min"), "1");
    EXPECT_EQ(user("settings:triggersoftware", "max"), "1");
    EXPECT_EQ(user("settings:bwLimitEnabled", "command"), "SetBandwithLimitEnabled");
    EXPECT_EQ(user("settings:pointcloudfilter:filters:filter3:filterproperty1", "displayname"),
              "MSAL2Fitler kernelsize");
    EXPECT_EQ(user("settings:gc_processing", "gc_offset"), "52");
    // The MAC is 17 characters: lowercase hex pairs with a colon at every position i where i % 3
    // == 2 (2, 5, 8, ...).
    const std::string mac = factory("general", "mac");
    ASSERT_EQ(mac.size(), 17u);
    for (size_t i = 0; i < mac.size(); ++i) {
        if (i % 3 == 2)
            EXPECT_EQ(mac[i], ':');
        else
            EXPECT_TRUE((mac[i] >= '0' && mac[i] <= '9') || (mac[i] >= 'a' && mac[i] <= 'f')) << mac;
    }
    const auto modes = Peer::FactoryRoot(settings)->GetSection("factory")->GetSection("stackacquisitionmode");
    // Drops the dump's first line, the section's own heading, so two sections compare by their
    // contents alone.
    auto leaves = [](const auto& section) {
        const std::string dump = DumpTree(section, ':');
        return dump.substr(dump.find('\n') + 1);
    };
    // Modes 5 and 6 repeat mode 4's leaves, while mode 2 differs from mode 1.
    EXPECT_EQ(leaves(modes->GetSection("mode5")), leaves(modes->GetSection("mode4")));
    EXPECT_EQ(leaves(modes->GetSection("mode6")), leaves(modes->GetSection("mode4")));
    EXPECT_NE(leaves(modes->GetSection("mode2")), leaves(modes->GetSection("mode1")));
}

}  // namespace
