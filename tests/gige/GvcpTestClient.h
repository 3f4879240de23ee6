// A small GVCP client on a loopback UDP socket: builds commands, sends them and waits for the answer.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gige_test {

inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline std::uint16_t get16(const std::vector<std::uint8_t>& in, std::size_t at) {
    return static_cast<std::uint16_t>(in.at(at) << 8 | in.at(at + 1));
}
inline std::uint32_t get32(const std::vector<std::uint8_t>& in, std::size_t at) {
    return std::uint32_t{get16(in, at)} << 16 | get16(in, at + 2);
}
inline std::uint64_t get64(const std::vector<std::uint8_t>& in, std::size_t at) {
    return std::uint64_t{get32(in, at)} << 32 | get32(in, at + 4);
}

/// An answer: status, answer code, id and payload.
struct Ack {
    std::uint16_t status = 0;
    std::uint16_t answer = 0;
    std::uint16_t id = 0;
    std::vector<std::uint8_t> payload;
};

/// A UDP socket on 127.0.0.1 with an ephemeral port.
class UdpSocket {
public:
    UdpSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t length = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        const int buffer = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    std::uint16_t port() const { return port_; }
    /// The descriptor, to wait for several sockets at once.
    int fd() const { return fd_; }
    void sendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    /// The next datagram, or nullopt after the wait; from receives the sender's port.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait, std::uint16_t* from = nullptr) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        std::vector<std::uint8_t> bytes(70000);
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n = ::recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) return std::nullopt;
        bytes.resize(static_cast<std::size_t>(n));
        if (from != nullptr) *from = ntohs(sender.sin_port);
        return bytes;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

/// GVCP commands to one device port.
class GvcpTestClient {
public:
    explicit GvcpTestClient(std::uint16_t devicePort) : devicePort_(devicePort) {}

    static std::vector<std::uint8_t> command(std::uint16_t code, const std::vector<std::uint8_t>& payload,
                                             std::uint16_t id, std::uint8_t flags = 0x01) {
        std::vector<std::uint8_t> out{0x42, flags};
        put16(out, code);
        put16(out, static_cast<std::uint16_t>(payload.size()));
        put16(out, id);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
    static std::optional<Ack> parse(const std::optional<std::vector<std::uint8_t>>& bytes) {
        if (!bytes || bytes->size() < 8) return std::nullopt;
        Ack ack{get16(*bytes, 0), get16(*bytes, 2), get16(*bytes, 6), {}};
        ack.payload.assign(bytes->begin() + 8, bytes->end());
        return ack;
    }

    /// Sends raw bytes; the first answer to them that is not PENDING_ACK (counted in pendingAcks), waiting at most
    /// \p wait (answerWait when none is given) for each datagram. An answer to an earlier request (a late one that
    /// crossed a repeat) is passed over, and so is a datagram from another port than the device's (sent by another
    /// program to a client that had this port before).
    std::optional<Ack> raw(const std::vector<std::uint8_t>& bytes,
                           std::optional<std::chrono::milliseconds> wait = std::nullopt) {
        socket_.sendTo(devicePort_, bytes);
        while (true) {
            std::uint16_t from = 0;
            auto ack = parse(socket_.receive(wait.value_or(answerWait), &from));
            if (ack && from != devicePort_) continue;
            if (ack && bytes.size() >= 8 && ack->id != get16(bytes, 6)) continue;
            if (ack && ack->answer == 0x0089) {
                ++pendingAcks;
                continue;
            }
            return ack;
        }
    }
    /// A command as a GigE Vision client sends it: the same request (same id) again when no answer came in time,
    /// as a busy machine may hold the device's thread up that long; the device answers a repeat without running it
    /// twice.
    std::optional<Ack> send(std::uint16_t code, const std::vector<std::uint8_t>& payload) {
        const auto bytes = command(code, payload, nextId());
        for (int attempt = 0; attempt < 3; ++attempt)
            if (auto ack = raw(bytes)) return ack;
        return std::nullopt;
    }
    std::optional<Ack> discovery() { return raw(command(0x0002, {}, 0xFFFF, 0x11)); }
    std::optional<Ack> readReg(std::uint32_t address) {
        std::vector<std::uint8_t> p;
        put32(p, address);
        return send(0x0080, p);
    }
    std::optional<Ack> writeReg(std::uint32_t address, std::uint32_t value) {
        std::vector<std::uint8_t> p;
        put32(p, address);
        put32(p, value);
        return send(0x0082, p);
    }
    std::optional<Ack> readMem(std::uint32_t address, std::uint16_t count) {
        std::vector<std::uint8_t> p;
        put32(p, address);
        put16(p, 0);
        put16(p, count);
        return send(0x0084, p);
    }
    std::optional<Ack> writeMem(std::uint32_t address, const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> p;
        put32(p, address);
        p.insert(p.end(), data.begin(), data.end());
        return send(0x0086, p);
    }
    /// Status of a register read and its value.
    std::optional<std::uint32_t> reg(std::uint32_t address) {
        const auto ack = readReg(address);
        if (!ack || ack->status != 0 || ack->payload.size() != 4) return std::nullopt;
        return get32(ack->payload, 0);
    }
    /// The text of a READMEM, cut at the first NUL.
    std::string text(std::uint32_t address, std::uint16_t count) {
        const auto ack = readMem(address, count);
        if (!ack || ack->status != 0 || ack->payload.size() < 4) return "";
        std::string s(ack->payload.begin() + 4, ack->payload.end());
        return s.substr(0, s.find('\0'));
    }
    bool takeControl() {
        const auto ack = writeReg(0x0A00, 2);
        return ack && ack->status == 0;
    }

    std::uint16_t nextId() {
        id_ = static_cast<std::uint16_t>(id_ == 0xFFFF ? 1 : id_ + 1);
        return id_;
    }
    UdpSocket& socket() { return socket_; }
    int pendingAcks = 0;
    /// How long an answer is waited for: a bound for a failing test, never reached by a passing one.
    std::chrono::milliseconds answerWait{1000};

private:
    std::uint16_t devicePort_;
    std::uint16_t id_ = 0;
    UdpSocket socket_;
};

}  // namespace gige_test
