// Options of the network camera: ports, addresses and protocol time-outs, so tests run on loopback ephemeral ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gige/GigeServerInterface.h"

/// \brief Where and how the network camera serves. The defaults are those of a GigE Vision device.
struct GevServerOptions {
    /// GVCP port; 0 takes an ephemeral port (see the camera's controlPort()).
    std::uint16_t controlPort = 3956;
    /// Address the GVCP socket binds to when goOnline is given an empty address ("" = every interface).
    std::string defaultAddress;
    /// Also receive limited broadcasts (255.255.255.255) when bound to one address, as discovery needs.
    bool receiveBroadcast = true;
    /// The interface list of getInterfaceCount and getInterfaceIp; empty = the host's IPv4 interfaces.
    std::vector<std::string> interfaceAddresses;
    /// Heartbeat time-out of the control channel (the client may change it through the bootstrap register).
    std::chrono::milliseconds heartbeatTimeout{3000};
    /// A command whose callbacks run longer than this is answered with PENDING_ACK, and again after each further
    /// period, until its answer goes out; each promises the answer within kPendingAckPromisePeriods periods, which
    /// covers the next PENDING_ACK even when a loaded machine delays it several periods.
    std::chrono::milliseconds pendingAckAfter{200};
    /// How often the server looks at the heartbeat while idle.
    std::chrono::milliseconds pollInterval{50};
    /// Default stream packet size (IP datagram bytes).
    std::uint16_t packetSize = 1500;
    /// How long a block stays available for packet resend, counted from its last packet. A client asks for a
    /// missing packet after its packet time-out and gives the block up after its frame retention (Aravis: 20 ms and
    /// 200 ms), so blocks are kept by age rather than by count. A request for a block no longer kept is answered with
    /// the status "packet unavailable".
    std::chrono::milliseconds resendRetention{250};
    /// Most bytes of block data kept for resend: when the blocks younger than resendRetention hold more, the oldest
    /// go first. The newest block is always kept.
    std::uint64_t resendMemory = 256ull << 20;
    /// Longest the pauses between the packets of one block add up to, so that no block takes minutes. GevSCPD's Max
    /// follows from it and the current payload and packet size; a larger delay is refused.
    std::chrono::milliseconds maxBlockPacing{2000};
    /// Message channel: events waiting to be sent; when full the oldest is dropped.
    std::size_t eventQueueLength = 64;
    /// Test hook: runs on the worker of a request that ran feature callbacks once it has been answered (or has
    /// failed), before the worker ends. Null: nothing.
    std::function<void()> afterAnswer;
};

/// How many periods of pendingAckAfter a PENDING_ACK promises the answer within.
inline constexpr int kPendingAckPromisePeriods = 10;

/// \brief Extra operations of the network camera, for tests and tools.
class CGevNetworkCamera : public CGevCamera {
public:
    /// The bound GVCP port (0 while offline).
    virtual std::uint16_t controlPort() const = 0;
    /// The GenICam XML served.
    virtual std::string genicamXml() const = 0;
    /// Counters of the stream channel.
    struct StreamCounters {
        std::uint64_t blocksSent = 0;
        std::uint64_t blocksDropped = 0;  ///< no destination set, or not laid out
        std::uint64_t blocksAborted = 0;  ///< ended before their last packet (stop, client gone, offline)
        std::uint64_t packetsSent = 0;
        std::uint64_t packetsResent = 0;
        std::uint64_t resendRequests = 0;
        std::uint64_t resendsUnavailable = 0;  ///< requests answered "packet unavailable" (not held)
    };
    virtual StreamCounters streamCounters() const = 0;
    /// Events the client's listener acknowledged on the message channel.
    virtual std::uint64_t eventsAcknowledged() const = 0;
    /// Leaves out the given packet ids of the next block sent (to exercise resend); test use only.
    virtual void dropPacketsOfNextBlock(std::vector<std::uint32_t> packetIds) = 0;
};

/// The network camera with the given options.
std::unique_ptr<CGevNetworkCamera> createNetworkCamera(const GevServerOptions& options);
