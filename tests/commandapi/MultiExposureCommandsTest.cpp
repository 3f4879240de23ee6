// Multi-exposure list commands on an offline connection: default filling, range checks, the enable switch.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "corvane/CorvaneApi.h"
#include "corvane/ISettings.h"

namespace {

using iqs::test::readData;
using iqs::test::writeData;

class MultiExposureCommandsTest : public iqs::test::OfflineConnectionTest {
protected:
    // Looks up the device interface registered under the fixture's handle; the EXPECT records a
    // failed lookup as a test failure.
    iqs::commandapi::DeviceInterface& connection() {
        const auto found = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
        EXPECT_TRUE(found);
        return *found;
    }
    // Keeps only the answer text of the read result, so queries can be compared as strings.
    std::string read(const std::string& query) { return readData(handle_, query).answer; }
    /// The defaults for the connection's exposure-time range: min + q, min + 2q, min + 3q, max, min.
    std::vector<std::string> defaultTimes() {
        // Both limits come from the connection's own queries, so the expected defaults follow
        // whatever range the offline connection reports.
        const unsigned min = unsigned(std::stoi(read("GetExposureTimeMin")));
        const unsigned max = unsigned(std::stoi(read("GetExposureTimeMax")));
        // Integer quarter of the range, assuming max is at least min. For example, min 100 and max
        // 1000 give q 225 and defaults 325, 550, 775, 1000, 100.
        const unsigned q = (max - min) / 4;
        return {std::to_string(min + q), std::to_string(min + 2 * q), std::to_string(min + 3 * q),
                std::to_string(max), std::to_string(min)};
    }
};

TEST_F(MultiExposureCommandsTest, FirstListCommandFillsDefaultsThenReplacesItsEntry) {
    EXPECT_TRUE(connection().MultiExposureTimes().empty());
    std::vector<std::string> expected = defaultTimes();
    // Writes the fifth default (min) into the third slot, a value inside the range that differs
    // from the default there, so the replacement is visible.
    expected[2] = expected[4];
    EXPECT_EQ(writeData(handle_, "SetMultiExposureTime3=" + expected[2]), CommandApiResult_Ok);
    EXPECT_EQ(connection().MultiExposureTimes(), expected);
    // Filling the time list also fills all five gains with the connection's current gain.
    EXPECT_EQ(connection().MultiExposureGains(), std::vector<std::string>(5, read("GetGain")));
}

TEST_F(MultiExposureCommandsTest, QueriesAnswerTheListsTheCommandsFill) {
    // Before any list command has run, each list query answers this text instead of a value.
    EXPECT_EQ(read("GetMultiExposureTime1"), "not initialized");
    EXPECT_EQ(read("GetMultiExposureGain5"), "not initialized");
    const std::vector<std::string> times = defaultTimes();
    ASSERT_EQ(writeData(handle_, "SetMultiExposureTime2=" + times[4]), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureGain4=3"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetMultiExposureTime1"), times[0]);
    EXPECT_EQ(read("GetMultiExposureTime2"), times[4]);
    // The fifth default is min, the same value just written into slot two.
    EXPECT_EQ(read("GetMultiExposureTime5"), times[4]);
    EXPECT_EQ(read("GetMultiExposureGain4"), "3");
    EXPECT_EQ(read("GetMultiExposureGain1"), connection().MultiExposureGains()[0]);
}

TEST_F(MultiExposureCommandsTest, RefusedValueLeavesTheFilledListUnchanged) {
    const std::string above = std::to_string(std::stoi(read("GetExposureTimeMax")) + 1);
    EXPECT_EQ(writeData(handle_, "SetMultiExposureTime1=" + above), CommandApiResult_InvalidValue);
    EXPECT_EQ(writeData(handle_, "SetMultiExposureGain2=x"), CommandApiResult_InvalidValue);
    // Refused values do not trigger the default filling.
    EXPECT_TRUE(connection().MultiExposureTimes().empty());
    // Setting the count fills the defaults, even though no list entry was written.
    ASSERT_EQ(writeData(handle_, "SetMultiExposureNumber=3"), CommandApiResult_Ok);
    EXPECT_EQ(connection().MultiExposureTimes(), defaultTimes());
    EXPECT_EQ(writeData(handle_, "SetMultiExposureTime1=" + above), CommandApiResult_InvalidValue);
    EXPECT_EQ(connection().MultiExposureTimes(), defaultTimes());
}

TEST_F(MultiExposureCommandsTest, NewStackModeLowersListTimesAboveItsMaximum) {
    ASSERT_EQ(writeData(handle_, "SetMultiExposureNumber=3"), CommandApiResult_Ok);
    std::vector<std::string> expected = defaultTimes();
    // With min 100 and max 1000, the defaults 325, 550, 775, 1000, 100 become 325, 550, 550, 550,
    // 100.
    const std::string max = expected[1];  // min + 2q: the third and fourth entries lie above it
    for (std::string& time : expected)
        if (std::stoi(time) > std::stoi(max)) time = max;
    ASSERT_NE(expected, defaultTimes());
    // The mode's maximum exposure time is set before switching, so the switch clamps the list
    // against it.
    connection().Settings()->SetUserSetting("factory:stackacquisitionmode:mode1", "maxexposuretime", max, true);
    ASSERT_EQ(writeData(handle_, "SetStackAcquisitionMode=1"), CommandApiResult_Ok);
    EXPECT_EQ(connection().MultiExposureTimes(), expected);
    // Waits on the connection's projector exposure task before the test ends.
    connection().WaitProjectorExposureTask();
}

TEST_F(MultiExposureCommandsTest, SwitchingOffReleasesTheMultiExposureStack) {
    ASSERT_EQ(writeData(handle_, "SetMultiExposureEnabled=1"), CommandApiResult_Ok);
    EXPECT_EQ(read("GetMultiExposureEnabled"), "1");
    ASSERT_EQ(writeData(handle_, "SetMultiExposureEnabled=0"), CommandApiResult_Ok);
    EXPECT_FALSE(connection().HdrImageStack());
    // With the stack released, saving it is refused with the no-stack result.
    EXPECT_EQ(writeData(handle_, "SetSaveHDRImageStack=h"), CommandApiResult_NoImageStack);
}

}  // namespace
