// Fuzz target: the LIMA board's side of a connection. A peer on 127.0.0.1 sends the input as everything the board
// answers and then closes; the link runs a fixed round of commands against it (a query, a byte command, a raw
// request, a trigger, a database download, a settings download, a flash erase with its heartbeat and a raw send).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "devices/SerialPortSpin.h"

namespace {

using namespace std::chrono_literals;

int listener = -1;
uint16_t listenerPort = 0;

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Accepts the link's connection, sends the input, and reads until the link closes, so that nothing it sends is
// refused with a reset while the input is still on its way.
void serve(const uint8_t* data, size_t size) {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 2000) != 1) return;  // the link never connected
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(peer, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(peer, SHUT_WR);
    char sink[4096];
    while (::recv(peer, sink, sizeof sink, 0) > 0) {
    }
    ::close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvane_fuzz::EnterScratchFolder();
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    listenerPort = ntohs(address.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (listenerPort == 0) return 0;
    iqs::SerialPortSpinOptions options;
    options.defaultTimeout = 200ms;
    options.extraTimeout = 200ms;
    options.findDeviceTimeout = 10ms;
    options.stopGrace = 10ms;
    options.localAddresses = {"127.0.0.1"};
    options.broadcastAddress = "127.0.0.1";
    std::thread board(serve, data, size);
    {
        iqs::SerialPortSpin link("17001234", options);
        link.SetTemperatureThreadEnabled(false);
        link.SetBoardAdress("127.0.0.1", std::to_string(listenerPort));
        try {
            link.Start();
            (void)link.SendSpecial(iqs::SerialPort::GetTemperature, "");
            (void)link.Send(bytesOf("SetLED=1"));
            std::vector<uint8_t> request = bytesOf("SdbGetChecksum");
            std::string answer;
            (void)link.ReadSerialPort(request, answer);
            (void)link.SendSpecial(iqs::SerialPort::SetTriggerSoftware, "");
            (void)link.SendSpecial(iqs::SerialPort::SdbDownload, "download.bin");
            (void)link.SendSpecial(iqs::SerialPort::ReadUserSettings, "user.xml");
            (void)link.SendSpecial(iqs::SerialPort::FPGAConfigurationSpiFlashErase, "");
            (void)link.SendBuffer(bytesOf("0123456789"), true, 0);
        } catch (const std::exception&) {
            // A stopped link refuses the rest of the round.
        }
        link.Stop();
    }
    board.join();
    corvane_fuzz::ClearScratchFolder();
    return 0;
}
