// The ReadData queries answered without a connection, and the raw image-stack dump of Corvane_GetImageStack.
#include "commandapi/HandleFreeQueries.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "commandapi/CommandText.h"
#include "commandapi/ConnectionRegistry.h"
#include "commandapi/DeviceInterface.h"
#include "core/Logger.h"
#include "core/Packed12Bit.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IDevice.h"
#include "corvane/IDeviceMgr.h"
#include "corvane/IImageStack.h"
#include "corvane/IImageStackGrabber.h"
#include "corvane/IKernel.h"
#include "devices/LimaDeviceScanner.h"

namespace iqs::commandapi {
namespace {

constexpr const char* kVersion = "1.6.0";

// Leaf lock: guards only the injected scan options.
std::mutex scanOptionsMutex;
std::optional<LimaScanOptions> scanOptions;

LimaDeviceScanner makeScanner() {
    std::lock_guard lock(scanOptionsMutex);
    return scanOptions ? LimaDeviceScanner(*scanOptions) : LimaDeviceScanner();
}

std::vector<std::shared_ptr<IDevice>> listDevices() {
    std::vector<std::shared_ptr<IDevice>> devices;
    Kernel().GetDeviceMgr()->GetDeviceList(devices);
    return devices;
}

int listBoards(const std::string& text, std::string& answer) {
    std::string address;
    if (text != "ListDevices") {
        const std::vector<std::string> pieces = SplitString(text);
        if (pieces.size() == 2) address = pieces[1];
    }
    LimaDeviceScanner scanner = makeScanner();
    for (const std::string& reply : scanner.Scan(address)) answer += reply;
    return CommandApiResult_Ok;
}

int cameraSerials(std::string& answer, std::mutex& factoryLock) {
    std::lock_guard factory(factoryLock);
    const std::vector<std::shared_ptr<IDevice>> devices = listDevices();
    if (devices.empty()) {
        Logger::Get().Log(LOG_DEBUG, "NO SERIALS");
        return CommandApiResult_NotConnected;
    }
    Logger::Get().Log(LOG_DEBUG, "AMOUNT OF SERIALS FOUNDED: %d", static_cast<int>(devices.size()));
    for (const std::shared_ptr<IDevice>& device : devices) {
        Logger::Get().Log(LOG_DEBUG, "NEW SERIAL FOUND: %d", static_cast<int>(device->Serial()));
        answer += std::to_string(device->Serial()) + "\r";
    }
    return CommandApiResult_Ok;
}

/// Lends a device to the dump for its lifetime when a connection drives it (the connection's handle is the
/// device's address).
class DeviceLoan {
public:
    explicit DeviceLoan(const std::shared_ptr<IDevice>& device) {
        std::shared_ptr<DeviceInterface> owner = ConnectionRegistry::Get().Find(device.get());
        if (!owner || !owner->IsOwnHandle(device.get())) return;
        if (!owner->LendDevice()) {
            granted_ = false;
            return;
        }
        owner_ = std::move(owner);
    }
    ~DeviceLoan() {
        if (owner_) owner_->ReturnDevice();
    }
    DeviceLoan(const DeviceLoan&) = delete;
    DeviceLoan& operator=(const DeviceLoan&) = delete;
    bool granted() const { return granted_; }

private:
    std::shared_ptr<DeviceInterface> owner_;
    bool granted_ = true;
};

}  // namespace

std::optional<int> AnswerHandleFreeQuery(const std::string& text, std::string& answer, std::mutex& factoryLock) {
    if (text.find("ListDevices") != std::string::npos) return listBoards(text, answer);
    if (text == "GetVersion") {
        answer = kVersion;
        return CommandApiResult_Ok;
    }
    if (text == "GetCameraSerialList") return cameraSerials(answer, factoryLock);
    return std::nullopt;
}

void SetListDevicesScanOptions(std::optional<LimaScanOptions> options) {
    std::lock_guard lock(scanOptionsMutex);
    scanOptions = std::move(options);
}

int DumpImageStack(short* buffer, int count) {
    const std::vector<std::shared_ptr<IDevice>> devices = listDevices();
    if (devices.empty()) return CommandApiResult_NotConnected;
    std::shared_ptr<IImageStackGrabber> grabber;
    if (count == 28)
        grabber = Kernel().CreateImageStackGrabber();
    else if (count == 42)
        grabber = Kernel().CreateCalibrationStackGrabber(false);
    else
        return CommandApiResult_InvalidImageCount;
    if (buffer == nullptr) return CommandApiResult_NullArgument;
    // The grabber below takes the device's frames and stops its capture: a connection to the same sensor must not
    // be acquiring, nor start meanwhile.
    const DeviceLoan loan(devices.front());
    if (!loan.granted()) return CommandApiResult_AcquisitionRunning;
    grabber->CaptureDevice(devices.front());
    grabber->Start();
    std::shared_ptr<IImageStack> stack;
    try {
        stack = grabber->Grab(false);
    } catch (...) {
        grabber->Stop();
        throw;
    }
    grabber->Stop();
    if (!stack) {
        std::printf("STACK IS NULL!!!\n");
        std::fflush(stdout);
        return CommandApiResult_NoImageStack;
    }
    if (stack->Size() != static_cast<unsigned>(count)) return CommandApiResult_NoData;
    const uint64_t pixels = static_cast<uint64_t>(stack->Width()) * stack->Height();
    // Only packed 12-bit frames fill their share of the buffer exactly.
    for (unsigned i = 0; i < stack->Size(); ++i)
        if (2ULL * (stack->Frame(i)->GetDataSize() / 3) != pixels) return CommandApiResult_NoData;
    for (unsigned i = 0; i < stack->Size(); ++i) {
        const std::shared_ptr<IFrame> frame = stack->Frame(i);
        Unpack12Bit(reinterpret_cast<const unsigned char*>(frame->GetData()), frame->GetDataSize(),
                    reinterpret_cast<uint16_t*>(buffer) + i * pixels, 1);
    }
    return CommandApiResult_Ok;
}

}  // namespace iqs::commandapi
