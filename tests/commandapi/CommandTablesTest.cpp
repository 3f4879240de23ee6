// The WriteData and ReadData vocabularies against golden lists, and the parameter table against both.
#include "commandapi/ParameterTable.h"
#include "commandapi/ReadCommandTable.h"
#include "commandapi/WriteCommandTable.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "commandapi/CommandHandlers.h"
#include "commandapi/DeviceInterface.h"
#include "settings/SensorSettingsImpl.h"

namespace {

using namespace iqs::commandapi;

std::string readData(const std::string& name) {
    std::ifstream in(std::string(CORVANE_COMMANDAPI_DATA) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::map<std::string, int> readIds(const std::string& name) {
    std::istringstream in(readData(name));
    std::map<std::string, int> ids;
    std::string command;
    int id = 0;
    while (in >> command >> id) ids[command] = id;
    return ids;
}

template <typename Map>
std::set<int> idsOf(const Map& map) {
    std::set<int> ids;
    for (const auto& [name, id] : map) ids.insert(id);
    return ids;
}

TEST(CommandTablesTest, WriteTableMatchesTheGoldenNamesAndIds) {
    const auto commands = DeviceInterface::InitWriteCommands();
    EXPECT_EQ(commands.size(), 94u);
    EXPECT_EQ(idsOf(commands).size(), 87u);
    EXPECT_EQ((std::map<std::string, int>(commands.begin(), commands.end())), readIds("WriteCommandIds.txt"));
    for (const auto& [name, id] : commands) {
        EXPECT_GE(id, kFirstWriteCommandId);
        EXPECT_LE(id, kLastWriteCommandId);
    }
    EXPECT_EQ(idsOf(commands).count(10), 0u);
    EXPECT_EQ(idsOf(commands).count(45), 0u);
    EXPECT_EQ(WriteCommandTable().size(), commands.size());  // no name twice
}

TEST(CommandTablesTest, ReadTableMatchesTheGoldenNamesAndIds) {
    const auto commands = DeviceInterface::InitReadCommands();
    EXPECT_EQ(commands.size(), 675u);
    EXPECT_EQ(idsOf(commands).size(), 441u);
    EXPECT_EQ((std::map<std::string, int>(commands.begin(), commands.end())), readIds("ReadCommandIds.txt"));
    for (const int absent : {99, 115, 130, 437, 438, 441, 454, 470, 474}) EXPECT_EQ(idsOf(commands).count(absent), 0u);
    EXPECT_EQ(commands.at("GetBoundingBoxEnabled"), 204);
    EXPECT_EQ(commands.at("GetMultiExposureEnabled"), 444);
    EXPECT_EQ(commands.at("GetMultiExposureNumber"), 457);
    EXPECT_EQ(commands.at("GetMaskImageEnabled"), 211);
    EXPECT_EQ(commands.count("GetSDKMSAL2FilterKernelsize"), 0u);
    EXPECT_EQ(commands.count("GetSDKSORFilterKernelsize"), 0u);
    EXPECT_EQ(commands.count("GetLEDPowerCurrentCurrent"), 0u);
}

TEST(CommandTablesTest, SpellingsOfTheUserTreeAreNotInTheVocabulary) {
    const auto commands = DeviceInterface::InitWriteCommands();
    for (const WriteCommandName& spelling : WriteCommandSpellings()) {
        EXPECT_EQ(commands.count(spelling.name), 0u) << spelling.name;
        EXPECT_TRUE(idsOf(commands).count(spelling.id)) << spelling.name;
    }
}

// For every parameter: its write id carries a "Set" name whose "Get" form is a group on the read base, and the user
// settings tree names one of the write id's spellings as the parameter's command.
TEST(CommandTablesTest, WriteIdReadBaseAndRecordAgreeForEveryParameter) {
    const auto writes = DeviceInterface::InitWriteCommands();
    const auto reads = DeviceInterface::InitReadCommands();
    iqs::SensorSettingsImpl settings;
    std::set<int> indices;
    EXPECT_EQ(ParameterTable().size(), 42u);
    for (const ParameterRow& row : ParameterTable()) {
        SCOPED_TRACE(row.key);
        EXPECT_TRUE(indices.insert(row.index).second);
        std::set<std::string> writeNames;
        for (const auto& [name, id] : writes)
            if (id == row.writeId) writeNames.insert(name);
        for (const WriteCommandName& spelling : WriteCommandSpellings())
            if (spelling.id == row.writeId) writeNames.insert(spelling.name);
        ASSERT_FALSE(writeNames.empty());
        bool groupFound = false;
        for (const std::string& name : writeNames) {
            ASSERT_EQ(name.rfind("Set", 0), 0u);
            const auto group = reads.find("Get" + name.substr(3) + "Command");
            if (group != reads.end()) {
                groupFound = true;
                EXPECT_EQ(group->second, row.readBase) << name;
            }
        }
        EXPECT_TRUE(groupFound);
        EXPECT_EQ(writeNames.count(settings.GetUserSetting(row.key, "command", false)), 1u)
            << settings.GetUserSetting(row.key, "command", false);
        EXPECT_EQ((row.readBase - 153) % 7 == 0 || row.readBase == 442 || row.readBase == 455, true);
    }
}

TEST(CommandTablesTest, EveryHandlerSitsOnAnIdOfItsTable) {
    const std::set<int> writeIds = idsOf(DeviceInterface::InitWriteCommands());
    for (const auto& [id, handler] : CommandHandlers::Get().WriteHandlers()) EXPECT_EQ(writeIds.count(id), 1u) << id;
    const std::set<int> readIds = idsOf(DeviceInterface::InitReadCommands());
    for (const auto& [id, handler] : CommandHandlers::Get().ReadHandlers()) EXPECT_EQ(readIds.count(id), 1u) << id;
}

TEST(CommandTablesTest, ParameterCommandsAndQueriesHaveHandlers) {
    for (const ParameterRow& row : ParameterTable()) {
        // Also the parameters with commands of their own (multi-exposure, acquisition): without a handler their
        // command would answer -10.
        EXPECT_NE(CommandHandlers::Get().FindWrite(row.writeId), nullptr) << row.key;
        for (int k = 0; k < kParameterGroupIds; ++k)
            EXPECT_NE(CommandHandlers::Get().FindRead(row.readBase + k), nullptr) << row.key;
    }
    EXPECT_NE(CommandHandlers::Get().FindRead(read_id::GetCommands), nullptr);
    EXPECT_NE(CommandHandlers::Get().FindRead(read_id::SetCommands), nullptr);
    EXPECT_NE(CommandHandlers::Get().FindWrite(write_id::SettingsDefault), nullptr);
}

}  // namespace
