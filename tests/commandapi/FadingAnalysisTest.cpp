// "AnalyzeFading" against the simulated sensor, whose camera's LED fades by a known profile after it is switched on.
#include "commandapi/FadingAnalysis.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "acquisition/KernelImpl.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/DrivenConnection.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IKernel.h"

namespace {

using namespace std::chrono_literals;
using iqs::test::DrivenSensor;

constexpr int kSetCameraMode = 49;
constexpr int kAnalyzeFading = 93;
constexpr const char* kFile = "FadingAnalysis.txt";

/// The blocks of "FadingAnalysis.txt": power, the line count and the 80 (time, mean) rows of each.
struct FadingBlock {
    int power = 0;
    size_t lines = 0;
    std::vector<std::pair<long long, double>> rows;
};

std::vector<FadingBlock> readFading(const std::string& path) {
    std::ifstream in(path);
    std::vector<FadingBlock> blocks;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("LED Power: ", 0) == 0) {
            blocks.push_back({std::stoi(line.substr(11)), 2, {}});
            std::getline(in, line);
            EXPECT_EQ(line, "time \t avgIntensity: ");
            continue;
        }
        if (blocks.empty()) continue;
        std::istringstream row(line);
        long long time = 0;
        double mean = 0.0;
        row >> time >> mean;
        EXPECT_TRUE(row && row.peek() == std::char_traits<char>::eof()) << line;
        blocks.back().rows.emplace_back(time, mean);
        ++blocks.back().lines;
    }
    return blocks;
}

/// A connection to a simulated sensor whose LED fades by \p profile.
class FadingAnalysisTest : public iqs::test::DrivenConnectionTest {
protected:
    void connect(std::vector<double> profile = {}) {
        DrivenSensor::Options options;
        options.ledFading = std::move(profile);
        DrivenConnectionTest::connect(std::move(options));
    }
    void setPowerRange(const std::string& min, const std::string& max) {
        std::shared_ptr<iqs::ISettings> settings = connection_.Settings();
        settings->SetUserSetting("settings:ledpower", "min", min, false);
        settings->SetUserSetting("settings:ledpower", "max", max, false);
        connection_.fillMaps();
    }
    /// Mean of the live frame the renderer gives at LED brightness \p led for the camera's present settings, in
    /// the values the frames' pixel matrices hold.
    double renderedMean(double led) const {
        const sim::SimCameraSettings s = sensor_->camera->settings();
        const bool eightBit = s.pixelFormat == sim::SimPixelFormat::Mono8;
        const cv::Mat image = camtest::renderedStack(28, s.region, eightBit, s.exposureMs, s.gainDb, s.blackLevelDn,
                                                     s.binningX, led)[0];
        return cv::mean(image)[0];
    }
};

TEST_F(FadingAnalysisTest, WritesOneBlockPerPowerStep) {
    ASSERT_NO_FATAL_FAILURE(connect());
    setPowerRange("12", "16");
    ASSERT_EQ(connection_.ExecuteWriteCommand(kAnalyzeFading, ""), CommandApiResult_Ok);
    const auto blocks = readFading(kFile);
    ASSERT_EQ(blocks.size(), 3u);
    const int powers[] = {16, 14, 12};
    for (size_t b = 0; b < blocks.size(); ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(blocks[b].power, powers[b]);
        ASSERT_EQ(blocks[b].rows.size(), 80u);
        for (size_t k = 1; k < blocks[b].rows.size(); ++k)
            EXPECT_GE(blocks[b].rows[k].first, blocks[b].rows[k - 1].first);
    }
    for (const auto& block : blocks)
        for (const auto& row : block.rows) EXPECT_GT(row.second, 0.0);
    EXPECT_EQ(connection_.CameraMode(), 0);
    EXPECT_FALSE(connection_.AcquisitionRunning());
    EXPECT_EQ(sensor_->board->LedPower(), 12);
}

// Each step switches the LED off, sets the power and switches it on, so its frames show the fading from the
// switch-on: every mean is the rendered frame at power / nominal power times one gain of the profile, taken in
// order (a frame the 20 ms stream delivered while the analysis was busy may be skipped, never repeated).
TEST_F(FadingAnalysisTest, BlocksShowTheLedsKnownFadingFrameByFrame) {
    std::vector<double> profile;
    for (int j = 0; j < 120; ++j) profile.push_back(1.0 - 0.004 * j);
    ASSERT_NO_FATAL_FAILURE(connect(profile));
    setPowerRange("14", "16");
    ASSERT_EQ(connection_.ExecuteWriteCommand(kAnalyzeFading, ""), CommandApiResult_Ok);
    EXPECT_TRUE(sensor_->board->LedOn());
    const auto blocks = readFading(kFile);
    ASSERT_EQ(blocks.size(), 2u);
    for (const auto& block : blocks) {
        SCOPED_TRACE(block.power);
        ASSERT_EQ(block.rows.size(), 80u);
        const double led = block.power / 16.0;
        std::vector<double> expected;
        for (const double gain : profile) expected.push_back(renderedMean(led * gain));
        // Six significant digits in the file; neighbouring gains must stay apart at that precision.
        const auto tolerance = [](double value) { return 1e-5 * std::abs(value) + 1e-9; };
        for (size_t j = 1; j < expected.size(); ++j)
            ASSERT_GT(expected[j - 1] - expected[j], 2 * tolerance(expected[j - 1])) << j;
        long long previous = -1;
        for (size_t k = 0; k < block.rows.size(); ++k) {
            const double mean = block.rows[k].second;
            size_t nearest = 0;
            for (size_t j = 1; j < expected.size(); ++j)
                if (std::abs(expected[j] - mean) < std::abs(expected[nearest] - mean)) nearest = j;
            EXPECT_NEAR(mean, expected[nearest], tolerance(expected[nearest])) << "row " << k;
            EXPECT_GT(static_cast<long long>(nearest), previous) << "row " << k;
            previous = static_cast<long long>(nearest);
        }
    }
    // Without the LED the frames would hold the ambient light alone.
    EXPECT_GT(blocks[0].rows.front().second, renderedMean(0.0) * 1.5);
}

struct PowerRangeCase {
    const char* name;
    const char* min;
    const char* max;
    std::vector<int> powers;
};

class FadingAnalysisRangeTest : public FadingAnalysisTest, public ::testing::WithParamInterface<PowerRangeCase> {};

// Steps run from max down by 2 while at least min; each block has exactly 82 lines; the analysis ends in 2D mode.
TEST_P(FadingAnalysisRangeTest, StepsFromMaxDownToMin) {
    ASSERT_NO_FATAL_FAILURE(connect());
    setPowerRange(GetParam().min, GetParam().max);
    ASSERT_EQ(connection_.ExecuteWriteCommand(kSetCameraMode, "1"), CommandApiResult_Ok);
    ASSERT_EQ(connection_.ExecuteWriteCommand(kAnalyzeFading, ""), CommandApiResult_Ok);
    EXPECT_EQ(connection_.CameraMode(), 0);
    EXPECT_FALSE(connection_.AcquisitionRunning());
    const auto blocks = readFading(kFile);
    std::vector<int> powers;
    for (const auto& block : blocks) {
        powers.push_back(block.power);
        EXPECT_EQ(block.lines, 82u) << block.power;
    }
    EXPECT_EQ(powers, GetParam().powers);
}

INSTANTIATE_TEST_SUITE_P(Ranges, FadingAnalysisRangeTest,
                         ::testing::Values(PowerRangeCase{"OddStepsAboveMin", "20", "25", {25, 23, 21}},
                                           PowerRangeCase{"MinEqualsMax", "16", "16", {16}},
                                           PowerRangeCase{"MaxBelowMin", "17", "16", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FadingAnalysisTest, RunsAppendToTheFileAndKeepWhatIsThere) {
    ASSERT_NO_FATAL_FAILURE(connect());
    {
        std::ofstream earlier(kFile);
        earlier << "earlier run\n";
    }
    setPowerRange("16", "16");
    ASSERT_EQ(connection_.ExecuteWriteCommand(kAnalyzeFading, ""), CommandApiResult_Ok);
    ASSERT_EQ(connection_.ExecuteWriteCommand(kAnalyzeFading, ""), CommandApiResult_Ok);
    std::ifstream in(kFile);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "earlier run");
    EXPECT_EQ(readFading(kFile).size(), 2u);
}

TEST_F(FadingAnalysisTest, SettingsThatAreNotNumbersThrowBeforeAnythingChanges) {
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_EQ(connection_.ExecuteWriteCommand(kSetCameraMode, "1"), CommandApiResult_Ok);
    setPowerRange("low", "16");
    sensor_->board->ClearRecords();
    EXPECT_ANY_THROW(iqs::commandapi::FadingAnalysis(connection_).Run());
    EXPECT_EQ(connection_.CameraMode(), 1);
    for (const std::string& command : sensor_->board->ReceivedCommands())
        EXPECT_NE(command.rfind("Set", 0), 0u) << command;  // status polls may come, no setting
    EXPECT_FALSE(std::filesystem::exists(kFile));
}

// The board stops firing the camera during the second step: the analysis gives up after its frame wait with -6,
// stops the acquisition and keeps the first step's block.
TEST_F(FadingAnalysisTest, CameraThatStopsDeliveringEndsTheRunWithTimeout) {
    ASSERT_NO_FATAL_FAILURE(connect());
    setPowerRange("14", "16");
    int result = 0;
    std::thread run([&] {
        result = iqs::commandapi::FadingAnalysis(connection_, 1000ms).Run();
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (sensor_->board->LedPower() != 14 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    const bool secondStep = sensor_->board->LedPower() == 14;
    const auto stopped = std::chrono::steady_clock::now();
    sensor_->board->AttachCamera(nullptr);  // the board no longer fires the camera
    run.join();
    const auto afterStop = std::chrono::steady_clock::now() - stopped;
    ASSERT_TRUE(secondStep);
    EXPECT_EQ(result, CommandApiResult_Timeout);
    EXPECT_LT(afterStop, 10s);
    EXPECT_FALSE(connection_.AcquisitionRunning());
    const auto blocks = readFading(kFile);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].power, 16);
    EXPECT_EQ(blocks[0].rows.size(), 80u);
}

TEST(FadingAnalysisOfflineTest, OfflineConnectionGivesUpWithoutFrames) {
    iqs::test::SwitchFolderScope folder;
    iqs::commandapi::DeviceInterface connection;
    void* handle = connection.Connect("OfflineMode", "", 0, false);
    ASSERT_NE(handle, nullptr);
    std::shared_ptr<iqs::ISettings> settings = connection.Settings();
    settings->SetUserSetting("settings:ledpower", "min", "16", false);
    settings->SetUserSetting("settings:ledpower", "max", "16", false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connection.ExecuteWriteCommand(kAnalyzeFading, ""), CommandApiResult_Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(connection.AcquisitionRunning());
    EXPECT_FALSE(std::filesystem::exists(kFile));
    EXPECT_EQ(connection.Disconnect(handle), CommandApiResult_Ok);
    iqs::Terminate();
}

}  // namespace
