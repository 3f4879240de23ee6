// GVSP: paced sending, aborts and resend.
#include "GvspStreamer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "GvcpProtocol.h"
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
    {
        std::lock_guard lock(mutex_);
        socket_ = bound.fd;
        sourcePort_ = bound.port;
    }
    resendThread_ = std::jthread([this](std::stop_token stop) { resendLoop(stop); });
}

void GvspStreamer::close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    abortBlock();
    if (resendThread_.joinable()) {
        resendThread_.request_stop();
        wake_.notify_all();
        resendThread_.join();
    }
    std::unique_lock lock(mutex_);
    // A sender that is still inside sendPackets sees the abort at its next packet or pause.
    idle_.wait(lock, [&] { return users_ == 0; });
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    sourcePort_ = 0;
    kept_.clear();
    keptBytes_ = 0;
    resends_.clear();
    closing_ = false;
}

std::uint16_t GvspStreamer::sourcePort() const {
    std::lock_guard lock(mutex_);
    return sourcePort_;
}

void GvspStreamer::abortBlock() {
    {
        std::lock_guard lock(mutex_);
        abortEpoch_.fetch_add(1);
        resends_.clear();
    }
    wake_.notify_all();
}

void GvspStreamer::release() {
    {
        std::lock_guard lock(mutex_);
        --users_;
    }
    idle_.notify_all();
}

bool GvspStreamer::send(const PendingBlock& block, const StreamDestination& destination, std::uint64_t timestamp,
                        std::optional<std::uint64_t> since) {
    auto kept = std::make_shared<KeptBlock>();
    GvspBlock& laid = kept->block;
    std::set<std::uint32_t> skip;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(mutex_);
        if (socket_ < 0 || closing_ || destination.ip == 0 || destination.port == 0 || block.parts.empty()) {
            ++counters_.blocksDropped;
            return false;
        }
        laid.data.swap(spare_);
        if (destination.multipart) {
            laid.blockId = nextExtendedId_++;
        } else {
            laid.blockId = nextStandardId_;
            nextStandardId_ = static_cast<std::uint16_t>(nextStandardId_ == 0xFFFF ? 1 : nextStandardId_ + 1);
        }
        skip.swap(dropNext_);
        epoch = since.value_or(abortEpoch_.load());
        ++users_;
    }
    bool laidOut = false;
    try {
        laidOut = GvspPacketizer::layout(block, laid.blockId, timestamp, destination, laid);
    } catch (const std::bad_alloc&) {
        laidOut = false;  // the caller learns of it from the result; nothing escapes to its thread
    }
    {
        std::lock_guard lock(mutex_);
        if (!laidOut) {
            ++counters_.blocksDropped;
        } else {
            // Kept before its first packet goes out, so a client can ask for a packet it missed at once.
            kept_.push_back(kept);
            keptBytes_ += laid.data.size();
            pruneKeptLocked(std::chrono::steady_clock::now());
        }
    }
    if (!laidOut) {
        release();
        return false;
    }
    const bool complete = sendPackets(laid, 0, static_cast<std::uint32_t>(laid.packets.size() - 1), skip, epoch,
                                      &kept->progress);
    {
        std::lock_guard lock(mutex_);
        ++(complete ? counters_.blocksSent : counters_.blocksAborted);
        kept->done = true;
        kept->doneAt = std::chrono::steady_clock::now();
    }
    release();
    return complete;
}

void GvspStreamer::pruneKeptLocked(std::chrono::steady_clock::time_point now) {
    while (kept_.size() > 1) {
        KeptBlock& oldest = *kept_.front();
        const bool expired = oldest.done && now - oldest.doneAt > options_.resendRetention;
        if (!expired && keptBytes_ <= options_.resendMemory) return;
        keptBytes_ -= oldest.block.data.size();
        // The oldest block's buffer is reused for the next one when nobody else holds it.
        if (kept_.front().use_count() == 1) spare_ = std::move(oldest.block.data);
        kept_.pop_front();
    }
}

bool GvspStreamer::pace(std::chrono::steady_clock::time_point until, std::uint64_t epoch) {
    if (until - std::chrono::steady_clock::now() > std::chrono::microseconds(100)) {
        std::unique_lock lock(mutex_);
        return !wake_.wait_until(lock, until, [&] { return aborted(epoch); });
    }
    while (std::chrono::steady_clock::now() < until)
        if (aborted(epoch)) return false;
    return !aborted(epoch);
}

bool GvspStreamer::sendPackets(const GvspBlock& block, std::uint32_t first, std::uint32_t last,
                               const std::set<std::uint32_t>& skip, std::uint64_t epoch,
                               std::atomic<std::uint32_t>* progress) {
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = socket_;  // stays open while this sender counts among users_
    }
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(block.destination.ip);
    to.sin_port = htons(block.destination.port);
    // 1 GHz ticks; the pauses of one block add up to maxBlockPacing at most.
    auto delay = std::chrono::nanoseconds(block.destination.delayTicks);
    if (block.packets.size() > 1)
        delay = std::min<std::chrono::nanoseconds>(
            delay, std::chrono::nanoseconds(options_.maxBlockPacing) / (block.packets.size() - 1));
    mmsghdr messages[kBatch];
    iovec vectors[kBatch][2];
    std::uint64_t sent = 0;
    bool complete = true;
    for (std::uint32_t id = first; id <= last && id < block.packets.size();) {
        if (aborted(epoch)) {
            complete = false;
            break;
        }
        std::size_t n = 0;
        const auto start = std::chrono::steady_clock::now();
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
                if (aborted(epoch)) break;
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
        if (progress != nullptr) progress->store(id);
        if (delay.count() > 0 && id <= last && id < block.packets.size() && !pace(start + delay, epoch)) {
            complete = false;
            break;
        }
    }
    std::lock_guard lock(mutex_);
    counters_.packetsSent += sent;
    return complete;
}

void GvspStreamer::resend(std::uint64_t blockId, std::uint32_t firstPacket, std::uint32_t lastPacket,
                          bool extendedIds, const StreamDestination& replyTo) {
    {
        std::lock_guard lock(mutex_);
        ++counters_.resendRequests;
        if (socket_ < 0 || closing_ || resends_.size() >= kMaxQueuedResends) return;
        resends_.push_back({blockId, firstPacket, lastPacket, extendedIds, replyTo});
    }
    wake_.notify_all();
}

void GvspStreamer::resendLoop(std::stop_token stop) {
    while (true) {
        ResendRequest request;
        std::shared_ptr<KeptBlock> kept;
        bool done = false;
        std::uint64_t epoch = 0;
        int fd = -1;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, stop, [&] { return !resends_.empty(); })) return;
            request = resends_.front();
            resends_.pop_front();
            if (socket_ < 0 || closing_) continue;
            pruneKeptLocked(std::chrono::steady_clock::now());
            for (const auto& k : kept_)
                if (k->block.destination.multipart == request.extendedIds && k->block.blockId == request.blockId &&
                    !k->block.packets.empty())
                    kept = k;
            if (kept) done = kept->done;
            epoch = abortEpoch_.load();
            fd = socket_;
            ++users_;
        }
        if (!request.extendedIds) {
            request.first &= 0x00FFFFFFu;
            request.last &= 0x00FFFFFFu;
        }
        const std::uint32_t first = request.first;
        std::uint32_t last = request.last;
        if (first > last) {  // not a range: dropped
            release();
            continue;
        }
        if (!kept) {
            sendUnavailable(fd, request);
            release();
            continue;
        }
        // Only what the block itself has sent so far; the rest is still on its way, unless the block was aborted.
        const std::uint32_t sentSoFar = kept->progress.load();
        const std::uint32_t end = static_cast<std::uint32_t>(kept->block.packets.size() - 1);
        if (first > end || (first >= sentSoFar && done)) {
            request.replyTo = kept->block.destination;
            sendUnavailable(fd, request);
            release();
            continue;
        }
        if (first >= sentSoFar) {
            release();
            continue;
        }
        last = std::min({last, end, sentSoFar - 1});
        {
            std::lock_guard lock(mutex_);
            counters_.packetsResent += last - first + 1;
        }
        sendPackets(kept->block, first, last, {}, epoch, nullptr);
        kept.reset();
        release();
    }
}

void GvspStreamer::sendUnavailable(int fd, const ResendRequest& request) {
    if (fd < 0 || request.replyTo.ip == 0 || request.replyTo.port == 0) return;
    const std::vector<std::uint8_t> packet =
        GvspPacketizer::statusPacket(gvcp::kPacketUnavailable, request.blockId, request.first, request.extendedIds);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(request.replyTo.ip);
    to.sin_port = htons(request.replyTo.port);
    const auto sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::lock_guard lock(mutex_);
    if (sent == static_cast<ssize_t>(packet.size())) ++counters_.resendsUnavailable;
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
