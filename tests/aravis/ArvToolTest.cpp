// arv-tool-0.8 against the network camera: listing, the XML (checked by xmllint too), feature reads and writes
// through the callbacks, and a write refused while another client holds control.
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "NetworkCameraFixture.h"
#include "support/PrivateNetwork.h"
#include "support/RunCommand.h"

namespace {

using corvane_test::kChildFailed;
using corvane_test::kChildPassed;
using corvane_test::kChildSkipped;

using corvane_test::CommandResult;

using corvane_test::runCommand;

/// The camera on GVCP's own port of 127.0.0.1, also receiving limited broadcasts.
struct ServedCamera {
    // Builds the camera for address, and the empty string is used below to serve every interface.
    // The log gets the camera pointer before its read, write and connection callbacks are set, and
    // online records whether goOnline returned 0.
    explicit ServedCamera(const std::string& address = "127.0.0.1") {
        GevServerOptions options;
        options.defaultAddress = address;
        options.interfaceAddresses = {"127.0.0.1"};
        camera = createNetworkCamera(options);
        log.camera = camera.get();
        camera->setReadCallback(&log, gige_test::logRead);
        camera->setWriteCallback(&log, gige_test::logWrite);
        camera->setConnectionCallback(&log, gige_test::logConnection);
        gige_test::describe(*camera);
        online = camera->goOnline(address) == 0;
    }
    gige_test::CallbackLog log;
    std::unique_ptr<CGevNetworkCamera> camera;
    bool online = false;
};

// Puts text, the exit code and the command's output into why and always returns kChildFailed, so
// callers can write return fail(...).
int fail(std::string& why, const std::string& text, const CommandResult& r) {
    why = text + " (exit " + std::to_string(r.exitCode) + "): " + r.output;
    return kChildFailed;
}

using corvane_test::expectPassed;

TEST(ArvToolTest, ListsTheDevice) {
    expectPassed(corvane_test::runInPrivateNetwork([](std::string& why) {
        ServedCamera served;
        if (!served.online) return why = "not online", kChildFailed;
        // arv-tool-0.8 without arguments lists the cameras it finds; its output must name the
        // device together with 127.0.0.1.
        const auto r = runCommand("arv-tool-0.8");
        if (r.exitCode != 0 || r.output.find("Corvane-CV-3D-100-SN4711 (127.0.0.1)") == std::string::npos)
            return fail(why, "listing", r);
        return kChildPassed;
    }));
}

TEST(ArvToolTest, ListsTheDeviceServedOnEveryInterface) {
    expectPassed(corvane_test::runInPrivateNetwork([](std::string& why) {
        ServedCamera served("");
        if (!served.online) return why = "not online", kChildFailed;
        // The discovery answer names the address the request came in on.
        const auto r = runCommand("arv-tool-0.8 && arv-tool-0.8 -a 127.0.0.1 control Width");
        // The && runs the second call only after the listing succeeded, and Width = 64 shows that
        // control works at the address from the answer.
        if (r.exitCode != 0 || r.output.find("Corvane-CV-3D-100-SN4711 (127.0.0.1)") == std::string::npos ||
            r.output.find("Width = 64") == std::string::npos)
            return fail(why, "listing", r);
        return kChildPassed;
    }));
}

TEST(ArvToolTest, ReadsTheXmlThatXmllintAccepts) {
    expectPassed(corvane_test::runInPrivateNetwork([](std::string& why) {
        ServedCamera served;
        if (!served.online) return why = "not online", kChildFailed;
        // The shell redirect writes the tool's XML into genicam.xml in the working directory.
        const auto r = runCommand("arv-tool-0.8 -a 127.0.0.1 genicam > genicam.xml");
        if (r.exitCode != 0) return fail(why, "genicam", r);
        std::ifstream in("genicam.xml");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string served_xml = served.camera->genicamXml();
        // arv-tool prints the buffer as a C string although it holds no NUL, so bytes past the document may follow.
        if (text.compare(0, served_xml.size(), served_xml) != 0) return why = "XML differs from the served one", kChildFailed;
        // Only the prefix that matches the served document is written out, so xmllint sees no
        // trailing bytes.
        std::ofstream("genicam-read.xml") << text.substr(0, served_xml.size());
        const auto lint = runCommand("xmllint --noout genicam-read.xml");
        if (lint.exitCode != 0) return fail(why, "xmllint", lint);
        return kChildPassed;
    }));
}

TEST(ArvToolTest, ReadsAndWritesFeaturesThroughTheCallbacks) {
    expectPassed(corvane_test::runInPrivateNetwork([](std::string& why) {
        ServedCamera served;
        if (!served.online) return why = "not online", kChildFailed;
        // One run writes ExposureTime, LightBrightness and ComponentSelector in that order and
        // reads the rest, including ExposureTime after its write.
        const auto r = runCommand("arv-tool-0.8 -a 127.0.0.1 control ExposureTime=2500 LightBrightness=42 ExposureTime "
                           "DeviceTemperature Width PixelFormat DeviceVendorName ComponentSelector=Range");
        if (r.exitCode != 0) return fail(why, "control", r);
        for (const char* expected : {"ExposureTime = 2500", "LightBrightness = 42", "DeviceTemperature = 37",
                                     "Width = 64", "PixelFormat = Mono8", "ComponentSelector = Range"})
            if (r.output.find(expected) == std::string::npos) return fail(why, std::string("missing ") + expected, r);
        float exposure = 0;
        std::int64_t brightness = 0, component = 0;
        // The values are then read from the camera itself, so a write that the tool only echoed
        // would fail; Range must be stored as 2.
        served.camera->getFloatValue("ExposureTime", exposure);
        served.camera->getIntValue("LightBrightness", brightness);
        served.camera->getIntValue("ComponentSelector", component);
        if (exposure != 2500.0f || brightness != 42 || component != 2) return fail(why, "values not stored", r);
        const auto writes = served.log.writesSoFar();
        // Exactly the three written features, in command-line order; none of the reads may appear
        // as a write.
        if (writes != std::vector<std::string>{"ExposureTime", "LightBrightness", "ComponentSelector"})
            return fail(why, "write callbacks", r);
        // The lock is held to the end of the lambda while reads and connections are read directly.
        std::lock_guard lock(served.log.mutex);
        if (std::find(served.log.reads.begin(), served.log.reads.end(), "DeviceTemperature") == served.log.reads.end())
            return fail(why, "no read callback", r);
        // The first connection event recorded must be true.
        if (served.log.connections.empty() || served.log.connections.front() != true) return fail(why, "no connection", r);
        return kChildPassed;
    }));
}

TEST(ArvToolTest, WriteWithoutControlIsRefused) {
    expectPassed(corvane_test::runInPrivateNetwork([](std::string& why) {
        ServedCamera served;
        if (!served.online) return why = "not online", kChildFailed;
        // Another GVCP client on port 3956 takes control first, so arv-tool runs as a second
        // client.
        gige_test::GvcpTestClient holder(3956);
        if (!holder.takeControl()) return why = "holder could not take control", kChildFailed;
        const auto r = runCommand("arv-tool-0.8 -a 127.0.0.1 control LightBrightness=7");
        std::int64_t brightness = -1;
        served.camera->getIntValue("LightBrightness", brightness);
        // LightBrightness must still read 0, and no write callback may have run.
        if (brightness != 0 || !served.log.writesSoFar().empty()) return fail(why, "write went through", r);
        // Either access-denied or the substring rror, which matches Error and error, in the output
        // counts as the tool reporting the refusal.
        if (r.output.find("access-denied") == std::string::npos && r.output.find("rror") == std::string::npos)
            return fail(why, "no error reported", r);
        return kChildPassed;
    }));
}

}  // namespace
