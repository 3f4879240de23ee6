// A network camera with a small described model, online on 127.0.0.1 with an ephemeral GVCP port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "GvcpTestClient.h"
#include "gige/GevServerOptions.h"

namespace gige_test {

/// What the callbacks saw. Thread safety: the library calls from its threads; the test reads under mutex.
struct CallbackLog {
    // Guards every vector and readDelay below: the library's threads append through the log
    // callbacks while the test thread copies through writesSoFar and connectionsSoFar, so each
    // access takes this lock.
    std::mutex mutex;
    std::vector<std::string> reads;
    std::vector<std::string> writes;
    std::vector<bool> connections;
    // How long logRead waits after recording a read; zero means no wait. logRead copies it under
    // the lock, so a test may change it while the camera is online.
    std::chrono::milliseconds readDelay{0};
    // Set by start() before any callback is registered, because logRead dereferences it without a
    // check when DeviceTemperature is read.
    CGevCamera* camera = nullptr;

    // Returns a copy taken under the lock, so the test can compare it while callbacks keep
    // appending to the original.
    std::vector<std::string> writesSoFar() {
        std::lock_guard lock(mutex);
        return writes;
    }
    std::vector<bool> connectionsSoFar() {
        std::lock_guard lock(mutex);
        return connections;
    }
};

// Read callback: records the name and copies readDelay under the lock, then returns true. For
// DeviceTemperature it stores 37 into the model from inside the callback, so a test can check that
// the answer carries the value set during the read.
inline bool logRead(void* context, const char* name) {
    auto& log = *static_cast<CallbackLog*>(context);
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(log.mutex);
        log.reads.emplace_back(name);
        delay = log.readDelay;
    }
    // The wait runs after the lock is released, so logWrite, logConnection and the test's copies
    // are not held up for the whole delay.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (std::string(name) == "DeviceTemperature") log.camera->setIntValue("DeviceTemperature", 37);
    return true;
}
inline bool logWrite(void* context, const char* name) {
    auto& log = *static_cast<CallbackLog*>(context);
    std::lock_guard lock(log.mutex);
    log.writes.emplace_back(name);
    return true;
}
// Appends true on connect and false on disconnect, in the order the library reports them.
inline void logConnection(void* context, bool connected) {
    auto& log = *static_cast<CallbackLog*>(context);
    std::lock_guard lock(log.mutex);
    log.connections.push_back(connected);
}

inline GevServerOptions loopbackOptions() {
    GevServerOptions options;
    options.controlPort = 0;
    options.defaultAddress = "127.0.0.1";
    options.receiveBroadcast = false;
    options.interfaceAddresses = {"127.0.0.1"};
    options.pollInterval = std::chrono::milliseconds(5);
    return options;
}

/// Describes the features the tests use, as the bridge would.
inline void describe(CGevCamera& camera) {
    // start() calls this before goOnline; the recording camera tests show addFeature is refused
    // once a camera is online, so the whole model is described here first.
    camera.setDeviceInfo("Corvane", "CV-3D-100", "2.1.0", "Structured-light 3D sensor", "SN4711");
    camera.setMacAddress("02:11:22:33:44:55");
    camera.addCategory("DeviceControl", "Root");
    camera.addFeature(GEV_TYPE_FLOAT, "ExposureTime", "AcquisitionControl", GEV_ACCESS_RW, 0, true);
    camera.setFloatRange("ExposureTime", 10.0f, 100000.0f, 1.0f);
    camera.addFeature(GEV_TYPE_INTEGER, "DeviceTemperature", "DeviceControl", GEV_ACCESS_RO, 0, true);
    camera.setIntRange("DeviceTemperature", 0, 100, 1);
    camera.addFeature(GEV_TYPE_INTEGER, "LightBrightness", "DeviceControl", GEV_ACCESS_RW, 0, true);
    camera.setIntRange("LightBrightness", 0, 255, 1);
    camera.addFeature(GEV_TYPE_STRING, "AsciiCommand", "DeviceControl", GEV_ACCESS_RW, 0, true);
    camera.addFeature(GEV_TYPE_COMMAND, "TriggerSoftware", "AcquisitionControl", GEV_ACCESS_WO, 0, true);
    camera.addFeature(GEV_TYPE_ENUMERATION, "ComponentSelector", "ImageFormatControl", GEV_ACCESS_RW, 0, true);
    camera.addEnumEntry("ComponentSelector", "CameraImage", 0);
    camera.addEnumEntry("ComponentSelector", "Intensity", 1);
    camera.addEnumEntry("ComponentSelector", "Range", 2);
    camera.addFeature(GEV_TYPE_BOOLEAN, "ComponentEnable", "ImageFormatControl", GEV_ACCESS_RW, 0, true);
    // Limited to 0 or 1; the addElement below points ComponentEnable's pIsLocked at
    // regTLParamsLocked, the same link that makes a locked ExposureTime refuse writes in the
    // recording camera tests.
    camera.addFeature(GEV_TYPE_INTEGER, "TLParamsLocked", "DeviceControl", GEV_ACCESS_RW, 0, true);
    camera.setIntRange("TLParamsLocked", 0, 1, 1);
    camera.addElement("ComponentEnable", "pIsLocked", "regTLParamsLocked", true);
    camera.addPixelFormat("Mono16");
    camera.addPixelFormat("Coord3D_ABC32f");
    camera.setImageSize(64, 48, 0);
    camera.addChunkCategory("ChunkDataControl");
    camera.addChunk(0xFFFFF0, "ChunkTemperature", "ChunkDataControl", 1, 4, 0);
    camera.addEventCategory("EventControl");
    camera.addEvent(36864, "ExposureAutoEnd", "EventControl", 1, 1, 0);
    camera.addEvent(36868, "DLPReady", "EventControl", 1, 1, 0);
}

/// The address of a register node of the served XML (what a GenICam client looks up).
inline std::uint32_t registerAddress(const std::string& xml, const std::string& node) {
    // Parses the XML on each call; a parse failure or no matching node yields 0, so 0 also means
    // not found. Only direct children of RegisterDescription are searched. The Address text is
    // read as hexadecimal, so "0x1000" and "1000" both give 4096; std::stoul throws on empty or
    // non-hex text, which fails the test.
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str())) return 0;
    for (const auto& n : doc.child("RegisterDescription").children())
        if (node == n.attribute("Name").value())
            return static_cast<std::uint32_t>(std::stoul(n.child_value("Address"), nullptr, 16));
    return 0;
}

/// Takes the camera offline at the end of a scope, so that callbacks whose context lives in that scope have ended.
struct OfflineAtScopeEnd {
    CGevCamera& camera;
    ~OfflineAtScopeEnd() { camera.goOffline(); }
};

class NetworkCameraFixture : public testing::Test {
protected:
    void SetUp() override { start(loopbackOptions()); }

    // Order matters: log_.camera is set before the callbacks are registered because logRead uses
    // it, and the model is described before goOnline. A failed ASSERT_EQ returns from start with
    // xml_ empty and client_ null; called from SetUp, gtest then skips the test body. The XML and
    // the client are taken only after going online, when the served XML and the chosen port exist.
    void start(const GevServerOptions& options) {
        camera_ = createNetworkCamera(options);
        log_.camera = camera_.get();
        camera_->setReadCallback(&log_, logRead);
        camera_->setWriteCallback(&log_, logWrite);
        camera_->setConnectionCallback(&log_, logConnection);
        describe(*camera_);
        ASSERT_EQ(camera_->goOnline("127.0.0.1"), 0);
        xml_ = camera_->genicamXml();
        client_ = std::make_unique<GvcpTestClient>(camera_->controlPort());
        // Copied once here, so changing answerWait_ after start does not reach client_.
        client_->answerWait = answerWait_;
    }

    std::uint32_t address(const std::string& node) const { return registerAddress(xml_, node); }

    // Polls every 2 ms until the limit, then checks once more, so a condition that turns true
    // during the last sleep still counts. With the default 3000 ms that is up to about 1500 polls.
    template <typename Predicate>
    static bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (predicate()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return predicate();
    }

    /// How long the fixture's client waits for each answer: a bound for a failing test only.
    std::chrono::milliseconds answerWait_{1000};
    // Members end in reverse order: client_, xml_, camera_, and log_ last, so the camera whose
    // callbacks use log_ as context is destroyed before the log.
    CallbackLog log_;
    std::unique_ptr<CGevNetworkCamera> camera_;
    std::string xml_;
    std::unique_ptr<GvcpTestClient> client_;
};

}  // namespace gige_test
