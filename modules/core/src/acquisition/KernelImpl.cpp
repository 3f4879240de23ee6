// The process-wide object factory and the options its device manager is made with.
#include "acquisition/KernelImpl.h"

#include <optional>

#include <opencv2/core.hpp>

#include "acquisition/ContinuousFrameGrabberImpl.h"
#include "acquisition/ImageStackGrabberImpl.h"
#include "acquisition/SingleFrameGrabberImpl.h"
#include "core/FrameCVImpl.h"
#include "core/ImageStackAverageImpl.h"
#include "core/ImageStackImpl.h"
#include "core/PointCloudImpl.h"
#include "devices/DeviceMgrImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "settings/SensorSettingsImpl.h"

namespace iqs {

namespace {

// Board-link settings for both link kinds, handed to DeviceMgrImpl when a kernel is built; a
// value-initialized instance is what ResetDeviceMgrOptions restores.
struct DeviceMgrOptions {
    SerialPortSpinOptions link;
    SerialPortFlyCapOptions serialLink;
};

// All of these are guarded by KernelImpl::Mutex().
DeviceMgrOptions& PendingOptions() {
    // A function-local static, so it outlives Terminate(): options set once apply to every later
    // kernel until changed or reset.
    static DeviceMgrOptions options;
    return options;
}
std::optional<KernelImpl>& Storage() {
    // Empty while no kernel exists; emplace and reset construct and destroy the kernel in place,
    // so Kernel() can build a fresh one after Terminate().
    static std::optional<KernelImpl> storage;
    return storage;
}
// One record, refilled and registered again on each creation, because Terminate disposes the
// kernel it points to.
SingletonRecord kernelRecord;

}  // namespace

KernelImpl::KernelImpl() {
    // Read without taking Mutex() here because CreateInstance runs with it held, so
    // SetDeviceMgrOptions cannot change the options mid-build.
    const DeviceMgrOptions& options = PendingOptions();
    deviceMgr_ = std::make_shared<DeviceMgrImpl>(options.link, options.serialLink);
    cv::setUseOptimized(true);
}

KernelImpl::~KernelImpl() = default;

std::mutex& KernelImpl::Mutex() {
    static std::mutex mutex;
    return mutex;
}

KernelImpl& KernelImpl::CreateInstance() {
    auto& storage = Storage();
    if (storage) return *storage;
    storage.emplace();  // a throwing constructor leaves the storage empty
    // Filled only after emplace succeeded, so a failed construction registers nothing and the next
    // Kernel() tries again.
    kernelRecord.instance = &*storage;
    kernelRecord.dispose = &KernelImpl::Dispose;
    kernelRecord.slot = 0;
    kernelRecord.next = nullptr;
    RegisterSingleton(kernelRecord);
    return *storage;
}

void KernelImpl::Dispose(SingletonRecord& record) {
    // The pointer is cleared before reset runs ~KernelImpl, which drops the kernel's reference to
    // the device manager; callers still holding one keep it alive.
    record.instance = nullptr;
    Storage().reset();
}

void KernelImpl::SetDeviceMgrOptions(SerialPortSpinOptions linkOptions, SerialPortFlyCapOptions serialLinkOptions) {
    std::lock_guard lock(Mutex());
    // Only kernels created later see this; a running kernel's device manager was built with the
    // options of its own creation.
    PendingOptions() = {std::move(linkOptions), std::move(serialLinkOptions)};
}

void KernelImpl::ResetDeviceMgrOptions() {
    std::lock_guard lock(Mutex());
    PendingOptions() = {};
}

std::shared_ptr<IDeviceMgr> KernelImpl::GetDeviceMgr() {
    std::lock_guard lock(Mutex());
    return deviceMgr_;
}

std::shared_ptr<IImageStackAverage> KernelImpl::CreateImageStackAverage() {
    std::lock_guard lock(Mutex());
    // Each Create call returns a new object; the lock only orders it against Kernel() and
    // Terminate().
    return std::make_shared<ImageStackAverageImpl>();
}

std::shared_ptr<IImageStack> KernelImpl::CreateImageStack() {
    std::lock_guard lock(Mutex());
    return std::make_shared<ImageStackImpl>();
}

std::shared_ptr<IPointCloud> KernelImpl::CreatePointCloud() {
    std::lock_guard lock(Mutex());
    return std::make_shared<PointCloudImpl>(0, 0, nullptr, false);
}

std::shared_ptr<IContinuousFrameGrabber> KernelImpl::CreateContinuousFrameGrabber() {
    std::lock_guard lock(Mutex());
    return std::make_shared<ContinuousFrameGrabberImpl>();
}

std::shared_ptr<IImageStackGrabber> KernelImpl::CreateImageStackGrabber() {
    std::lock_guard lock(Mutex());
    return std::make_shared<ImageStackGrabberImpl>(static_cast<int>(StackGrabberMode::Measurement));
}

std::shared_ptr<IImageStackGrabber> KernelImpl::CreateCalibrationStackGrabber(bool extended) {
    std::lock_guard lock(Mutex());
    const StackGrabberMode mode = extended ? StackGrabberMode::CalibrationExtended : StackGrabberMode::Calibration;
    return std::make_shared<ImageStackGrabberImpl>(static_cast<int>(mode));
}

std::shared_ptr<ISingleFrameGrabber> KernelImpl::CreateSingleFrameGrabber() {
    std::lock_guard lock(Mutex());
    return std::make_shared<SingleFrameGrabberImpl>();
}

std::shared_ptr<ISettings> KernelImpl::CreateSensorSettings() {
    std::lock_guard lock(Mutex());
    return std::make_shared<SensorSettingsImpl>();
}

std::shared_ptr<IPointCloudProcessor> KernelImpl::CreatePointCloudProcessor() {
    std::lock_guard lock(Mutex());
    return std::make_shared<PointCloudProcessor>();
}

std::shared_ptr<IFrame> KernelImpl::CreateFrame() {
    std::lock_guard lock(Mutex());
    return std::make_shared<FrameCVImpl>();
}

IKernel& Kernel() {
    // Builds the kernel on the first call, or the first after Terminate(); the reference stays
    // valid only until the next Terminate().
    std::lock_guard lock(KernelImpl::Mutex());
    return KernelImpl::CreateInstance();
}

void Terminate() {
    // Disposes every registered singleton, the kernel included, under the same mutex, so no
    // Kernel() or creation call overlaps it.
    std::lock_guard lock(KernelImpl::Mutex());
    DisposeSingletons();
}

}  // namespace iqs
