// The process-wide object factory and the options its device manager is made with.
#include "acquisition/KernelImpl.h"

#include <new>

#include <opencv2/core.hpp>

#include "acquisition/ContinuousFrameGrabberImpl.h"
#include "acquisition/ImageStackGrabberImpl.h"
#include "acquisition/SingleFrameGrabberImpl.h"
#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/ImageStackAverageImpl.h"
#include "core/ImageStackImpl.h"
#include "core/PointCloudImpl.h"
#include "devices/DeviceMgrImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "settings/SensorSettingsImpl.h"

namespace iqs {

namespace {

struct DeviceMgrOptions {
    SerialPortSpinOptions link;
    SerialPortFlyCapOptions serialLink;
};

// Guarded by KernelImpl::Mutex().
DeviceMgrOptions& PendingOptions() {
    static DeviceMgrOptions options;
    return options;
}
SingletonRecord kernelRecord;

}  // namespace

std::mutex& KernelImpl::Mutex() {
    static std::mutex mutex;
    return mutex;
}

// Static storage that is never destroyed: the kernel is not disposed of at exit.
KernelImpl& KernelImpl::Storage() {
    alignas(KernelImpl) static unsigned char storage[sizeof(KernelImpl)];
    static KernelImpl* const kernel = new (storage) KernelImpl();
    return *kernel;
}

KernelImpl& KernelImpl::CreateInstance() {
    KernelImpl& kernel = Storage();
    if (kernel.created_) return kernel;
    const DeviceMgrOptions& options = PendingOptions();
    kernel.deviceMgr_ = std::make_shared<DeviceMgrImpl>(options.link, options.serialLink);
    cv::setUseOptimized(true);
    kernel.created_ = true;
    kernelRecord.instance = &kernel;
    kernelRecord.dispose = &KernelImpl::Dispose;
    kernelRecord.slot = 0;
    kernelRecord.next = nullptr;
    RegisterSingleton(kernelRecord);
    return kernel;
}

void KernelImpl::Dispose(SingletonRecord& record) {
    auto* kernel = static_cast<KernelImpl*>(record.instance);
    record.instance = nullptr;
    if (kernel == nullptr) return;
    kernel->created_ = false;
    kernel->deviceMgr_.reset();
}

void KernelImpl::SetDeviceMgrOptions(SerialPortSpinOptions linkOptions, SerialPortFlyCapOptions serialLinkOptions) {
    std::lock_guard lock(Mutex());
    PendingOptions() = {std::move(linkOptions), std::move(serialLinkOptions)};
}

void KernelImpl::ResetDeviceMgrOptions() {
    std::lock_guard lock(Mutex());
    PendingOptions() = {};
}

std::shared_ptr<IDeviceMgr> KernelImpl::GetDeviceMgr() {
    std::lock_guard lock(Mutex());
    if (!created_) throw ExceptionImpl("The kernel is terminated");
    return deviceMgr_;
}

std::shared_ptr<IImageStackAverage> KernelImpl::CreateImageStackAverage() {
    std::lock_guard lock(Mutex());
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
    std::lock_guard lock(KernelImpl::Mutex());
    return KernelImpl::CreateInstance();
}

void Terminate() {
    std::lock_guard lock(KernelImpl::Mutex());
    DisposeSingletons();
}

}  // namespace iqs
