// The LIMA command connection: one TCP socket driven by Boost.Asio, every operation waited for under a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

namespace iqs {

/// \brief Why an operation of the connection failed.
enum class LimaIoFailure { Timeout, Socket, Closed, Interrupted, LineTooLong, ShortTransfer };

/// \brief Failure of one connection operation; the message says what happened.
class LimaIoError : public std::runtime_error {
public:
    LimaIoError(LimaIoFailure failure, const std::string& message, int code = 0)
        : std::runtime_error(message), failure_(failure), code_(code) {}
    LimaIoFailure failure() const { return failure_; }
    /// The socket's error number for Socket failures, else 0.
    int code() const { return code_; }

private:
    LimaIoFailure failure_;
    int code_;
};

/// \brief Owns the I/O context and the command socket of one board link. Each operation starts one asynchronous
/// operation and runs the I/O context on the calling thread until it completes, its deadline passes or the
/// connection is interrupted; an abandoned operation is cancelled and its completion drained before the call
/// returns, so no completion outlives its caller; an abandoned operation always fails, also when its completion
/// came in the same turn. After a time-out, an interruption or a failed transfer the socket is closed: the byte
/// stream cannot be resynchronised.
/// Bytes received after a line's carriage return stay buffered for the next read.
/// Thread safety: every member may be called from any thread; operations are serialised by ioMutex_. Interrupt
/// may be called while another thread waits: it wakes that wait, which then fails with Interrupted. It must not be
/// called by a thread that holds ioMutex_ (no member does).
class LimaConnection {
public:
    /// \param maxLineLength longest line ReadLine accepts (without its carriage return).
    explicit LimaConnection(size_t maxLineLength);
    ~LimaConnection();
    LimaConnection(const LimaConnection&) = delete;
    LimaConnection& operator=(const LimaConnection&) = delete;

    /// \brief Closes any previous socket and connects to \p endpoint within \p timeout. With \p retry a refused or
    /// failed attempt is repeated after a short pause until the time-out has passed. Clears an earlier interruption.
    void Connect(const boost::asio::ip::tcp::endpoint& endpoint, std::chrono::milliseconds timeout, bool retry);
    /// \brief Sends all \p size bytes; anything less is a failure (and closes the socket).
    void Write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout);
    /// \brief One line ended by a carriage return (not included). A line feed is an ordinary byte.
    std::string ReadLine(std::chrono::milliseconds timeout);
    /// \brief Exactly \p size raw bytes into \p out, taking buffered bytes first.
    void ReadRaw(uint8_t* out, size_t size, std::chrono::milliseconds timeout);
    /// \brief Closes the socket; a wait in progress on another thread ends at once with Interrupted, and every later
    /// operation fails until the next Connect.
    void Interrupt();
    /// \brief Closes the socket (no interruption mark).
    void Close();
    /// \brief Reads and drops what the peer still sends until nothing came for \p quiet (or \p limit passed), then
    /// closes. Closing with unread bytes would reset the connection, and the peer could lose what was sent last.
    void DrainAndClose(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
    bool IsOpen() const;

private:
    struct Operation;

    /// Runs \p start's operation to completion under \p timeout; throws LimaIoError on time-out, interruption or an
    /// error code. \return the byte count of the completion. Caller holds ioMutex_.
    size_t wait(const std::function<void(const std::shared_ptr<Operation>&)>& start, std::chrono::milliseconds timeout);
    /// Closes the socket and drops the received bytes. Never while an operation is pending: it may own received_.
    void closeSocketLocked();
    /// Closes the socket only; received_ is left as it is.
    void shutdownSocketLocked();

    const size_t maxLineLength_;
    mutable std::mutex ioMutex_;  // guards everything below except interrupted_
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer deadline_;
    boost::asio::steady_timer pause_;  // between connection attempts
    boost::asio::streambuf received_;
    std::atomic<bool> interrupted_{false};
};

}  // namespace iqs
