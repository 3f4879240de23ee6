// GVSP: paced sending and resend.
#include "GvspStreamer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "UdpSocket.h"

namespace gige {
namespace {

constexpr std::size_t kBatch = 64;

}  // namespace
GvspStreamer::GvspStreamer(const GevServerOptions& options) : options_(options) {}

GvspStreamer::~GvspStreamer() {
    close();
}

void GvspStreamer::open(std::uint32_t ip) {
    close();
    const BoundUdpSocket bound = openBoundUdpSocket(ip, "GVSP", 4 << 20);
    std::lock_guard lock(mutex_);
    socket_ = bound.fd;
    sourcePort_ = bound.port;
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
    bool laidOut = false;
    try {
        laidOut = GvspPacketizer::layout(block, laid->blockId, timestamp, destination, *laid);
    } catch (const std::bad_alloc&) {
        laidOut = false;  // the caller learns of it from the result; nothing escapes to its thread
    }
    if (!laidOut) {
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
