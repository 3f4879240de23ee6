// The GVCP side of the device: bootstrap and feature registers, discovery, control privilege and heartbeat.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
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
    /// May take long: the server runs it on a worker of the request and keeps serving meanwhile. \return the status
    /// the access is answered with: gvcp::kSuccess, or the refusal's (gvcp::kError for a read).
    virtual std::uint16_t featureCallback(bool write, const std::string& name) = 0;
    /// A client's write of name refused by the model's checks with status, before any callback; may wait, on the
    /// request's worker. \return the status to answer with, or 0 to have the write checked once more. A transport
    /// register's value refused (gvcp::kInvalidParameter) is told on the receiving thread: the host answers at once.
    virtual std::uint16_t writeRefused(const std::string& name, std::uint16_t status) = 0;
    /// Runs on the receiving thread: returns without waiting for slow work.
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

/// Requests of clients other than the controller that wait for their answer at one time (one per client); such a
/// request beyond them is answered busy. A request answered frees its place at once, while its worker still ends.
/// The controller's request always runs, whatever the others do.
constexpr std::size_t kMaxRequestsInFlight = 8;

/// \brief Serves GVCP on one UDP port. Every datagram is checked before use: short or keyless ones are dropped,
/// the rest answered with a status. The receiving thread answers discovery, bootstrap and XML reads, control and
/// heartbeats itself; a request that runs feature callbacks (which may wait for slow work, such as an acquisition's
/// end) is handled by a worker thread of its own, which the receiving thread keeps alive with PENDING_ACKs every
/// pendingAckAfter until it is answered. A client has one such request at a time: while it waits, a repeat of it
/// is answered PENDING_ACK and any other command of that client BUSY (discovery is always answered), and a repeat
/// of one already answered gets that answer again from the receiving thread, taking no place; a controller
/// waiting for its answer keeps control whatever its heartbeat. Other clients' requests beyond kMaxRequestsInFlight
/// not yet answered are answered BUSY, the controller's never.
/// Thread safety: start/stop from one thread (stop joins the workers, so the callbacks must end); the receiving
/// thread owns inFlight_ and runs the connection callbacks of control changes it handles (stop()'s caller those of
/// stop, a worker those of a write that also reaches feature registers); the workers run the feature callbacks,
/// several at once for different clients. stream()/messages() from any thread. handle() runs one request wholly on
/// its caller.
/// Lock order: stateMutex_, or one request's sendMutex, alone; the model's mutex is taken without them.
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

    /// Handles one datagram from a peer received on localIp on the calling thread, feature callbacks included;
    /// send() delivers the reply.
    void handle(std::span<const std::uint8_t> datagram, const Peer& from, std::uint32_t localIp,
                const std::function<void(std::span<const std::uint8_t>)>& send);

private:
    /// A client's request whose feature callbacks run on its own worker.
    struct Request {
        Peer peer;
        sockaddr_in to{};
        std::uint16_t command = 0;
        std::uint16_t requestId = 0;
        bool ackRequired = false;
        std::chrono::steady_clock::time_point nextPending;  ///< receiving thread only
        std::mutex sendMutex;                               ///< orders the PENDING_ACKs before the answer
        bool answered = false;                              ///< under sendMutex
        std::atomic<bool> finished{false};
        std::jthread worker;  ///< last: joined before the rest goes

        /// Answered, or asking for no answer and finished.
        bool isAnswered() {
            std::lock_guard lock(sendMutex);
            return answered || (!ackRequired && finished);
        }
    };

    void run(std::stop_token stop);
    /// Answers a datagram at once, or hands it to a worker when it runs feature callbacks (receiving thread).
    void dispatch(std::span<const std::uint8_t> datagram, const sockaddr_in& from, std::uint32_t localIp);
    /// The reply last sent to \p from when the datagram repeats the request it answered (command and id), else
    /// empty; the controller's repeat counts as its activity. Takes stateMutex_.
    std::vector<std::uint8_t> replyToRepeat(const Peer& from, std::uint16_t command, std::uint16_t requestId,
                                            bool ackRequired);
    /// Sends the PENDING_ACKs that are due and joins the finished workers; \return the time until the next is due.
    std::chrono::milliseconds serveRequests();
    void sendPending(Request& request, std::uint16_t milliseconds);
    void checkHeartbeat();
    std::optional<std::uint32_t> readWord(std::uint32_t address, const Peer& from, std::uint32_t localIp);
    std::uint16_t readMemory(std::uint32_t address, std::uint32_t count, const Peer& from, std::uint32_t localIp,
                             std::vector<std::uint8_t>& out);
    std::uint16_t writeMemory(std::uint32_t address, std::span<const std::uint8_t> data, const Peer& from);
    std::uint16_t writeBootstrap(std::uint32_t address, std::uint32_t value, const Peer& from);
    std::uint16_t writeControl(std::uint32_t value, const Peer& from);
    /// Largest packet delay whose pauses, over a block of the current payload, add up to the options'
    /// maxBlockPacing at most (and reg::kMaxPacketDelayTicks at most). Takes the model's mutex, not stateMutex_.
    std::uint32_t maxPacketDelay(std::uint16_t packetSize, bool multipart) const;
    /// Runs the callbacks in turn; \return success, or the status of the first that did not succeed.
    std::uint16_t runCallbacks(const std::vector<std::string>& names, bool write);
    void releaseControl(bool notify);

    FeatureModel& model_;
    GvcpHost& host_;
    const GevServerOptions options_;

    int socket_ = -1;
    int broadcastSocket_ = -1;
    std::jthread thread_;
    /// The requests whose workers have not been joined; the receiving thread's (and stop()'s once it has ended).
    std::list<std::unique_ptr<Request>> inFlight_;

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
    // The last reply to each of the latest clients, answered again for a repeated request; beyond
    // kRememberedClients the oldest goes.
    struct LastReply {
        Peer peer;
        std::uint16_t command = 0;
        std::uint16_t requestId = 0;
        std::vector<std::uint8_t> bytes;
    };
    static constexpr std::size_t kRememberedClients = 16;
    std::deque<LastReply> lastReplies_;
};

}  // namespace gige
