// Every refusal the command reference documents, driven: per (command, code) pair the fewest steps that make the
// command answer that code, offline unless the sensor must take part.
//
// Which pairs there are comes from the reference's own texts (DocumentedAnswers): each WriteData row's and
// ReadData query's codes other than 0, "Parameters" for the one answer every parameter command shares, and
// "Results" for each code of the results table. A generic code (a handle error, a parameter value the common path
// refuses, a code of the results table) has one scenario on a representative command, not one per command; a code
// a row names has a scenario of that row's own command. 0 is every command's success and is held by the commands'
// own tests.
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommandApiTestSupport.h"
#include "CommandReference.h"
#include "OnlineSensor.h"
#include "SettingsDocumentEdit.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/DrivenSensor.h"
#include "commandapi/SensorStatus.h"
#include "core/HdrImageStackImpl.h"
#include "core/ImageStackImpl.h"
#include "corvane/CorvaneApi.h"
#include "support/FileBytes.h"

namespace {
namespace documented_answers {

using iqs::commandapi::DocumentedAnswer;
using iqs::commandapi::SensorStatus;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kPoints = kWidth * kHeight;
constexpr const char* kDatabase = "Answers.sdb";
constexpr const char* kStack = "Answers.stack";
constexpr const char* kUnwritable = "no such folder/file";

/// The connections one scenario makes; everything is closed at its end.
class Steps {
public:
    Steps() = default;
    Steps(const Steps&) = delete;
    Steps& operator=(const Steps&) = delete;
    ~Steps() {
        for (void* handle : handles_) EXPECT_EQ(Corvane_Disconnect(handle), CommandApiResult_Ok);
        if (sensor_ || driven_) {
            iqs::Terminate();
            iqs::KernelImpl::ResetDeviceMgrOptions();
            sensor_.reset();
            driven_.reset();
            iqs::commandapi::DeviceInterface::CameraImageWait() = savedWait_;
        }
    }

    /// A new offline connection.
    void* offline() {
        void* handle = Corvane_Connect("OfflineMode", "", 0);
        EXPECT_NE(handle, nullptr);
        if (handle) handles_.push_back(handle);
        return handle;
    }

    /// An offline connection with the small sensor's database and its rendered stack loaded, in camera mode 1.
    void* measured() {
        writeMeasurement();
        void* handle = offline();
        ok(handle, std::string("SetLoadSdb=") + kDatabase);
        ok(handle, std::string("SetLoadImageStack=") + kStack);
        ok(handle, "SetCameraMode=1");
        return handle;
    }

    /// A connection to the simulated sensor of OnlineSensor.h made with \p options.
    void* online(iqs::test::OnlineSensorOptions options = {}) {
        sensor_ = std::make_unique<iqs::test::OnlineSensor>(std::move(options));
        return connect(sensor_->Board());
    }
    /// A connection to a driven sensor made with \p options.
    void* driven(iqs::test::DrivenSensor::Options options) {
        driven_ = std::make_unique<iqs::test::DrivenSensor>(std::move(options));
        return connect(*driven_->board);
    }
    iqs::test::OnlineSensor& sensor() { return *sensor_; }

    /// A step that must answer 0.
    static void ok(void* handle, const std::string& command) {
        EXPECT_EQ(Corvane_WriteData(handle, command.c_str()), CommandApiResult_Ok) << command;
    }
    static int write(void* handle, const std::string& command) { return Corvane_WriteData(handle, command.c_str()); }
    static std::shared_ptr<iqs::commandapi::DeviceInterface> connection(void* handle) {
        return iqs::commandapi::ConnectionRegistry::Get().Find(handle);
    }
    /// The cloud of the current measurement, with confidence.
    static int cloud(void* handle) {
        std::vector<double> xyz(3 * kPoints);
        std::vector<uint16_t> intensity(kPoints);
        std::vector<float> confidence(kPoints);
        PointCloudBuffers buffers{xyz.data(), intensity.data(), confidence.data()};
        return Corvane_GetPointCloud(handle, &buffers, 30 * kPoints, "XYZIC", 0);
    }

    /// The small sensor's database and stack in the working directory.
    static void writeMeasurement() {
        if (std::filesystem::exists(kStack)) return;
        corvane_sim::OfflineMeasurementOptions options;
        options.databasePath = kDatabase;
        options.renderThreads = 1;
        const auto measurement = corvane_sim::MakeOfflineMeasurement(sim::SimSensor::small(kWidth, kHeight),
                                                                     sim::Scene::plane(450.0), options);
        corvane_sim::SaveOfflineMeasurement(measurement, kStack, "Answers.xml");
    }
    /// A list of \p count stacks, each the rendered one.
    static std::string stackList(int count) {
        writeMeasurement();
        std::ofstream out("Answers.txt");
        out << "nrStacks=" << count << "\n";
        for (int i = 0; i < count; ++i) out << 2000 + 1000 * i << "\n" << kStack << "\n";
        return "Answers.txt";
    }
    /// A multi-exposure measurement of two exposures from a stack list.
    void* measuredMulti() {
        void* handle = measured();
        ok(handle, "SetLoadHDRFromStackList=" + stackList(2));
        return handle;
    }
    /// Loads this connection's state of the measurement as if another sensor (serial number 91) had saved it.
    static void loadAnotherSensorsState(void* handle) {
        ok(handle, "SetSaveAcquisitionState=own");
        const iqs::test::Bytes state = iqs::test::readFile("own.sta");
        iqs::test::writeFile("other.sta", iqs::test::withStateSettings(
                                              state, iqs::test::withLeaf(iqs::test::stateSettings(state), "general",
                                                                         "serialnumber", "91")));
        ok(handle, "SetLoadAcquisitionState=other.sta");
    }
    static void garbage(const std::string& path) { std::ofstream(path) << "no such contents"; }

private:
    void* connect(corvane_sim::SimProjectorBoard& board) {
        savedWait_ = iqs::commandapi::DeviceInterface::CameraImageWait();
        iqs::commandapi::DeviceInterface::CameraImageWait() = std::chrono::milliseconds(2000);
        iqs::SerialPortSpinOptions link = iqs::test::loopbackLinkOptions(board);
        link.watchdogIdle = std::chrono::milliseconds(60000);
        link.watchdogPeriod = std::chrono::milliseconds(20);
        link.defaultTimeout = std::chrono::milliseconds(1000);
        iqs::Terminate();
        iqs::KernelImpl::SetDeviceMgrOptions(link, {});
        void* handle = Corvane_Connect("127.0.0.1", std::to_string(board.TcpPort()).c_str(), 1000);
        EXPECT_NE(handle, nullptr);
        if (handle) handles_.push_back(handle);
        return handle;
    }

    sim::SimCameraRegistryScope scope_;
    iqs::test::SwitchFolderScope folder_;
    std::vector<void*> handles_;
    std::unique_ptr<iqs::test::OnlineSensor> sensor_;
    std::unique_ptr<iqs::test::DrivenSensor> driven_;
    std::chrono::milliseconds savedWait_{};
};

/// The steps that make \p command answer \p code; run answers what the last step answered.
struct Scenario {
    const char* command;
    int code;
    int (*run)(Steps&);
};

/// SetAutoExposure refused for the status bit \p bit of an offline connection.
int autoExposureWithStatus(Steps& s, int bit) {
    void* h = s.offline();
    s.connection(h)->SetStatusBits(bit);
    return s.write(h, "SetAutoExposure");
}

int overheatedTrigger(Steps& s) {
    void* h = s.offline();
    s.connection(h)->SetStatusBits(SensorStatus::Overheated);
    return s.write(h, "SetTriggerSoftware");
}
int overheatedStart(Steps& s) {
    void* h = s.offline();
    s.connection(h)->SetStatusBits(SensorStatus::Overheated);
    return s.write(h, "SetAcquisitionStart=1");
}
int fullQueue(Steps& s) {
    void* h = s.offline();
    for (size_t i = 0; i < iqs::commandapi::DeviceInterface::kMaxQueuedStacks; ++i)
        EXPECT_TRUE(s.connection(h)->PushStack(std::make_shared<iqs::ImageStackImpl>()));
    return s.write(h, "SetTriggerSoftware");
}
int triggerWithoutStack(Steps& s) {
    void* h = s.offline();
    s.ok(h, "SetCameraMode=1");
    return s.write(h, "SetTriggerSoftware");
}
int startTwice(Steps& s) {
    void* h = s.offline();
    s.ok(h, "SetAcquisitionStart=1");
    return s.write(h, "SetAcquisitionStart=1");
}
int autoExposureWithoutImages(Steps& s) { return s.write(s.offline(), "SetAutoExposure"); }
// The loaded stack's 28 images need mode 1; mode 2 takes 16.
int stackLoadWhileAcquiringInMode2(Steps& s, const std::string& load) {
    void* h = s.measured();
    s.ok(h, "SetStackAcquisitionMode=2");
    s.ok(h, "SetAcquisitionStart=1");
    return s.write(h, load);
}
int zMapOfAnotherSensor(Steps& s) {
    void* h = s.measured();
    s.loadAnotherSensorsState(h);
    return s.write(h, "SaveZMap=z.png");
}
int zMapInWrongMode(Steps& s) {
    void* h = s.measured();
    s.ok(h, "SetStackAcquisitionMode=2");
    return s.write(h, "SaveZMap=z.png");
}
int missingDatabase(Steps& s) { return s.write(s.offline(), "SetLoadSdb=missing.sdb"); }
int damagedDatabase(Steps& s) {
    s.garbage("bad.sdb");
    return s.write(s.offline(), "SetLoadSdb=bad.sdb");
}
int missingSettings(Steps& s) { return s.write(s.offline(), "SetLoadSettings=missing.set"); }
int refusedParameter(Steps& s) { return s.write(s.offline(), "SetGain=x"); }
int damagedStack(Steps& s) {
    s.garbage("bad.stack");
    return s.write(s.offline(), "SetLoadImageStack=bad.stack");
}

/// A database download answers what the load of the file it wrote answers; the sensor serves \p database.
int downloadFromSensor(Steps& s, const char* load, bool damaged) {
    iqs::test::OnlineSensorOptions options;
    options.databaseInWorkingFolder = false;
    void* h = s.online(options);
    if (damaged) s.sensor().Board().SetSensorDatabase(std::vector<uint8_t>(4096, 0x5a));
    else s.ok(h, std::string("SetSdbPath=") + kUnwritable);
    return s.write(h, load);
}

const Scenario kScenarios[] = {
    // Sensor database.
    {"SetLoadSdb", -105, missingDatabase},
    {"SetLoadSdb", -106, damagedDatabase},
    {"SetLoadSdbExpert", -105, [](Steps& s) { return s.write(s.offline(), "SetLoadSdbExpert=missing.sdb"); }},
    {"SetLoadSdbExpert", -106,
     [](Steps& s) {
         s.garbage("bad.sdb");
         return s.write(s.offline(), "SetLoadSdbExpert=bad.sdb");
     }},
    {"SetLoadSdbFromSensor", -105, [](Steps& s) { return downloadFromSensor(s, "SetLoadSdbFromSensor", false); }},
    {"SetLoadSdbFromSensor", -106, [](Steps& s) { return downloadFromSensor(s, "SetLoadSdbFromSensor", true); }},
    // Settings and state files.
    {"SetSaveSettings", -11, [](Steps& s) { return s.write(s.offline(), std::string("SetSaveSettings=") + kUnwritable); }},
    {"SetLoadSettings", -11, missingSettings},
    {"SetLoadSettings", -12,
     [](Steps& s) {
         std::ofstream("plain.set") << "<?xml version=\"1.0\"?>\n<SensorSettings/>\n";
         return s.write(s.offline(), "SetLoadSettings=plain.set");
     }},
    {"SetLoadSettings", -30,
     [](Steps& s) {
         void* h = s.offline();
         s.ok(h, "SetSaveSettings=mode1");
         s.ok(h, "SetStackAcquisitionMode=2");
         s.ok(h, "SetCameraMode=1");
         s.ok(h, "SetAcquisitionStart=1");
         return s.write(h, "SetLoadSettings=mode1.set");
     }},
    {"SetSaveAcquisitionState", -101, [](Steps& s) { return s.write(s.offline(), "SetSaveAcquisitionState=a"); }},
    {"SetSaveAcquisitionState", -11,
     [](Steps& s) { return s.write(s.measured(), std::string("SetSaveAcquisitionState=") + kUnwritable); }},
    {"SetLoadAcquisitionState", -11, [](Steps& s) { return s.write(s.offline(), "SetLoadAcquisitionState=missing.sta"); }},
    {"SetLoadAcquisitionState", -12,
     [](Steps& s) {
         s.garbage("bad.sta");
         return s.write(s.offline(), "SetLoadAcquisitionState=bad.sta");
     }},
    {"SetLoadAcquisitionState", -30,
     [](Steps& s) {
         void* h = s.measured();
         s.ok(h, "SetSaveAcquisitionState=mode1");
         return stackLoadWhileAcquiringInMode2(s, "SetLoadAcquisitionState=mode1.sta");
     }},
    // Camera.
    {"SetCameraHeartbeatTimeout", -12, [](Steps& s) { return s.write(s.offline(), "SetCameraHeartbeatTimeout=x"); }},
    {"SetCameraHeartbeatEnable", -12, [](Steps& s) { return s.write(s.offline(), "SetCameraHeartbeatEnable=x"); }},
    {"SetAutoExposure", -4,
     [](Steps& s) {
         void* h = s.online();
         s.sensor().Board().CloseConnections();
         // The next command to the board finds the link gone; the status follows.
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         int word = 0;
         do {
             s.write(h, "SetLEDOn");  // no command of the vocabulary: it goes to the board as written
             std::this_thread::sleep_for(std::chrono::milliseconds(10));
             EXPECT_EQ(Corvane_GetSensorStatus(h, &word), CommandApiResult_Ok);
         } while ((word & SensorStatus::Connected) != 0 && std::chrono::steady_clock::now() < deadline);
         return s.write(h, "SetAutoExposure");
     }},
    {"SetAutoExposure", -5, [](Steps& s) { return autoExposureWithStatus(s, SensorStatus::Overheated); }},
    {"SetAutoExposure", -30, [](Steps& s) { return autoExposureWithStatus(s, SensorStatus::TriggerInProgress); }},
    {"SetAutoExposure", -6, autoExposureWithoutImages},
    {"SetAutoExposure", -1000,
     [](Steps& s) {
         // A quarter of the camera's pixels saturated even at the lowest exposure and gain.
         iqs::test::DrivenSensor::Options options;
         options.hardwareVersion = "3.5.2";  // no mask: the whole frame is measured
         cv::Mat image = cv::Mat::zeros(camtest::kSensorHeight, camtest::kSensorWidth, CV_16UC1);
         image.rowRange(0, camtest::kSensorHeight / 4).setTo(65535);
         sim::SimFixedStack stack;
         stack.images = {image};
         stack.referenceExposureMs = 0.01;
         options.fixedStack = stack;
         return s.write(s.driven(options), "SetAutoExposure");
     }},
    // Acquisition.
    {"SetTriggerSoftware", -5, overheatedTrigger},
    {"SetTriggerSoftware", -100, fullQueue},
    {"SetTriggerSoftware", -101, triggerWithoutStack},
    {"SetAcquisitionStart", -5, overheatedStart},
    {"SetAcquisitionStart", -30, startTwice},
    {"SetAcquisitionStart", -31, [](Steps& s) { return s.write(s.offline(), "SetAcquisitionStart=0"); }},
    {"SetAcquisitionStop", -31, [](Steps& s) { return s.write(s.offline(), "SetAcquisitionStop"); }},
    {"SetCameraMode", -12, [](Steps& s) { return s.write(s.offline(), "SetCameraMode=2"); }},
    {"SetCameraMode", -10, [](Steps& s) { return s.write(s.offline(), "SetCameraMode=1.0"); }},
    {"SetStackAcquisitionMode", -12, [](Steps& s) { return s.write(s.offline(), "SetStackAcquisitionMode=x"); }},
    {"SetStackAcquisitionMode", -30,
     [](Steps& s) {
         void* h = s.offline();
         s.ok(h, "SetCameraMode=1");
         s.ok(h, "SetAcquisitionStart=1");
         return s.write(h, "SetStackAcquisitionMode=2");
     }},
    {"SetSettingsDefault", -30,
     [](Steps& s) {
         void* h = s.offline();
         s.ok(h, "SetCameraMode=1");
         s.ok(h, "SetStackAcquisitionMode=2");
         s.ok(h, "SetAcquisitionStart=1");
         return s.write(h, "SetSettingsDefault");
     }},
    // Image stacks and results.
    {"SetSaveImageStack", -101, [](Steps& s) { return s.write(s.offline(), "SetSaveImageStack=a.stack"); }},
    {"SetSaveImageStack", -106,
     [](Steps& s) {
         void* h = s.measured();
         s.loadAnotherSensorsState(h);
         return s.write(h, "SetSaveImageStack=a.stack");
     }},
    {"SetSaveImageStack", -11,
     [](Steps& s) { return s.write(s.measured(), std::string("SetSaveImageStack=") + kUnwritable); }},
    {"SetLoadImageStack", -11, [](Steps& s) { return s.write(s.offline(), "SetLoadImageStack=missing.stack"); }},
    {"SetLoadImageStack", -30,
     [](Steps& s) { return stackLoadWhileAcquiringInMode2(s, std::string("SetLoadImageStack=") + kStack); }},
    {"SetLoadImageStack", -1000, damagedStack},
    {"SetSaveHDRImageStack", -101, [](Steps& s) { return s.write(s.offline(), "SetSaveHDRImageStack=a"); }},
    {"SetSaveHDRImageStack", -106,
     [](Steps& s) {
         void* h = s.measuredMulti();
         s.loadAnotherSensorsState(h);
         return s.write(h, "SetSaveHDRImageStack=a");
     }},
    {"SetSaveHDRImageStack", -11,
     [](Steps& s) { return s.write(s.measuredMulti(), std::string("SetSaveHDRImageStack=") + kUnwritable); }},
    {"SetLoadHDRImageStack", -11, [](Steps& s) { return s.write(s.offline(), "SetLoadHDRImageStack=missing"); }},
    {"SetLoadHDRImageStack", -12,
     [](Steps& s) {
         // A multi-exposure stack file of one exposure.
         void* h = s.measured();
         const auto stack = s.connection(h)->LastImageStack();
         iqs::HdrImageStackImpl one;
         one.SetNumberOfExposures(1);
         one.SetExposureParams({"5000"}, {"0"});
         one.Push(stack);
         one.Save("one");
         return s.write(h, "SetLoadHDRImageStack=one.hdrstack");
     }},
    {"SetLoadHDRImageStack", -30,
     [](Steps& s) {
         void* h = s.measuredMulti();
         s.ok(h, "SetSaveHDRImageStack=two");
         return stackLoadWhileAcquiringInMode2(s, "SetLoadHDRImageStack=two.hdrstack");
     }},
    {"SetLoadHDRImageStack", -1000,
     [](Steps& s) {
         s.garbage("bad.hdrstack");
         return s.write(s.offline(), "SetLoadHDRImageStack=bad.hdrstack");
     }},
    {"SetLoadHDRFromStackList", -11, [](Steps& s) { return s.write(s.offline(), "SetLoadHDRFromStackList=missing"); }},
    {"SetLoadHDRFromStackList", -12,
     [](Steps& s) {
         std::ofstream("short.txt") << "nrStacks=2\n2000\n" << kStack << "\n";
         return s.write(s.offline(), "SetLoadHDRFromStackList=short.txt");
     }},
    {"SetLoadHDRFromStackList", -30,
     [](Steps& s) { return stackLoadWhileAcquiringInMode2(s, "SetLoadHDRFromStackList=" + Steps::stackList(2)); }},
    {"SetLoadHDRFromStackList", -1000,
     [](Steps& s) {
         std::ofstream("missing.txt") << "nrStacks=2\n2000\nmissing.stack\n3000\nmissing.stack\n";
         return s.write(s.offline(), "SetLoadHDRFromStackList=missing.txt");
     }},
    {"SaveImageStackPNG", -101, [](Steps& s) { return s.write(s.offline(), "SaveImageStackPNG=a"); }},
    {"SaveImageStackPNG", -11,
     [](Steps& s) { return s.write(s.measured(), std::string("SaveImageStackPNG=") + kUnwritable); }},
    {"SaveConfidenceImage", -101, [](Steps& s) { return s.write(s.offline(), "SaveConfidenceImage=a"); }},
    {"SaveConfidenceImage", -11,
     [](Steps& s) {
         void* h = s.measured();
         EXPECT_EQ(s.cloud(h), CommandApiResult_Ok);
         return s.write(h, std::string("SaveConfidenceImage=") + kUnwritable);
     }},
    {"SavePointCloud", -101, [](Steps& s) { return s.write(s.offline(), "SavePointCloud=a.txt"); }},
    {"SavePointCloud", -11,
     [](Steps& s) {
         void* h = s.measured();
         EXPECT_EQ(s.cloud(h), CommandApiResult_Ok);
         return s.write(h, std::string("SavePointCloud=") + kUnwritable);
     }},
    {"SaveCameraImage", -101, [](Steps& s) { return s.write(s.offline(), "SaveCameraImage=a.png"); }},
    {"SaveCameraImage", -11,
     [](Steps& s) {
         void* h = s.measured();
         s.ok(h, "SetCameraMode=0");
         std::vector<unsigned char> image(kPoints);
         EXPECT_EQ(Corvane_GetCameraImage(h, image.data(), kPoints, nullptr, 0), CommandApiResult_Ok);
         return s.write(h, std::string("SaveCameraImage=") + kUnwritable + ".png");
     }},
    {"SetCameraImageDistortion", -12, [](Steps& s) { return s.write(s.offline(), "SetCameraImageDistortion=x"); }},
    {"SaveZMap", -101, [](Steps& s) { return s.write(s.offline(), "SaveZMap=z.png"); }},
    {"SaveZMap", -105,
     [](Steps& s) {
         Steps::writeMeasurement();
         void* h = s.offline();
         s.ok(h, std::string("SetLoadImageStack=") + kStack);
         return s.write(h, "SaveZMap=z.png");
     }},
    {"SaveZMap", -106, zMapOfAnotherSensor},
    {"SaveZMap", -120, zMapInWrongMode},
    {"SaveZMap", -11, [](Steps& s) { return s.write(s.measured(), std::string("SaveZMap=") + kUnwritable + ".png"); }},
    {"SaveTIFF", -101, [](Steps& s) { return s.write(s.offline(), "SaveTIFF=a.tif"); }},
    {"SaveTIFF", -11,
     [](Steps& s) {
         void* h = s.measured();
         EXPECT_EQ(s.cloud(h), CommandApiResult_Ok);
         return s.write(h, std::string("SaveTIFF=") + kUnwritable);
     }},
    // Multi-exposure.
    {"SetMultiExposureEnabled", -12, [](Steps& s) { return s.write(s.offline(), "SetMultiExposureEnabled=2"); }},
    {"SetMultiExposureNumber", -12, [](Steps& s) { return s.write(s.offline(), "SetMultiExposureNumber=9"); }},
    {"SetMultiExposureTime1", -12, [](Steps& s) { return s.write(s.offline(), "SetMultiExposureTime3=999999999"); }},
    {"SetMultiExposureGain1", -12, [](Steps& s) { return s.write(s.offline(), "SetMultiExposureGain5=1000"); }},
    // Logs and service.
    {"SetFunctionLoggingEnabled", -12, [](Steps& s) { return s.write(s.offline(), "SetFunctionLoggingEnabled=x"); }},
    {"AnalyzeFading", -6, [](Steps& s) { return s.write(s.offline(), "AnalyzeFading"); }},
    // Queries.
    {"GetFirmwareVersion", -10,
     [](Steps& s) { return iqs::test::readData(s.offline(), "GetFirmwareVersion").result; }},
    // Every parameter command.
    {"Parameters", -12, refusedParameter},
    // The results table.
    {"Results", -2,
     [](Steps& s) {
         unsigned char bytes[1] = {0};
         return Corvane_WriteBuffer(s.offline(), bytes, 1, false, 0);
     }},
    {"Results", -3, [](Steps&) { return Corvane_WriteData(reinterpret_cast<void*>(0x10), "SetGain=1"); }},
    {"Results", -4, [](Steps& s) {
         s.offline();
         return Corvane_GetImageStack(nullptr, nullptr, 28);
     }},
    {"Results", -5, overheatedTrigger},
    {"Results", -6, autoExposureWithoutImages},
    {"Results", -10, [](Steps& s) { return s.write(s.offline(), "NoSuchCommand=1"); }},
    {"Results", -11, missingSettings},
    {"Results", -12, refusedParameter},
    {"Results", -13, [](Steps& s) { return iqs::test::readData(s.offline(), "GetPointCloudFormat", 1).result; }},
    {"Results", -30, startTwice},
    {"Results", -31, [](Steps& s) { return s.write(s.offline(), "SetAcquisitionStop"); }},
    {"Results", -32, [](Steps& s) { return s.cloud(s.offline()); }},
    {"Results", -100, fullQueue},
    {"Results", -101, triggerWithoutStack},
    {"Results", -102,
     [](Steps& s) {
         Steps::writeMeasurement();
         void* h = s.offline();
         s.ok(h, std::string("SetLoadSdb=") + kDatabase);
         s.ok(h, "SetCameraMode=1");
         return s.cloud(h);
     }},
    {"Results", -105, missingDatabase},
    {"Results", -106, damagedDatabase},
    {"Results", -120, zMapInWrongMode},
    {"Results", -1000, damagedStack},
};

std::string pairName(const std::string& command, int code) {
    return command + "_" + (code < 0 ? "minus" + std::to_string(-code) : std::to_string(code));
}

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << pairName(scenario.command, scenario.code); }

// Each documented pair has its scenario, and each scenario a documented pair.
TEST(DocumentedAnswersTest, EveryDocumentedCodeHasItsScenario) {
    std::set<DocumentedAnswer> scenarios;
    for (const Scenario& scenario : kScenarios)
        EXPECT_TRUE(scenarios.insert({scenario.command, scenario.code}).second)
            << "two scenarios for " << pairName(scenario.command, scenario.code);
    const std::set<DocumentedAnswer> documented = iqs::commandapi::DocumentedAnswers();
    for (const DocumentedAnswer& answer : documented)
        EXPECT_TRUE(scenarios.count(answer))
            << "the reference documents " << answer.command << " answering " << answer.code
            << ", which no scenario makes it answer";
    for (const DocumentedAnswer& answer : scenarios)
        EXPECT_TRUE(documented.count(answer))
            << "a scenario makes " << answer.command << " answer " << answer.code
            << ", which the reference does not document";
}

class DocumentedAnswerTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(DocumentedAnswerTest, ScenarioAnswersTheCode) {
    const Scenario& scenario = GetParam();
    int answer = 0;
    {
        Steps steps;
        answer = scenario.run(steps);
    }
    EXPECT_EQ(answer, scenario.code) << scenario.command;
}

INSTANTIATE_TEST_SUITE_P(Pairs, DocumentedAnswerTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return pairName(info.param.command, info.param.code);
                         });

}  // namespace documented_answers
}  // namespace
