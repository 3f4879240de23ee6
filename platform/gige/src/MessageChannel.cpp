// The GVCP message channel.
#include "MessageChannel.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "BigEndian.h"
#include "GvcpProtocol.h"
#include "UdpSocket.h"

namespace gige {

MessageChannel::MessageChannel(std::size_t queueLength, std::function<MessageDestination()> destination)
    : queueLength_(std::max<std::size_t>(queueLength, 1)), destination_(std::move(destination)) {}

MessageChannel::~MessageChannel() {
    close();
}

void MessageChannel::open(std::uint32_t ip) {
    close();
    const BoundUdpSocket bound = openBoundUdpSocket(ip, "message channel");
    {
        std::lock_guard lock(mutex_);
        socket_ = bound.fd;
        sourcePort_ = bound.port;
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void MessageChannel::close() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    sourcePort_ = 0;
    queue_.clear();
}

std::uint16_t MessageChannel::sourcePort() const {
    std::lock_guard lock(mutex_);
    return sourcePort_;
}

std::uint64_t MessageChannel::acknowledged() const {
    std::lock_guard lock(mutex_);
    return acknowledged_;
}

bool MessageChannel::post(std::uint16_t eventId, std::uint16_t streamChannel, std::uint64_t timestamp) {
    const MessageDestination to = destination_();
    if (to.ip == 0 || to.port == 0) return false;
    std::lock_guard lock(mutex_);
    if (socket_ < 0) return false;
    if (queue_.size() >= queueLength_) queue_.pop_front();
    queue_.push_back({eventId, streamChannel, timestamp});
    wake_.notify_all();
    return true;
}

bool MessageChannel::isAckOf(std::span<const std::uint8_t> datagram, std::uint16_t requestId) {
    return datagram.size() >= 8 && getU16(datagram.data() + 2) == gvcp::kEventAck &&
           getU16(datagram.data() + 6) == requestId;
}

void MessageChannel::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        Event event;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
            event = queue_.front();
            queue_.pop_front();
        }
        const MessageDestination to = destination_();
        if (to.ip != 0 && to.port != 0) deliver(event, to, stop);
    }
}

void MessageChannel::deliver(const Event& event, const MessageDestination& to, const std::stop_token& stop) {
    std::uint16_t requestId;
    int fd;
    {
        std::lock_guard lock(mutex_);
        requestId = nextRequestId_;
        nextRequestId_ = static_cast<std::uint16_t>(nextRequestId_ == 0xFFFF ? 1 : nextRequestId_ + 1);
        fd = socket_;
    }
    std::vector<std::uint8_t> packet;
    packet.push_back(gvcp::kKey);
    packet.push_back(gvcp::kFlagAckRequired);
    appendU16(packet, gvcp::kEventCmd);
    appendU16(packet, 16);
    appendU16(packet, requestId);
    appendU16(packet, 0);  // reserved
    appendU16(packet, event.id);
    appendU16(packet, event.streamChannel);
    appendU16(packet, 0);  // block id
    appendU64(packet, event.timestamp);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(to.ip);
    addr.sin_port = htons(to.port);
    for (std::uint32_t attempt = 0; attempt <= to.retries; ++attempt) {
        ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::uint32_t>(to.timeoutMs, 1));
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || stop.stop_requested()) break;
            pollfd p{fd, POLLIN, 0};
            // Short slices, so that close() never waits out the channel's time-out.
            const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 20)));
            if (r < 0) break;
            if (r == 0) continue;
            std::uint8_t answer[64];
            sockaddr_in sender{};
            socklen_t senderLength = sizeof sender;
            const ssize_t n = ::recvfrom(fd, answer, sizeof answer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender),
                                         &senderLength);
            if (n < 0) continue;
            // Only an EVENT_ACK of this request from the channel's destination counts: another host must not stop
            // the resending of an event the client never got.
            const bool fromDestination = senderLength >= sizeof sender && sender.sin_family == AF_INET &&
                                         ntohl(sender.sin_addr.s_addr) == to.ip && ntohs(sender.sin_port) == to.port;
            if (fromDestination && isAckOf(std::span(answer, static_cast<std::size_t>(n)), requestId)) {
                std::lock_guard lock(mutex_);
                ++acknowledged_;
                return;
            }
        }
    }
}

}  // namespace gige
