// The GVCP side of the device: bootstrap and feature registers, discovery, control privilege and heartbeat.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "FeatureModel.h"
#include "gige/GevServerOptions.h"

namespace gige {

/// What the server asks of the camera: feature callbacks, control changes and packet resends.
class GvcpHost {
public:
    virtual ~GvcpHost() = default;
    /// Runs the host's callback on the calling thread; a refused write leaves its status in WriteStatus.
    virtual bool featureCallback(bool write, const std::string& name) = 0;
    /// A client's write of name refused by the model's checks with status, before any callback.
    virtual void writeRefused(const std::string& name, std::uint16_t status) = 0;
    virtual void connectionChanged(bool connected) = 0;
    virtual void resendRequested(std::uint64_t blockId, std::uint32_t firstPacket, std::uint32_t lastPacket,
                                 bool extendedIds) = 0;
};

/// A client's address and port (host order).
struct Peer {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    bool operator==(const Peer&) const = default;
};

struct StreamDestination {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    std::uint16_t packetSize = 1500;
    std::uint32_t delayTicks = 0;
    bool multipart = false;
};

struct MessageDestination {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    std::uint32_t timeoutMs = 300;
    std::uint32_t retries = 2;
};

/// \brief Serves GVCP on one UDP port. Every datagram is checked before use: short or keyless ones are dropped,
/// the rest answered with a status.
/// Thread safety: start/stop from one thread; the server thread runs the host's callbacks (feature callbacks on a
/// short-lived worker so that PENDING_ACK can go out meanwhile). stream()/messages() from any thread.
/// Lock order: stateMutex_ alone; the model's mutex is taken without it.
class GvcpServer {
public:
    GvcpServer(FeatureModel& model, GvcpHost& host, const GevServerOptions& options);
    ~GvcpServer();
    GvcpServer(const GvcpServer&) = delete;
    GvcpServer& operator=(const GvcpServer&) = delete;

    /// Binds address:port (empty address: every interface) and starts the server thread; throws std::system_error.
    void start(const std::string& address, std::string xml, std::uint16_t streamSourcePort,
               std::uint16_t messageSourcePort);
    void stop();
    bool running() const;
    std::uint16_t port() const;
    std::uint32_t deviceIp() const;

    StreamDestination stream() const;
    MessageDestination messages() const;

    /// Handles one datagram from a peer received on localIp; send() delivers each reply (PENDING_ACK included).
    void handle(std::span<const std::uint8_t> datagram, const Peer& from, std::uint32_t localIp,
                const std::function<void(std::span<const std::uint8_t>)>& send);

private:
    struct Reply;
    void run(std::stop_token stop);
    void checkHeartbeat();
    std::optional<std::uint32_t> readWord(std::uint32_t address, const Peer& from, std::uint32_t localIp);
    std::uint16_t readMemory(std::uint32_t address, std::uint32_t count, const Peer& from, std::uint32_t localIp,
                             std::vector<std::uint8_t>& out, const std::function<void(std::uint16_t)>& pending);
    std::uint16_t writeMemory(std::uint32_t address, std::span<const std::uint8_t> data, const Peer& from,
                              const std::function<void(std::uint16_t)>& pending);
    std::uint16_t writeBootstrap(std::uint32_t address, std::uint32_t value, const Peer& from);
    std::uint16_t writeControl(std::uint32_t value, const Peer& from);
    /// Largest packet delay whose pauses, over a block of the current payload, add up to the options'
    /// maxBlockPacing at most (and reg::kMaxPacketDelayTicks at most). Takes the model's mutex, not stateMutex_.
    std::uint32_t maxPacketDelay(std::uint16_t packetSize, bool multipart) const;
    /// Runs the callbacks of names on a worker, sending pending acknowledgements meanwhile. \return success, or the
    /// status of the first that failed: for a write the one its callback named (WriteStatus), else the generic error.
    std::uint16_t runCallbacks(const std::vector<std::string>& names, bool write,
                               const std::function<void(std::uint16_t)>& pending);
    void releaseControl(bool notify);

    FeatureModel& model_;
    GvcpHost& host_;
    const GevServerOptions options_;

    int socket_ = -1;
    int broadcastSocket_ = -1;
    std::jthread thread_;

    mutable std::mutex stateMutex_;
    std::string xml_;
    std::uint32_t boundIp_ = 0;
    std::uint16_t port_ = 0;
    std::uint16_t streamSourcePort_ = 0;
    std::uint16_t messageSourcePort_ = 0;
    std::optional<Peer> controller_;
    bool exclusive_ = false;
    std::chrono::steady_clock::time_point lastActivity_;
    std::uint32_t heartbeatTimeoutMs_ = 3000;
    std::uint32_t gvcpConfiguration_ = 0;
    StreamDestination stream_;
    std::uint32_t scConfiguration_ = 0;
    MessageDestination messages_;
    std::uint64_t latchedTimestamp_ = 0;
    bool pendingConnectionEvent_ = false;
    // The last reply, answered again for a repeated request.
    Peer lastPeer_;
    std::uint16_t lastRequestId_ = 0;
    std::uint16_t lastCommand_ = 0;
    std::vector<std::uint8_t> lastReply_;
};

}  // namespace gige
