// The LIMA command connection on its own, against a plain listening socket on 127.0.0.1: connects that meet their
// deadline, lines and raw blocks, and what an abandoned operation leaves behind.
#include "devices/LimaConnection.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace {

using iqs::LimaConnection;
using iqs::LimaIoError;
using iqs::LimaIoFailure;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

constexpr size_t kMaxLine = 64;

// A listening socket on an ephemeral loopback port; the kernel completes connections to it without an accept.
class Listener {
public:
    Listener() : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    tcp::socket accept() {
        tcp::socket peer(io_);
        acceptor_.accept(peer);
        return peer;
    }

private:
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
};

TEST(LimaConnectionTest, ConnectReturnsOnlyWithAnOpenSocket) {
    // With no time at all, the connect's completion and its deadline are both ready in the same turn. Whichever the
    // connection takes, it may not report success on a socket it has just closed.
    Listener listener;
    LimaConnection connection(kMaxLine);
    int connected = 0;
    int timedOut = 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
        try {
            connection.Connect(listener.endpoint(), 0ms, false);
            ASSERT_TRUE(connection.IsOpen()) << "attempt " << attempt;
            ++connected;
        } catch (const LimaIoError& error) {
            EXPECT_EQ(error.failure(), LimaIoFailure::Timeout) << error.what();
            EXPECT_FALSE(connection.IsOpen());
            ++timedOut;
        }
        connection.Close();
        (void)listener.accept();
    }
    EXPECT_EQ(connected + timedOut, 200);
}

TEST(LimaConnectionTest, LinesAndRawBlocksShareTheReceivedBytes) {
    Listener listener;
    LimaConnection connection(kMaxLine);
    connection.Connect(listener.endpoint(), 1000ms, false);
    ASSERT_TRUE(connection.IsOpen());
    tcp::socket peer = listener.accept();
    const std::string sent = "Size=4\rABCDOK\r\nnext\r";
    boost::asio::write(peer, boost::asio::buffer(sent));
    EXPECT_EQ(connection.ReadLine(1000ms), "Size=4");
    std::vector<uint8_t> block(4);
    connection.ReadRaw(block.data(), block.size(), 1000ms);
    EXPECT_EQ(std::string(block.begin(), block.end()), "ABCD");
    EXPECT_EQ(connection.ReadLine(1000ms), "OK");
    EXPECT_EQ(connection.ReadLine(1000ms), "\nnext");  // a line feed is an ordinary byte
}

TEST(LimaConnectionTest, ReadTimeoutClosesTheConnection) {
    Listener listener;
    LimaConnection connection(kMaxLine);
    connection.Connect(listener.endpoint(), 1000ms, false);
    tcp::socket peer = listener.accept();
    try {
        connection.ReadLine(50ms);
        ADD_FAILURE() << "a line arrived";
    } catch (const LimaIoError& error) {
        EXPECT_EQ(error.failure(), LimaIoFailure::Timeout);
    }
    EXPECT_FALSE(connection.IsOpen());
    try {
        connection.ReadLine(50ms);
        ADD_FAILURE() << "read on a closed connection";
    } catch (const LimaIoError& error) {
        EXPECT_EQ(error.failure(), LimaIoFailure::Closed);
    }
}

// A line read abandoned at its deadline can have a transfer that completed behind the deadline, with its bytes
// already in the buffer the read owns. Here 522 bytes without a carriage return wait and the deadline has passed
// before anything runs: the first transfer takes 512 bytes and finds no carriage return, the next one takes the last
// 10 and is queued behind the deadline. The read must be left its buffer until it has ended.
TEST(LimaConnectionTest, LineReadAbandonedWithATransferInFlightFailsCleanly) {
    Listener listener;
    LimaConnection connection(4096);
    connection.Connect(listener.endpoint(), 1000ms, false);
    tcp::socket peer = listener.accept();
    boost::asio::write(peer, boost::asio::buffer(std::string(522, 'x')));
    try {
        connection.ReadLine(0ms);
        ADD_FAILURE() << "a line arrived";
    } catch (const LimaIoError& error) {
        EXPECT_EQ(error.failure(), LimaIoFailure::Timeout) << error.what();
    }
    EXPECT_FALSE(connection.IsOpen());
    // Nothing of the abandoned stream reaches the next connection.
    connection.Connect(listener.endpoint(), 1000ms, false);
    tcp::socket next = listener.accept();
    boost::asio::write(next, boost::asio::buffer(std::string("OK\r")));
    EXPECT_EQ(connection.ReadLine(1000ms), "OK");
}

}  // namespace
