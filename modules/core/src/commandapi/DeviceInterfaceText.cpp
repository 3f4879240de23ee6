// Command texts of a connection: WriteData framing, ReadData lookup, board pass-through, buffer and database upload.
#include "commandapi/DeviceInterface.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "commandapi/BoardAnswer.h"
#include "commandapi/CommandText.h"
#include "commandapi/SensorStatus.h"
#include "core/InputFile.h"
#include "core/Logger.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IDevice.h"
#include "corvane/SerialPort.h"
#include "devices/DeviceImpl.h"
#include "devices/SerialPortFlyCap.h"

namespace iqs::commandapi {
namespace {

using Clock = std::chrono::steady_clock;

int elapsedMs(Clock::time_point start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

bool admitsCommands(int status) { return (status & (Connected | OfflineMode)) != 0; }

/// The sensor-database loads keep their own failure code, whichever alias or value they came with.
bool isDatabaseLoad(WriteCommandId id) { return id == write_id::LoadSdb || id == write_id::LoadSdbFromSensor; }

/// Progress reports handed from the transfer's worker to the host's thread, in order.
/// Thread safety: Post and Close on the worker, Next on the host's thread; mutex_ is a leaf.
class ProgressMailbox {
public:
    void Post(unsigned short percent) {
        {
            std::lock_guard lock(mutex_);
            reports_.push_back(percent);
        }
        ready_.notify_one();
    }
    void Close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
    }
    /// \return the next report, or std::nullopt once the worker closed the mailbox and every report was taken.
    std::optional<unsigned short> Next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !reports_.empty(); });
        if (reports_.empty()) return std::nullopt;
        const unsigned short percent = reports_.front();
        reports_.pop_front();
        return percent;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<unsigned short> reports_;  // one per transferred block at most
    bool closed_ = false;
};

}  // namespace

void DeviceInterface::errorHandler(const std::exception& error) {
    Logger::Get().Log(LOG_ERROR, "[!]: errorHandler %s", error.what());
}

int DeviceInterface::WriteData(void* handle, const std::string& text) {
    Logger::Get().Log(LOG_INFO, "WriteData: %s", text.c_str());
    const Clock::time_point start = Clock::now();
    int result = CommandApiResult_Exception;
    WriteCommandId running = 0;
    try {
        const std::vector<std::string> commands = SplitCommandList(text);
        if (!offline_.load() && !IsOwnHandle(handle)) {
            result = CommandApiResult_WrongHandle;
        } else {
            for (const std::string& command : commands) {
                if (command.empty()) continue;  // a leading CR or two CRs in a row
                running = 0;
                const std::vector<std::string> pieces = SplitCommand(command);
                if (!admitsCommands(StatusWord())) {
                    result = CommandApiResult_NotConnected;
                    continue;
                }
                const std::string name = pieces.empty() ? std::string() : pieces.front();
                auto known = writeCommands_.find(name);
                std::optional<WriteCommandId> id;
                if (known != writeCommands_.end()) id = known->second;
                for (const WriteCommandName& spelling : WriteCommandSpellings())
                    if (!id && name == spelling.name) id = spelling.id;
                if (id) {
                    running = *id;
                    result = ExecuteWriteCommand(*id, pieces.size() == 2 ? pieces[1] : std::string());
                } else if (offline_.load() || HoldsControlByte(command) || IsBlank(command)) {
                    // A board command with a line feed or another control byte would be several board lines with
                    // several answers, and a blank one would get none: refused before anything is sent.
                    result = CommandApiResult_UnknownCommand;
                } else {
                    const std::shared_ptr<DeviceImpl> device = DeviceImplementation();
                    const std::shared_ptr<SerialPort> link = device ? device->GetSerialPort() : nullptr;
                    const std::vector<uint8_t> bytes = bytesOf(command);
                    // A FlyCapture2 board takes commands of kMaxCommandBytes at most: a longer text is refused
                    // like any text the board does not take, before anything is sent.
                    const bool tooLong = std::dynamic_pointer_cast<SerialPortFlyCap>(link) &&
                                         bytes.size() > SerialPortFlyCap::kMaxCommandBytes;
                    result = link && !tooLong && link->Send(bytes) == SerialPort::Ok ? CommandApiResult_Ok
                                                                                     : CommandApiResult_UnknownCommand;
                }
            }
        }
    } catch (const std::exception& error) {
        // The connection stays: a refused command must not end it.
        errorHandler(error);
        result = isDatabaseLoad(running) ? CommandApiResult_SensorDatabaseError : CommandApiResult_Exception;
    } catch (...) {
        result = isDatabaseLoad(running) ? CommandApiResult_SensorDatabaseError : CommandApiResult_Exception;
    }
    Logger::Get().Log(LOG_INFO, "WriteData: %s processing time: %d return: %d ", text.c_str(), elapsedMs(start), result);
    return result;
}

int DeviceInterface::ReadData(void* handle, const std::string& command, std::string& answer) {
    Logger::Get().Log(LOG_INFO, "ReadData: %s", command.c_str());
    const Clock::time_point start = Clock::now();
    int result = CommandApiResult_Exception;
    try {
        if (!IsOwnHandle(handle)) {
            result = CommandApiResult_WrongHandle;
        } else if (!admitsCommands(StatusWord())) {
            result = CommandApiResult_NotConnected;
        } else if (const auto known = readCommands_.find(command); known != readCommands_.end()) {
            result = ExecuteReadCommand(known->second, answer);
        } else if (HoldsControlByte(command) || IsBlank(command)) {
            result = CommandApiResult_UnknownCommand;  // as for WriteData: never sent to the board
        } else {
            const std::shared_ptr<DeviceImpl> device = DeviceImplementation();
            std::vector<uint8_t> request = bytesOf(command);
            std::string line;
            // Only a board that answered gives an answer: a line that could not be sent (the link is down) fails
            // like a refused one.
            if (!device || !BoardAnswered(device->ReadSerialPort(request, line).status)) {
                result = CommandApiResult_UnknownCommand;
            } else {
                const std::vector<std::string> pieces = SplitCommand(line);
                answer = pieces.size() >= 2 ? pieces[1] : line;
                result = CommandApiResult_Ok;
            }
        }
    } catch (const std::exception& error) {
        errorHandler(error);
    } catch (...) {
    }
    Logger::Get().Log(LOG_INFO, "ReadData: %s\tprocessing time: %d return: %d", command.c_str(), elapsedMs(start),
                      result);
    return result;
}

int DeviceInterface::WriteBuffer(void* handle, const unsigned char* bytes, unsigned int size, bool waitOk, int value) {
    Logger::Get().Log(LOG_DEBUG, "Calling WriteBuffer function");
    if (offline_.load()) {
        Logger::Get().Log(LOG_DEBUG, "Can't write Buffer in Offline Mode !!");
        return CommandApiResult_WrongHandle;
    }
    if (!IsOwnHandle(handle)) return CommandApiResult_WrongHandle;
    if ((StatusWord() & Connected) == 0) {
        Logger::Get().Log(LOG_DEBUG, "Bad status- Sensor not connected");
        return CommandApiResult_NotConnected;
    }
    try {
        const std::shared_ptr<DeviceImpl> device = DeviceImplementation();
        const std::shared_ptr<SerialPort> link = device ? device->GetSerialPort() : nullptr;
        if (!link) return CommandApiResult_NotConnected;
        return link->SendBuffer(std::vector<uint8_t>(bytes, bytes + size), waitOk, value);
    } catch (const std::exception& error) {
        // A failed send is reported, not passed off as "0 bytes".
        errorHandler(error);
        return CommandApiResult_Exception;
    }
}

int DeviceInterface::UploadDatabase(void* handle, const std::string& path,
                                    std::function<void(unsigned short)> progress) {
    if (!IsOwnHandle(handle)) {
        Logger::Get().Log(LOG_DEBUG, "WRONG DEVICE POINTER");
        return CommandApiResult_WrongHandle;
    }
    // A file that cannot be read is refused before the board, or any callback, is touched.
    if (!InputFile::Readable(path)) {
        Logger::Get().Log(LOG_ERROR, "UploadDatabase: cannot read the file %s", path.c_str());
        return CommandApiResult_NullArgument;
    }
    try {
        const std::shared_ptr<IDevice> device = Device();
        if (!progress)
            return device->UploadDatabaseWithProgress(path, {}) ? CommandApiResult_Ok
                                                                : CommandApiResult_SensorDatabaseError;
        // The reports are bound to this transfer (the link takes them once the transfer holds its command lock), so
        // a second upload waiting for the link neither receives nor replaces this one's. The board link holds its
        // command lock for the whole transfer: the transfer runs on a worker and hands its reports over, and this
        // thread calls the host's function holding no lock, so a call made from inside it (a board command, a
        // disconnect that ends the upload) waits at most for the transfer, never for itself.
        ProgressMailbox mailbox;
        std::exception_ptr transferFailure;
        std::exception_ptr hostFailure;
        bool uploaded = false;
        std::thread worker([&] {
            try {
                uploaded = device->UploadDatabaseWithProgress(
                    path, [&mailbox](unsigned short percent) { mailbox.Post(percent); });
            } catch (...) {
                transferFailure = std::current_exception();
            }
            mailbox.Close();
        });
        while (const std::optional<unsigned short> percent = mailbox.Next()) {
            try {
                progress(*percent);
            } catch (...) {
                // The worker is joined whatever the host's function does.
                if (!hostFailure) hostFailure = std::current_exception();
            }
        }
        worker.join();
        if (transferFailure) std::rethrow_exception(transferFailure);
        if (hostFailure) std::rethrow_exception(hostFailure);
        return uploaded ? CommandApiResult_Ok : CommandApiResult_SensorDatabaseError;
    } catch (const std::exception& error) {
        errorHandler(error);
        // The file went away after the check, and the link found it missing: still a file failure.
        if (!InputFile::Readable(path)) return CommandApiResult_NullArgument;
        return CommandApiResult_Exception;
    }
}

}  // namespace iqs::commandapi
