// The board link of FlyCapture2 sensors: byte commands over the serial I/O registers of the camera.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "corvane/SerialPort.h"

namespace FlyCapture2 {
class CameraBase;
}

namespace iqs {

/// \brief Time-outs and periods of the serial link; the defaults are the board's own.
struct SerialPortFlyCapOptions {
    /// How long a command waits for the board's ready value of the command before it.
    std::chrono::milliseconds readyTimeout{10500};
    /// Pause of the receive thread before each poll of the camera's registers.
    std::chrono::milliseconds pollPeriod{10};
    /// Pause between the (at most three) reads that wait for the transmitter before a command goes out.
    std::chrono::milliseconds transmitReadyPeriod{100};
};

/// \brief Board link over the camera's serial I/O register block. The board answers every command with the value
/// 0xFFFFFFFF (ready); the link lets one command out at a time and holds the next until that value arrives. Every
/// other 32-bit value the board sends (first byte least significant) goes to the stack-finished callback.
///
/// Threads: Start starts one receive thread that polls the registers every pollPeriod, turns received bytes into
/// values, releases the waiting sender on a ready value and calls the stack-finished callback. The callback must
/// not destroy the link and cannot Start it (refused); a Send from inside it waits in vain while the link is not
/// ready (only this thread can see the board's answer) and fails with the time-out.
/// Thread safety: every public member may be called from any thread. Start and Stop are serialised; Stop wakes
/// every waiting sender (it fails at once) and joins the receive thread (a Stop from the callback only ends the
/// thread, which the next Start, Stop or the destructor joins). Commands are let out one at a time; their register
/// writes are serialised by transmitMutex_, and the read-modify-write of the control register by controlMutex_.
/// Lock order: lifecycleMutex_ -> sendMutex_; transmitMutex_ -> controlMutex_; sendMutex_ and pollMutex_ are
/// never held while a register is accessed, and no lock of the link is held while the callback runs.
class SerialPortFlyCap : public SerialPort {
public:
    /// Camera register whose value times 4 (masked with kRegisterBaseMask) is the serial block's offset B.
    static constexpr uint32_t kSerialInquiryRegister = 0x488;
    static constexpr uint32_t kRegisterBaseMask = 0xFFFFF;
    /// Registers of the serial block, as offsets from B.
    static constexpr uint32_t kModeRegister = 0x0;
    static constexpr uint32_t kControlRegister = 0x4;
    static constexpr uint32_t kReceiveStatusRegister = 0x8;
    static constexpr uint32_t kTransmitStatusRegister = 0xC;
    static constexpr uint32_t kDataRegister = 0x100;
    /// 48-bit address of the data register's block alias: high part, and low part without B.
    static constexpr uint16_t kBlockAddressHigh = 0xFFFF;
    static constexpr uint32_t kBlockAddressLow = 0xF0F00104;
    /// Bits of the control and status register.
    static constexpr uint32_t kReceiveEnable = 1u << 31;
    static constexpr uint32_t kTransmitEnable = 1u << 30;
    static constexpr uint32_t kDataReady = 1u << 23;
    static constexpr uint32_t kOverrunError = 1u << 19;
    static constexpr uint32_t kFramingError = 1u << 18;
    static constexpr uint32_t kParityError = 1u << 17;
    /// The board's ready value.
    static constexpr uint32_t kReadyValue = 0xFFFFFFFF;
    /// Longest command the link sends.
    static constexpr size_t kMaxCommandBytes = 4096;
    /// Reads of the control register that wait for the transmitter before a command goes out.
    static constexpr int kTransmitReadyReads = 3;

    /// \brief A stopped link over \p camera (shared with the device; may be null, then Start fails).
    explicit SerialPortFlyCap(std::shared_ptr<FlyCapture2::CameraBase> camera, SerialPortFlyCapOptions options = {});
    /// \brief Stops the link and joins the receive thread.
    ~SerialPortFlyCap() override;

    /// \brief Finds the serial block, logs the camera and line settings, clears the camera's receive buffer, marks
    /// the link ready to send and starts the receive thread. Does nothing while the link runs. Throws ExceptionImpl:
    /// Generic "Camera object not initialized at Serial Port" without a camera, Generic "Serial port cannot start
    /// from its receive thread" from the callback, CommunicationError when the inquiry or mode register cannot be
    /// read (the link then stays stopped).
    void Start() override;
    /// \brief Ends the receive thread and joins it; waiting senders fail at once. Does nothing when stopped.
    void Stop() override;
    /// \return true, whatever the state (see Receiving).
    bool Running() const override { return true; }

    /// \brief Not offered: throws std::runtime_error "Method is not implemented".
    BoardStatus Send(const std::string& text) override;
    /// \brief Sends one command once the board is ready for it: at most four bytes as one quadlet to the data
    /// register, longer ones by block write, zero-padded to whole quadlets (first byte least significant). Waits at
    /// most the ready time-out for the board's ready value of the previous command.
    /// Throws ExceptionImpl: Generic when \p bytes holds more than kMaxCommandBytes (before any register access)
    /// or the link is not running (also when it stops while the command waits); SerialPortTimeout when the board
    /// stays silent (nothing is sent, the link is marked ready); CommunicationError when a register write fails
    /// (the link is marked ready again). \return Ok.
    BoardStatus Send(const std::vector<uint8_t>& bytes) override;
    /// \brief Sends nothing. \return 0.
    int SendBuffer(const std::vector<uint8_t>& bytes, bool waitOk, int value) override;
    /// \brief Does nothing (the serial board has no temperature log).
    void setTemperatureLoggingEnabled(bool enabled) override;

    /// \brief Waits until the board has answered the last command sent (its ready value arrived), at most the ready
    /// time-out; returns at once when the link stops. \return whether the board answered.
    bool AwaitReady();
    /// \brief Marks the link ready to send, so that the next command does not wait for the board's ready value;
    /// with \p wake every waiting sender is woken as well. Logs "Ready to send".
    void SignalReadyToSend(bool wake);

    /// \brief Turns the whole 32-bit values at the front of \p buffer (first byte least significant) into ready
    /// signals (kReadyValue) and stack-finished calls (any other value), in order, and removes them; 0 to 3
    /// trailing bytes stay. Runs on the receive thread; public for hosts that feed bytes themselves.
    void ProcessInput(std::vector<uint8_t>& buffer);

    /// \return whether the receive thread runs (started and not yet stopped).
    bool Receiving() const;
    /// \return the serial block's offset found by the last Start (0 before).
    uint32_t RegisterBase() const { return registerBase_.load(); }
    /// \brief Replaces the ready time-out for commands that start waiting afterwards.
    void SetReadyTimeout(std::chrono::milliseconds timeout);

    /// \return bits per second of the baud-rate code in bits 24 to 31 of the mode register value \p modeRegister
    /// (codes 0 to 10: 300 to 230400); 0 for any other code.
    static unsigned BaudRateFromCode(uint32_t modeRegister);

private:
    void LogCameraInfo();
    void ReadSerialIoConfig();
    void ClearBuffer();
    void StartReceiveThread();
    void ReceiveThreadFunc(const std::stop_token& stop);
    void ReceivePass(std::vector<uint8_t>& buffer);
    std::optional<uint32_t> ReadSerialControl();
    bool WriteSerialControl(uint32_t value);
    void Transmit(const std::vector<uint8_t>& bytes);
    [[noreturn]] void ThrowNotRunning();

    const std::shared_ptr<FlyCapture2::CameraBase> camera_;
    std::atomic<uint32_t> registerBase_{0};
    std::atomic<bool> running_{false};
    std::atomic<std::thread::id> receiveThreadId_{};
    std::atomic<bool> threadActive_{false};  // a receive thread was started and not yet joined

    std::mutex lifecycleMutex_;  // serialises Start and Stop; guards receiveThread_
    std::jthread receiveThread_;

    std::mutex sendMutex_;  // guards readyToSend_, session_ and readyTimeout_
    std::condition_variable ready_;
    bool readyToSend_ = false;
    uint64_t session_ = 0;  // counts Stops, so that a waiting sender notices one
    std::chrono::milliseconds readyTimeout_;

    std::mutex transmitMutex_;  // held while one command's registers are written
    std::mutex controlMutex_;   // held across each read-modify-write of the control register

    std::mutex pollMutex_;  // for the receive thread's interruptible pause
    std::condition_variable_any pollWake_;
    const std::chrono::milliseconds pollPeriod_;
    const std::chrono::milliseconds transmitReadyPeriod_;
};

}  // namespace iqs
