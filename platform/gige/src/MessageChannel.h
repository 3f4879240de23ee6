// The GVCP message channel: sends events to the client's listener from a thread of its own, with ack and retries.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "GvcpServer.h"

namespace gige {

/// \brief Queues events and sends each as EVENT_CMD to the message channel's destination, waiting for EVENT_ACK (from
/// that destination's address and port only) up to the channel's time-out and retrying its retry count.
/// Thread safety: post() from any thread; the channel thread sends. The queue holds at most the given length; when
/// full the oldest event is dropped. Lock order: mutex_ alone; destination() is called without it.
class MessageChannel {
public:
    MessageChannel(std::size_t queueLength, std::function<MessageDestination()> destination);
    ~MessageChannel();
    MessageChannel(const MessageChannel&) = delete;
    MessageChannel& operator=(const MessageChannel&) = delete;

    /// Opens the socket on ip (host order) and starts the thread; throws std::system_error.
    void open(std::uint32_t ip);
    void close();
    std::uint16_t sourcePort() const;
    /// Queues the event; false when the channel is closed or has no destination.
    bool post(std::uint16_t eventId, std::uint16_t streamChannel, std::uint64_t timestamp);
    /// Events sent and acknowledged so far.
    std::uint64_t acknowledged() const;
    /// Whether \p datagram is an EVENT_ACK of \p requestId (what is checked before its sender).
    static bool isAckOf(std::span<const std::uint8_t> datagram, std::uint16_t requestId);

private:
    struct Event {
        std::uint16_t id;
        std::uint16_t streamChannel;
        std::uint64_t timestamp;
    };
    void run(std::stop_token stop);
    void deliver(const Event& event, const MessageDestination& to, const std::stop_token& stop);

    const std::size_t queueLength_;
    const std::function<MessageDestination()> destination_;
    int socket_ = -1;
    std::uint16_t sourcePort_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Event> queue_;
    std::uint16_t nextRequestId_ = 1;
    std::uint64_t acknowledged_ = 0;
    std::jthread thread_;
};

}  // namespace gige
