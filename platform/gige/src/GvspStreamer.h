// GVSP: turns a block into leader, payload and trailer packets, sends them paced, and resends lost ones on request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "GvcpServer.h"
#include "GvspPacketizer.h"
#include "ModelCamera.h"
#include "gige/GevServerOptions.h"

namespace gige {

/// Resend requests waiting for the resend thread; when full a new request is dropped (the client asks again).
constexpr std::size_t kMaxQueuedResends = 64;

/// \brief Sends blocks from an ephemeral UDP port and keeps them for resend, each from its first packet on until
/// the options' resendRetention has passed since its last packet, within resendMemory bytes (the newest block is
/// always kept). A request is served with the packets held; the packets of it that are not held (its block gone
/// from the history, beyond the block, or never sent because the block was aborted) are answered with one packet
/// of status "packet unavailable" for the first of them, so the client stops asking. A block in flight ends at
/// once on abortBlock() or close(); resends are sent by a thread of the streamer, so the caller of resend() (the
/// GVCP thread) never waits for them. Whatever a client can see (a packet, an answer, the end of a block) is
/// counted, and a block's progress moved, before the packet leaves.
/// Thread safety: send() from one thread at a time; resend(), abortBlock() and counters() from any thread;
/// open()/close() from one thread. The resend thread runs resendLoop(). Lock order: mutex_ alone; the socket is
/// written outside the lock, and close() waits (on idle_) until no sender uses it before closing it.
class GvspStreamer {
public:
    explicit GvspStreamer(const GevServerOptions& options);
    ~GvspStreamer();
    GvspStreamer(const GvspStreamer&) = delete;
    GvspStreamer& operator=(const GvspStreamer&) = delete;

    /// Opens the socket on ip (host order, 0 = any) and starts the resend thread; throws std::system_error.
    void open(std::uint32_t ip);
    /// Ends the block in flight and the resends, waits until nothing uses the socket, then closes it.
    void close();
    std::uint16_t sourcePort() const;

    /// Sends the block to the destination. False (counted as dropped) when it has none or the block cannot be laid
    /// out; false (counted as aborted) when abortBlock() or close() ended it before its last packet. \p since is
    /// abortEpoch() as the caller read it before it decided to send: an abort after that ends this block too, also
    /// one that came before the block began (none: from the call on).
    bool send(const PendingBlock& block, const StreamDestination& destination, std::uint64_t timestamp,
              std::optional<std::uint64_t> since = std::nullopt);
    /// Counts the calls of abortBlock() and close(); see send().
    std::uint64_t abortEpoch() const { return abortEpoch_.load(); }
    /// Queues a resend of packets of a kept block; packets the block has not sent yet are left to it. replyTo is
    /// where the "packet unavailable" answer goes when the block is not kept (the current stream destination).
    void resend(std::uint64_t blockId, std::uint32_t firstPacket, std::uint32_t lastPacket, bool extendedIds,
                const StreamDestination& replyTo);
    /// Ends the block in flight and drops the queued resends (acquisition stopped, client gone); later blocks go
    /// out as usual.
    void abortBlock();
    void dropPacketsOfNextBlock(std::vector<std::uint32_t> packetIds);
    CGevNetworkCamera::StreamCounters counters() const;

private:
    /// A laid-out block and how far its first sending got.
    struct KeptBlock {
        GvspBlock block;
        std::uint32_t progress = 0;  ///< packet ids below it went out (or are on their way) or were skipped; under mutex_
        bool done = false;           ///< no packet of its first sending is still to come (whole or aborted); under mutex_
        std::chrono::steady_clock::time_point doneAt;  ///< when; under mutex_
    };
    struct ResendRequest {
        std::uint64_t blockId = 0;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        bool extendedIds = false;
        StreamDestination replyTo;
    };

    /// Sends packets first to last; false when an abort (a change of abortEpoch_ from epoch) ended it early. Each
    /// batch is counted under mutex_ before it leaves: for the block's first sending (kept set) its progress moves
    /// and its last batch makes it sent, otherwise the packets count as resent.
    bool sendPackets(const GvspBlock& block, std::uint32_t first, std::uint32_t last,
                     const std::set<std::uint32_t>& skip, std::uint64_t epoch, KeptBlock* kept);
    /// Waits until the deadline; false when an abort came first.
    bool pace(std::chrono::steady_clock::time_point until, std::uint64_t epoch);
    bool aborted(std::uint64_t epoch) const { return abortEpoch_.load() != epoch; }
    void resendLoop(std::stop_token stop);
    /// Drops from the history the blocks past resendRetention, then the oldest while more than resendMemory bytes
    /// are kept; the newest block stays. mutex_ held.
    void pruneKeptLocked(std::chrono::steady_clock::time_point now);
    /// Sends one packet of status "packet unavailable" for packetId of the request's block to the request's replyTo.
    void sendUnavailable(int fd, const ResendRequest& request, std::uint32_t packetId);
    void release();  // one user of the socket is done; mutex_ not held

    const GevServerOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;  // resend queue, aborts and pacing
    std::condition_variable idle_;      // users_ back to 0
    int socket_ = -1;
    std::uint16_t sourcePort_ = 0;
    int users_ = 0;         ///< senders and resends using socket_
    bool closing_ = false;  ///< close() waits for the users: no new one starts
    std::atomic<std::uint64_t> abortEpoch_{0};  ///< changed under mutex_
    std::deque<std::shared_ptr<KeptBlock>> kept_;  ///< oldest first
    std::uint64_t keptBytes_ = 0;                  ///< block data held by kept_
    std::deque<ResendRequest> resends_;
    std::vector<std::uint8_t> spare_;
    std::uint64_t nextExtendedId_ = 1;
    std::uint16_t nextStandardId_ = 1;
    std::set<std::uint32_t> dropNext_;
    CGevNetworkCamera::StreamCounters counters_;
    std::jthread resendThread_;
};

}  // namespace gige
