// Fuzz target: a client's sequence of GVCP datagrams (discovery, registers, memory, control, heartbeat, packet
// resend requests) handled by a live device: a GVCP server over a feature model and its GenICam XML, and a GVSP
// streamer that keeps one block for resend and sends another while the sequence runs. Each datagram is checked
// as a message-channel EVENT_ACK as well. The input is the datagrams separated by "--next--"; the first byte of
// each names the client (bit 0: the first or the second). The stream goes to a socket of this process on
// 127.0.0.1 whatever destination the datagrams set. The datagrams go to the server's handle() on this thread; the
// receiving path, its workers and PENDING_ACKs are fuzzed by gvcp_requests.
// Invariant: a datagram that asks for an acknowledge gets exactly one well-formed acknowledge of its command with
// its request id (after any PENDING_ACK); a datagram that asks for none gets none (a well-formed discovery is always
// answered); short or keyless datagrams get nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BigEndian.h"
#include "Bootstrap.h"
#include "FeatureModel.h"
#include "FuzzSupport.h"
#include "GenicamXmlWriter.h"
#include "GvcpProtocol.h"
#include "GvcpServer.h"
#include "GvspStreamer.h"
#include "MessageChannel.h"
#include "gige/GevServerOptions.h"
#include "gige/GigeServerInterface.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLoopback = 0x7F000001u;
constexpr std::string_view kSeparator = "--next--";
const gige::Peer kClients[2] = {{kLoopback, 50000}, {0x7F000002u, 50001}};

[[noreturn]] void fail(const char* what, std::size_t index) {
    std::fprintf(stderr, "GVCP datagram %zu: %s\n", index, what);
    std::abort();
}

// The socket the stream goes to: bound on 127.0.0.1, never read (the kernel drops what does not fit).
std::uint16_t sinkPort() {
    static const std::uint16_t port = [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(kLoopback);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        return ntohs(address.sin_port);
    }();
    return port;
}

void describe(gige::FeatureModel& m) {
    m.addCategory("Root", "", gige::CategoryKind::Plain);
    m.addCategory("DeviceControl", "Root", gige::CategoryKind::Plain);
    m.addFeature(GEV_TYPE_FLOAT, "ExposureTime", "AcquisitionControl", GEV_ACCESS_RW, true);
    m.setFloatRange("ExposureTime", 100.0f, 50000.0f, 1.0f);
    m.addFeature(GEV_TYPE_INTEGER, "LightBrightness", "DeviceControl", GEV_ACCESS_RW, true);
    m.setIntRange("LightBrightness", 0, 100, 1);
    m.addFeature(GEV_TYPE_INTEGER, "SensorWidth", "ImageFormatControl", GEV_ACCESS_RO, true);
    m.addFeature(GEV_TYPE_STRING, "DeviceUserID", "DeviceControl", GEV_ACCESS_RW, true);
    m.addFeature(GEV_TYPE_STRING, "AsciiCommand", "DeviceControl", GEV_ACCESS_WO, true);
    m.addFeature(GEV_TYPE_BOOLEAN, "MultiExposure", "AcquisitionControl", GEV_ACCESS_RW, true);
    m.addFeature(GEV_TYPE_ENUMERATION, "TriggerMode", "AcquisitionControl", GEV_ACCESS_RW, true);
    m.addEnumEntry("TriggerMode", "Off", 0);
    m.addEnumEntry("TriggerMode", "On", 1);
    m.addFeature(GEV_TYPE_COMMAND, "TriggerSoftware", "AcquisitionControl", GEV_ACCESS_WO, true);
    m.addFeature(GEV_TYPE_INTEGER, "TLParamsLocked", "Root", GEV_ACCESS_RW, true);
    m.setIntRange("TLParamsLocked", 0, 1, 1);
    m.addElement("ExposureTime", "pIsLocked", "regTLParamsLocked", true);
    m.addPixelFormat("Mono16");
    m.addPixelFormat("Coord3D_ABC32f");
    m.addEvent(36864, "ExposureAutoEnd", "EventControl");
    m.addChunk(0xFFFFF0, "ChunkTemperature", "ChunkDataControl", 4);
    PartRecord part;
    part.partId = 0;
    part.width = 64;
    part.height = 48;
    part.dataType = 1;
    part.pixelFormat = "Mono8";
    m.addPart(part);
}

// A block of one Mono8 part of width x height pixels.
gige::PendingBlock block(std::uint16_t width, std::uint16_t height) {
    gige::PendingBlock b;
    gige::PendingPart p;
    p.part.partId = 0;
    p.part.width = width;
    p.part.height = height;
    p.part.dataType = 1;
    p.part.pixelFormat = "Mono8";
    p.pixelFormat = *gige::pixelFormatValue("Mono8");
    p.size = std::uint64_t{width} * height;
    p.data = std::shared_ptr<const void>(new std::uint8_t[p.size](), [](const void* d) {
        delete[] static_cast<const std::uint8_t*>(d);
    });
    b.parts.push_back(std::move(p));
    b.chunkData = {0, 0, 0, 41, 0x00, 0xFF, 0xFF, 0xF0, 0, 0, 0, 4};
    return b;
}

// The device: what the network camera wires together, with the stream kept on 127.0.0.1.
class Device final : public gige::GvcpHost {
public:
    explicit Device(const GevServerOptions& options) : server(model, *this, options), streamer(options) {
        describe(model);
        model.freeze();
        model.assignAddresses(gige::reg::kFeatureBase);
        // Every input's model is the same until a client writes to it: its XML is written once.
        static const std::string xml = gige::GenicamXmlWriter::write(model, {gige::reg::kFeatureBase});
        streamer.open(kLoopback);
        server.start("127.0.0.1", xml, streamer.sourcePort(), 0);
    }
    ~Device() override {
        streamer.close();
        server.stop();
    }

    std::uint16_t featureCallback(bool write, const std::string& name) override {
        if (write && name == "AcquisitionStop") streamer.abortBlock();
        return gige::gvcp::kSuccess;
    }
    std::uint16_t writeRefused(const std::string&, std::uint16_t status) override { return status; }
    void connectionChanged(bool connected) override {
        if (!connected) streamer.abortBlock();
    }
    void resendRequested(std::uint64_t blockId, std::uint32_t first, std::uint32_t last, bool extended) override {
        streamer.resend(blockId, first, last, extended, destination());
    }

    // The destination the client set, but on this process's socket.
    gige::StreamDestination destination() const {
        gige::StreamDestination d = server.stream();
        d.ip = kLoopback;
        d.port = sinkPort();
        return d;
    }

    gige::FeatureModel model;
    gige::GvcpServer server;
    gige::GvspStreamer streamer;
};

void check(std::span<const std::uint8_t> datagram, const std::vector<std::vector<std::uint8_t>>& replies,
           std::size_t index) {
    if (datagram.size() < gige::gvcp::kHeaderSize || datagram[0] != gige::gvcp::kKey) {
        if (!replies.empty()) fail("a datagram that is not GVCP was answered", index);
        return;
    }
    const std::uint16_t command = gige::getU16(&datagram[2]);
    const std::uint16_t requestId = gige::getU16(&datagram[6]);
    const bool ackRequired = (datagram[1] & gige::gvcp::kFlagAckRequired) != 0;
    std::size_t finals = 0;
    for (const auto& reply : replies) {
        if (reply.size() < gige::gvcp::kHeaderSize) fail("an acknowledge shorter than its header", index);
        if (gige::getU16(&reply[4]) != reply.size() - gige::gvcp::kHeaderSize)
            fail("an acknowledge whose length field is not its payload's", index);
        if (gige::getU16(&reply[6]) != requestId) fail("an acknowledge with another request id", index);
        const std::uint16_t answer = gige::getU16(&reply[2]);
        // (The acknowledge of command 0x0088, were a client to send it, carries PENDING_ACK's code.)
        if (answer == gige::gvcp::kPendingAck && command + 1 != gige::gvcp::kPendingAck) {
            if (finals != 0) fail("PENDING_ACK after the acknowledge", index);
            continue;
        }
        if (answer != static_cast<std::uint16_t>(command + 1)) fail("an acknowledge of another command", index);
        ++finals;
    }
    const std::size_t length = gige::getU16(&datagram[4]);
    const bool wellFormed = length <= datagram.size() - gige::gvcp::kHeaderSize && length % 4 == 0 &&
                            length <= gige::gvcp::kMaxPayload;
    const bool answered = (wellFormed && command == gige::gvcp::kDiscoveryCmd) ||
                          (ackRequired && command != gige::gvcp::kPacketResendCmd);
    if (answered && finals != 1) fail("a request that asks for an acknowledge got none or several", index);
    if (!answered && !replies.empty()) fail("a request that asks for no acknowledge got one", index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    GevServerOptions options;
    options.controlPort = 0;
    options.receiveBroadcast = false;
    options.interfaceAddresses = {"127.0.0.1"};
    options.pollInterval = 1ms;
    options.pendingAckAfter = 50ms;
    options.maxBlockPacing = 20ms;
    Device device(options);
    // A block kept for resend before the client speaks.
    device.streamer.send(block(64, 48), device.destination(), 1);

    const auto datagrams = corvane_fuzz::SplitInput(std::string_view(reinterpret_cast<const char*>(data), size),
                                                    kSeparator);
    std::thread sender;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        // Half way through the sequence a larger block starts on its way, as the client set the stream up.
        if (i == datagrams.size() / 2)
            sender = std::thread([&device, destination = device.destination()] {
                device.streamer.send(block(640, 96), destination, 2);
            });
        std::string_view piece = datagrams[i];
        const gige::Peer& from = kClients[piece.empty() ? 0 : static_cast<std::uint8_t>(piece[0]) & 1];
        if (!piece.empty()) piece.remove_prefix(1);
        const std::span<const std::uint8_t> datagram(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
        std::vector<std::vector<std::uint8_t>> replies;
        device.server.handle(datagram, from, kLoopback, [&](std::span<const std::uint8_t> reply) {
            replies.emplace_back(reply.begin(), reply.end());
        });
        check(datagram, replies, i);
        (void)gige::MessageChannel::isAckOf(
            datagram, datagram.size() > 7 ? static_cast<std::uint16_t>(datagram[6] << 8 | datagram[7]) : 1);
    }
    if (sender.joinable()) sender.join();
    return 0;
}
