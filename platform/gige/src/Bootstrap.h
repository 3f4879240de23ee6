// Addresses and bits of the GigE Vision bootstrap registers this server implements, and where it maps its features.
#pragma once

#include <cstdint>

namespace gige::reg {

constexpr std::uint32_t kVersion = 0x0000;
constexpr std::uint32_t kDeviceMode = 0x0004;
constexpr std::uint32_t kMacHigh = 0x0008;
constexpr std::uint32_t kMacLow = 0x000C;
constexpr std::uint32_t kIpConfigOptions = 0x0010;
constexpr std::uint32_t kIpConfigCurrent = 0x0014;
constexpr std::uint32_t kCurrentIp = 0x0024;
constexpr std::uint32_t kCurrentMask = 0x0034;
constexpr std::uint32_t kCurrentGateway = 0x0044;
constexpr std::uint32_t kManufacturerName = 0x0048;  // 32 bytes
constexpr std::uint32_t kModelName = 0x0068;         // 32 bytes
constexpr std::uint32_t kDeviceVersion = 0x0088;     // 32 bytes
constexpr std::uint32_t kManufacturerInfo = 0x00A8;  // 48 bytes
constexpr std::uint32_t kSerialNumber = 0x00D8;      // 16 bytes
constexpr std::uint32_t kUserDefinedName = 0x00E8;   // 16 bytes
constexpr std::uint32_t kDiscoveryDataSize = 0x00F8;
constexpr std::uint32_t kXmlUrl0 = 0x0200;  // 512 bytes
constexpr std::uint32_t kXmlUrl1 = 0x0400;  // 512 bytes
constexpr std::uint32_t kUrlSize = 0x0200;
constexpr std::uint32_t kNetworkInterfaces = 0x0600;
constexpr std::uint32_t kMessageChannels = 0x0900;
constexpr std::uint32_t kStreamChannels = 0x0904;
constexpr std::uint32_t kGvcpCapability = 0x0934;
constexpr std::uint32_t kHeartbeatTimeout = 0x0938;
constexpr std::uint32_t kTickFrequencyHigh = 0x093C;
constexpr std::uint32_t kTickFrequencyLow = 0x0940;
constexpr std::uint32_t kTimestampControl = 0x0944;
constexpr std::uint32_t kTimestampValueHigh = 0x0948;
constexpr std::uint32_t kTimestampValueLow = 0x094C;
constexpr std::uint32_t kGvcpConfiguration = 0x0954;
constexpr std::uint32_t kControlPrivilege = 0x0A00;
constexpr std::uint32_t kMcpHostPort = 0x0B00;
constexpr std::uint32_t kMcda = 0x0B10;
constexpr std::uint32_t kMctt = 0x0B14;
constexpr std::uint32_t kMcrc = 0x0B18;
constexpr std::uint32_t kMcsp = 0x0B1C;
constexpr std::uint32_t kScpHostPort = 0x0D00;
constexpr std::uint32_t kScpsPacketSize = 0x0D04;
constexpr std::uint32_t kScpd = 0x0D08;
constexpr std::uint32_t kScda = 0x0D18;
constexpr std::uint32_t kScsp = 0x0D1C;
constexpr std::uint32_t kScCapability = 0x0D20;
constexpr std::uint32_t kScConfiguration = 0x0D24;
constexpr std::uint32_t kBootstrapEnd = 0x0E00;

// Control privilege bits.
constexpr std::uint32_t kExclusiveAccess = 0x1;
constexpr std::uint32_t kControlAccess = 0x2;

// GVCP capability bits.
constexpr std::uint32_t kCapUserName = 1u << 31;
constexpr std::uint32_t kCapSerialNumber = 1u << 30;
constexpr std::uint32_t kCapHeartbeatDisable = 1u << 29;
constexpr std::uint32_t kCapConcatenation = 1u << 0;
constexpr std::uint32_t kCapWriteMem = 1u << 1;
constexpr std::uint32_t kCapPacketResend = 1u << 2;
constexpr std::uint32_t kCapEvent = 1u << 3;
constexpr std::uint32_t kCapPendingAck = 1u << 5;

// Stream channel capability and configuration: multi-part.
constexpr std::uint32_t kScMultipart = 0x00000040u;

// Where the feature registers and the XML file live.
constexpr std::uint32_t kFeatureBase = 0x00010000;
constexpr std::uint32_t kXmlBase = 0x00100000;
constexpr std::uint32_t kMaxXmlSize = 0x00100000;

constexpr std::uint64_t kTickFrequency = 1000000000ull;

// Largest packet delay (GevSCPD, in ticks: nanoseconds) a client may set. The pauses of one block also add up to the
// options' maxBlockPacing (2 s) at most, so the bound a client sees (kScpdMax, GevSCPD's pMax) is the smaller of the
// two for the current payload and packet size; a larger delay is refused where it is written.
constexpr std::uint32_t kMaxPacketDelayTicks = 10000000u;
// Manufacturer-specific, read-only: the largest packet delay for the current payload (GevSCPD's Max).
constexpr std::uint32_t kScpdMax = 0xA000;

}  // namespace gige::reg
