// GVSP packet layout, paced sending and resend.
#include "GvspStreamer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "BigEndian.h"

namespace gige {
namespace {

constexpr std::uint16_t kPayloadImage = 0x0001;
constexpr std::uint16_t kPayloadMultipart = 0x000A;
constexpr std::uint16_t kPayloadChunkFlag = 0x4000;
constexpr std::uint16_t kPartChunkData = 0x000A;
constexpr std::uint8_t kFormatLeader = 1;
constexpr std::uint8_t kFormatTrailer = 2;
constexpr std::uint8_t kFormatPayload = 3;
constexpr std::uint8_t kFormatMultipart = 7;
constexpr std::uint32_t kMaxStandardPacketId = 0x00FFFFFEu;
constexpr std::size_t kBatch = 64;

std::vector<std::uint8_t> standardHeader(std::uint16_t blockId, std::uint8_t format, std::uint32_t packetId) {
    std::vector<std::uint8_t> h;
    appendU16(h, 0);
    appendU16(h, blockId);
    appendU32(h, std::uint32_t{format} << 24 | (packetId & 0x00FFFFFFu));
    return h;
}

std::vector<std::uint8_t> extendedHeader(std::uint64_t blockId, std::uint8_t format, std::uint32_t low24,
                                         std::uint32_t packetId) {
    std::vector<std::uint8_t> h;
    appendU16(h, 0);
    appendU16(h, 0);
    appendU32(h, std::uint32_t{0x80u | format} << 24 | (low24 & 0x00FFFFFFu));
    appendU64(h, blockId);
    appendU32(h, packetId);
    return h;
}

}  // namespace

std::uint32_t GvspPacketizer::payloadPerPacket(std::uint16_t packetSize, bool multipart) {
    const std::uint32_t overhead = multipart ? 20 + 8 + 20 + 8 : 20 + 8 + 8;
    return packetSize > overhead + 4 ? packetSize - overhead : 4;
}

bool GvspPacketizer::layout(const PendingBlock& block, std::uint64_t blockId, std::uint64_t timestamp,
                            const StreamDestination& destination, GvspBlock& out) {
    out.blockId = blockId;
    out.destination = destination;
    out.packets.clear();
    out.data.clear();
    if (block.parts.empty()) return false;
    const bool multipart = destination.multipart;
    const bool chunks = !block.chunkData.empty();
    const std::size_t partCount = multipart ? block.parts.size() : 1;
    if (partCount + (chunks ? 1 : 0) > 255) return false;

    std::uint64_t total = block.chunkData.size();
    for (std::size_t i = 0; i < partCount; ++i) total += block.parts[i].size;
    out.data.resize(total);
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < partCount; ++i) {
        std::memcpy(out.data.data() + at, block.parts[i].data.get(), block.parts[i].size);
        at += block.parts[i].size;
    }
    if (chunks) std::memcpy(out.data.data() + at, block.chunkData.data(), block.chunkData.size());

    const std::uint32_t per = payloadPerPacket(destination.packetSize, multipart);
    const std::uint32_t tsHigh = static_cast<std::uint32_t>(timestamp >> 32);
    const std::uint32_t tsLow = static_cast<std::uint32_t>(timestamp);

    if (!multipart) {
        const PendingPart& part = block.parts[0];
        const std::uint64_t packets = (total + per - 1) / per;
        if (packets + 1 > kMaxStandardPacketId) return false;
        const auto id16 = static_cast<std::uint16_t>(blockId);
        const std::uint16_t payloadType = chunks ? (kPayloadImage | kPayloadChunkFlag) : kPayloadImage;
        GvspPacket leader{standardHeader(id16, kFormatLeader, 0), 0, 0};
        appendU16(leader.header, 0);
        appendU16(leader.header, payloadType);
        appendU32(leader.header, tsHigh);
        appendU32(leader.header, tsLow);
        appendU32(leader.header, part.pixelFormat);
        appendU32(leader.header, part.part.width);
        appendU32(leader.header, part.part.height);
        appendU32(leader.header, 0);
        appendU32(leader.header, 0);
        appendU16(leader.header, 0);
        appendU16(leader.header, 0);
        out.packets.push_back(std::move(leader));
        for (std::uint64_t k = 0; k < packets; ++k) {
            const std::uint64_t offset = k * per;
            out.packets.push_back({standardHeader(id16, kFormatPayload, static_cast<std::uint32_t>(k + 1)), offset,
                                   static_cast<std::uint32_t>(std::min<std::uint64_t>(per, total - offset))});
        }
        GvspPacket trailer{standardHeader(id16, kFormatTrailer, static_cast<std::uint32_t>(packets + 1)), 0, 0};
        appendU16(trailer.header, 0);
        appendU16(trailer.header, payloadType);
        appendU32(trailer.header, part.part.height);
        if (chunks) appendU32(trailer.header, 0);  // chunk layout id
        out.packets.push_back(std::move(trailer));
        return true;
    }

    const std::uint32_t parts = static_cast<std::uint32_t>(partCount + (chunks ? 1 : 0));
    const std::uint16_t payloadType = chunks ? (kPayloadMultipart | kPayloadChunkFlag) : kPayloadMultipart;
    GvspPacket leader{extendedHeader(blockId, kFormatLeader, parts, 0), 0, 0};
    appendU16(leader.header, 0);
    appendU16(leader.header, payloadType);
    appendU32(leader.header, tsHigh);
    appendU32(leader.header, tsLow);
    const auto partInfo = [&](std::uint16_t dataType, std::uint64_t length, std::uint32_t pixelFormat,
                              std::uint16_t purpose, std::uint32_t width, std::uint32_t height) {
        auto& h = leader.header;
        appendU16(h, dataType);
        appendU16(h, static_cast<std::uint16_t>(length >> 32));
        appendU32(h, static_cast<std::uint32_t>(length));
        appendU32(h, pixelFormat);
        appendU16(h, 0);  // reserved
        h.push_back(0);   // source id
        h.push_back(0);   // additional zones
        appendU32(h, 0);  // zone directions
        appendU16(h, purpose);
        appendU16(h, 0);  // region id
        appendU32(h, width);
        appendU32(h, height);
        appendU32(h, 0);
        appendU32(h, 0);
        appendU16(h, 0);
        appendU16(h, 0);
        appendU32(h, 0);
    };
    for (std::size_t i = 0; i < partCount; ++i) {
        const PendingPart& p = block.parts[i];
        partInfo(p.part.dataType != 0 ? p.part.dataType : 1, p.size, p.pixelFormat, p.part.partId, p.part.width,
                 p.part.height);
    }
    if (chunks) partInfo(kPartChunkData, block.chunkData.size(), 0, 0, 0, 0);
    out.packets.push_back(std::move(leader));

    std::uint32_t packetId = 1;
    std::uint64_t partStart = 0;
    for (std::uint32_t i = 0; i < parts; ++i) {
        const std::uint64_t length = i < partCount ? block.parts[i].size : block.chunkData.size();
        for (std::uint64_t offset = 0; offset < length; offset += per) {
            GvspPacket packet{extendedHeader(blockId, kFormatMultipart, 0, packetId++), partStart + offset,
                              static_cast<std::uint32_t>(std::min<std::uint64_t>(per, length - offset))};
            packet.header.push_back(static_cast<std::uint8_t>(i));
            packet.header.push_back(0);  // zone info
            appendU16(packet.header, static_cast<std::uint16_t>((partStart + offset) >> 32));
            appendU32(packet.header, static_cast<std::uint32_t>(partStart + offset));
            out.packets.push_back(std::move(packet));
        }
        partStart += length;
    }
    GvspPacket trailer{extendedHeader(blockId, kFormatTrailer, 0, packetId), 0, 0};
    appendU16(trailer.header, 0);
    appendU16(trailer.header, payloadType);
    appendU32(trailer.header, 0);
    out.packets.push_back(std::move(trailer));
    return true;
}

GvspStreamer::GvspStreamer(const GevServerOptions& options) : options_(options) {}

GvspStreamer::~GvspStreamer() {
    close();
}

void GvspStreamer::open(std::uint32_t ip) {
    close();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "GVSP socket");
    const int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ip);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "GVSP bind");
    }
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    std::lock_guard lock(mutex_);
    socket_ = fd;
    sourcePort_ = ntohs(addr.sin_port);
}

void GvspStreamer::close() {
    std::lock_guard lock(mutex_);
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    sourcePort_ = 0;
    kept_.clear();
}

std::uint16_t GvspStreamer::sourcePort() const {
    std::lock_guard lock(mutex_);
    return sourcePort_;
}

bool GvspStreamer::send(const PendingBlock& block, const StreamDestination& destination, std::uint64_t timestamp) {
    auto laid = std::make_shared<GvspBlock>();
    std::set<std::uint32_t> skip;
    {
        std::lock_guard lock(mutex_);
        if (socket_ < 0 || destination.ip == 0 || destination.port == 0 || block.parts.empty()) {
            ++counters_.blocksDropped;
            return false;
        }
        laid->data.swap(spare_);
        if (destination.multipart) {
            laid->blockId = nextExtendedId_++;
        } else {
            laid->blockId = nextStandardId_;
            nextStandardId_ = static_cast<std::uint16_t>(nextStandardId_ == 0xFFFF ? 1 : nextStandardId_ + 1);
        }
        skip.swap(dropNext_);
    }
    if (!GvspPacketizer::layout(block, laid->blockId, timestamp, destination, *laid)) {
        std::lock_guard lock(mutex_);
        ++counters_.blocksDropped;
        return false;
    }
    sendPackets(*laid, 0, static_cast<std::uint32_t>(laid->packets.size() - 1), skip);
    std::lock_guard lock(mutex_);
    ++counters_.blocksSent;
    kept_.push_back(std::move(laid));
    while (kept_.size() > std::max<std::size_t>(options_.resendBlocks, 1)) {
        // The oldest block's buffer is reused for the next one when nobody else holds it.
        if (kept_.front().use_count() == 1) spare_ = std::move(const_cast<GvspBlock&>(*kept_.front()).data);
        kept_.pop_front();
    }
    return true;
}

void GvspStreamer::sendPackets(const GvspBlock& block, std::uint32_t first, std::uint32_t last,
                               const std::set<std::uint32_t>& skip) {
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = socket_;
    }
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(block.destination.ip);
    to.sin_port = htons(block.destination.port);
    const auto delay = std::chrono::nanoseconds(block.destination.delayTicks);  // 1 GHz ticks
    mmsghdr messages[kBatch];
    iovec vectors[kBatch][2];
    std::uint64_t sent = 0;
    for (std::uint32_t id = first; id <= last && id < block.packets.size();) {
        std::size_t n = 0;
        auto next = std::chrono::steady_clock::now();
        while (n < kBatch && id <= last && id < block.packets.size()) {
            const std::uint32_t current = id++;
            if (skip.count(current) != 0) continue;
            const GvspPacket& p = block.packets[current];
            vectors[n][0] = {const_cast<std::uint8_t*>(p.header.data()), p.header.size()};
            vectors[n][1] = {const_cast<std::uint8_t*>(block.data.data() + p.offset), p.size};
            messages[n] = {};
            messages[n].msg_hdr.msg_name = &to;
            messages[n].msg_hdr.msg_namelen = sizeof to;
            messages[n].msg_hdr.msg_iov = vectors[n];
            messages[n].msg_hdr.msg_iovlen = p.size > 0 ? 2 : 1;
            ++n;
            if (delay.count() > 0) break;  // paced: one packet at a time
        }
        for (std::size_t done = 0; done < n;) {
            const int r = ::sendmmsg(fd, messages + done, static_cast<unsigned>(n - done), 0);
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno == ENOBUFS || errno == EAGAIN) {
                    std::this_thread::yield();
                    continue;
                }
                break;
            }
            done += static_cast<std::size_t>(r);
            sent += static_cast<std::uint64_t>(r);
        }
        if (delay.count() > 0) {
            next += delay;
            if (delay > std::chrono::microseconds(100))
                std::this_thread::sleep_until(next);
            else
                while (std::chrono::steady_clock::now() < next) {
                }
        }
    }
    std::lock_guard lock(mutex_);
    counters_.packetsSent += sent;
}

void GvspStreamer::resend(std::uint64_t blockId, std::uint32_t firstPacket, std::uint32_t lastPacket,
                          bool extendedIds) {
    std::shared_ptr<const GvspBlock> block;
    {
        std::lock_guard lock(mutex_);
        ++counters_.resendRequests;
        for (const auto& b : kept_)
            if (b->destination.multipart == extendedIds && b->blockId == blockId) block = b;
    }
    if (!block || block->packets.empty()) return;
    if (!extendedIds) {
        firstPacket &= 0x00FFFFFFu;
        lastPacket &= 0x00FFFFFFu;
    }
    const std::uint32_t end = static_cast<std::uint32_t>(block->packets.size() - 1);
    if (firstPacket > lastPacket || firstPacket > end) return;
    lastPacket = std::min(lastPacket, end);
    sendPackets(*block, firstPacket, lastPacket, {});
    std::lock_guard lock(mutex_);
    counters_.packetsResent += lastPacket - firstPacket + 1;
}

void GvspStreamer::dropPacketsOfNextBlock(std::vector<std::uint32_t> packetIds) {
    std::lock_guard lock(mutex_);
    dropNext_ = std::set<std::uint32_t>(packetIds.begin(), packetIds.end());
}

CGevNetworkCamera::StreamCounters GvspStreamer::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

}  // namespace gige
