// The LIMA command connection: asynchronous operations waited for on the calling thread under a deadline.
#include "devices/LimaConnection.h"

#include <algorithm>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace iqs {

namespace {

// Pause between two connection attempts while a refused connection is retried.
constexpr std::chrono::milliseconds kConnectRetryPause{20};

}  // namespace

// Shared state of one asynchronous operation and its deadline timer; both completion handlers hold
// it by shared_ptr, and wait reads its flags after each handler it runs.
struct LimaConnection::Operation {
    bool done = false;
    bool timedOut = false;
    bool deadlineDone = false;
    boost::system::error_code error;
    size_t count = 0;

    // Called from a completion handler, which only ever runs inside wait's run_one on the thread
    // that holds ioMutex_.
    void finish(const boost::system::error_code& e, size_t n) {
        error = e;
        count = n;
        done = true;
    }
};

// received_ is capped at maxLineLength + 1 bytes (257 for a limit of 256), room for a line of the
// longest allowed length plus its '\r'; a longer line makes async_read_until fail.
LimaConnection::LimaConnection(size_t maxLineLength)
    : maxLineLength_(maxLineLength), socket_(io_), deadline_(io_), pause_(io_), received_(maxLineLength + 1) {}

// Takes ioMutex_, so destruction waits until an operation running on another thread has returned.
LimaConnection::~LimaConnection() {
    std::lock_guard lock(ioMutex_);
    closeSocketLocked();
}

// Runs io_ on the calling thread one handler at a time until the operation completes, its deadline
// fires or Interrupt is called. The caller must hold ioMutex_. Returns the transferred count, or
// throws LimaIoError of kind Interrupted, Timeout or Socket.
size_t LimaConnection::wait(const std::function<void(const std::shared_ptr<Operation>&)>& start,
                            std::chrono::milliseconds timeout) {
    // The flag stays set after Interrupt, so every operation fails until Connect clears it.
    if (interrupted_) throw LimaIoError(LimaIoFailure::Interrupted, "Connection interrupted");
    // A previous run_one that ran out of work leaves io_ stopped; without the restart, run_one
    // would return at once.
    io_.restart();
    auto op = std::make_shared<Operation>();
    // Armed before start, so the time-out covers the whole operation.
    deadline_.expires_after(timeout);
    deadline_.async_wait([op](const boost::system::error_code& e) {
        op->deadlineDone = true;
        // A cancelled timer reports an error (operation_aborted) and therefore does not count as a
        // time-out.
        if (!e) op->timedOut = true;
    });
    start(op);
    const auto runOne = [this] {
        // Zero handlers run means io_ stopped for lack of work; restarting keeps the loop from
        // spinning against a stopped context.
        if (io_.run_one() == 0) io_.restart();
    };
    while (!op->done && !op->timedOut && !interrupted_) runOne();
    const bool abandoned = !op->done;
    if (abandoned) {
        // Closing the socket (or cancelling the pause) completes the pending operation with operation_aborted. Until
        // then a line read owns received_: a transfer that completed behind the deadline still commits into it and the
        // search goes on from where it stopped, so the received bytes are dropped only once the operation is done.
        shutdownSocketLocked();
        // Only Connect's retry pause uses pause_; cancelling it is harmless for other operations.
        pause_.cancel();
        while (!op->done) runOne();
        // The abandoned operation's partial data would corrupt the next line, so it is dropped
        // here.
        received_.consume(received_.size());
    }
    // Waiting for the deadline handler leaves no handler of this call queued for the next wait.
    deadline_.cancel();
    while (!op->deadlineDone) runOne();
    // An abandoned operation fails even when its completion was already queued with success: the socket is closed
    // by now, so a connect or transfer reported as done would leave the caller with a dead connection.
    if (abandoned) {
        // When the deadline fired and an interruption also came, the time-out is reported.
        if (op->timedOut) throw LimaIoError(LimaIoFailure::Timeout, "Serial port timeout");
        throw LimaIoError(LimaIoFailure::Interrupted, "Connection interrupted");
    }
    // The system error code travels with the exception.
    if (op->error) throw LimaIoError(LimaIoFailure::Socket, op->error.message(), op->error.value());
    return op->count;
}

// Retries refused attempts under one overall deadline. With a 100 ms time-out and a refusing peer,
// it alternates attempts and pauses of at most 20 ms until about 100 ms have passed.
void LimaConnection::Connect(const boost::asio::ip::tcp::endpoint& endpoint, std::chrono::milliseconds timeout,
                             bool retry) {
    std::lock_guard lock(ioMutex_);
    interrupted_ = false;
    closeSocketLocked();
    // Clears an earlier Interrupt and drops the old socket and buffer before the first attempt.
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Rounded up, so the last attempt still runs until the deadline itself.
    const auto left = [end] {
        // Negative remainders clamp to 0; 0.3 ms left becomes 1 ms, not 0.
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    };
    for (;;) {
        try {
            wait(
                [this, &endpoint](const std::shared_ptr<Operation>& op) {
                    socket_.async_connect(endpoint, [op](const boost::system::error_code& e) { op->finish(e, 0); });
                },
                left());
            return;
        } catch (const LimaIoError& error) {
            // The socket is closed after every failure so the next async_connect opens a fresh
            // one.
            closeSocketLocked();
            // Only Socket failures (such as a refusal) are retried; Timeout and Interrupted pass
            // straight to the caller.
            if (!retry || error.failure() != LimaIoFailure::Socket) throw;
        }
        // A refused attempt: pause, then try again while time is left.
        const auto pauseFor = std::min(kConnectRetryPause, left());
        wait(
            [this, pauseFor](const std::shared_ptr<Operation>& op) {
                pause_.expires_after(pauseFor);
                pause_.async_wait([op](const boost::system::error_code& e) { op->finish(e, 0); });
            },
            left() + std::chrono::milliseconds(1));
        if (left() <= std::chrono::milliseconds(0)) throw LimaIoError(LimaIoFailure::Timeout, "Serial port timeout");
    }
}

// Sends the whole buffer or throws; every failure closes the socket.
void LimaConnection::Write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout) {
    std::lock_guard lock(ioMutex_);
    if (!socket_.is_open()) throw LimaIoError(LimaIoFailure::Closed, "Connection is closed");
    // An empty write touches no socket state.
    if (size == 0) return;
    size_t written = 0;
    try {
        written = wait(
            [this, data, size](const std::shared_ptr<Operation>& op) {
                boost::asio::async_write(socket_, boost::asio::buffer(data, size),
                                         [op](const boost::system::error_code& e, size_t n) { op->finish(e, n); });
            },
            timeout);
    } catch (...) {
        closeSocketLocked();
        throw;
    }
    // A short count closes the socket and reports ShortTransfer.
    if (written != size) {
        closeSocketLocked();
        throw LimaIoError(LimaIoFailure::ShortTransfer, "Short write");
    }
}

// Returns the text before the next '\r', without the '\r'; bytes after it stay in received_ for
// the next ReadLine or ReadRaw.
std::string LimaConnection::ReadLine(std::chrono::milliseconds timeout) {
    std::lock_guard lock(ioMutex_);
    if (!socket_.is_open()) throw LimaIoError(LimaIoFailure::Closed, "Connection is closed");
    const auto findCr = [this] {
        const auto data = received_.data();
        const auto* begin = static_cast<const char*>(data.data());
        const auto* end = begin + data.size();
        const auto* cr = std::find(begin, end, '\r');
        return cr == end ? std::string::npos : static_cast<size_t>(cr - begin);
    };
    // A line already buffered by an earlier read returns without any I/O.
    size_t position = findCr();
    if (position == std::string::npos) {
        try {
            wait(
                [this](const std::shared_ptr<Operation>& op) {
                    boost::asio::async_read_until(socket_, received_, '\r',
                                                  [op](const boost::system::error_code& e, size_t n) { op->finish(e, n); });
                },
                timeout);
        } catch (const LimaIoError& error) {
            // Checked before closing, because closeSocketLocked empties received_.
            const bool tooLong = error.failure() == LimaIoFailure::Socket && received_.size() > maxLineLength_;
            closeSocketLocked();
            if (tooLong) throw LimaIoError(LimaIoFailure::LineTooLong, "Line too long");
            throw;
        }
        position = findCr();
        if (position == std::string::npos) {
            closeSocketLocked();
            throw LimaIoError(LimaIoFailure::ShortTransfer, "Read error: received 0 bytes");
        }
    }
    const auto* begin = static_cast<const char*>(received_.data().data());
    std::string line(begin, position);
    // With "OK\rX" buffered, it returns "OK" and keeps "X".
    received_.consume(position + 1);
    return line;
}

// Fills exactly size bytes, first from bytes left over by ReadLine and then from the socket.
// Asking for 10 bytes with 4 buffered copies those 4 and reads 6.
void LimaConnection::ReadRaw(uint8_t* out, size_t size, std::chrono::milliseconds timeout) {
    std::lock_guard lock(ioMutex_);
    if (!socket_.is_open()) throw LimaIoError(LimaIoFailure::Closed, "Connection is closed");
    const size_t buffered = std::min(size, received_.size());
    boost::asio::buffer_copy(boost::asio::buffer(out, buffered), received_.data());
    received_.consume(buffered);
    const size_t missing = size - buffered;
    if (missing == 0) return;
    size_t count = 0;
    try {
        count = wait(
            [this, out, buffered, missing](const std::shared_ptr<Operation>& op) {
                boost::asio::async_read(socket_, boost::asio::buffer(out + buffered, missing),
                                        [op](const boost::system::error_code& e, size_t n) { op->finish(e, n); });
            },
            timeout);
    } catch (...) {
        closeSocketLocked();
        throw;
    }
    if (count != missing) {
        closeSocketLocked();
        throw LimaIoError(LimaIoFailure::ShortTransfer, "Read error: received 0 bytes");
    }
}

// May be called from another thread. The flag and the wake-up are set before ioMutex_ is taken,
// because a thread inside wait holds that mutex until wait returns.
void LimaConnection::Interrupt() {
    interrupted_ = true;
    // Wakes a thread blocked in run_one; it sees the flag and abandons its operation.
    boost::asio::post(io_, [] {});
    std::lock_guard lock(ioMutex_);
    closeSocketLocked();
}

void LimaConnection::Close() {
    std::lock_guard lock(ioMutex_);
    closeSocketLocked();
}

// Discards buffered and arriving data until no data comes for quiet, the peer closes or limit has
// passed, then closes. The limit is checked only between reads, so the close can come up to quiet
// after it.
void LimaConnection::DrainAndClose(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    std::lock_guard lock(ioMutex_);
    received_.consume(received_.size());
    std::vector<uint8_t> scratch(64 * 1024);
    const auto end = std::chrono::steady_clock::now() + limit;
    try {
        // A quiet period, the peer's close, an error or an interruption ends the loop (wait closes on a time-out).
        while (socket_.is_open() && std::chrono::steady_clock::now() < end) {
            wait(
                [this, &scratch](const std::shared_ptr<Operation>& op) {
                    socket_.async_read_some(boost::asio::buffer(scratch),
                                            [op](const boost::system::error_code& e, size_t n) { op->finish(e, n); });
                },
                quiet);
        }
    } catch (const LimaIoError&) {
    }
    closeSocketLocked();
}

bool LimaConnection::IsOpen() const {
    std::lock_guard lock(ioMutex_);
    return socket_.is_open();
}

// Unlike shutdownSocketLocked, this also drops buffered bytes; wait uses the shutdown alone
// because an abandoned line read still owns received_.
void LimaConnection::closeSocketLocked() {
    shutdownSocketLocked();
    received_.consume(received_.size());
}

void LimaConnection::shutdownSocketLocked() {
    // Shutdown and close errors are ignored, so closing never throws.
    boost::system::error_code ignored;
    if (socket_.is_open()) {
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
}

}  // namespace iqs
