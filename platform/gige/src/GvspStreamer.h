// GVSP: turns a block into leader, payload and trailer packets, sends them paced, and resends lost ones on request.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "GvcpServer.h"
#include "GvspPacketizer.h"
#include "ModelCamera.h"
#include "gige/GevServerOptions.h"

namespace gige {

/// \brief Sends blocks from an ephemeral UDP port and keeps the last few for resend.
/// Thread safety: send() from one thread at a time; resend() from the GVCP thread. Lock order: mutex_ alone;
/// the socket is written outside the lock.
class GvspStreamer {
public:
    explicit GvspStreamer(const GevServerOptions& options);
    ~GvspStreamer();
    GvspStreamer(const GvspStreamer&) = delete;
    GvspStreamer& operator=(const GvspStreamer&) = delete;

    /// Opens the socket on ip (host order, 0 = any); throws std::system_error.
    void open(std::uint32_t ip);
    void close();
    std::uint16_t sourcePort() const;

    /// Sends the block to the destination; false (and counted as dropped) when it has none.
    bool send(const PendingBlock& block, const StreamDestination& destination, std::uint64_t timestamp);
    void resend(std::uint64_t blockId, std::uint32_t firstPacket, std::uint32_t lastPacket, bool extendedIds);
    void dropPacketsOfNextBlock(std::vector<std::uint32_t> packetIds);
    CGevNetworkCamera::StreamCounters counters() const;

private:
    void sendPackets(const GvspBlock& block, std::uint32_t first, std::uint32_t last, const std::set<std::uint32_t>& skip);

    const GevServerOptions options_;
    int socket_ = -1;
    std::uint16_t sourcePort_ = 0;
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<const GvspBlock>> kept_;
    std::vector<std::uint8_t> spare_;
    std::uint64_t nextExtendedId_ = 1;
    std::uint16_t nextStandardId_ = 1;
    std::set<std::uint32_t> dropNext_;
    CGevNetworkCamera::StreamCounters counters_;
};

}  // namespace gige
