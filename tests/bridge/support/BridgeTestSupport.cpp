// Shared pieces of the bridge tests.
#include "BridgeTestSupport.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

namespace pellwick::test {

namespace {

// Walks a colon-separated path from the document node, taking at each step the first child element
// with that segment's name, so the first segment names the root; for "device:general:mac" that is
// root device, then general, then mac. A missing segment throws std::invalid_argument, so a
// mistyped path fails the test instead of editing nothing.
tinyxml2::XMLElement* find(tinyxml2::XMLDocument& document, const std::string& path) {
    tinyxml2::XMLNode* node = &document;
    std::size_t start = 0;
    while (node != nullptr) {
        const auto end = path.find(':', start);
        // When no further colon is found, npos as the length takes the rest of the path as the
        // last segment.
        node = node->FirstChildElement(path.substr(start, end == std::string::npos ? end : end - start).c_str());
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (node == nullptr) throw std::invalid_argument("no element " + path);
    return node->ToElement();
}

std::string print(tinyxml2::XMLDocument& document) {
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    return printer.CStr();
}

}  // namespace

// Reads the fixture in binary mode so its bytes reach the fake sensor unchanged;
// PELLWICK_TEST_DATA gives the data directory.
std::string fixtureDescriptor() {
    std::ifstream in(std::string(PELLWICK_TEST_DATA) + "/descriptor.xml", std::ios::binary);
    if (!in) throw std::runtime_error("descriptor fixture missing");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string withValue(const std::string& xml, const std::string& path, const std::string& value) {
    tinyxml2::XMLDocument document;
    document.Parse(xml.c_str());
    find(document, path)->SetText(value.c_str());
    return print(document);
}

std::string without(const std::string& xml, const std::string& path) {
    tinyxml2::XMLDocument document;
    document.Parse(xml.c_str());
    auto* element = find(document, path);
    // Deleting through the parent removes the element together with its whole subtree.
    element->Parent()->DeleteChild(element);
    return print(document);
}

// Tick counts come from ticks_, which setTicks changes, and the millisecond periods keep the
// bridge's timed loops short under test. The factory keeps a raw pointer to the camera it hands
// over, so camera() still reaches it after the bridge takes ownership.
BridgeHarness::BridgeHarness() {
    environment.out = &out_;
    environment.err = &err_;
    environment.tickCount = [this] { return ticks_.load(); };
    environment.programPath = [] { return std::string("/opt/pellwick/Pellwick"); };
    environment.statusPeriod = std::chrono::milliseconds(2);
    environment.workerSettle = std::chrono::milliseconds(1);
    environment.frameRetry = std::chrono::milliseconds(1);
    environment.cameraFactory = [this] {
        auto camera = createRecordingCamera();
        camera_ = camera.get();
        return std::unique_ptr<CGevCamera>(std::move(camera));
    };
}

BridgeHarness::~BridgeHarness() { destroy(); }

CMainClass& BridgeHarness::make() {
    main_ = std::make_unique<CMainClass>(environment);
    return *main_;
}

void BridgeHarness::destroy() { main_.reset(); }

// While the bridge exists its own threads may write to the captured stream, so reads take its
// outputMutex; after destroy() the stream is read without a lock.
std::string BridgeHarness::out() const {
    if (main_) {
        std::lock_guard lock(main_->outputMutex);
        return out_.str();
    }
    return out_.str();
}

std::string BridgeHarness::err() const {
    if (main_) {
        std::lock_guard lock(main_->outputMutex);
        return err_.str();
    }
    return err_.str();
}

// The status word is set before connecting so the fake reports a loaded database. ASSERT_TRUE
// returns from this void method on failure, so a failed connect skips the build, and out() is
// attached to the failure message.
void BridgeHarness::connectAndBuild(const std::string& serverIp, int interfaceIndex) {
    FakeCorvane::instance().setStatusWord(kStatusConnected | kStatusDatabaseLoaded);
    auto& m = main_ ? *main_ : make();
    ASSERT_TRUE(m.ConnectSensor("10.0.0.5", "")) << out();
    ASSERT_TRUE(m.BuildFeatureModel(serverIp, interfaceIndex)) << out();
}

// Both lambdas are replaced before connectAndBuild, so the camera factory run during the build
// makes the network camera. If the factory never runs, networkCamera_ keeps its earlier value,
// which starts as null.
CGevNetworkCamera* BridgeHarness::connectOnLoopback(const GevServerOptions& options) {
    environment.interfaceList = [] { return std::vector<std::string>{"127.0.0.1"}; };
    environment.cameraFactory = [this, options] {
        auto camera = createNetworkCamera(options);
        networkCamera_ = camera.get();
        return std::unique_ptr<CGevCamera>(std::move(camera));
    };
    connectAndBuild("127.0.0.1", -1);
    return networkCamera_;
}

}  // namespace pellwick::test
