// GVSP: turns a block into leader, payload and trailer packets, sends them paced, and resends lost ones on request.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "GvcpServer.h"
#include "ModelCamera.h"
#include "gige/GevServerOptions.h"

namespace gige {

/// One packet of a stored block: its header bytes and the span of block data it carries.
struct GvspPacket {
    std::vector<std::uint8_t> header;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

/// A block laid out for sending: data of all parts (and chunks) one after the other, offsets from the block start.
struct GvspBlock {
    std::uint64_t blockId = 0;
    StreamDestination destination;
    std::vector<std::uint8_t> data;
    std::vector<GvspPacket> packets;  ///< index = packet id: leader, payload packets, trailer
};

/// \brief Pure layout of GVSP packets. Multi-part blocks use extended ids (the part count rides in the leader
/// header, offsets count from the block start, a packet never spans two parts); single-part blocks use standard ids
/// and carry the first part (with the chunks appended as extended chunk data).
class GvspPacketizer {
public:
    /// Lays out block: moves the part bytes and chunk bytes into out.data and fills out.packets.
    /// Returns false when the block cannot be sent (no data, too many packets for the ids).
    static bool layout(const PendingBlock& block, std::uint64_t blockId, std::uint64_t timestamp,
                       const StreamDestination& destination, GvspBlock& out);
    /// Payload bytes per data packet for a packet size (IP datagram bytes).
    static std::uint32_t payloadPerPacket(std::uint16_t packetSize, bool multipart);
};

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
