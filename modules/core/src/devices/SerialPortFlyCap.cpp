// The board link of FlyCapture2 sensors: byte commands over the serial I/O registers of the camera.
#include "devices/SerialPortFlyCap.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <stdexcept>

#include <boost/throw_exception.hpp>

#include "core/ExceptionImpl.h"
#include "flycapture2/FlyCapture2.h"

namespace iqs {

namespace {

const char* const kNotRunning = "Serial port is not running";
constexpr uint32_t kErrorBits =
    SerialPortFlyCap::kOverrunError | SerialPortFlyCap::kFramingError | SerialPortFlyCap::kParityError;

std::string hexValue(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

std::string hexByte(uint8_t value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

void check(const FlyCapture2::Error& error) {
    if (error != FlyCapture2::ErrorType::Ok) throw ExceptionImpl(error);
}

std::string interfaceName(FlyCapture2::InterfaceType type) {
    switch (type) {
        case FlyCapture2::InterfaceType::Ieee1394: return "IEEE-1394";
        case FlyCapture2::InterfaceType::Usb2: return "USB 2.0";
        case FlyCapture2::InterfaceType::Usb3: return "USB 3.0";
        case FlyCapture2::InterfaceType::GigE: return "GigE";
        default: return "Unknown";
    }
}

// Value of quadlet q of a command: its bytes 4q to 4q + 3, the first one least significant, missing ones zero.
uint32_t packQuadlet(const std::vector<uint8_t>& bytes, size_t q) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && 4 * q + i < bytes.size(); ++i) value |= uint32_t{bytes[4 * q + i]} << (8 * i);
    return value;
}

}  // namespace

SerialPortFlyCap::SerialPortFlyCap(std::shared_ptr<FlyCapture2::CameraBase> camera, SerialPortFlyCapOptions options)
    : camera_(std::move(camera)),
      readyTimeout_(options.readyTimeout),
      pollPeriod_(options.pollPeriod),
      transmitReadyPeriod_(options.transmitReadyPeriod) {}

SerialPortFlyCap::~SerialPortFlyCap() {
    try {
        Stop();
    } catch (...) {
        // Stop does not throw; nothing may leave a destructor.
    }
}

void SerialPortFlyCap::Start() {
    // Start's steps run in a fixed order. LogCameraInfo only logs. ReadSerialIoConfig sets
    // registerBase_, which ClearBuffer and every later register access add to. StartReceiveThread
    // comes last, so the thread never polls before the block is found. If ReadSerialIoConfig
    // throws, running_ stays false.
    if (!camera_) throw ExceptionImpl(std::string("Camera object not initialized at Serial Port"));
    // The receive thread cannot wait for its own end.
    if (std::this_thread::get_id() == receiveThreadId_.load())
        throw ExceptionImpl(std::string("Serial port cannot start from its receive thread"));
    std::lock_guard lifecycle(lifecycleMutex_);
    if (running_) return;
    // A receive thread ended by a Stop from its own callback is joined here.
    if (receiveThread_.joinable()) receiveThread_.join();
    // A joined jthread is replaced by an empty one, so a later joinable() check reports false
    // until StartReceiveThread assigns a new thread.
    receiveThread_ = std::jthread();
    threadActive_ = false;
    LogCameraInfo();
    ReadSerialIoConfig();
    ClearBuffer();
    StartReceiveThread();
}

void SerialPortFlyCap::Stop() {
    // running_ and session_ change under sendMutex_, so a sender that has just checked its wait
    // condition cannot miss this notify. The session bump lets a waiter tell a Stop apart from a
    // Stop followed by a fresh Start, which sets running_ back to true.
    auto markStopped = [this] {
        std::lock_guard lock(sendMutex_);
        running_ = false;
        ++session_;
        ready_.notify_all();
    };
    // Joining from the receive thread would wait for this very thread. The thread only sees
    // running_ false and leaves its loop. receiveThreadId_ stays set, so Start refuses this thread
    // until the next Start, Stop or the destructor joins it.
    if (std::this_thread::get_id() == receiveThreadId_.load()) {
        // Called from the stack-finished callback: the thread ends after this pass and is joined later.
        markStopped();
        return;
    }
    std::lock_guard lifecycle(lifecycleMutex_);
    markStopped();
    if (receiveThread_.joinable()) {
        // request_stop ends the stop-token wait in ReceiveThreadFunc at once, instead of after a
        // full pollPeriod_.
        receiveThread_.request_stop();
        pollWake_.notify_all();
        receiveThread_.join();
    }
    receiveThread_ = std::jthread();
    receiveThreadId_ = std::thread::id();
    threadActive_ = false;
}

bool SerialPortFlyCap::Receiving() const { return running_ && threadActive_; }

void SerialPortFlyCap::SetReadyTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(sendMutex_);
    readyTimeout_ = timeout;
}

SerialPort::BoardStatus SerialPortFlyCap::Send(const std::string&) {
    boost::throw_exception(std::runtime_error("Method is not implemented"), BOOST_CURRENT_LOCATION);
}

int SerialPortFlyCap::SendBuffer(const std::vector<uint8_t>&, bool, int) { return 0; }

void SerialPortFlyCap::setTemperatureLoggingEnabled(bool) {}

bool SerialPortFlyCap::AwaitReady() {
    std::unique_lock lock(sendMutex_);
    const uint64_t session = session_;
    const auto deadline = std::chrono::steady_clock::now() + readyTimeout_;
    // The predicate also returns on a changed session or a stopped link. The result still needs
    // readyToSend_ and the same session, so a wake caused by Stop yields false.
    ready_.wait_until(lock, deadline, [&] { return readyToSend_ || session_ != session || !running_; });
    return readyToSend_ && session_ == session;
}

void SerialPortFlyCap::SignalReadyToSend(bool wake) {
    {
        std::lock_guard lock(sendMutex_);
        readyToSend_ = true;
        // The notify happens while the mutex is held, so a sender between its check and its wait
        // still sees readyToSend_ true.
        if (wake) ready_.notify_all();
    }
    Log("Ready to send");
}

void SerialPortFlyCap::ThrowNotRunning() {
    Log(kNotRunning);
    throw ExceptionImpl(std::string(kNotRunning));
}

SerialPort::BoardStatus SerialPortFlyCap::Send(const std::vector<uint8_t>& bytes) {
    // This size check runs before any lock or register access, so a command that is too long fails
    // even when the link is stopped.
    if (bytes.size() > kMaxCommandBytes)
        throw ExceptionImpl("Serial port command of " + std::to_string(bytes.size()) + " bytes exceeds " +
                            std::to_string(kMaxCommandBytes) + " bytes");
    {
        std::unique_lock lock(sendMutex_);
        if (!running_) {
            // The lock is released before logging and throwing, keeping Log outside sendMutex_.
            lock.unlock();
            ThrowNotRunning();
        }
        const uint64_t session = session_;
        const auto deadline = std::chrono::steady_clock::now() + readyTimeout_;
        // Waits until the previous command's ready value arrives or a Stop bumps session_.
        // wait_until without a predicate can wake spuriously, hence the loop.
        while (!readyToSend_ && session_ == session) {
            // After a timeout both conditions are checked again, because a ready value or a Stop
            // may have landed right at the deadline.
            if (ready_.wait_until(lock, deadline) == std::cv_status::timeout && !readyToSend_ &&
                session_ == session) {
                // The board stayed silent: the next command goes out without waiting.
                readyToSend_ = true;
                lock.unlock();
                Log("Ready to send");
                throw ExceptionImpl(ErrorType::SerialPortTimeout);
            }
        }
        if (session_ != session || !running_) {
            lock.unlock();
            ThrowNotRunning();
        }
        // Taking readyToSend_ claims the single slot: every later Send waits until the receive
        // thread sees this command's ready value. Transmit then runs without sendMutex_, as the
        // lock order requires.
        readyToSend_ = false;
    }
    try {
        Transmit(bytes);
    } catch (...) {
        // The board got nothing it would answer, so no ready value will come for this command.
        SignalReadyToSend(true);
        throw;
    }
    return Ok;
}

void SerialPortFlyCap::Transmit(const std::vector<uint8_t>& bytes) {
    std::lock_guard transmit(transmitMutex_);
    // The base is read once, so every register of this command uses the same block even if a Start
    // runs meanwhile.
    const uint32_t base = registerBase_;
    {
        std::lock_guard control(controlMutex_);
        // The transmitter is enabled only when the control read succeeded. A failed read leaves
        // the register untouched.
        if (const auto c = ReadSerialControl()) WriteSerialControl(*c | kTransmitEnable);
    }
    // Up to kTransmitReadyReads reads, with a pause between reads but none after the last. The
    // command is written whether or not kDataReady was seen.
    for (int read = 0; read < kTransmitReadyReads; ++read) {
        const auto c = ReadSerialControl();
        if (c && (*c & kDataReady) != 0) break;
        if (read + 1 < kTransmitReadyReads) std::this_thread::sleep_for(transmitReadyPeriod_);
    }
    if (bytes.size() <= 4) {
        Log("Prepare the value to write");
        const uint32_t value = packQuadlet(bytes, 0);
        Log("Perform usual quadlet writing: regVal = " + hexValue(value));
        check(camera_->WriteRegister(base + kDataRegister, value));
    } else {
        // Rounds up to whole quadlets. For example, 5 bytes give 2 quadlets: 0x04030201 for bytes
        // 0 to 3, and byte 4 plus three zero bytes.
        const size_t quadlets = (bytes.size() + 3) / 4;
        std::vector<unsigned int> block(quadlets);
        for (size_t q = 0; q < quadlets; ++q) block[q] = packQuadlet(bytes, q);
        check(camera_->WriteRegisterBlock(kBlockAddressHigh, kBlockAddressLow + base, block.data(),
                                          static_cast<unsigned int>(quadlets)));
    }
    unsigned int transmitStatus = 0;
    check(camera_->ReadRegister(base + kTransmitStatusRegister, &transmitStatus));
    check(camera_->WriteRegister(base + kTransmitStatusRegister, transmitStatus));
}

void SerialPortFlyCap::LogCameraInfo() {
    FlyCapture2::CameraInfo info;
    // Missing camera info only skips these log lines; it does not stop Start.
    if (camera_->GetCameraInfo(&info) != FlyCapture2::ErrorType::Ok) return;
    Log("Serial: " + std::to_string(info.serialNumber));
    Log("Model: " + info.modelName);
    Log(interfaceName(info.interfaceType));
}

unsigned SerialPortFlyCap::BaudRateFromCode(uint32_t modeRegister) {
    static constexpr unsigned kRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    // The top byte indexes the table. For example, a mode of 0x05xxxxxx gives 9600, and codes 11
    // to 255 give 0.
    const uint32_t code = modeRegister >> 24;
    return code < std::size(kRates) ? kRates[code] : 0;
}

void SerialPortFlyCap::ReadSerialIoConfig() {
    unsigned int inquiry = 0;
    check(camera_->ReadRegister(kSerialInquiryRegister, &inquiry));
    // For example, an inquiry value of 0x3C000 gives 0x3C000 * 4 = 0xF0000, which the 20-bit mask
    // keeps.
    const uint32_t base = (inquiry * 4u) & kRegisterBaseMask;
    unsigned int mode = 0;
    check(camera_->ReadRegister(base + kModeRegister, &mode));
    // registerBase_ is stored only after the mode read succeeded, so a failing Start leaves the
    // previous base in place.
    registerBase_ = base;

    Log("BaudRate: " + std::to_string(BaudRateFromCode(mode)) + " bps");
    // Bits 16 to 23 hold the character length; any value other than 7 or 8 is logged as 0. Parity
    // is in bits 14 to 15, where 3 is logged as None. Stop bits are in 12 to 13, and the buffer
    // size in 0 to 7.
    const uint32_t length = (mode >> 16) & 0xFF;
    Log("CharacterLength: " + std::to_string(length == 7 || length == 8 ? length : 0));
    switch ((mode >> 14) & 0x3) {
        case 1: Log("Parity: Odd"); break;
        case 2: Log("Parity: Even"); break;
        default: Log("Parity: None"); break;
    }
    static const char* const kStopBits[] = {"1", "1.5", "2", "0"};
    Log(std::string("StopBits: ") + kStopBits[(mode >> 12) & 0x3]);
    Log("BufferSize: " + std::to_string(mode & 0xFF));
}

std::optional<uint32_t> SerialPortFlyCap::ReadSerialControl() {
    unsigned int value = 0;
    // Any error other than Ok gives nullopt, so callers skip their write instead of writing a
    // guessed value.
    if (camera_->ReadRegister(registerBase_ + kControlRegister, &value) != FlyCapture2::ErrorType::Ok)
        return std::nullopt;
    return value;
}

bool SerialPortFlyCap::WriteSerialControl(uint32_t value) {
    return camera_->WriteRegister(registerBase_ + kControlRegister, value) == FlyCapture2::ErrorType::Ok;
}

void SerialPortFlyCap::ClearBuffer() {
    Log("Clear the buffer");
    std::lock_guard control(controlMutex_);
    // A failed read writes nothing: a made-up control value would switch the transmitter off.
    const auto c = ReadSerialControl();
    // Receive is switched off, then on, both times from the same value read. The || stops at the
    // first failure, and the second write always leaves receive enabled.
    if (!c || !WriteSerialControl(*c & ~kReceiveEnable) || !WriteSerialControl(*c | kReceiveEnable))
        Log("Failed to reset the buffer");
}

void SerialPortFlyCap::StartReceiveThread() {
    {
        std::lock_guard lock(sendMutex_);
        running_ = true;
        // Marked ready before the thread starts, so the first command after Start does not wait
        // for a ready value.
        readyToSend_ = true;
    }
    receiveThread_ = std::jthread([this](std::stop_token stop) { ReceiveThreadFunc(stop); });
    receiveThreadId_ = receiveThread_.get_id();
    threadActive_ = true;
}

void SerialPortFlyCap::ReceiveThreadFunc(const std::stop_token& stop) {
    std::vector<uint8_t> buffer;  // bytes received and not yet turned into values
    while (running_ && !stop.stop_requested()) {
        {
            std::unique_lock lock(pollMutex_);
            // The predicate is always false, so other wake-ups keep waiting. The pause ends only
            // after pollPeriod_ or on a stop request.
            pollWake_.wait_for(lock, stop, pollPeriod_, [] { return false; });
        }
        if (!running_ || stop.stop_requested()) break;
        // No failure ends the thread: a pass that fails is logged and the next pass tries again.
        try {
            ReceivePass(buffer);
        } catch (const std::exception& e) {
            // Logging is guarded too: an exception leaving the thread function would end the
            // process through std::terminate.
            try {
                Log(std::string("Error in the receive thread: ") + e.what());
            } catch (...) {
            }
        } catch (...) {
            try {
                Log("Error in the receive thread");
            } catch (...) {
            }
        }
    }
}

void SerialPortFlyCap::ReceivePass(std::vector<uint8_t>& buffer) {
    const uint32_t base = registerBase_;
    bool error = false;
    {
        // controlMutex_ spans this read-modify-write, so the transmit-enable bit written by
        // Transmit is not overwritten with a stale value.
        std::lock_guard control(controlMutex_);
        auto c = ReadSerialControl();
        if (!c) {
            Log("Error reading serial control");
            return;
        }
        if ((*c & kReceiveEnable) == 0) {
            *c |= kReceiveEnable;
            if (!WriteSerialControl(*c)) {
                Log("Error enabling receive");
                return;
            }
            Log("Receive is enabled");
        }
        // The error bits are captured before being cleared. The write below keeps every other bit,
        // including kReceiveEnable.
        error = (*c & kErrorBits) != 0;
        if ((*c & kOverrunError) != 0) Log("Buffer overrun error");
        if ((*c & kFramingError) != 0) Log("Data framing error");
        if ((*c & kParityError) != 0) Log("Data parity error");
        if (!WriteSerialControl(*c & ~kErrorBits)) {
            Log("Error clearing error bits");
            return;
        }
    }
    if (error) {
        // On a line error the camera buffer is cleared and a waiting sender is released rather
        // than left to time out.
        ClearBuffer();
        SignalReadyToSend(true);
        return;
    }

    // A fresh read after the clearing write is needed to see kDataReady.
    const auto c = ReadSerialControl();
    if (!c) {
        Log("Error reading serial control");
        return;
    }
    if ((*c & kDataReady) == 0) return;
    unsigned int status = 0;
    if (camera_->ReadRegister(base + kReceiveStatusRegister, &status) != FlyCapture2::ErrorType::Ok) {
        Log("Error reading receive buffer status");
        return;
    }
    // The top byte of the receive status holds the count of waiting bytes. For example, 0x08000000
    // gives n = 8.
    const uint32_t n = status >> 24;
    if (n == 0 || n % 4 != 0) return;  // the bytes wait in the camera until they make whole values
    Log(std::to_string(n) + " bytes available to read");
    // Writes n into bits 16 to 23 to ask for n bytes. The read that follows must echo the same
    // count in those bits, or the pass ends and the bytes stay in the camera.
    if (camera_->WriteRegister(base + kReceiveStatusRegister, n << 16) != FlyCapture2::ErrorType::Ok) {
        Log("Error writing receive buffer register");
        return;
    }
    if (camera_->ReadRegister(base + kReceiveStatusRegister, &status) != FlyCapture2::ErrorType::Ok) {
        Log("Error reading receive buffer status");
        return;
    }
    if (((status >> 16) & 0xFF) != n) return;

    if (n == 4) {
        unsigned int value = 0;
        if (camera_->ReadRegister(base + kDataRegister, &value) != FlyCapture2::ErrorType::Ok) {
            Log("Error reading SIO data");
            return;
        }
        std::string text;
        for (int shift = 24; shift >= 0; shift -= 8) {
            const auto byte = static_cast<uint8_t>(value >> shift);
            buffer.push_back(byte);
            text += hexByte(byte);
        }
        Log("Data (" + std::to_string(n) + " bytes): \n" + text);
    } else {
        // n is a multiple of 4 here, so this division is exact. For example, n = 8 gives 2
        // quadlets.
        const uint32_t quadlets = (n + 3) / 4;
        std::vector<unsigned int> block(quadlets);
        if (camera_->ReadRegisterBlock(kBlockAddressHigh, kBlockAddressLow + base, block.data(), quadlets) !=
            FlyCapture2::ErrorType::Ok) {
            Log("Error block reading SIO data");
            return;
        }
        std::string text;
        for (uint32_t i = 0; i < n; ++i) {
            // Bytes come out least significant first. For example, i = 5 takes bits 8 to 15 of
            // block[1].
            const auto byte = static_cast<uint8_t>(block[i / 4] >> (8 * (i % 4)));
            buffer.push_back(byte);
            text += hexByte(byte) + " ";
        }
        Log("Data block received: \n" + text);
    }
    // The buffer lives across passes in ReceiveThreadFunc, so bytes not yet processed wait for the
    // next pass.
    ProcessInput(buffer);
}

void SerialPortFlyCap::ProcessInput(std::vector<uint8_t>& buffer) {
    // Only whole values are handled. For example, 10 bytes give k = 2, and the last 2 bytes stay
    // for a later call.
    const size_t k = buffer.size() / 4;
    if (k == 0) return;
    std::string text = "Processing " + std::to_string(k) + " integers\nInput buffer: ";
    for (uint8_t byte : buffer) text += hexByte(byte) + " ";
    Log(text);
    for (size_t i = 0; i < k; ++i) {
        const uint32_t value = uint32_t{buffer[4 * i]} | uint32_t{buffer[4 * i + 1]} << 8 |
                               uint32_t{buffer[4 * i + 2]} << 16 | uint32_t{buffer[4 * i + 3]} << 24;
        Log("int: " + hexValue(value));
        // A ready value releases the sender and is never passed to the stack-finished callback.
        if (value == kReadyValue) {
            SignalReadyToSend(true);
            continue;
        }
        // A failing callback is logged, so later values are still handled and the erase below
        // still runs.
        try {
            NotifyStackFinished(value);
        } catch (const std::exception& e) {
            Log(std::string("Stack-finished callback failed: ") + e.what());
        } catch (...) {
            Log("Stack-finished callback failed");
        }
    }
    // Only the 4k consumed bytes are removed; the 0 to 3 trailing bytes keep their order.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(4 * k));
}

}  // namespace iqs
