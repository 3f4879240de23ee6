// Writes the starting corpus of every fuzz target with the project's own writers (stack, state and settings writers,
// the simulated board's reply codec, GVCP headers): corpus_writer <folder> makes <folder>/<target>/<inputs>.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "BigEndian.h"
#include "GvcpProtocol.h"
#include "commandapi/StateFile.h"
#include "core/FrameCVImpl.h"
#include "core/HdrImageStackImpl.h"
#include "core/ImageStackImpl.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/SimBoardCodec.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

fs::path root;

void put(const std::string& target, const std::string& name, const Bytes& bytes) {
    fs::create_directories(root / target);
    std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void put(const std::string& target, const std::string& name, const std::string& text) {
    put(target, name, Bytes(text.begin(), text.end()));
}

Bytes fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::shared_ptr<iqs::ImageStackImpl> stackOf(int type, std::vector<uint16_t> values) {
    auto stack = std::make_shared<iqs::ImageStackImpl>();
    stack->SetFramesRequired(static_cast<unsigned>(values.size()));
    for (uint16_t v : values) stack->Push(std::make_shared<iqs::FrameCVImpl>(cv::Mat(2, 3, type, cv::Scalar(v))));
    return stack;
}

std::shared_ptr<iqs::HdrImageStackImpl> multiExposure() {
    auto hdr = std::make_shared<iqs::HdrImageStackImpl>();
    hdr->SetNumberOfExposures(2);
    hdr->SetExposureParams({"100", "400"}, {"0", "0"});
    hdr->Push(stackOf(CV_16U, {200, 900}));
    hdr->Push(stackOf(CV_16U, {800, 3600}));
    return hdr;
}

void settingsFiles() {
    iqs::SensorSettingsImpl settings;
    put("settings_file", "user.set", settings.GetSensorSettingsBuffer());
    put("settings_file", "factory.set", settings.GetFactorySettingsBuffer());
    put("settings_file", "small.set", "<device><settings><gain><current>2</current></gain></settings></device>");
}

void stateFiles() {
    const std::string settings = iqs::SensorSettingsImpl().GetSensorSettingsBuffer();
    {
        std::ofstream out(root / "single.sta.tmp", std::ios::binary);
        iqs::commandapi::StateFileCodec::Write(out, "<device/>", {}, *stackOf(CV_8U, {1, 2, 3}));
    }
    {
        std::ofstream out(root / "multi.sta.tmp", std::ios::binary);
        iqs::commandapi::StateFileCodec::Write(out, settings, {{100, 0.0f}, {400, 6.0f}}, *multiExposure());
    }
    put("state_file", "single.sta", fileBytes(root / "single.sta.tmp"));
    put("state_file", "multi.sta", fileBytes(root / "multi.sta.tmp"));
    fs::remove(root / "single.sta.tmp");
    fs::remove(root / "multi.sta.tmp");
}

void stackFiles() {
    stackOf(CV_8U, {10, 20})->Save((root / "eight.tmp").string());
    stackOf(CV_16U, {1000, 2000, 3000})->Save((root / "sixteen.tmp").string());
    {
        std::ofstream out(root / "stream.tmp", std::ios::binary);
        stackOf(CV_16U, {5, 6})->Save(out);
    }
    for (const char* name : {"eight", "sixteen", "stream"}) {
        put("stack_file", std::string(name) + ".stack", fileBytes(root / (std::string(name) + ".tmp")));
        fs::remove(root / (std::string(name) + ".tmp"));
    }
    multiExposure()->Save((root / "multi").string());
    put("hdrstack_file", "multi.hdrstack", fileBytes(root / "multi.hdrstack"));
    fs::remove(root / "multi.hdrstack");
}

void stackLists() {
    put("stack_list", "two.txt", "nrStacks=2\n100\na.stack\n200\nb.stack\n");
    put("stack_list", "crlf.txt", "nrStacks=2\r\n300\r\nb.stack\r\n400\r\na.stack\r\n");
    put("stack_list", "none.txt", "nrStacks=\n");
    put("stack_list", "short.txt", "nrStacks=3\n1\na.stack\n");
}

void commandTexts() {
    const char* texts[] = {
        "SetGain=2",
        "GetGain",
        "SetExposureTime=5000\rSetLEDPower=10",
        "SetPointCloudFormat=XYZIC",
        "SetMultiExposureEnabled=1\rSetMultiExposureNumber=3\rSetMultiExposureTime2=1500",
        "SetSaveSettings=s\rSetLoadSettings=s.set",
        "SetSettingsDefault",
        "SetSDKOutlierFilter=1\rSetSDKOutlierFilterKernelSize=5",
        "GetXmlDescriptor",
        "GetSensorWidth",
        "SetRoi1Width=32\rSetRoi1OffsetX=8",
        "SetFunctionLoggingEnabled=0",
    };
    int i = 0;
    for (const char* text : texts) put("command_text", "text" + std::to_string(i++), text);
}

Bytes gvcp(uint8_t flags, uint16_t command, uint16_t requestId, const Bytes& payload) {
    Bytes packet{gige::gvcp::kKey, flags};
    gige::appendU16(packet, command);
    gige::appendU16(packet, static_cast<uint16_t>(payload.size()));
    gige::appendU16(packet, requestId);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

Bytes words(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t v : values) gige::appendU32(out, v);
    return out;
}

void gvcpDatagrams() {
    constexpr uint8_t ack = gige::gvcp::kFlagAckRequired;
    put("gvcp_datagram", "discovery", gvcp(ack, gige::gvcp::kDiscoveryCmd, 1, {}));
    put("gvcp_datagram", "readreg", gvcp(ack, gige::gvcp::kReadRegCmd, 2, words({0x0A00, 0x0934, 0x10000})));
    put("gvcp_datagram", "control", gvcp(ack, gige::gvcp::kWriteRegCmd, 3, words({0x0A00, 2})));
    put("gvcp_datagram", "writereg", gvcp(ack, gige::gvcp::kWriteRegCmd, 4, words({0x10000, 640, 0x0D00, 1500})));
    put("gvcp_datagram", "readmem", gvcp(ack, gige::gvcp::kReadMemCmd, 5, words({0x0200, 512})));
    put("gvcp_datagram", "writemem", gvcp(ack, gige::gvcp::kWriteMemCmd, 6, words({0x10008, 0x41200000})));
    put("gvcp_datagram", "resend", gvcp(0, gige::gvcp::kPacketResendCmd, 7, words({0x00000001, 1, 3})));
    put("gvcp_datagram", "resend_extended",
        gvcp(gige::gvcp::kFlagExtendedIds, gige::gvcp::kPacketResendCmd, 8, words({0, 0, 1, 1, 3})));
    put("gvcp_datagram", "event_ack", gvcp(0, gige::gvcp::kEventAck, 9, {}));
}

void bridgeDescriptors() {
    iqs::SensorSettingsImpl settings;
    put("bridge_descriptor", "settings.xml", settings.GetSensorSettingsBuffer());
    put("bridge_descriptor", "descriptor.xml", fileBytes(CORVANE_FUZZ_DESCRIPTOR));
    put("bridge_descriptor", "answer", "41.5");
}

void limaReplies() {
    using corvane_sim::SimBoardCodec;
    const Bytes container = SimBoardCodec::EncodeSettingsContainer(
        SimBoardCodec::kUserSettingsId, "<device><settings><gain><current>1</current></gain></settings></device>");
    const Bytes database(16, 0xA5);
    const auto round = [&](const std::string& end, const std::string& status) {
        std::string text = "Temperature=41.5" + end + status + end;   // GetTemperature
        text += status + end;                                           // SetLED=1
        text += "SdbGetChecksum=1A2B3C4D" + end + status + end;         // raw request
        text += "123456789" + end + status + end;                       // trigger: time stamp, status
        text += SimBoardCodec::SizeLine(database.size(), true) + end;  // database download
        text += std::string(database.begin(), database.end()) + status + end;
        text += SimBoardCodec::SizeLine(container.size(), true) + end;  // settings download
        text += std::string(container.begin(), container.end()) + status + end;
        text += "Heartbeat=1" + end + "Heartbeat=2" + end + "Heartbeat=done" + end + status + end;
        text += "OK" + end;  // raw send
        return text;
    };
    put("lima_replies", "round", round("\r", "OK"));
    put("lima_replies", "round_bad", round("\r", "BAD"));
    put("lima_replies", "round_hot", round("\r", "HighTemperatureStatus"));
    put("lima_replies", "round_crlf", round("\r\n", "OK"));
    put("lima_replies", "short", std::string("Temperature=41.5\rOK\rOK\r"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    fs::create_directories(root);
    settingsFiles();
    stateFiles();
    stackFiles();
    stackLists();
    commandTexts();
    gvcpDatagrams();
    bridgeDescriptors();
    limaReplies();
    std::ofstream(root / ".written") << "corpus\n";
    return 0;
}
