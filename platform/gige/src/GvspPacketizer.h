// Lays a block out as GVSP packets: leader, payload packets and trailer, with standard or extended ids.
#pragma once

#include <cstdint>
#include <vector>

#include "GvcpServer.h"
#include "ModelCamera.h"

namespace gige {

/// Largest block the server lays out (parts and chunks together).
constexpr std::uint64_t kMaxBlockBytes = 1ull << 31;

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
    /// A packet without payload that answers a resend request with status (e.g. "packet unavailable") for
    /// packetId of blockId, with standard or extended ids.
    static std::vector<std::uint8_t> statusPacket(std::uint16_t status, std::uint64_t blockId, std::uint32_t packetId,
                                                  bool extendedIds);
    /// Packets (leader, data, trailer) of a block with parts of partBytes and chunk data of chunkBytes; a
    /// single-part block carries its largest part.
    static std::uint64_t packetCount(const std::vector<std::uint64_t>& partBytes, std::uint64_t chunkBytes,
                                     std::uint16_t packetSize, bool multipart);
    /// Payload bytes per data packet for a packet size (IP datagram bytes).
    static std::uint32_t payloadPerPacket(std::uint16_t packetSize, bool multipart);
};

}  // namespace gige
