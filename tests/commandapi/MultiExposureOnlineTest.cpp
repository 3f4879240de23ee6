// Multi-exposure acquisition against the simulated Spinnaker sensor: one software trigger grabs one stack per
// exposure of the lists, the merged stack gives the scene's points, and the camera keeps the last exposure.
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "commandapi/ConnectionRegistry.h"
#include "commandapi/OnlineSensor.h"
#include "commandapi/SensorStatus.h"
#include "core/HdrImageStackImpl.h"
#include "core/Logger.h"
#include "corvane/IImageStack.h"
#include "corvane/ISettings.h"
#include "sim/SimCameraModel.h"
#include "support/DecimalCommaLocale.h"

namespace {

using iqs::test::readData;
using iqs::test::writeData;

constexpr double kPlaneDistance = 450.0;  // the fixture's scene

/// Three exposure times (microseconds) and gains (dB) around the sensor's nominal exposure.
const std::vector<std::string> kTimes{"4000", "5000", "6000"};
const std::vector<std::string> kGains{"0", "1", "2"};

class MultiExposureOnlineTest : public iqs::test::OnlineSensorTest {
protected:
    void setThreeExposures() {
        ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
        ASSERT_EQ(writeData(handle_, "SetMultiExposureEnabled=1"), CommandApiResult_Ok);
        ASSERT_EQ(writeData(handle_, "SetMultiExposureNumber=3"), CommandApiResult_Ok);
        for (size_t k = 0; k < kTimes.size(); ++k) {
            const std::string n = std::to_string(k + 1);
            ASSERT_EQ(writeData(handle_, "SetMultiExposureTime" + n + "=" + kTimes[k]), CommandApiResult_Ok) << n;
            ASSERT_EQ(writeData(handle_, "SetMultiExposureGain" + n + "=" + kGains[k]), CommandApiResult_Ok) << n;
        }
    }

    // Fetches a cloud of the merged stack: every point but each row's last (lost to the monotony check) is
    // measured and lies on the scene's plane.
    void expectCloudOnThePlane() {
        std::vector<double> xyz(3 * static_cast<size_t>(points()), 7.0);
        PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
        ASSERT_EQ(Corvane_GetPointCloud(handle_, &buffers, 24 * points(), nullptr, 20000), CommandApiResult_Ok);
        int measured = 0;
        double worst = 0.0;
        for (int i = 0; i < points(); ++i) {
            const double z = xyz[3 * static_cast<size_t>(i) + 2];
            if (z == -1.0) continue;
            ++measured;
            worst = std::max(worst, std::abs(z - kPlaneDistance));
        }
        EXPECT_GE(measured, points() - sensor_->Options().height);
        EXPECT_LT(worst, 0.02);
    }
};

TEST_F(MultiExposureOnlineTest, BridgeStartCommandsAreTaken) {
    // What the bridge sends once it is connected.
    EXPECT_EQ(writeData(handle_, "SetCameraMode=0"), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetMultiExposureNumber=3"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetMultiExposureNumber").answer, "3");
}

TEST_F(MultiExposureOnlineTest, ThreeExposuresMergeIntoTheScenesCloud) {
    setThreeExposures();
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    const uint64_t framesBefore = sensor_->Camera().stats().framesDelivered;
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);

    // Three stacks were grabbed, none of them queued.
    const unsigned stackImages = connection_->HdrImageStack() ? connection_->HdrImageStack()->Size() : 0u;
    ASSERT_GT(stackImages, 0u);
    EXPECT_EQ(sensor_->Camera().stats().framesDelivered - framesBefore, uint64_t{3} * stackImages);
    EXPECT_EQ(connection_->QueuedStacks(), 0u);
    const auto merged = std::dynamic_pointer_cast<iqs::HdrImageStackImpl>(connection_->HdrImageStack());
    ASSERT_TRUE(merged);
    EXPECT_TRUE(merged->Ready());

    // The camera stays at the third exposure and gain; the records hold them.
    const sim::SimCameraSettings camera = sensor_->Camera().settings();
    EXPECT_NEAR(camera.exposureMs, 6.0, 1e-6);
    EXPECT_NEAR(camera.gainDb, 2.0, 1e-6);
    EXPECT_EQ(readData(handle_, "GetExposureTime").answer, kTimes[2]);
    EXPECT_EQ(readData(handle_, "GetGain").answer, kGains[2]);

    // The cloud comes from the merged stack, which stays for the next cloud.
    expectCloudOnThePlane();
    expectCloudOnThePlane();

    // The measurement leaves no single stack to save, as images or as a stack file.
    EXPECT_EQ(writeData(handle_, "SaveImageStackPNG=single"), CommandApiResult_NoImageStack);
    EXPECT_FALSE(std::filesystem::exists("single_0.png"));
    EXPECT_EQ(writeData(handle_, "SetSaveImageStack=single.stack"), CommandApiResult_NoImageStack);
    EXPECT_FALSE(std::filesystem::exists("single.stack"));
}

// Stacks taken one exposure at a time, saved, and merged through a stack list give the trigger's merge pixel for
// pixel, and the scene's plane. The trigger sets each exposure before its grab; the camera starts at an exposure
// none of the three has, so a grab before its exposure is set would show.
TEST_F(MultiExposureOnlineTest, StackListMergeEqualsTheTriggersMerge) {
    ASSERT_EQ(writeData(handle_, "SetExposureTime=7000"), CommandApiResult_Ok);
    setThreeExposures();
    for (size_t k = 1; k <= kTimes.size(); ++k)
        ASSERT_EQ(writeData(handle_, "SetMultiExposureGain" + std::to_string(k) + "=0"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    const auto triggered = std::dynamic_pointer_cast<iqs::HdrImageStackImpl>(connection_->HdrImageStack());
    ASSERT_TRUE(triggered && triggered->Ready());
    std::vector<cv::Mat> expected;
    for (unsigned i = 0; i < triggered->Size(); ++i) expected.push_back(triggered->GetReadyMat(i).clone());
    ASSERT_FALSE(expected.empty());

    ASSERT_EQ(writeData(handle_, "SetMultiExposureEnabled=0"), CommandApiResult_Ok);
    std::string list = "nrStacks=" + std::to_string(kTimes.size()) + "\n";
    for (size_t k = 0; k < kTimes.size(); ++k) {
        const std::string name = "exposure" + std::to_string(k) + ".stack";
        ASSERT_EQ(writeData(handle_, "SetExposureTime=" + kTimes[k]), CommandApiResult_Ok);
        ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok) << k;
        ASSERT_EQ(writeData(handle_, "SetSaveImageStack=" + name), CommandApiResult_Ok) << k;
        list += kTimes[k] + "\n" + name + "\n";
    }
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
    std::ofstream("stacks.txt") << list;

    ASSERT_EQ(writeData(handle_, "SetMultiExposureEnabled=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetLoadHDRFromStackList=stacks.txt"), CommandApiResult_Ok);
    const auto loaded = std::dynamic_pointer_cast<iqs::HdrImageStackImpl>(connection_->HdrImageStack());
    ASSERT_TRUE(loaded && loaded->Ready());
    ASSERT_EQ(loaded->Size(), expected.size());
    for (unsigned i = 0; i < loaded->Size(); ++i)
        EXPECT_EQ(cv::norm(loaded->GetReadyMat(i), expected[i], cv::NORM_INF), 0.0) << "image " << i;

    expectCloudOnThePlane();
    for (size_t k = 0; k < kTimes.size(); ++k) std::filesystem::remove("exposure" + std::to_string(k) + ".stack");
    std::filesystem::remove("stacks.txt");
}

TEST_F(MultiExposureOnlineTest, TriggerWithoutAcquisitionLeavesNoMultiExposureStack) {
    setThreeExposures();
    EXPECT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_NoImageStack);
    EXPECT_FALSE(connection_->HdrImageStack());
    EXPECT_EQ(writeData(handle_, "SetSaveHDRImageStack=h"), CommandApiResult_NoImageStack);
    // The first exposure was set before its grab failed.
    EXPECT_EQ(readData(handle_, "GetExposureTime").answer, kTimes[0]);
}

TEST_F(MultiExposureOnlineTest, RefusedListTimeLeavesNoHalfMergedStack) {
    setThreeExposures();
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    ASSERT_TRUE(connection_->HdrImageStack());
    // A time of 0 (as a state file may bring) is refused by the multi-exposure stack before anything is grabbed.
    connection_->Options().SetMultiExposureLists(connection_->MultiExposureGains(), {"0", "0", "0", "0", "0"});
    const uint64_t framesBefore = sensor_->Camera().stats().framesDelivered;
    EXPECT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Exception);
    EXPECT_FALSE(connection_->HdrImageStack());
    EXPECT_EQ(sensor_->Camera().stats().framesDelivered, framesBefore);
    EXPECT_EQ(iqs::test::status(handle_) & iqs::commandapi::SensorStatus::TriggerInProgress, 0);
}

// An exposure the camera cannot take (a list time above the mode's maximum, as a patched state could bring) would
// leave the camera at the previous exposure while the merge scales the stack by the refused one: the trigger fails
// after the last pair that was taken and leaves no merged stack.
TEST_F(MultiExposureOnlineTest, RefusedExposureFailsTheTrigger) {
    setThreeExposures();
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    const std::string max = readData(handle_, "GetExposureTimeMax").answer;
    ASSERT_FALSE(max.empty());
    std::vector<std::string> times = connection_->MultiExposureTimes();
    times[1] = std::to_string(std::stoll(max) + 1);
    connection_->Options().SetMultiExposureLists(connection_->MultiExposureGains(), times);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureTime2=" + times[1]), CommandApiResult_InvalidValue);
    const size_t triggersBefore = sensor_->Board().TriggerCount();
    ASSERT_TRUE(Logger::Get().OpenFile("trigger.log"));
    EXPECT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_NoImageStack);
    Logger::Get().CloseFile();
    // The log names the refused entry, its value and the range the exposure time takes.
    std::ifstream logFile("trigger.log");
    const std::string log((std::istreambuf_iterator<char>(logFile)), {});
    EXPECT_NE(log.find("multi-exposure time 2 of " + times[1] + " is refused: the exposure time takes " +
                       readData(handle_, "GetExposureTimeMin").answer + " to " + max),
              std::string::npos)
        << log;
    EXPECT_FALSE(connection_->HdrImageStack());
    EXPECT_EQ(sensor_->Board().TriggerCount(), triggersBefore + 1);  // the first exposure only
    EXPECT_EQ(readData(handle_, "GetExposureTime").answer, kTimes[0]);
    EXPECT_EQ(iqs::test::status(handle_) & iqs::commandapi::SensorStatus::TriggerInProgress, 0);
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
}

// Settings saved with multi-exposure on, loaded on a new connection, leave lists the trigger can use: the defaults
// that "SetMultiExposureEnabled=1" fills, the camera ending at the last exposure of the saved number.
TEST_F(MultiExposureOnlineTest, SavedSettingsWithMultiExposureOnMeasureOnANewConnection) {
    setThreeExposures();
    ASSERT_EQ(writeData(handle_, "SetSaveSettings=multi"), CommandApiResult_Ok);
    connection_.reset();
    ASSERT_EQ(Corvane_Disconnect(handle_), CommandApiResult_Ok);
    handle_ = Corvane_Connect("127.0.0.1", sensor_->Port().c_str(), 1000);
    ASSERT_NE(handle_, nullptr);
    connection_ = iqs::commandapi::ConnectionRegistry::Get().Find(handle_);
    ASSERT_TRUE(connection_);
    ASSERT_EQ(readData(handle_, "GetMultiExposureTime1").answer, "not initialized");

    ASSERT_EQ(writeData(handle_, "SetLoadSettings=multi.set"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetMultiExposureEnabled").answer, "1");
    EXPECT_EQ(readData(handle_, "GetMultiExposureNumber").answer, "3");
    const unsigned min = unsigned(std::stoi(readData(handle_, "GetExposureTimeMin").answer));
    const unsigned max = unsigned(std::stoi(readData(handle_, "GetExposureTimeMax").answer));
    const unsigned q = (max - min) / 4;
    EXPECT_EQ(readData(handle_, "GetMultiExposureTime1").answer, std::to_string(min + q));
    EXPECT_EQ(readData(handle_, "GetMultiExposureTime5").answer, std::to_string(min));
    EXPECT_EQ(readData(handle_, "GetMultiExposureGain5").answer, readData(handle_, "GetGain").answer);

    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    EXPECT_NEAR(sensor_->Camera().settings().exposureMs, (min + 3 * q) / 1000.0, 1e-6);
    const auto merged = std::dynamic_pointer_cast<iqs::HdrImageStackImpl>(connection_->HdrImageStack());
    ASSERT_TRUE(merged);
    EXPECT_TRUE(merged->Ready());
    std::vector<double> xyz(3 * static_cast<size_t>(points()));
    PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
    EXPECT_EQ(Corvane_GetPointCloud(handle_, &buffers, 24 * points(), nullptr, 20000), CommandApiResult_Ok);
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
}

TEST_F(MultiExposureOnlineTest, DisconnectReleasesTheMultiExposureStack) {
    setThreeExposures();
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    const std::weak_ptr<iqs::IImageStack> merged = connection_->HdrImageStack();
    ASSERT_FALSE(merged.expired());
    const std::shared_ptr<iqs::commandapi::DeviceInterface> kept = connection_;
    connection_.reset();
    ASSERT_EQ(Corvane_Disconnect(handle_), CommandApiResult_Ok);
    handle_ = nullptr;
    EXPECT_FALSE(kept->HdrImageStack());
    EXPECT_TRUE(merged.expired());
}

// ---------------------------------------------------------------------------------------------------------------
// A host whose locale writes numbers with a decimal comma, as GUI hosts set it before they connect.

class MultiExposureDecimalCommaTest : public MultiExposureOnlineTest {
protected:
    void SetUp() override {
        previousLocale_ = std::setlocale(LC_ALL, nullptr);
        if (!iqs::test::UseDecimalCommaLocale(LC_ALL)) GTEST_SKIP() << "no locale with a decimal comma";
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 1.5);
        ASSERT_STREQ(text, "1,5");  // the locale is in force
        MultiExposureOnlineTest::SetUp();
    }
    void TearDown() override {
        MultiExposureOnlineTest::TearDown();
        std::setlocale(LC_ALL, previousLocale_.c_str());
    }

    std::string previousLocale_;
};

/// The exposure pairs of a state file, read by hand: int32 settings length, the settings, a count byte, then per
/// exposure an int32 time and a float32 gain, all little-endian.
std::vector<std::pair<int32_t, float>> exposuresInStateFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto le32 = [&](size_t at) {
        return static_cast<uint32_t>(bytes.at(at)) | static_cast<uint32_t>(bytes.at(at + 1)) << 8 |
               static_cast<uint32_t>(bytes.at(at + 2)) << 16 | static_cast<uint32_t>(bytes.at(at + 3)) << 24;
    };
    const size_t countAt = 4 + le32(0);
    std::vector<std::pair<int32_t, float>> pairs;
    for (size_t i = 0; i < bytes.at(countAt); ++i) {
        const uint32_t gainBits = le32(countAt + 1 + 8 * i + 4);
        float gain = 0;
        std::memcpy(&gain, &gainBits, sizeof gain);
        pairs.emplace_back(static_cast<int32_t>(le32(countAt + 1 + 8 * i)), gain);
    }
    return pairs;
}

/// Whether \p text is one number in the "C" form.
bool cNumber(const std::string& text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Gains with a fraction reach the camera, the state file and the connection after loading it back as they were
// set; the rate and the intrinsic parameters the connection reports are in the "C" form.
TEST_F(MultiExposureDecimalCommaTest, GainsWithAFractionSurviveSaveAndLoad) {
    ASSERT_EQ(writeData(handle_, "SetCameraMode=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureEnabled=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureNumber=2"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureTime1=4000\rSetMultiExposureGain1=1.5"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetMultiExposureTime2=5000\rSetMultiExposureGain2=2.75"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetAcquisitionStart=1"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetTriggerSoftware"), CommandApiResult_Ok);
    EXPECT_NEAR(sensor_->Camera().settings().gainDb, 2.75, 1e-6);

    ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=state"), CommandApiResult_Ok);
    const std::vector<std::pair<int32_t, float>> expected{{4000, 1.5f}, {5000, 2.75f}};
    EXPECT_EQ(exposuresInStateFile("state.sta"), expected);

    // Other gains, then the saved ones back.
    ASSERT_EQ(writeData(handle_, "SetMultiExposureGain1=0\rSetMultiExposureGain2=0"), CommandApiResult_Ok);
    ASSERT_EQ(writeData(handle_, "SetLoadAcquisitionState=state.sta"), CommandApiResult_Ok);
    EXPECT_EQ(readData(handle_, "GetMultiExposureGain1").answer, "1.500000");
    EXPECT_EQ(readData(handle_, "GetMultiExposureGain2").answer, "2.750000");

    // The loaded gains are the ones the camera takes, and they are saved again unchanged.
    ASSERT_EQ(writeData(handle_, "SetMultiExposureGain2=1.25\rSetTriggerSoftware"), CommandApiResult_Ok);
    EXPECT_NEAR(sensor_->Camera().settings().gainDb, 1.25, 1e-6);
    ASSERT_EQ(writeData(handle_, "SetLoadAcquisitionState=state.sta\rSetTriggerSoftware"), CommandApiResult_Ok);
    EXPECT_NEAR(sensor_->Camera().settings().gainDb, 2.75, 1e-6);
    ASSERT_EQ(writeData(handle_, "SetSaveAcquisitionState=again"), CommandApiResult_Ok);
    EXPECT_EQ(exposuresInStateFile("again.sta"), expected);

    const std::string rate = readData(handle_, "GetStacksPerSecond").answer;
    EXPECT_TRUE(cNumber(rate)) << rate;
    const auto intrinsic = readData(handle_, "GetIntrinsicCameraParameter");
    ASSERT_EQ(intrinsic.result, CommandApiResult_Ok);
    size_t values = 0;
    for (size_t open = intrinsic.answer.find('>'); open != std::string::npos;
         open = intrinsic.answer.find('>', open + 1)) {
        const size_t close = intrinsic.answer.find('<', open);
        if (close == std::string::npos || close == open + 1 || intrinsic.answer[open + 1] == '\n') continue;
        const std::string value = intrinsic.answer.substr(open + 1, close - open - 1);
        EXPECT_TRUE(cNumber(value)) << value;
        ++values;
    }
    EXPECT_EQ(values, 10u);  // nine parameters and the zero skew
    EXPECT_EQ(writeData(handle_, "SetAcquisitionStart=0"), CommandApiResult_Ok);
}

}  // namespace
