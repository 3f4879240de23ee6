// The Corvane_* exports: handle lookup, per-handle locks, polled tasks, and results as CommandApiResult.
#include "corvane/CorvaneApi.h"

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "commandapi/CommandText.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/HandleFreeQueries.h"
#include "commandapi/PolledTask.h"
#include "corvane/IKernel.h"

namespace {

using iqs::commandapi::ConnectionRegistry;
using iqs::commandapi::DeviceInterface;

constexpr const char* kVersion = "1.6.0";

ConnectionRegistry& registry() { return ConnectionRegistry::Get(); }

/// The five WriteData texts that start without waiting for a running ReadData of their handle.
bool startsAtOnce(const std::string& text) {
    return text == "SetAcquisitionStart=0" || text == "SetAcquisitionStart=1" || text == "SetTriggerSoftware" ||
           text == "SetLoadSdbFromSensor" || text == "SetLoadSensorDatabaseFromSensor";
}

/// Runs \p body and turns anything that leaves it into -1000.
int guarded(const std::function<int()>& body) noexcept {
    try {
        return body();
    } catch (...) {
        return CommandApiResult_Exception;
    }
}

}  // namespace

extern "C" {

void* Corvane_Connect(const char* ip, const char* port, int timeoutMs) {
    if (ip == nullptr || port == nullptr) return nullptr;
    try {
        std::lock_guard lifecycle(registry().LifecycleLock());
        const bool others = !registry().Empty();
        auto connection = std::make_shared<DeviceInterface>();
        void* handle = connection->Connect(ip, port, timeoutMs, others);
        if (handle != nullptr) registry().Add(handle, std::move(connection));
        return handle;
    } catch (const std::exception& error) {
        std::printf("[!] Error @ connect: %s\n", error.what());
    } catch (...) {
        std::printf("[!] Error @ connect: %s\n", "unknown exception");
    }
    std::fflush(stdout);
    return nullptr;
}

int Corvane_Disconnect(void* handle) {
    const std::shared_ptr<DeviceInterface> connection = registry().Find(handle);
    if (!connection) return CommandApiResult_UnknownHandle;
    int result = CommandApiResult_Exception;
    try {
        std::lock_guard data(registry().DataLock(handle));
        // The device is let go and the entry removed under the lock a connect holds: a connect meanwhile either
        // still sees the device connected or finds it free with this entry gone.
        std::lock_guard lifecycle(registry().LifecycleLock());
        // A disconnect of the same handle that ran first has removed the entry.
        if (registry().Find(handle) != connection) return CommandApiResult_UnknownHandle;
        try {
            result = connection->Disconnect(handle);
        } catch (const std::exception& error) {
            std::printf("[!] Exception in Corvane_Disconnect: %s\n", error.what());
            std::fflush(stdout);
        } catch (...) {
        }
        registry().Remove(handle, connection.get());
        if (registry().Empty()) iqs::Terminate();
    } catch (const std::exception& error) {
        std::printf("[!] Exception in Corvane_Disconnect: %s\n", error.what());
        std::fflush(stdout);
    } catch (...) {
    }
    return result;
}

int Corvane_GetSensorStatus(void* handle, int* status) {
    return guarded([&] {
        const std::shared_ptr<DeviceInterface> connection = registry().Find(handle);
        if (!connection) return static_cast<int>(CommandApiResult_UnknownHandle);
        if (status == nullptr) return static_cast<int>(CommandApiResult_NullArgument);
        return connection->GetSensorStatus(handle, status);
    });
}

int Corvane_GetDllVersion(char* dst, int size) {
    if (dst == nullptr) return CommandApiResult_NullArgument;
    return iqs::commandapi::CopyAnswer(kVersion, dst, size);
}

int Corvane_ReadData(void* handle, const char* command, char* dst, int size) {
    return guarded([&] {
        std::lock_guard commandLock(registry().CommandLock(handle));
        if (command == nullptr || dst == nullptr) return static_cast<int>(CommandApiResult_NullArgument);
        const std::string text(command);
        std::string answer;
        // Only the query that lists cameras holds the lifecycle lock (the factory stays meanwhile): reads of a
        // connection never wait for another sensor's connect or a network scan.
        const std::optional<int> free =
            iqs::commandapi::AnswerHandleFreeQuery(text, answer, registry().LifecycleLock());
        if (free) {
            if (*free != CommandApiResult_Ok) return *free;
            return iqs::commandapi::CopyAnswer(answer, dst, size);
        }
        const std::shared_ptr<DeviceInterface> connection = registry().Find(handle);
        if (!connection) return static_cast<int>(CommandApiResult_UnknownHandle);
        const int result =
            iqs::commandapi::RunPolled([&] { return connection->ReadData(handle, text, answer); }).result;
        const int copied = iqs::commandapi::CopyAnswer(answer, dst, size);
        return copied != CommandApiResult_Ok ? copied : result;
    });
}

int Corvane_WriteData(void* handle, const char* commands) {
    return guarded([&] {
        if (commands == nullptr) return static_cast<int>(CommandApiResult_NullArgument);
        const std::shared_ptr<DeviceInterface> connection = registry().Find(handle);
        if (!connection) return static_cast<int>(CommandApiResult_UnknownHandle);
        const std::string text(commands);
        if (!startsAtOnce(text)) {
            // Waits for a running ReadData of the handle; does not keep later reads out.
            std::lock_guard commandLock(registry().CommandLock(handle));
        }
        return iqs::commandapi::RunPolled([connection, handle, text] { return connection->WriteData(handle, text); })
            .result;
    });
}

int Corvane_WriteBuffer(void* handle, unsigned char* buffer, unsigned int size, bool waitOk, int value) {
    return guarded([&] {
        if (buffer == nullptr) return static_cast<int>(CommandApiResult_NullArgument);
        const std::shared_ptr<DeviceInterface> connection = registry().Find(handle);
        if (!connection) return static_cast<int>(CommandApiResult_UnknownHandle);
        return iqs::commandapi::RunPolled([&] { return connection->WriteBuffer(handle, buffer, size, waitOk, value); })
            .result;
    });
}

int Corvane_UploadDatabase(void* handle, const char* path, CorvaneProgressFunction progress) {
    return guarded([&] {
        const std::shared_ptr<DeviceInterface> connection = registry().Find(handle);
        if (!connection) return static_cast<int>(CommandApiResult_UnknownHandle);
        if (path == nullptr) return static_cast<int>(CommandApiResult_NullArgument);
        std::function<void(unsigned short)> callable;
        if (progress != nullptr) callable = [progress](unsigned short percent) { progress(percent); };
        return connection->UploadDatabase(handle, path, std::move(callable));
    });
}

int Corvane_GetPointCloud(void* handle, PointCloudBuffers* buffers, int size, const char* format, int timeoutMs) {
    return guarded([&] {
        std::lock_guard data(registry().DataLock(handle));
        const std::shared_ptr<DeviceInterface> connection = registry().Find(handle);
        if (!connection) return static_cast<int>(CommandApiResult_UnknownHandle);
        const std::string formatText = format == nullptr ? std::string() : std::string(format);
        return iqs::commandapi::RunPolledWithBudget(
            [&] { return connection->GetPointcloud(handle, buffers, size, formatText); }, timeoutMs);
    });
}

int Corvane_GetCameraImage(void* handle, unsigned char* buffer, int size, const char* format, int timeoutMs) {
    return guarded([&] {
        std::lock_guard data(registry().DataLock(handle));
        const std::shared_ptr<DeviceInterface> connection = registry().Find(handle);
        if (!connection) return static_cast<int>(CommandApiResult_UnknownHandle);
        const std::string formatText = format == nullptr ? std::string() : std::string(format);
        return iqs::commandapi::RunPolledWithBudget(
            [&] { return connection->GetCameraImage(handle, buffer, size, formatText); }, timeoutMs);
    });
}

int Corvane_GetImageStack(void* handle, short* buffer, int count) {
    return guarded([&] {
        if (handle == nullptr) return static_cast<int>(CommandApiResult_NotConnected);
        std::lock_guard data(registry().DataLock(handle));
        std::lock_guard lifecycle(registry().LifecycleLock());
        return iqs::commandapi::DumpImageStack(buffer, count);
    });
}

}  // extern "C"
