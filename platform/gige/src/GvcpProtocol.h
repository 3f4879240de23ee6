// GVCP commands, status codes and header layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gige::gvcp {

constexpr std::uint8_t kKey = 0x42;
constexpr std::uint8_t kFlagAckRequired = 0x01;
constexpr std::uint8_t kFlagExtendedIds = 0x10;
constexpr std::size_t kHeaderSize = 8;
/// Largest GVCP payload (576-byte datagram less IP, UDP and GVCP headers).
constexpr std::size_t kMaxPayload = 540;
constexpr std::size_t kMaxReadMem = 536;

enum Command : std::uint16_t {
    kDiscoveryCmd = 0x0002,
    kDiscoveryAck = 0x0003,
    kForceIpCmd = 0x0004,
    kPacketResendCmd = 0x0040,
    kReadRegCmd = 0x0080,
    kReadRegAck = 0x0081,
    kWriteRegCmd = 0x0082,
    kWriteRegAck = 0x0083,
    kReadMemCmd = 0x0084,
    kReadMemAck = 0x0085,
    kWriteMemCmd = 0x0086,
    kWriteMemAck = 0x0087,
    kPendingAck = 0x0089,
    kEventCmd = 0x00C0,
    kEventAck = 0x00C1,
};

enum Status : std::uint16_t {
    kSuccess = 0x0000,
    kNotImplemented = 0x8001,
    kInvalidParameter = 0x8002,
    kInvalidAddress = 0x8003,
    kWriteProtect = 0x8004,
    kBadAlignment = 0x8005,
    kAccessDenied = 0x8006,
    kBusy = 0x8007,
    /// In a GVSP packet's status: the packet asked for again is not held any more.
    kPacketUnavailable = 0x800C,
    kInvalidHeader = 0x800E,
    kError = 0x8FFF,
};

}  // namespace gige::gvcp
