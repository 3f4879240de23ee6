// Writes the starting corpus of every fuzz target with the project's own writers (stack, state and settings writers,
// the simulated board's reply codec, GVCP headers, and for the online command target the files a connection to its
// simulated sensor saves), and adds the committed inputs:
// corpus_writer <folder> <inputs folder> makes <folder>/<target>/<inputs>, copying <inputs folder>/<target>/<files>.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include <stdlib.h>

#include "BigEndian.h"
#include "Bootstrap.h"
#include "GvcpProtocol.h"
#include "GvcpRequestsDevice.h"
#include "OnlineFuzzSensor.h"
#include "commandapi/StateFile.h"
#include "core/FrameCVImpl.h"
#include "core/HdrImageStackImpl.h"
#include "core/ImageStackImpl.h"
#include "corvane/CorvaneApi.h"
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
    for (const char* text : texts) {
        put("command_text", "text" + std::to_string(i), text);
        put("command_text_online", "text" + std::to_string(i), text);
        ++i;
    }
}

// Texts that measure: a cloud of a single stack, of two exposures, with filters on.
void measuringTexts() {
    const char* texts[] = {
        "SetCameraMode=1\rSetAcquisitionStart=1\rSetTriggerSoftware",
        "SetCameraMode=1\rSetMultiExposureEnabled=1\rSetMultiExposureNumber=2\rSetMultiExposureTime2=8000\r"
        "SetAcquisitionStart=1\rSetTriggerSoftware",
        "SetCameraMode=1\rSetSDKOutlierFilter=1\rSetSDKSORFilter=1\rSetSDKConfidenceFilter=1\rSetStackAcquisitionMode=2"
        "\rSetAcquisitionStart=1\rSetTriggerSoftware",
    };
    int i = 0;
    for (const char* text : texts) put("command_text_online", "measure" + std::to_string(i++), text);
}

/// \brief Saves, on \p connection to the online target's sensor, the files of its load inputs, each after the load
/// command that takes it and a line end: the sensor's own settings, then a single stack in stack mode 2 with other
/// values, then two exposures; then loads of those files in series. Throws std::runtime_error naming a refused command
/// or a cloud that is not measured.
void saveOnlineSeeds(void* connection) {
    const auto command = [&](const std::string& text) {
        const int code = Corvane_WriteData(connection, text.c_str());
        if (code != 0) throw std::runtime_error("\"" + text + "\" answers " + std::to_string(code));
    };
    const auto measure = [&] {
        command("SetAcquisitionStart=1");
        command("SetTriggerSoftware");
        std::vector<double> xyz(3 * static_cast<size_t>(corvane_fuzz::OnlineFuzzSensor::kPoints));
        PointCloudBuffers buffers{xyz.data(), nullptr, nullptr};
        const int code =
            Corvane_GetPointCloud(connection, &buffers, static_cast<int>(xyz.size() * 8), nullptr, 60000);
        if (code != 0) throw std::runtime_error("Corvane_GetPointCloud answers " + std::to_string(code));
        command("SetAcquisitionStart=0");
        // The inputs reach the processor's points: most of the plane is measured.
        size_t measured = 0;
        for (size_t i = 2; i < xyz.size(); i += 3) measured += xyz[i] != -1.0 ? 1 : 0;
        if (measured * 10 < xyz.size() / 3 * 8)
            throw std::runtime_error(std::to_string(measured) + " of " + std::to_string(xyz.size() / 3) +
                                     " points measured");
    };
    std::map<std::string, Bytes> files;
    const auto loadInput = [&](const std::string& name, const std::string& load, const std::string& save,
                          const std::string& file) {
        command(save);
        const std::string head = load + "\n";
        Bytes bytes(head.begin(), head.end());
        const Bytes saved = fileBytes(file);
        if (saved.empty()) throw std::runtime_error("nothing saved by \"" + save + "\"");
        files[file] = saved;
        bytes.insert(bytes.end(), saved.begin(), saved.end());
        put("command_text_online", name, bytes);
    };
    // "<load command>=<byte count>\n<file>" for each load in turn.
    const auto series = [&](const std::string& folder, const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& loads) {
        Bytes bytes;
        for (const auto& [load, file] : loads) {
            const Bytes& saved = files.at(file);
            const std::string head = load + "=" + std::to_string(saved.size()) + "\n";
            bytes.insert(bytes.end(), head.begin(), head.end());
            bytes.insert(bytes.end(), saved.begin(), saved.end());
        }
        put(folder, name, bytes);
    };
    command("SetCameraMode=1");
    loadInput("load_own.set", "SetLoadSettings", "SetSaveSettings=own", "own.set");
    for (const char* text : {"SetStackAcquisitionMode=2", "SetExposureTime=4000", "SetGain=1", "SetLEDPower=12",
                             "SetSDKOutlierFilter=1"})
        command(text);
    measure();
    loadInput("load_mode2.set", "SetLoadSettings", "SetSaveSettings=mode2", "mode2.set");
    loadInput("load_single.sta", "SetLoadAcquisitionState", "SetSaveAcquisitionState=single", "single.sta");
    loadInput("load_single.stack", "SetLoadImageStack", "SetSaveImageStack=single.stack", "single.stack");
    for (const char* text : {"SetMultiExposureEnabled=1", "SetMultiExposureNumber=2", "SetMultiExposureTime1=3000",
                             "SetMultiExposureTime2=6000", "SetMultiExposureGain1=0", "SetMultiExposureGain2=1"})
        command(text);
    measure();
    loadInput("load_multi.set", "SetLoadSettings", "SetSaveSettings=multi", "multi.set");
    loadInput("load_multi.sta", "SetLoadAcquisitionState", "SetSaveAcquisitionState=multi", "multi.sta");
    loadInput("load_multi.hdrstack", "SetLoadHDRImageStack", "SetSaveHDRImageStack=multi", "multi.hdrstack");
    {
        // The two-exposure state with part of its merged phase images copied over its Gray-code images, as a fuzz
        // run found it: the stripes it decodes give points outside the sensor's measuring volume, which online and
        // offline connections alike leave out.
        Bytes bytes = fileBytes("multi.sta");
        constexpr size_t kMergedBytes = 16 * size_t{corvane_fuzz::OnlineFuzzSensor::kPoints} * 2;
        constexpr size_t kFrom = 9638;
        constexpr size_t kTo = 2572;
        constexpr size_t kCopied = 1785;
        if (bytes.size() < kMergedBytes) throw std::runtime_error("multi.sta holds no merged images");
        const size_t merged = bytes.size() - kMergedBytes;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(merged + kFrom), kCopied,
                    bytes.begin() + static_cast<std::ptrdiff_t>(merged + kTo));
        const std::string head = "SetLoadAcquisitionState\n";
        bytes.insert(bytes.begin(), head.begin(), head.end());
        put("command_text_online", "load_multi_stripes_copied.sta", bytes);
    }

    const std::pair<std::string, std::string> single{"SetLoadAcquisitionState", "single.sta"};
    const std::pair<std::string, std::string> multi{"SetLoadAcquisitionState", "multi.sta"};
    const std::pair<std::string, std::string> stack{"SetLoadImageStack", "single.stack"};
    const std::pair<std::string, std::string> hdrStack{"SetLoadHDRImageStack", "multi.hdrstack"};
    const std::pair<std::string, std::string> multiSettings{"SetLoadSettings", "multi.set"};
    const std::pair<std::string, std::string> modeTwo{"SetLoadSettings", "mode2.set"};
    series("command_text_online", "series_states", {single, multi, single, multi});
    series("command_text_online", "series_multi_hdrstack", {multi, hdrStack, single, hdrStack});
    series("command_text_online", "series_settings_hdrstack", {multiSettings, hdrStack, modeTwo, stack});
    series("command_text_online", "series_stacks", {single, stack, modeTwo, multi, hdrStack});
    series("command_text_online", "series_multi_stack", {multi, stack});
    series("command_text_online", "series_multi_stack_single", {multi, stack, single, hdrStack, stack});
}

/// \brief The online target's load inputs, saved by a connection to its sensor in a temporary folder (the sensor keeps
/// its database in the working directory). \return false after a line naming what failed.
bool onlineLoads() {
    std::string pattern = (fs::temp_directory_path() / "corvane-inputs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "online inputs: no temporary folder\n");
        return false;
    }
    const fs::path back = fs::current_path();
    fs::current_path(pattern);
    std::string failure;
    {
        corvane_fuzz::OnlineFuzzSensor sensor;
        void* const connection = sensor.Connect(sensor.LinkOptions());
        try {
            if (connection == nullptr) throw std::runtime_error("no connection to the simulated sensor");
            saveOnlineSeeds(connection);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        corvane_fuzz::OnlineFuzzSensor::Disconnect(connection);
    }
    fs::current_path(back);
    fs::remove_all(pattern);
    if (!failure.empty()) std::fprintf(stderr, "online inputs: %s\n", failure.c_str());
    return failure.empty();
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

// One input of the GVCP target: each datagram after the byte naming its client (0 or 1), separated by "--next--".
Bytes sequence(const std::vector<std::pair<uint8_t, Bytes>>& datagrams) {
    static const std::string separator = "--next--";
    Bytes out;
    for (const auto& [client, datagram] : datagrams) {
        if (!out.empty()) out.insert(out.end(), separator.begin(), separator.end());
        out.push_back(client);
        out.insert(out.end(), datagram.begin(), datagram.end());
    }
    return out;
}

void gvcpDatagrams() {
    namespace reg = gige::reg;
    using namespace gige::gvcp;
    constexpr uint8_t ack = kFlagAckRequired;
    const auto single = [](const std::string& name, const Bytes& datagram) {
        put("gvcp_datagram", name, sequence({{0, datagram}}));
    };
    single("discovery", gvcp(ack, kDiscoveryCmd, 1, {}));
    single("readreg", gvcp(ack, kReadRegCmd, 2, words({reg::kControlPrivilege, reg::kGvcpCapability, 0x10000})));
    single("readmem", gvcp(ack, kReadMemCmd, 5, words({reg::kXmlUrl0, 512})));
    single("event_ack", gvcp(0, kEventAck, 9, {}));
    // A client takes control, sets up the stream, reads the XML, asks for packets of the kept block, and leaves.
    put("gvcp_datagram", "session",
        sequence({{0, gvcp(ack, kDiscoveryCmd, 1, {})},
                  {0, gvcp(ack, kWriteRegCmd, 2, words({reg::kControlPrivilege, reg::kControlAccess}))},
                  {0, gvcp(ack, kWriteRegCmd, 3,
                           words({reg::kScpHostPort, 40000, reg::kScda, 0x7F000001, reg::kScpsPacketSize, 576}))},
                  {0, gvcp(ack, kReadMemCmd, 4, words({reg::kXmlUrl0, 128}))},
                  {0, gvcp(ack, kReadMemCmd, 5, words({0x100000, 512}))},
                  {0, gvcp(0, kPacketResendCmd, 6, words({1, 1, 3}))},
                  {0, gvcp(kFlagExtendedIds, kPacketResendCmd, 7, words({0, 0, 2, 0, 1}))},
                  {0, gvcp(ack, kReadRegCmd, 8, words({reg::kHeartbeatTimeout, 0x10000, 0x10004}))},
                  {0, gvcp(ack, kWriteRegCmd, 9, words({0x10000, 640, 0x10004, 480}))},
                  {0, gvcp(ack, kWriteMemCmd, 10, words({0x10008, 0x41200000}))},
                  {0, gvcp(0, kPacketResendCmd, 11, words({2, 0, 0xFFFFFFFF}))},
                  {0, gvcp(ack, kWriteRegCmd, 12, words({reg::kControlPrivilege, 0}))}}));
    // Two clients: the second is refused while the first holds exclusive control, then takes it.
    put("gvcp_datagram", "two_clients",
        sequence({{0, gvcp(ack, kWriteRegCmd, 1, words({reg::kControlPrivilege, reg::kExclusiveAccess}))},
                  {1, gvcp(ack, kReadRegCmd, 1, words({reg::kControlPrivilege}))},
                  {1, gvcp(ack, kWriteRegCmd, 2, words({reg::kControlPrivilege, reg::kControlAccess}))},
                  {0, gvcp(ack, kWriteRegCmd, 2, words({reg::kControlPrivilege, 0}))},
                  {1, gvcp(ack, kWriteRegCmd, 3, words({reg::kControlPrivilege, reg::kControlAccess}))},
                  {1, gvcp(ack, kWriteRegCmd, 3, words({reg::kControlPrivilege, reg::kControlAccess}))},
                  {1, gvcp(ack, kWriteRegCmd, 4, words({reg::kMcpHostPort, 40001, reg::kMcda, 0x7F000001}))}}));
    // Requests the server refuses: bad lengths, unknown commands, writes without control.
    put("gvcp_datagram", "refused",
        sequence({{0, gvcp(ack, kWriteRegCmd, 1, words({0x10000}))},
                  {0, gvcp(ack, 0x1234, 2, {})},
                  {0, gvcp(ack, kWriteMemCmd, 3, words({0x10000, 1}))},
                  {0, Bytes{kKey, ack, 0x00, 0x80, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00}},  // length beyond the datagram
                  {0, gvcp(ack, kReadMemCmd, 5, words({0x0201, 3}))},
                  {0, gvcp(ack, kForceIpCmd, 6, words({0, 0, 0, 0}))}}));
}

// Inputs of the gvcp_requests target: steps of a byte (client in bits 0-3, 0x10 for "at once", device delay in bits
// 5-6, 0x80 for a refusing device) and a datagram. The registers are those the target's device serves.
void gvcpRequests() {
    namespace reg = gige::reg;
    using namespace gige::gvcp;
    auto camera = createNetworkCamera(corvane_fuzz::gvcp_requests::options());
    corvane_fuzz::gvcp_requests::describe(*camera);
    if (camera->goOnline("127.0.0.1") != 0) throw std::runtime_error("the GVCP device does not go online");
    const std::string xml = camera->genicamXml();
    camera->goOffline();
    const auto at = [&](const char* name) { return corvane_fuzz::gvcp_requests::registerAddress(xml, name); };
    const uint32_t brightness = at("LightBrightness");
    const uint32_t exposure = at("ExposureTime");
    const uint32_t userId = at("DeviceUserID");
    const uint32_t triggerMode = at("TriggerMode");
    const uint32_t multiExposure = at("MultiExposure");
    const uint32_t locked = at("TLParamsLocked");
    constexpr uint8_t ack = kFlagAckRequired;
    constexpr uint8_t atOnce = 0x10, slow = 0x40, slowest = 0x60, refusing = 0x80;
    uint16_t id = 0;
    const auto writeReg = [&](std::initializer_list<uint32_t> pairs) {
        return gvcp(ack, kWriteRegCmd, ++id, words(pairs));
    };
    const auto readReg = [&](std::initializer_list<uint32_t> addresses) {
        return gvcp(ack, kReadRegCmd, ++id, words(addresses));
    };
    const auto readMem = [&](uint32_t address, uint16_t count) {
        return gvcp(ack, kReadMemCmd, ++id, words({address, count}));
    };
    const auto writeInt = [&](uint32_t address, uint64_t value, uint8_t flags = kFlagAckRequired) {
        const auto high = static_cast<uint32_t>(value >> 32);
        return gvcp(flags, kWriteMemCmd, ++id, words({address, high, static_cast<uint32_t>(value)}));
    };
    const auto takeControl = [&](uint32_t access = reg::kControlAccess) {
        return writeReg({reg::kControlPrivilege, access});
    };
    Bytes text = words({userId});
    for (char c : std::string("camera-7")) text.push_back(static_cast<uint8_t>(c));
    text.resize(text.size() + 4 - text.size() % 4, 0);
    const uint32_t exposureBits = 0x449A4000;  // 1234.0f

    // The controller writes every kind of feature and reads each back.
    put("gvcp_requests", "write_read",
        sequence({{0, takeControl()},
                  {0, writeInt(brightness, 42)},
                  {0, readMem(brightness, 8)},
                  {0, writeReg({exposure, exposureBits, triggerMode, 1})},
                  {0, readReg({exposure, triggerMode})},
                  {0, gvcp(ack, kWriteMemCmd, ++id, text)},
                  {0, readMem(userId, 128)},
                  {0, writeReg({multiExposure, 1})},
                  {slow, readReg({multiExposure, brightness, brightness + 4})}}));
    // A slow device: the write and the read are answered PENDING_ACK first.
    put("gvcp_requests", "slow_device",
        sequence({{0, takeControl()}, {slowest, writeInt(brightness, 7)}, {slowest, readMem(brightness, 8)}}));
    // Ten other clients read while the controller writes: beyond their places they are answered BUSY, the controller
    // never; then the controller reads its value back.
    {
        std::vector<std::pair<uint8_t, Bytes>> steps{{0, takeControl()}, {atOnce | slowest, writeInt(brightness, 99)}};
        for (uint8_t client = 1; client <= 10; ++client)
            steps.push_back({static_cast<uint8_t>(client | atOnce | slowest), readMem(brightness, 8)});
        steps.push_back({11 | slowest, readReg({exposure})});
        steps.push_back({0, readMem(brightness, 8)});
        put("gvcp_requests", "places", sequence(steps));
    }
    // The controller repeats its waiting write (PENDING_ACK), sends another command meanwhile (BUSY), then reads.
    {
        const Bytes write = writeInt(brightness, 5);
        put("gvcp_requests", "repeat_busy",
            sequence({{0, takeControl()},
                      {atOnce | slowest, write},
                      {atOnce, write},
                      {atOnce, readReg({reg::kControlPrivilege})},
                      {0, readMem(brightness, 8)},
                      {0, readMem(brightness, 8)}}));
    }
    // Exclusive control locks the second client out; it takes control once the first releases it, and writes.
    put("gvcp_requests", "control_change",
        sequence({{0, takeControl(reg::kControlAccess | reg::kExclusiveAccess)},
                  {1, readMem(brightness, 8)},
                  {1, takeControl()},
                  {0, writeInt(brightness, 1)},
                  {0, writeReg({reg::kControlPrivilege, 0})},
                  {1, takeControl()},
                  {1 | slow, writeInt(brightness, 2)},
                  {0, readMem(brightness, 8)},
                  {1, readMem(brightness, 8)}}));
    // Refused writes: a locked feature (its host waits before it names the refusal), a value out of range, and a
    // device that refuses; the values written before stay.
    put("gvcp_requests", "refusals",
        sequence({{0, takeControl()},
                  {0, writeReg({exposure, exposureBits})},
                  {0, writeInt(locked, 1)},
                  {slow, writeReg({exposure, 0x43FA0000})},  // 500.0f
                  {0, writeInt(locked, 0)},
                  {0, readReg({exposure})},
                  {0, writeInt(brightness, 300)},
                  {refusing | slow, writeInt(brightness, 3)},
                  {refusing, readMem(brightness, 8)},
                  {0, writeInt(brightness, 4)},
                  {0, readMem(brightness, 8)}}));
    // A write that asks for no answer, while the same client and others go on.
    put("gvcp_requests", "no_ack",
        sequence({{0, takeControl()},
                  {slowest, writeInt(brightness, 9, 0)},
                  {0, readMem(brightness, 8)},
                  {3, gvcp(ack, kDiscoveryCmd, ++id, {})},
                  {0, readMem(brightness, 8)},
                  {0, writeInt(brightness, 10)},
                  {0, readMem(brightness, 8)}}));
    // The controller writes one value after another at once while others read.
    put("gvcp_requests", "interleaved",
        sequence({{0, takeControl()},
                  {atOnce | slow, writeInt(brightness, 10)},
                  {1 | atOnce | slow, readMem(brightness, 8)},
                  {0 | atOnce | slow, writeInt(brightness, 11)},
                  {2 | atOnce | slow, readReg({brightness, brightness + 4, exposure})},
                  {0 | slow, writeReg({exposure, exposureBits})},
                  {2 | atOnce, readMem(brightness, 16)},
                  {0, writeInt(brightness, 12)},
                  {1, readMem(brightness, 8)},
                  {0, readMem(brightness, 8)}}));
}

void bridgeDescriptors() {
    iqs::SensorSettingsImpl settings;
    put("bridge_descriptor", "settings.xml", settings.GetSensorSettingsBuffer());
    put("bridge_descriptor", "descriptor.xml", fileBytes(CORVANE_FUZZ_DESCRIPTOR));
    put("bridge_descriptor", "answer", "41.5");
    // The descriptor, then the bytes the client's written values come from.
    Bytes withValues = fileBytes(CORVANE_FUZZ_DESCRIPTOR);
    withValues.push_back(0);
    for (int i = 0; i < 256; ++i) withValues.push_back(static_cast<uint8_t>(i * 37 + 11));
    put("bridge_descriptor", "descriptor_values", withValues);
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

// The committed inputs: <inputs>/<target>/<file> into the target's folder; the command texts serve the online
// target too.
void addCommittedInputs(const fs::path& inputs) {
    for (const auto& folder : fs::directory_iterator(inputs)) {
        if (!folder.is_directory()) continue;
        const std::string target = folder.path().filename().string();
        for (const auto& file : fs::directory_iterator(folder.path())) {
            if (!file.is_regular_file()) continue;
            const Bytes bytes = fileBytes(file.path());
            put(target, "seed_" + file.path().filename().string(), bytes);
            if (target == "command_text") put("command_text_online", "seed_" + file.path().filename().string(), bytes);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <corpus folder> <inputs folder>\n", argv[0]);
        return 2;
    }
    root = fs::absolute(argv[1]);
    fs::create_directories(root);
    settingsFiles();
    stateFiles();
    stackFiles();
    stackLists();
    commandTexts();
    measuringTexts();
    if (!onlineLoads()) return 1;
    gvcpDatagrams();
    gvcpRequests();
    bridgeDescriptors();
    limaReplies();
    addCommittedInputs(argv[2]);
    std::ofstream(root / ".written") << "corpus\n";
    return 0;
}
