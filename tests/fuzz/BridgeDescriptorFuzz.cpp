// Fuzz target: the XML descriptor the bridge reads from the sensor ("GetXmlDescriptor"), taken as the bridge takes
// it: connect and parse, the feature model built from its values, then a client that takes control, reads every
// feature of the served GenICam XML, writes each (every entry of an enumeration) and gives control back. The
// sensor is the test fake, which serves the input as its descriptor. Input: the descriptor, then optionally a NUL
// and the bytes the client's values are taken from. A query answer is read as a leading integer and number too.
// Invariant: the GenICam XML served for the model is well-formed, whatever texts the descriptor carries.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "CMainClass.h"
#include "FakeCorvane.h"
#include "FuzzSupport.h"
#include "SensorDescriptor.h"
#include "gige/RecordingCamera.h"

namespace {

using namespace std::chrono_literals;
using pellwick::test::FakeCorvane;

// Entries of one enumeration a client tries at most (a descriptor can give thousands of stack modes).
constexpr std::size_t kEntriesPerEnumeration = 8;
// Largest sensor the target takes: the acquisition thread sets aside its stream buffers for the whole sensor when it
// starts (about 40 bytes a pixel), which for a real sensor takes longer than an input should.
constexpr std::size_t kLargestSensor = std::size_t{1} << 18;

struct FeatureNode {
    std::string kind;  ///< the XML element: "Integer", "Float", ...
    std::string name;
    std::vector<std::string> entries;
};

std::vector<FeatureNode> servedFeatures(const std::string& xml) {
    tinyxml2::XMLDocument document;
    if (document.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS) {
        std::fprintf(stderr, "the served GenICam XML does not parse: %s\n", document.ErrorStr());
        std::abort();
    }
    std::vector<FeatureNode> features;
    const tinyxml2::XMLElement* root = document.RootElement();
    for (const auto* e = root ? root->FirstChildElement() : nullptr; e != nullptr; e = e->NextSiblingElement()) {
        const std::string kind = e->Name();
        const char* name = e->Attribute("Name");
        if (name == nullptr || (kind != "Integer" && kind != "Float" && kind != "String" && kind != "Boolean" &&
                                kind != "Command" && kind != "Enumeration"))
            continue;
        FeatureNode feature{kind, name, {}};
        for (const auto* entry = e->FirstChildElement("EnumEntry"); entry != nullptr;
             entry = entry->NextSiblingElement("EnumEntry"))
            if (const char* entryName = entry->Attribute("Name")) feature.entries.emplace_back(entryName);
        features.push_back(std::move(feature));
    }
    return features;
}

void readFeature(RecordingCamera& camera, const FeatureNode& f) {
    std::int64_t integer = 0;
    float number = 0.0f;
    std::string text;
    if (f.kind == "Float") {
        (void)camera.clientReadFloat(f.name, number);
    } else if (f.kind == "String") {
        (void)camera.clientReadString(f.name, text);
    } else if (f.kind != "Command") {
        (void)camera.clientReadInt(f.name, integer);
    }
}

void writeFeature(RecordingCamera& camera, const FeatureNode& f, corvane_fuzz::ByteReader& values) {
    if (f.kind == "Command") {
        (void)camera.clientExecute(f.name);
    } else if (f.kind == "Enumeration") {
        for (std::size_t i = 0; i < f.entries.size() && i < kEntriesPerEnumeration; ++i)
            (void)camera.clientWriteEnum(f.name, f.entries[i]);
        if (f.entries.size() > kEntriesPerEnumeration)
            (void)camera.clientWriteEnum(f.name, f.entries[values.below(f.entries.size())]);
    } else if (f.kind == "Float") {
        float current = 0.0f;
        (void)camera.clientReadFloat(f.name, current);
        (void)camera.clientWriteFloat(f.name, values.empty() ? current : values.number());
    } else if (f.kind == "String") {
        (void)camera.clientWriteString(f.name, values.text(64));
    } else if (f.kind == "Boolean") {
        (void)camera.clientWriteInt(f.name, values.byte() & 1);
    } else {
        std::int64_t current = 0;
        (void)camera.clientReadInt(f.name, current);
        (void)camera.clientWriteInt(f.name, values.empty() ? current : values.integer());
    }
}

void run(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find('\0');
    const std::string text = input.substr(0, end);
    (void)pellwick::leadingInteger(text);
    (void)pellwick::leadingNumber(text);
    pellwick::SensorDescriptor values;
    std::string failure;
    if (pellwick::parseDescriptorValues(text, values, failure) &&
        std::size_t{values.sensorWidth} * values.sensorHeight > kLargestSensor)
        return;

    FakeCorvane& sensor = FakeCorvane::instance();
    sensor.reset(text);
    sensor.setStatusWord(pellwick::test::kStatusConnected | pellwick::test::kStatusDatabaseLoaded);
    std::ostringstream out;
    RecordingCamera* camera = nullptr;
    pellwick::BridgeEnvironment environment;
    environment.out = &out;
    environment.err = &out;
    environment.interfaceList = [] { return std::vector<std::string>{"127.0.0.1"}; };
    environment.programPath = [] { return std::string("/opt/pellwick/Pellwick"); };
    environment.statusPeriod = 1h;  // one poll, then it waits for the shutdown
    environment.workerSettle = 0ms;
    environment.frameRetry = 1ms;
    environment.cameraFactory = [&camera] {
        auto made = createRecordingCamera();
        camera = made.get();
        return std::unique_ptr<CGevCamera>(std::move(made));
    };
    {
        pellwick::CMainClass bridge(environment);
        bridge.CollectInterfaces();
        if (!bridge.ConnectSensor("10.0.0.5", "fuzz") || !bridge.BuildFeatureModel("127.0.0.1", -1)) return;
        for (int part = 0; part <= 2; ++part) (void)pellwick::PartSize(bridge.Descriptor(), part);
        const auto features = servedFeatures(camera->genicamXml());
        corvane_fuzz::ByteReader values(data + (end == std::string::npos ? size : end + 1),
                                        end == std::string::npos ? 0 : size - end - 1);
        camera->clientConnect();
        for (const auto& feature : features) readFeature(*camera, feature);
        for (const auto& feature : features) {
            // Starting an acquisition is for the stream's own tests; a stop is written like any feature.
            if (feature.name == "AcquisitionStart" || feature.name == "TriggerSoftware") continue;
            writeFeature(*camera, feature, values);
            readFeature(*camera, feature);
        }
        camera->clientDisconnect();
        (void)servedFeatures(camera->genicamXml());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvane_fuzz::EnterScratchFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run(data, size);
    // What the fake keeps of this input goes with it, so libFuzzer sees no memory kept from one input to the next.
    FakeCorvane::instance().reset();
    return 0;
}
