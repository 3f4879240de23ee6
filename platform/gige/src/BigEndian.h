// Big-endian (network order) writers and a bounds-checked reader for GVCP and GVSP packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace gige {

// Writes the high byte first, so 0x1234 becomes the bytes 0x12, 0x34; two bytes at at must be
// writable.
inline void putU16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
}
inline void putU32(std::uint8_t* at, std::uint32_t v) {
    // Shifts of 24, 16, 8 and 0 put the most significant byte at at[0]; four bytes must be
    // writable.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void putU64(std::uint8_t* at, std::uint64_t v) {
    putU32(at, static_cast<std::uint32_t>(v >> 32));
    putU32(at + 4, static_cast<std::uint32_t>(v));
}
inline std::uint16_t getU16(const std::uint8_t* at) {
    // The bytes are promoted to int before the shift, so 0x12, 0x34 reads as 0x1234.
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}
inline std::uint32_t getU32(const std::uint8_t* at) {
    // Each byte is widened to uint32_t before shifting, so a first byte of 0x80 or more cannot
    // reach the sign bit of int.
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}
inline std::uint64_t getU64(const std::uint8_t* at) {
    return std::uint64_t{getU32(at)} << 32 | getU32(at + 4);
}

// Grows the vector rather than writing in place, for packets built field by field.
inline void appendU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void appendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
}
inline void appendU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    appendU32(out, static_cast<std::uint32_t>(v >> 32));
    appendU32(out, static_cast<std::uint32_t>(v));
}

/// Reads big-endian fields from a span; every read checks the bytes that remain first.
class BigEndianReader {
public:
    explicit BigEndianReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // Never wraps, because every read checks it before advancing position_.
    std::size_t remaining() const { return bytes_.size() - position_; }
    std::optional<std::uint16_t> u16() {
        // A short read returns nullopt without advancing, so a truncated packet leaves the
        // position unchanged.
        if (remaining() < 2) return std::nullopt;
        position_ += 2;
        return getU16(bytes_.data() + position_ - 2);
    }
    std::optional<std::uint32_t> u32() {
        if (remaining() < 4) return std::nullopt;
        position_ += 4;
        return getU32(bytes_.data() + position_ - 4);
    }
    std::optional<std::uint64_t> u64() {
        if (remaining() < 8) return std::nullopt;
        position_ += 8;
        return getU64(bytes_.data() + position_ - 8);
    }
    // The unread tail, such as the payload after the header fields; empty once everything is read.
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(position_); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

}  // namespace gige
