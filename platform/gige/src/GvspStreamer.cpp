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
        // The block in flight sends no further batch from here on: it is aborted now, not when its sender wakes, so
        // a request for a packet it never sent is answered "unavailable" at once.
        const auto now = std::chrono::steady_clock::now();
        for (const auto& k : kept_)
            if (!k->done) {
                k->done = true;
                k->doneAt = now;
                ++counters_.blocksAborted;
            }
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
            const auto now = std::chrono::steady_clock::now();
            if (aborted(epoch)) {  // aborted while being laid out: abortBlock() did not see it
                kept->done = true;
                kept->doneAt = now;
                ++counters_.blocksAborted;
            }
            kept_.push_back(kept);
            keptBytes_ += laid.data.size();
            pruneKeptLocked(now);
        }
    }
    if (!laidOut) {
        release();
        return false;
    }
    const bool complete =
        sendPackets(laid, 0, static_cast<std::uint32_t>(laid.packets.size() - 1), skip, epoch, kept.get());
    {
        std::lock_guard lock(mutex_);
        if (!kept->done) {  // ended without an abort or its last batch (no socket): not sent whole
            kept->done = true;
            kept->doneAt = std::chrono::steady_clock::now();
            ++counters_.blocksAborted;
        }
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
                               const std::set<std::uint32_t>& skip, std::uint64_t epoch, KeptBlock* kept) {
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
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{last} + 1, block.packets.size());
    mmsghdr messages[kBatch];
    iovec vectors[kBatch][2];
    for (std::uint64_t id = first; id < end;) {
        std::size_t n = 0;
        const auto start = std::chrono::steady_clock::now();
        while (n < kBatch && id < end) {
            const auto current = static_cast<std::uint32_t>(id++);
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
        {
            // Counted before the batch leaves: a client that sees a packet finds it counted and, when it misses one
            // of the batch, finds it held for resend. An abort is seen here or not at all for this batch.
            std::lock_guard lock(mutex_);
            if (aborted(epoch)) return false;
            counters_.packetsSent += n;
            if (kept == nullptr) {
                counters_.packetsResent += n;
            } else {
                kept->progress = static_cast<std::uint32_t>(id);
                if (id == end) {
                    kept->done = true;
                    kept->doneAt = std::chrono::steady_clock::now();
                    ++counters_.blocksSent;
                }
            }
        }
        std::size_t done = 0;
        while (done < n) {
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
        }
        if (done < n) {  // counted but not sent
            std::lock_guard lock(mutex_);
            counters_.packetsSent -= n - done;
            if (kept == nullptr) counters_.packetsResent -= n - done;
        }
        if (delay.count() > 0 && id < end && !pace(start + delay, epoch)) return false;
    }
    return true;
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
        std::uint32_t sentSoFar = 0;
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
            if (kept) {
                sentSoFar = kept->progress;
                done = kept->done;
            }
            epoch = abortEpoch_.load();
            fd = socket_;
            ++users_;
        }
        if (!request.extendedIds) {
            request.first &= 0x00FFFFFFu;
            request.last &= 0x00FFFFFFu;
        }
        const std::uint32_t first = request.first;
        const std::uint32_t last = request.last;
        if (first > last) {  // not a range: dropped
            release();
            continue;
        }
        if (!kept) {
            sendUnavailable(fd, request, first);
            release();
            continue;
        }
        request.replyTo = kept->block.destination;
        // Held: what the block has sent so far. Not held: what lies beyond the block, and what an ended block never
        // sent; the rest is still on its way.
        const std::uint64_t size = kept->block.packets.size();
        const std::uint64_t held = std::min<std::uint64_t>(sentSoFar, size);
        const std::uint64_t unavailable = std::max<std::uint64_t>(first, done ? held : size);
        bool resent = true;
        if (first < held)
            resent = sendPackets(kept->block, first, static_cast<std::uint32_t>(std::min<std::uint64_t>(last, held - 1)),
                                 {}, epoch, nullptr);
        if (resent && unavailable <= last) sendUnavailable(fd, request, static_cast<std::uint32_t>(unavailable));
        kept.reset();
        release();
    }
}

void GvspStreamer::sendUnavailable(int fd, const ResendRequest& request, std::uint32_t packetId) {
    if (fd < 0 || request.replyTo.ip == 0 || request.replyTo.port == 0) return;
    const std::vector<std::uint8_t> packet =
        GvspPacketizer::statusPacket(gvcp::kPacketUnavailable, request.blockId, packetId, request.extendedIds);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(request.replyTo.ip);
    to.sin_port = htons(request.replyTo.port);
    {
        std::lock_guard lock(mutex_);
        ++counters_.resendsUnavailable;  // before the client can see the answer
    }
    const auto sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != static_cast<ssize_t>(packet.size())) {
        std::lock_guard lock(mutex_);
        --counters_.resendsUnavailable;
    }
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
