// The GVCP side of the device.
#include "GvcpServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "BigEndian.h"
#include "Bootstrap.h"
#include "GvcpProtocol.h"
#include "GvspPacketizer.h"
#include "WriteStatus.h"

namespace gige {
namespace {

// Current steady-clock time in nanoseconds since the clock's epoch. writeBootstrap latches it into
// the timestamp registers, and maxPacketDelay counts ticks as nanoseconds too.
std::uint64_t nowTicks() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The word at offset of a zero-padded text field.
std::uint32_t textWord(const std::string& text, std::uint32_t offset) {
    // Packs the four bytes from offset into one word, first byte highest. Bytes past the end of
    // text read as 0, so a two-character text at offset 0 leaves the two low bytes 0, and at
    // offset 4 the whole word is 0.
    std::uint32_t word = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint32_t at = offset + i;
        const std::uint8_t c = at < text.size() ? static_cast<std::uint8_t>(text[at]) : 0;
        word = word << 8 | c;
    }
    return word;
}

// Text fields of the bootstrap: address, size; the last byte is always NUL.
struct TextField {
    // Address of the field's first byte in the bootstrap register space.
    std::uint32_t address;
    // Field width in bytes; readWord keeps at most size - 1 characters.
    std::uint32_t size;
};

// Builds the 8-byte acknowledge header from four 16-bit fields in this order: status, answer
// command, payload length, request id. Callers append the payload themselves, and length must
// match what they append.
std::vector<std::uint8_t> ackHeader(std::uint16_t status, std::uint16_t answer, std::uint16_t length,
                                    std::uint16_t id) {
    std::vector<std::uint8_t> out;
    appendU16(out, status);
    appendU16(out, answer);
    appendU16(out, length);
    appendU16(out, id);
    return out;
}

// Opens a close-on-exec UDP socket and binds it to ip and port, both in host byte order. It throws
// std::system_error if the socket cannot be created or bound. On a failed bind the descriptor is
// closed before throwing.
int openUdp(std::uint32_t ip, std::uint16_t port, bool reuse) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "GVCP socket");
    const int on = 1;
    // SO_REUSEADDR is set only on request. The next two options attach each datagram's local
    // destination address, which run reads, and allow broadcast.
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(ip);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "GVCP bind");
    }
    return fd;
}

}  // namespace

// Takes the count of options.heartbeatTimeout as milliseconds and the default stream packet size.
// A client can change both later through writeBootstrap.
GvcpServer::GvcpServer(FeatureModel& model, GvcpHost& host, const GevServerOptions& options)
    : model_(model), host_(host), options_(options) {
    heartbeatTimeoutMs_ = static_cast<std::uint32_t>(options.heartbeatTimeout.count());
    stream_.packetSize = options.packetSize;
}

// stop joins the receive thread and every worker before the members they use are destroyed.
GvcpServer::~GvcpServer() {
    stop();
}

// Restarts from nothing: stop runs first, then the sockets are bound and the state is set. The
// receive thread is started last, so it only ever sees an open socket_. An empty address means all
// interfaces.
void GvcpServer::start(const std::string& address, std::string xml, std::uint16_t streamSourcePort,
                       std::uint16_t messageSourcePort) {
    stop();
    in_addr parsed{};
    // A malformed address throws EINVAL before any socket is opened.
    if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "GVCP address");
    const std::uint32_t ip = address.empty() ? INADDR_ANY : ntohl(parsed.s_addr);
    socket_ = openUdp(ip, options_.controlPort, true);
    // The port actually bound is read back; with a control port of 0 the kernel picks one, and
    // port() reports it.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length);
    // A socket bound to one unicast address does not receive broadcast datagrams. A second socket
    // bound to INADDR_BROADCAST on the same port receives them. Replies still leave through
    // socket_.
    if (ip != INADDR_ANY && options_.receiveBroadcast) {
        try {
            broadcastSocket_ = openUdp(INADDR_BROADCAST, ntohs(bound.sin_port), true);
        } catch (...) {
            ::close(socket_);
            socket_ = -1;
            throw;
        }
    }
    {
        // port(), deviceIp() and the request threads read these fields under stateMutex_, so they
        // are set under it as well.
        std::lock_guard lock(stateMutex_);
        xml_ = std::move(xml);
        boundIp_ = ip;
        port_ = ntohs(bound.sin_port);
        streamSourcePort_ = streamSourcePort;
        messageSourcePort_ = messageSourcePort;
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void GvcpServer::stop() {
    if (thread_.joinable()) {
        // run checks the stop token once per pass, and each pass waits at most the poll interval,
        // so join returns after the current pass.
        thread_.request_stop();
        thread_.join();
    }
    // The workers answer on socket_: they end before it closes.
    inFlight_.clear();
    // Closed sockets are set to -1, so a second stop or a later start finds nothing to close.
    for (int* fd : {&socket_, &broadcastSocket_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    // A controller present at stop is released with notification, so the host sees the session
    // end. port_ goes back to 0 so port() reports nothing bound.
    bool wasControlled;
    {
        std::lock_guard lock(stateMutex_);
        port_ = 0;
        wasControlled = controller_.has_value();
    }
    if (wasControlled) releaseControl(true);
}

// Stays true from start until stop joins the thread, even after run has left its loop on a poll
// error.
bool GvcpServer::running() const {
    return thread_.joinable();
}

std::uint16_t GvcpServer::port() const {
    std::lock_guard lock(stateMutex_);
    return port_;
}

std::uint32_t GvcpServer::deviceIp() const {
    std::lock_guard lock(stateMutex_);
    return boundIp_;
}

StreamDestination GvcpServer::stream() const {
    std::lock_guard lock(stateMutex_);
    StreamDestination d = stream_;
    // multipart is taken from the SCCFG register on each call and is not stored in stream_.
    d.multipart = (scConfiguration_ & reg::kScMultipart) != 0;
    return d;
}

MessageDestination GvcpServer::messages() const {
    std::lock_guard lock(stateMutex_);
    return messages_;
}

// Single receive loop. It waits on the control socket and, if open, the broadcast socket, and
// hands each datagram to dispatch. After every wake-up, whether data came or not, it serves the
// in-flight workers and checks the heartbeat.
void GvcpServer::run(std::stop_token stop) {
    std::uint8_t buffer[2048];
    // Floored at 1 ms: a zero interval would make poll return at once and spin the loop.
    const auto poll = std::max(options_.pollInterval, std::chrono::milliseconds(1));
    auto wait = poll;
    while (!stop.stop_requested()) {
        // With no broadcast socket the count passed to poll is 1, so the second entry is not
        // watched.
        pollfd fds[2] = {{socket_, POLLIN, 0}, {broadcastSocket_, POLLIN, 0}};
        const int ready = ::poll(fds, broadcastSocket_ >= 0 ? 2 : 1, static_cast<int>(wait.count()));
        // EINTR just starts another pass. Any other poll error ends the loop, and the thread stays
        // joinable until stop.
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & POLLIN) == 0) continue;
            sockaddr_in from{};
            // Receives the ancillary data that carries IP_PKTINFO.
            char control[128];
            iovec io{buffer, sizeof buffer};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            // MSG_DONTWAIT keeps a datagram that has already gone from blocking the loop; a failed
            // receive is skipped.
            const ssize_t n = ::recvmsg(fds[i].fd, &message, MSG_DONTWAIT);
            if (n < 0) continue;
            // The address the request reached. This is the bound address, or, when bound to
            // INADDR_ANY, the destination from IP_PKTINFO. readWord reports it as the current IP
            // for the interface the client used.
            std::uint32_t localIp = deviceIp();
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && localIp == INADDR_ANY) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    localIp = ntohl(info.ipi_spec_dst.s_addr);
                }
            dispatch(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), from, localIp);
        }
        // The next wait is the earliest PENDING_ACK due, capped at the poll interval. For example,
        // a 10 ms interval with a worker due in 3 ms waits 3 ms.
        wait = std::min(poll, serveRequests());
        checkHeartbeat();
    }
}

namespace {

// True when [address, address + count) overlaps [kFeatureBase, kXmlBase). The 64-bit arguments
// keep address + count from wrapping.
bool inFeatureRegisters(std::uint64_t address, std::uint64_t count) {
    return address < reg::kXmlBase && address + count > reg::kFeatureBase;
}

// Whether a well-formed request reaches feature registers, whose callbacks may take long.
bool runsCallbacks(std::uint16_t command, std::span<const std::uint8_t> payload) {
    // Decides from the addresses alone, before any validation by handle, whether dispatch runs the
    // request on a worker. ReadReg lists 4-byte addresses and WriteReg lists 8-byte address/value
    // pairs. ReadMem has its 16-bit count at offset 6. WriteMem's data follows a 4-byte address,
    // so its span is the payload size minus 4.
    switch (command) {
        case gvcp::kReadRegCmd:
            for (std::size_t i = 0; i + 4 <= payload.size(); i += 4)
                if (inFeatureRegisters(getU32(&payload[i]), 4)) return true;
            return false;
        case gvcp::kWriteRegCmd:
            for (std::size_t i = 0; i + 8 <= payload.size(); i += 8)
                if (inFeatureRegisters(getU32(&payload[i]), 4)) return true;
            return false;
        case gvcp::kReadMemCmd:
            return payload.size() >= 8 && inFeatureRegisters(getU32(&payload[0]), getU16(&payload[6]));
        case gvcp::kWriteMemCmd:
            return payload.size() >= 8 && inFeatureRegisters(getU32(&payload[0]), payload.size() - 4);
        default: return false;
    }
}

}  // namespace

// Returns the stored answer for the same peer, command and request id; an empty result means this
// is no repeat. Requests without an ack, request id 0 and discovery are never repeats. A repeat
// from the controller counts as activity for the heartbeat.
std::vector<std::uint8_t> GvcpServer::replyToRepeat(const Peer& from, std::uint16_t command, std::uint16_t requestId,
                                                     bool ackRequired) {
    if (!ackRequired || requestId == 0 || command == gvcp::kDiscoveryCmd) return {};
    std::lock_guard lock(stateMutex_);
    for (const auto& r : lastReplies_) {
        if (r.peer != from || r.requestId != requestId || r.command != command) continue;
        if (controller_ && *controller_ == from) lastActivity_ = std::chrono::steady_clock::now();
        return r.bytes;
    }
    return {};
}

// Runs on the receive thread and chooses how each datagram is served. A request that touches no
// feature register runs inline through handle. Otherwise a worker thread runs it, tracked in
// inFlight_, so slow feature callbacks never block the receive loop. Each client has at most one
// unanswered request in flight.
void GvcpServer::dispatch(std::span<const std::uint8_t> datagram, const sockaddr_in& from, std::uint32_t localIp) {
    const Peer peer{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    // Replies leave through socket_ even for datagrams read on the broadcast socket; both are
    // bound to the same port.
    const auto sendTo = [this, &from](std::span<const std::uint8_t> reply) {
        ::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    };
    // Malformed headers are dropped here before any lookup; handle repeats the same test.
    if (datagram.size() < gvcp::kHeaderSize || datagram[0] != gvcp::kKey) return;
    const std::uint16_t command = getU16(&datagram[2]);
    const std::uint16_t length = getU16(&datagram[4]);
    const std::uint16_t requestId = getU16(&datagram[6]);
    const bool ackRequired = (datagram[1] & gvcp::kFlagAckRequired) != 0;
    const auto answerBusy = [&] {
        // The busy acknowledge carries no payload and answers with command + 1.
        if (ackRequired) sendTo(ackHeader(gvcp::kBusy, static_cast<std::uint16_t>(command + 1), 0, requestId));
    };
    std::optional<Peer> controller;
    {
        std::lock_guard lock(stateMutex_);
        controller = controller_;
    }
    // Only other clients' requests not yet answered take places: the controller's always runs, and a request
    // answered whose worker is still ending has freed its place (its client may already send the next).
    std::size_t othersWaiting = 0;
    // Counting example: with controller C and clients A and B each holding one unanswered request,
    // othersWaiting is 2. A finished or answered request counts for no one.
    Request* waiting = nullptr;
    for (const auto& r : inFlight_) {
        if (r->finished || r->isAnswered()) continue;
        if (r->peer != controller) ++othersWaiting;
        if (r->peer == peer) waiting = r.get();
    }
    // Discovery and packet resend requests have no part in a client's command sequence.
    if (waiting != nullptr && command != gvcp::kDiscoveryCmd && command != gvcp::kPacketResendCmd) {
        // The same command and id asking for an answer the waiting request will not give is no repeat: busy.
        if (command == waiting->command && requestId == waiting->requestId && (waiting->ackRequired || !ackRequired)) {
            if (ackRequired) sendPending(*waiting, 0);  // its answer is still to come
            return;
        }
        // Any other request from a client whose request is still running is refused.
        return answerBusy();
    }
    // A repeat of a request already answered (the answer crossed the client's repeat) is answered again here: it
    // starts no worker, so the client's next request, which may follow at once, finds none of its own waiting.
    if (const auto again = replyToRepeat(peer, command, requestId, ackRequired); !again.empty()) return sendTo(again);
    // Same length rules as handle. A malformed request goes inline, where handle answers it with
    // an invalid-header status.
    const bool wellFormed = length <= datagram.size() - gvcp::kHeaderSize && length % 4 == 0 &&
                            length <= gvcp::kMaxPayload;
    if (!wellFormed || !runsCallbacks(command, datagram.subspan(gvcp::kHeaderSize, length))) {
        // Inline: handle finishes on the receive thread before the next datagram is read.
        handle(datagram, peer, localIp, sendTo);
        return;
    }
    // The controller is never refused for capacity; other clients are refused once
    // kMaxRequestsInFlight of theirs are waiting.
    if (peer != controller && othersWaiting >= kMaxRequestsInFlight) return answerBusy();
    // The client's workers that have answered have only their return left: joined first, so that its requests run
    // one thread after the other and the next one reuses what the last left (its stack, its allocator arena).
    // Other clients' are joined once they have ended (serveRequests).
    std::erase_if(inFlight_, [&](const auto& r) { return r->peer == peer && r->isAnswered(); });
    auto request = std::make_unique<Request>();
    request->peer = peer;
    request->to = from;
    request->command = command;
    request->requestId = requestId;
    request->ackRequired = ackRequired;
    // The first PENDING_ACK falls due one pendingAckAfter after the request arrives; serveRequests
    // sends it.
    request->nextPending = std::chrono::steady_clock::now() + options_.pendingAckAfter;
    Request& r = *request;
    // The datagram is copied into the worker because run reuses its receive buffer for the next
    // datagram.
    request->worker = std::jthread([this, &r, bytes = std::vector<std::uint8_t>(datagram.begin(), datagram.end()),
                                    localIp] {
        const auto answer = [this, &r](std::span<const std::uint8_t> reply) {
            // Answered before the answer leaves: the client's next request, which may come at once, finds this one
            // done and its place free.
            std::lock_guard lock(r.sendMutex);
            // sendPending checks answered under the same sendMutex, so no PENDING_ACK can follow
            // the final answer.
            r.answered = true;
            ::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&r.to), sizeof r.to);
        };
        try {
            handle(bytes, r.peer, localIp, answer);
        } catch (...) {
            // Nothing leaves the worker: a request that could not be handled is answered with the generic error.
            bool answered;
            {
                std::lock_guard lock(r.sendMutex);
                answered = r.answered;
            }
            // The generic error goes out only when nothing has been sent yet and the client asked
            // for an acknowledge; otherwise the exception ends here.
            if (!answered && r.ackRequired)
                answer(ackHeader(gvcp::kError, static_cast<std::uint16_t>(r.command + 1), 0, r.requestId));
        }
        // The afterAnswer hook runs on the worker after each request, whether handle returned or
        // threw.
        if (options_.afterAnswer) options_.afterAnswer();
        // Set last. serveRequests then erases the request on the receive thread and joins a thread
        // with nothing left to run.
        r.finished = true;
    });
    inFlight_.push_back(std::move(request));
}

// Sends a PENDING_ACK: success status, then a 4-byte payload of 16 reserved bits followed by the
// promised milliseconds. Passing 0 promises slice × kPendingAckPromisePeriods, capped at 65535.
// For example, a 100 ms slice with a period count of 4 promises 400 ms.
void GvcpServer::sendPending(Request& request, std::uint16_t milliseconds) {
    const auto slice = std::max(options_.pendingAckAfter, std::chrono::milliseconds(1));
    // The next PENDING_ACK is due one period on; the promise leaves room for a receiving thread that a loaded machine
    // holds back several periods.
    if (milliseconds == 0)
        milliseconds = static_cast<std::uint16_t>(std::min<std::int64_t>(65535, slice.count() * kPendingAckPromisePeriods));
    auto bytes = ackHeader(gvcp::kSuccess, gvcp::kPendingAck, 4, request.requestId);
    appendU16(bytes, 0);
    appendU16(bytes, milliseconds);
    std::lock_guard lock(request.sendMutex);
    // The lock is held across the send, so the worker's final answer cannot go out between this
    // check and the PENDING_ACK.
    if (request.answered) return;
    ::sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&request.to),
             sizeof request.to);
}

// Runs on the receive thread. It reaps finished workers and sends the PENDING_ACKs that are due.
// It returns the time until the next one falls due, at least 1 ms and at most one slice. For
// example, with a 50 ms slice and a request due in 12.3 ms, it returns 13 ms.
std::chrono::milliseconds GvcpServer::serveRequests() {
    const auto slice = std::max(options_.pendingAckAfter, std::chrono::milliseconds(1));
    auto next = slice;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
        Request& r = **it;
        if (r.finished) {
            it = inFlight_.erase(it);  // joins the worker, which has nothing left to do
            continue;
        }
        if (now >= r.nextPending) {
            if (r.ackRequired) sendPending(r, 0);
            // Rescheduled from now, not from the old due time, so a late pass sends one
            // PENDING_ACK, not a burst.
            r.nextPending = now + slice;
        }
        // Rounded up, so poll does not wake just before the time is due.
        next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(r.nextPending - now));
        ++it;
    }
    return std::max(next, std::chrono::milliseconds(1));
}

void GvcpServer::checkHeartbeat() {
    // A client that waits for the answer to its request is still there.
    std::vector<Peer> waiting;
    // inFlight_ is touched only on the receive thread, so it is read here without stateMutex_.
    for (const auto& r : inFlight_)
        if (!r->finished && !r->isAnswered()) waiting.push_back(r->peer);
    bool expired = false;
    {
        std::lock_guard lock(stateMutex_);
        // A timeout of 0 disables expiry. For example, with a 3000 ms timeout and last activity
        // 3.2 s ago, the controller is released unless it still waits for an answer.
        if (controller_ && heartbeatTimeoutMs_ > 0 &&
            std::chrono::steady_clock::now() - lastActivity_ > std::chrono::milliseconds(heartbeatTimeoutMs_))
            expired = std::find(waiting.begin(), waiting.end(), *controller_) == waiting.end();
    }
    if (expired) releaseControl(true);
}

void GvcpServer::releaseControl(bool notify) {
    {
        std::lock_guard lock(stateMutex_);
        // The early return makes a second release, from the heartbeat or from stop, do nothing and
        // send no second notification.
        if (!controller_) return;
        controller_.reset();
        exclusive_ = false;
        // Channels close with the control session.
        stream_.ip = 0;
        stream_.port = 0;
        messages_.ip = 0;
        messages_.port = 0;
        scConfiguration_ = 0;
    }
    // The host is notified after stateMutex_ is released, so the callback never runs with it held.
    if (notify) host_.connectionChanged(false);
}

// Calls the host callback for each name in order, even after one fails, and returns the first
// non-success code. An exception counts as the generic error, and an empty list returns success.
// For example, codes success, X, Y give X.
std::uint16_t GvcpServer::runCallbacks(const std::vector<std::string>& names, bool write) {
    std::uint16_t status = gvcp::kSuccess;
    for (const auto& name : names) {
        std::uint16_t code;
        try {
            code = host_.featureCallback(write, name);
        } catch (...) {
            code = gvcp::kError;
        }
        if (status == gvcp::kSuccess) status = code;
    }
    return status;
}

// Returns the largest inter-packet delay, in ticks, that still sends a whole block within
// options_.maxBlockPacing. It divides the pacing by the number of gaps between packets and caps
// the result at kMaxPacketDelayTicks. Each part's size is width × height × bytes per pixel.
std::uint32_t GvcpServer::maxPacketDelay(std::uint16_t packetSize, bool multipart) const {
    std::vector<std::uint64_t> parts;
    for (const auto& p : model_.parts())
        parts.push_back(std::uint64_t{p.width} * p.height * pixelFormatBytes(pixelFormatValue(p.pixelFormat).value_or(0)));
    const std::uint64_t chunks = model_.chunkPayloadSize();
    // With no parts, the payload minus the chunk data counts as one part. The min keeps a chunk
    // size larger than the payload from wrapping.
    if (parts.empty()) parts.push_back(model_.payloadSize() - std::min<std::uint64_t>(model_.payloadSize(), chunks));
    const std::uint64_t packets = GvspPacketizer::packetCount(parts, chunks, packetSize, multipart);
    // A block of one packet has no gap to delay. Otherwise, 10 ms of pacing (10,000,000 ns) over
    // 101 packets gives 100 gaps, so 100,000 ticks.
    if (packets <= 1) return reg::kMaxPacketDelayTicks;
    // Ticks are nanoseconds.
    const auto pacing = static_cast<std::uint64_t>(std::chrono::nanoseconds(options_.maxBlockPacing).count());
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(reg::kMaxPacketDelayTicks, pacing / (packets - 1)));
}

// Returns the value of one aligned 32-bit register, or nullopt for a misaligned or unmapped
// address. The regions are tried in order: XML text, feature registers, the two packet-delay
// registers, then the bootstrap below kBootstrapEnd.
std::optional<std::uint32_t> GvcpServer::readWord(std::uint32_t address, const Peer& from, std::uint32_t localIp) {
    if (address % 4 != 0) return std::nullopt;
    if (address >= reg::kXmlBase) {
        std::lock_guard lock(stateMutex_);
        const std::uint64_t offset = address - reg::kXmlBase;
        // A word must lie wholly inside xml_. The offset is computed in 64 bits, so offset + 4
        // cannot wrap.
        if (offset + 4 > xml_.size()) return std::nullopt;
        return textWord(xml_, static_cast<std::uint32_t>(offset));
    }
    if (address >= reg::kFeatureBase) {
        // The feature's value is serialized into a zero-filled buffer, and the word at the
        // address's offset within it is returned. An integer fills 8 bytes, so offsets 0 and 4
        // give its two halves.
        const auto f = model_.featureAt(address);
        if (!f) return std::nullopt;
        const std::uint32_t offset = address - f->address;
        std::uint8_t bytes[kStringRegisterLength] = {};
        switch (f->type) {
            case GEV_TYPE_INTEGER: putU64(bytes, static_cast<std::uint64_t>(f->intValue)); break;
            case GEV_TYPE_FLOAT: {
                std::uint32_t bits;
                std::memcpy(&bits, &f->floatValue, 4);
                putU32(bytes, bits);
                break;
            }
            // Strings are cut to kStringRegisterLength - 1 bytes, so the buffer always ends in a
            // NUL.
            case GEV_TYPE_STRING: std::memcpy(bytes, f->stringValue.data(), std::min<std::size_t>(f->stringValue.size(), kStringRegisterLength - 1)); break;
            default: putU32(bytes, static_cast<std::uint32_t>(f->intValue)); break;
        }
        return getU32(bytes + offset);
    }
    if (address == reg::kScpd || address == reg::kScpdMax) {
        // The delay the stream uses: a payload that grew since the delay was written shortens it.
        const StreamDestination s = stream();
        const std::uint32_t max = maxPacketDelay(s.packetSize, s.multipart);
        // For example, a delay written as 50,000 reads back as 20,000 once the payload has grown
        // so that the maximum is 20,000.
        return address == reg::kScpd ? std::min(s.delayTicks, max) : max;
    }
    if (address >= reg::kBootstrapEnd) return std::nullopt;

    // The identity is fetched before stateMutex_ is taken.
    const DeviceIdentity id = model_.identity();
    std::lock_guard lock(stateMutex_);
    // When bound to all interfaces, the interface the request arrived on is reported.
    const std::uint32_t deviceIp = boundIp_ != INADDR_ANY ? boundIp_ : localIp;
    const TextField texts[] = {{reg::kManufacturerName, 32}, {reg::kModelName, 32}, {reg::kDeviceVersion, 32},
                               {reg::kManufacturerInfo, 48}, {reg::kSerialNumber, 16}, {reg::kUserDefinedName, 16}};
    const std::string* values[] = {&id.vendor, &id.model, &id.version, &id.description, &id.serial, &id.userName};
    // Each text field keeps at most size - 1 characters, so a 16-byte serial number field holds at
    // most 15 and ends in NUL.
    for (std::size_t i = 0; i < 6; ++i)
        if (address >= texts[i].address && address < texts[i].address + texts[i].size) {
            const std::string cut = values[i]->substr(0, texts[i].size - 1);
            return textWord(cut, address - texts[i].address);
        }
    // Both URL registers read the same text, since the offset is taken modulo kUrlSize. The text
    // names the XML's base address and current size in hex.
    if (address >= reg::kXmlUrl0 && address < reg::kXmlUrl1 + reg::kUrlSize) {
        char url[128];
        std::snprintf(url, sizeof url, "Local:corvane.xml;%X;%X", reg::kXmlBase, static_cast<unsigned>(xml_.size()));
        return textWord(url, (address - reg::kXmlUrl0) % reg::kUrlSize);
    }
    switch (address) {
        case reg::kVersion: return 0x00020000u;
        case reg::kDeviceMode: return 0x80000001u;  // big-endian registers, UTF-8 texts, transmitter
        case reg::kMacHigh: return std::uint32_t{id.mac[0]} << 8 | id.mac[1];
        case reg::kMacLow: return getU32(id.mac.data() + 2);
        case reg::kIpConfigOptions: return 0x00000007u;
        case reg::kIpConfigCurrent: return 0x00000004u;
        case reg::kCurrentIp: return deviceIp;
        // A 127.x.x.x address reports an 8-bit mask; any other reports a 24-bit mask.
        case reg::kCurrentMask: return (deviceIp >> 24) == 127 ? 0xFF000000u : 0xFFFFFF00u;
        case reg::kCurrentGateway: return 0;
        case reg::kNetworkInterfaces: return 1;
        case reg::kMessageChannels: return 1;
        case reg::kStreamChannels: return 1;
        case reg::kGvcpCapability:
            return reg::kCapUserName | reg::kCapSerialNumber | reg::kCapConcatenation | reg::kCapWriteMem |
                   reg::kCapPacketResend | reg::kCapEvent | reg::kCapPendingAck;
        case reg::kHeartbeatTimeout: return heartbeatTimeoutMs_;
        case reg::kTickFrequencyHigh: return static_cast<std::uint32_t>(reg::kTickFrequency >> 32);
        case reg::kTickFrequencyLow: return static_cast<std::uint32_t>(reg::kTickFrequency);
        // latchedTimestamp_ changes only when the timestamp control register is written.
        case reg::kTimestampValueHigh: return static_cast<std::uint32_t>(latchedTimestamp_ >> 32);
        case reg::kTimestampValueLow: return static_cast<std::uint32_t>(latchedTimestamp_);
        case reg::kGvcpConfiguration: return gvcpConfiguration_;
        case reg::kControlPrivilege:
            // Each client sees its own privilege: 0 tells a client that it lost control.
            return controller_ && *controller_ == from ? reg::kControlAccess | (exclusive_ ? reg::kExclusiveAccess : 0)
                                                       : 0u;
        case reg::kMcpHostPort: return messages_.port;
        case reg::kMcda: return messages_.ip;
        case reg::kMctt: return messages_.timeoutMs;
        case reg::kMcrc: return messages_.retries;
        case reg::kMcsp: return messageSourcePort_;
        case reg::kScpHostPort: return stream_.port;
        case reg::kScpsPacketSize: return stream_.packetSize;
        case reg::kScda: return stream_.ip;
        case reg::kScsp: return streamSourcePort_;
        case reg::kScCapability: return reg::kScMultipart;
        case reg::kScConfiguration: return scConfiguration_;
        default: return 0u;  // reserved bootstrap words read as 0
    }
}

// Grants, changes or releases control. A client other than the controller is denied. A value with
// either access bit takes control, or changes exclusive mode for the current controller, and
// restarts the heartbeat. A value with neither bit releases control when it comes from the
// controller. With no controller, 0 succeeds and changes nothing, and any other such value is an
// invalid parameter.
std::uint16_t GvcpServer::writeControl(std::uint32_t value, const Peer& from) {
    bool connected = false;
    bool released = false;
    {
        std::lock_guard lock(stateMutex_);
        const bool mine = controller_ && *controller_ == from;
        if (!mine && controller_) return gvcp::kAccessDenied;
        if ((value & (reg::kControlAccess | reg::kExclusiveAccess)) != 0) {
            // Only a new session notifies the host; the controller changing its exclusive bit does
            // not.
            connected = !controller_;
            controller_ = from;
            exclusive_ = (value & reg::kExclusiveAccess) != 0;
            lastActivity_ = std::chrono::steady_clock::now();
        } else if (mine) {
            released = true;
        } else if (value != 0) {
            return gvcp::kInvalidParameter;
        }
    }
    // The host is called after stateMutex_ is released.
    if (connected) host_.connectionChanged(true);
    if (released) releaseControl(true);
    return gvcp::kSuccess;
}

std::uint16_t GvcpServer::writeBootstrap(std::uint32_t address, std::uint32_t value, const Peer& from) {
    if (address == reg::kControlPrivilege) return writeControl(value, from);
    // Each byte of the word lands at its own offset, and bytes past offset 14 are dropped. For
    // example, a write at base + 12 stores three bytes and discards the fourth. The stored name
    // ends at its first NUL.
    if (address >= reg::kUserDefinedName && address < reg::kUserDefinedName + 16) {
        // The user name is written whole words at a time; the last byte stays NUL.
        DeviceIdentity id = model_.identity();
        std::string name = id.userName;
        name.resize(15, '\0');
        for (std::uint32_t i = 0; i < 4; ++i) {
            const std::uint32_t at = address - reg::kUserDefinedName + i;
            if (at < 15) name[at] = static_cast<char>(value >> (24 - 8 * i));
        }
        model_.setUserName(name.substr(0, name.find('\0')));
        return gvcp::kSuccess;
    }
    // A value a transport feature refuses: the host learns which before the client does.
    const auto refused = [this](const char* feature) {
        // The host may choose the status; a success from the host still answers invalid parameter.
        const std::uint16_t answer = host_.writeRefused(feature, gvcp::kInvalidParameter);
        return answer != gvcp::kSuccess ? answer : std::uint16_t{gvcp::kInvalidParameter};
    };
    if (address == reg::kScpd) {
        // A delay the current payload would cut is refused, so the client keeps the delay it reads.
        const StreamDestination s = stream();
        if (value > maxPacketDelay(s.packetSize, s.multipart)) return refused("GevSCPD");
    }
    // For example, 499 ms is refused and 500 ms is accepted.
    if (address == reg::kHeartbeatTimeout && value < 500) return refused("GevHeartbeatTimeout");
    // Only the low 16 bits hold the packet size; a size below 576 is refused.
    if (address == reg::kScpsPacketSize && (value & 0xFFFFu) < 576) return refused("GevSCPSPacketSize");
    // Any bit other than the multipart bit is refused.
    if (address == reg::kScConfiguration && (value & ~reg::kScMultipart) != 0) return refused("GevSCCFG");
    // stream() takes stateMutex_ itself, so the checks above run before this lock is taken.
    std::lock_guard lock(stateMutex_);
    switch (address) {
        case reg::kHeartbeatTimeout:
            heartbeatTimeoutMs_ = value;
            return gvcp::kSuccess;
        case reg::kTimestampControl:
            // Only bit 1 of the value latches the tick count; the write succeeds whatever the
            // other bits are.
            if (value & 0x2) latchedTimestamp_ = nowTicks();
            return gvcp::kSuccess;
        case reg::kGvcpConfiguration: gvcpConfiguration_ = value; return gvcp::kSuccess;
        case reg::kMcpHostPort: messages_.port = static_cast<std::uint16_t>(value); return gvcp::kSuccess;
        case reg::kMcda: messages_.ip = value; return gvcp::kSuccess;
        // Out-of-range values are clamped, not refused: 10000 ms here, 16 retries below.
        case reg::kMctt: messages_.timeoutMs = std::min<std::uint32_t>(value, 10000); return gvcp::kSuccess;
        case reg::kMcrc: messages_.retries = std::min<std::uint32_t>(value, 16); return gvcp::kSuccess;
        case reg::kScpHostPort: stream_.port = static_cast<std::uint16_t>(value); return gvcp::kSuccess;
        case reg::kScpsPacketSize:
            stream_.packetSize = static_cast<std::uint16_t>(value & 0xFFFFu);
            return gvcp::kSuccess;
        case reg::kScpd: stream_.delayTicks = value; return gvcp::kSuccess;
        case reg::kScda: stream_.ip = value; return gvcp::kSuccess;
        case reg::kScConfiguration: scConfiguration_ = value; return gvcp::kSuccess;
        default: break;
    }
    // Every other bootstrap register is read-only here.
    return address < reg::kBootstrapEnd ? gvcp::kWriteProtect : gvcp::kInvalidAddress;
}

// Appends count bytes as consecutive words to out. Alignment is checked first, then size, then
// 32-bit overflow. For example, 12 bytes from kFeatureBase over an 8-byte integer feature and a
// 4-byte feature run each read callback once, then read three words.
std::uint16_t GvcpServer::readMemory(std::uint32_t address, std::uint32_t count, const Peer& from,
                                     std::uint32_t localIp, std::vector<std::uint8_t>& out) {
    if (address % 4 != 0 || count % 4 != 0) return gvcp::kBadAlignment;
    if (count == 0 || count > gvcp::kMaxReadMem) return gvcp::kInvalidParameter;
    // Keeps address + count within 32 bits, which the loops below rely on.
    if (std::uint64_t{address} + count > 0xFFFFFFFFull) return gvcp::kInvalidAddress;
    // Features touched: their read callbacks run first.
    std::vector<std::string> names;
    if (address < reg::kXmlBase && address + count > reg::kFeatureBase) {
        std::set<std::string> seen;
        for (std::uint32_t a = std::max(address, reg::kFeatureBase); a < address + count && a < reg::kXmlBase; a += 4)
            if (const auto f = model_.featureAt(a); f && seen.insert(f->name).second) names.push_back(f->name);
    }
    // Callbacks run before any word is read, so the words carry what they published. A failed
    // callback returns its status and appends no data.
    if (const auto status = runCallbacks(names, false); status != gvcp::kSuccess) return status;
    for (std::uint32_t a = address; a < address + count; a += 4) {
        const auto word = readWord(a, from, localIp);
        // The first unmapped word fails the whole read, and out may already hold the words read
        // before it.
        if (!word) return gvcp::kInvalidAddress;
        appendU32(out, *word);
    }
    return gvcp::kSuccess;
}

// Routes a write. Bootstrap words go to writeBootstrap one at a time, stopping at the first
// failure, and words written before it stay written. The XML region is write-protected. A feature
// must be written whole, from its start address.
std::uint16_t GvcpServer::writeMemory(std::uint32_t address, std::span<const std::uint8_t> data, const Peer& from) {
    if (address % 4 != 0 || data.size() % 4 != 0) return gvcp::kBadAlignment;
    if (data.empty()) return gvcp::kInvalidParameter;
    if (std::uint64_t{address} + data.size() > 0xFFFFFFFFull) return gvcp::kInvalidAddress;
    if (address < reg::kBootstrapEnd) {
        // A write may not run past kBootstrapEnd.
        if (address + data.size() > reg::kBootstrapEnd) return gvcp::kInvalidAddress;
        for (std::size_t i = 0; i < data.size(); i += 4) {
            const auto status = writeBootstrap(address + static_cast<std::uint32_t>(i), getU32(data.data() + i), from);
            if (status != gvcp::kSuccess) return status;
        }
        return gvcp::kSuccess;
    }
    if (address < reg::kFeatureBase || address >= reg::kXmlBase) {
        // Within kMaxXmlSize of the XML base the answer is write-protect; anywhere else it is
        // invalid address.
        return address >= reg::kXmlBase && address - reg::kXmlBase < reg::kMaxXmlSize ? gvcp::kWriteProtect
                                                                                      : gvcp::kInvalidAddress;
    }
    const auto f = model_.featureAt(address);
    if (!f) return gvcp::kInvalidAddress;
    // A write starting inside a feature's register, not at its start, is rejected.
    if (address != f->address) return gvcp::kInvalidParameter;
    // Bounds given through pMin and pMax: the device publishes them first, as it does for a client's read, so the
    // value is checked against them before the device is asked to take it.
    if (const auto status = runCallbacks(model_.boundFeatures(f->name), false); status != gvcp::kSuccess) return status;
    // Integers take exactly 8 bytes, strings up to kStringRegisterLength bytes, and other types
    // exactly 4.
    const bool sized = f->type == GEV_TYPE_INTEGER  ? data.size() == 8
                       : f->type == GEV_TYPE_STRING ? data.size() <= kStringRegisterLength
                                                    : data.size() == 4;
    if (!sized) return gvcp::kInvalidParameter;
    const auto store = [&] {
        switch (f->type) {
            case GEV_TYPE_INTEGER:
                return model_.clientWriteInt(f->name, static_cast<std::int64_t>(getU64(data.data())));
            case GEV_TYPE_FLOAT: {
                const std::uint32_t bits = getU32(data.data());
                float value;
                std::memcpy(&value, &bits, 4);
                return model_.clientWriteFloat(f->name, value);
            }
            case GEV_TYPE_STRING: {
                const auto* text = reinterpret_cast<const char*>(data.data());
                // The string ends at its first NUL or at the end of the data, whichever comes
                // first.
                return model_.clientWriteString(f->name, std::string(text, ::strnlen(text, data.size())));
            }
            // The word is read as signed 32-bit and widened, so 0xFFFFFFFF stores -1.
            default: return model_.clientWriteInt(f->name, static_cast<std::int32_t>(getU32(data.data())));
        }
    };
    FeatureAccessResult result = store();
    if (result != FeatureAccessResult::Ok) {
        // An unknown feature is answered at once, without asking the host.
        if (result == FeatureAccessResult::Unknown) return refusalStatus(result);
        // The host learns why (a lock, a range) before the client does; it may wait for what refused the write to
        // go and have it checked once more.
        std::uint16_t answer = host_.writeRefused(f->name, refusalStatus(result));
        // When the host answers success, the store is tried once more, and its result decides the
        // answer.
        if (answer == gvcp::kSuccess) {
            result = store();
            answer = refusalStatus(result);
        }
        if (answer != gvcp::kSuccess) return answer;
    }
    // The write callback runs only after the store succeeded; endClientWrite runs whether it
    // succeeds or not.
    const auto status = runCallbacks({f->name}, true);
    model_.endClientWrite(f->name);
    // A command register reads 0 again once its write has been handled, so clients see it done.
    if (f->type == GEV_TYPE_COMMAND) model_.setInt(f->name, 0);
    return status;
}

// Decodes and answers one request, on the receive thread or on a worker; send is the path back to
// the client. reply keeps each acknowledged answer in lastReplies_, one per client and at most
// kRememberedClients, so replyToRepeat can send it again. touch records controller activity for
// checkHeartbeat.
void GvcpServer::handle(std::span<const std::uint8_t> datagram, const Peer& from, std::uint32_t localIp,
                        const std::function<void(std::span<const std::uint8_t>)>& send) {
    // Too short for a header, or not GVCP: dropped without an answer.
    if (datagram.size() < gvcp::kHeaderSize || datagram[0] != gvcp::kKey) return;
    const std::uint8_t flags = datagram[1];
    const std::uint16_t command = getU16(&datagram[2]);
    const std::uint16_t length = getU16(&datagram[4]);
    const std::uint16_t requestId = getU16(&datagram[6]);
    const bool ackRequired = (flags & gvcp::kFlagAckRequired) != 0;
    const std::uint16_t answer = static_cast<std::uint16_t>(command + 1);

    const auto reply = [&](std::vector<std::uint8_t> bytes) {
        if (!ackRequired) return;
        // Kept before it goes out: the client's repeat may come at once, handled by another thread.
        {
            std::lock_guard lock(stateMutex_);
            // Only the latest answer per client is kept; the oldest client is dropped beyond the
            // limit.
            std::erase_if(lastReplies_, [&](const LastReply& r) { return r.peer == from; });
            lastReplies_.push_back({from, command, requestId, bytes});
            if (lastReplies_.size() > kRememberedClients) lastReplies_.pop_front();
        }
        send(bytes);
    };
    const auto status = [&](std::uint16_t code) { reply(ackHeader(code, answer, 0, requestId)); };

    // For example, a length of 6 is not a multiple of 4 and gets an invalid-header status. A
    // malformed resend request is never answered.
    if (length > datagram.size() - gvcp::kHeaderSize || length % 4 != 0 || length > gvcp::kMaxPayload) {
        if (command != gvcp::kPacketResendCmd) status(gvcp::kInvalidHeader);
        return;
    }
    const std::span<const std::uint8_t> payload = datagram.subspan(gvcp::kHeaderSize, length);

    // A repeated request (the client missed our answer) gets the same answer without running again.
    if (const auto again = replyToRepeat(from, command, requestId, ackRequired); !again.empty()) return send(again);
    bool isController;
    bool lockedOut;
    {
        std::lock_guard lock(stateMutex_);
        isController = controller_ && *controller_ == from;
        // An exclusive controller blocks other clients' reads; writes are checked per command
        // below.
        lockedOut = controller_ && !isController && exclusive_;
    }
    const auto touch = [&] {
        std::lock_guard lock(stateMutex_);
        if (controller_ && *controller_ == from) lastActivity_ = std::chrono::steady_clock::now();
    };

    switch (command) {
        case gvcp::kDiscoveryCmd: {
            auto bytes = ackHeader(gvcp::kSuccess, gvcp::kDiscoveryAck, reg::kDiscoveryDataSize, requestId);
            // The discovery payload is the first kDiscoveryDataSize bytes of the bootstrap, with
            // unreadable words as 0.
            for (std::uint32_t a = 0; a < reg::kDiscoveryDataSize; a += 4) appendU32(bytes, readWord(a, from, localIp).value_or(0));
            send(bytes);  // discovery is answered whatever the flags say
            return;
        }
        case gvcp::kReadRegCmd: {
            // The header check already made the length a multiple of 4, so only an empty list is
            // rejected.
            if (payload.empty()) return status(gvcp::kInvalidParameter);
            if (lockedOut) return status(gvcp::kAccessDenied);
            std::vector<std::uint8_t> values;
            std::uint16_t code = gvcp::kSuccess;
            // Each address is read on its own, and reading stops at the first failure. The
            // acknowledge carries the words read so far and the failing status.
            for (std::size_t i = 0; i < payload.size() && code == gvcp::kSuccess; i += 4) {
                std::vector<std::uint8_t> word;
                code = readMemory(getU32(&payload[i]), 4, from, localIp, word);
                values.insert(values.end(), word.begin(), word.end());
            }
            auto bytes = ackHeader(code, answer, static_cast<std::uint16_t>(values.size()), requestId);
            bytes.insert(bytes.end(), values.begin(), values.end());
            touch();
            return reply(std::move(bytes));
        }
        case gvcp::kWriteRegCmd: {
            if (payload.empty() || payload.size() % 8 != 0) return status(gvcp::kInvalidParameter);
            std::uint16_t code = gvcp::kSuccess;
            std::uint16_t written = 0;
            for (std::size_t i = 0; i < payload.size() && code == gvcp::kSuccess; i += 8) {
                const std::uint32_t address = getU32(&payload[i]);
                // A non-controller may write only the privilege register. isController is re-read
                // after each pair, so a request that first takes control can then write, for
                // example, SCDA.
                if (address != reg::kControlPrivilege && !isController) {
                    code = gvcp::kAccessDenied;
                    break;
                }
                code = writeMemory(address, payload.subspan(i + 4, 4), from);
                if (code == gvcp::kSuccess) ++written;
                isController = [&] {
                    std::lock_guard lock(stateMutex_);
                    return controller_ && *controller_ == from;
                }();
            }
            auto bytes = ackHeader(code, answer, 4, requestId);
            appendU16(bytes, 0);
            // The count of pairs written goes after 16 reserved bits.
            appendU16(bytes, written);
            touch();
            return reply(std::move(bytes));
        }
        case gvcp::kReadMemCmd: {
            BigEndianReader reader(payload);
            const auto address = reader.u32();
            const auto reserved = reader.u16();
            const auto count = reader.u16();
            // A missing field is an invalid parameter; the reserved field only has to be present.
            if (!address || !reserved || !count) return status(gvcp::kInvalidParameter);
            if (lockedOut) return status(gvcp::kAccessDenied);
            std::vector<std::uint8_t> data;
            const std::uint16_t code = readMemory(*address, *count, from, localIp, data);
            touch();
            // A failed read answers with a bare status and no data.
            if (code != gvcp::kSuccess) return status(code);
            auto bytes = ackHeader(code, answer, static_cast<std::uint16_t>(4 + data.size()), requestId);
            appendU32(bytes, *address);
            bytes.insert(bytes.end(), data.begin(), data.end());
            return reply(std::move(bytes));
        }
        case gvcp::kWriteMemCmd: {
            BigEndianReader reader(payload);
            const auto address = reader.u32();
            if (!address || reader.remaining() == 0) return status(gvcp::kInvalidParameter);
            // A non-controller may write only the privilege register, and only as exactly one
            // word.
            const bool control = *address == reg::kControlPrivilege && reader.remaining() == 4;
            if (!isController && !control) return status(gvcp::kAccessDenied);
            const std::uint16_t code = writeMemory(*address, reader.rest(), from);
            touch();
            auto bytes = ackHeader(code, answer, 4, requestId);
            appendU16(bytes, 0);
            // Acknowledges the bytes written, or 0 on failure.
            appendU16(bytes, code == gvcp::kSuccess ? static_cast<std::uint16_t>(reader.remaining()) : 0);
            return reply(std::move(bytes));
        }
        case gvcp::kPacketResendCmd: {
            // No GVCP answer: a malformed request is dropped, and the streamer answers on the stream channel (the
            // packets, or "packet unavailable"). The receiver asks from its stream socket, so the address of the
            // stream destination or of the controller is enough.
            {
                std::lock_guard lock(stateMutex_);
                // Only the controller's IP or the stream destination's IP is accepted; the port is
                // not compared.
                const bool known = (controller_ && controller_->ip == from.ip) || (stream_.ip != 0 && stream_.ip == from.ip);
                if (!known) return;
            }
            const bool extended = (flags & gvcp::kFlagExtendedIds) != 0;
            BigEndianReader reader(payload);
            const auto first32 = reader.u32();
            const auto firstPacket = reader.u32();
            const auto lastPacket = reader.u32();
            if (!first32 || !firstPacket || !lastPacket) return;
            // The upper 16 bits select the stream channel.
            if ((*first32 >> 16) != 0) return;  // stream channel 0 only
            // The low 16 bits hold the block id. With extended ids, a 64-bit id after the three
            // words replaces it.
            std::uint64_t blockId = *first32 & 0xFFFFu;
            if (extended) {
                const auto id = reader.u64();
                if (!id) return;
                blockId = *id;
            }
            touch();
            host_.resendRequested(blockId, *firstPacket, *lastPacket, extended);
            return;
        }
        // Any other command gets not-implemented, if an acknowledge was asked for.
        default: return status(gvcp::kNotImplemented);
    }
}

}  // namespace gige
