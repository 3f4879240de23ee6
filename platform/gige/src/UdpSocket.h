// A UDP socket bound to a local IPv4 address and an ephemeral port.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace gige {

struct BoundUdpSocket {
    int fd = -1;
    std::uint16_t port = 0;
};

/// Opens a UDP socket bound to \p ip (host order) on an ephemeral port; \p sendBuffer bytes of send buffer when
/// not 0. Throws std::system_error naming \p what.
inline BoundUdpSocket openBoundUdpSocket(std::uint32_t ip, const std::string& what, int sendBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), what + " socket");
    if (sendBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ip);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), what + " bind");
    }
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    return {fd, ntohs(addr.sin_port)};
}

}  // namespace gige
