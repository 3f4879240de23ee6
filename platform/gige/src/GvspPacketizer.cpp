// Lays a block out as GVSP packets.
#include "GvspPacketizer.h"

#include <algorithm>
#include <cstring>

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
// Standard packet ids keep 24 bits, as the mask in standardHeader shows; layout refuses a
// single-part block whose trailer id, packets + 1, would exceed this.
constexpr std::uint32_t kMaxStandardPacketId = 0x00FFFFFEu;

// Builds the 8-byte standard header: status, 16-bit block id, then one word with the format in its
// top byte and the packet id's low 24 bits; higher bits of packetId are dropped.
std::vector<std::uint8_t> standardHeader(std::uint16_t blockId, std::uint8_t format, std::uint32_t packetId,
                                         std::uint16_t status = 0) {
    std::vector<std::uint8_t> h;
    appendU16(h, status);
    appendU16(h, blockId);
    appendU32(h, std::uint32_t{format} << 24 | (packetId & 0x00FFFFFFu));
    return h;
}

// Builds the 20-byte extended header: status, a zero 16-bit field, a word whose top byte is the
// format with bit 0x80 set and whose low 24 bits carry low24, then the 64-bit block id and the
// full 32-bit packet id.
std::vector<std::uint8_t> extendedHeader(std::uint64_t blockId, std::uint8_t format, std::uint32_t low24,
                                         std::uint32_t packetId, std::uint16_t status = 0) {
    std::vector<std::uint8_t> h;
    appendU16(h, status);
    appendU16(h, 0);
    appendU32(h, std::uint32_t{0x80u | format} << 24 | (low24 & 0x00FFFFFFu));
    appendU64(h, blockId);
    appendU32(h, packetId);
    return h;
}

}  // namespace

std::vector<std::uint8_t> GvspPacketizer::statusPacket(std::uint16_t status, std::uint64_t blockId,
                                                       std::uint32_t packetId, bool extendedIds) {
    // Payload format with no data bytes; the standard form keeps only blockId's low 16 bits.
    return extendedIds ? extendedHeader(blockId, kFormatPayload, 0, packetId, status)
                       : standardHeader(static_cast<std::uint16_t>(blockId), kFormatPayload, packetId, status);
}

std::uint64_t GvspPacketizer::packetCount(const std::vector<std::uint64_t>& partBytes, std::uint64_t chunkBytes,
                                          std::uint16_t packetSize, bool multipart) {
    // The 2 added below counts leader and trailer. Example with per 1000, parts {2500, 800} and
    // 100 chunk bytes: single-part gives 2500 + 100 = 2600 bytes, 3 data packets, 5 in all;
    // multi-part gives 2 + 1 + 3 + 1 = 7, since each part and the chunks start their own packets.
    const std::uint64_t per = payloadPerPacket(packetSize, multipart);
    const auto packets = [per](std::uint64_t bytes) { return (bytes + per - 1) / per; };
    if (!multipart) {
        const std::uint64_t largest = partBytes.empty() ? 0 : *std::max_element(partBytes.begin(), partBytes.end());
        return 2 + packets(largest + chunkBytes);
    }
    std::uint64_t count = 2 + packets(chunkBytes);
    for (const std::uint64_t bytes : partBytes) count += packets(bytes);
    return count;
}

std::uint32_t GvspPacketizer::payloadPerPacket(std::uint16_t packetSize, bool multipart) {
    // IP (20) and UDP (8) headers plus the GVSP header: 8 standard bytes, or 20 extended plus 8 of
    // part index, zone info and 48-bit offset. Example: 1500 gives 1464 single-part, 1444
    // multi-part. Sizes at or below overhead + 4 give 4, so callers never divide by zero.
    const std::uint32_t overhead = multipart ? 20 + 8 + 20 + 8 : 20 + 8 + 8;
    return packetSize > overhead + 4 ? packetSize - overhead : 4;
}

bool GvspPacketizer::layout(const PendingBlock& block, std::uint64_t blockId, std::uint64_t timestamp,
                            const StreamDestination& destination, GvspBlock& out) {
    // out is reset first, so on false it holds only blockId and destination.
    out.blockId = blockId;
    out.destination = destination;
    out.packets.clear();
    out.data.clear();
    if (block.parts.empty()) return false;
    const bool multipart = destination.multipart;
    const bool chunks = !block.chunkData.empty();
    // A single-part stream sends parts[0] only; any other part is neither copied nor counted.
    const std::size_t partCount = multipart ? block.parts.size() : 1;
    // The part index travels in one byte of each multi-part packet, so parts plus the chunk part
    // stay within 255.
    if (partCount + (chunks ? 1 : 0) > 255) return false;

    std::uint64_t total = block.chunkData.size();
    for (std::size_t i = 0; i < partCount; ++i) total += block.parts[i].size;
    if (total == 0 || total > kMaxBlockBytes) return false;
    // Parts, then chunk data, back to back; every packet's offset points into this buffer.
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
        // The chunks are counted in total, so they follow the image in the payload packets with no
        // boundary of their own. Example: total 3000 and per 1464 give ids 1 to 3 of 1464, 1464
        // and 72 bytes, trailer id 4.
        const std::uint64_t packets = (total + per - 1) / per;
        if (packets + 1 > kMaxStandardPacketId) return false;
        const auto id16 = static_cast<std::uint16_t>(blockId);
        const std::uint16_t payloadType = chunks ? (kPayloadImage | kPayloadChunkFlag) : kPayloadImage;
        // After the standard header: a zero field, payload type, 64-bit timestamp, pixel format,
        // width, height, then zero fields.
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
        // With chunks the trailer carries one more zero word, so its length depends on whether
        // chunk data is present.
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
    // The leader's low 24 bits carry the part count, the chunk part included.
    GvspPacket leader{extendedHeader(blockId, kFormatLeader, parts, 0), 0, 0};
    appendU16(leader.header, 0);
    appendU16(leader.header, payloadType);
    appendU32(leader.header, tsHigh);
    appendU32(leader.header, tsLow);
    // Appends one 48-byte part description to the leader; the length is split into 16 high and 32
    // low bits.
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
        // A dataType of 0 becomes 1, and partId fills the purpose field.
        partInfo(p.part.dataType != 0 ? p.part.dataType : 1, p.size, p.pixelFormat, p.part.partId, p.part.width,
                 p.part.height);
    }
    // The chunk data is described last, so its part index is partCount.
    if (chunks) partInfo(kPartChunkData, block.chunkData.size(), 0, 0, 0, 0);
    out.packets.push_back(std::move(leader));

    // Ids run on across parts while each part starts a fresh packet, so none spans two parts.
    // Example with per 1444 and parts of 3000 and 500 bytes: ids 1 to 3 carry 1444, 1444 and 112
    // bytes, id 4 carries offset 3000, and the trailer gets id 5.
    std::uint32_t packetId = 1;
    std::uint64_t partStart = 0;
    for (std::uint32_t i = 0; i < parts; ++i) {
        const std::uint64_t length = i < partCount ? block.parts[i].size : block.chunkData.size();
        for (std::uint64_t offset = 0; offset < length; offset += per) {
            GvspPacket packet{extendedHeader(blockId, kFormatMultipart, 0, packetId++), partStart + offset,
                              static_cast<std::uint32_t>(std::min<std::uint64_t>(per, length - offset))};
            // Part index, zone info, then the packet's 48-bit offset from the block start, not
            // from its part.
            packet.header.push_back(static_cast<std::uint8_t>(i));
            packet.header.push_back(0);  // zone info
            appendU16(packet.header, static_cast<std::uint16_t>((partStart + offset) >> 32));
            appendU32(packet.header, static_cast<std::uint32_t>(partStart + offset));
            out.packets.push_back(std::move(packet));
        }
        partStart += length;
    }
    // The trailer takes the id after the last payload packet, keeping each packet's index in
    // out.packets equal to its id.
    GvspPacket trailer{extendedHeader(blockId, kFormatTrailer, 0, packetId), 0, 0};
    appendU16(trailer.header, 0);
    appendU16(trailer.header, payloadType);
    appendU32(trailer.header, 0);
    out.packets.push_back(std::move(trailer));
    return true;
}

}  // namespace gige
