// The process-wide object factory and the options its device manager is made with.
#pragma once

#include <memory>
#include <mutex>

#include <boost/noncopyable.hpp>

#include "acquisition/Singleton.h"
#include "corvane/IKernel.h"
#include "devices/SerialPortFlyCap.h"
#include "devices/SerialPortSpinOptions.h"

namespace iqs {

class DeviceMgrImpl;

/// \brief The one IKernel: owns the device manager and makes every other SDK object anew on each call. It lives in
/// static storage; Kernel() constructs it there once (again after Terminate()), Terminate() destroys it in place.
///
/// Thread safety: one process-wide mutex (KernelImpl::Mutex) guards Kernel(), Terminate() and every creation
/// operation, so a creation never runs on a kernel being disposed of. It is taken before any lock of the objects
/// made, and no other lock of the library is held while it is taken.
class KernelImpl : private boost::noncopyable, public IKernel {
public:
    /// \brief Builds the device manager with the board-link options set by SetDeviceMgrOptions (the protocol's own
    /// unless changed) and switches OpenCV's optimised code on.
    KernelImpl();
    /// \brief Releases the kernel's reference to the device manager.
    ~KernelImpl() override;

    std::shared_ptr<IDeviceMgr> GetDeviceMgr() override;
    std::shared_ptr<IImageStackAverage> CreateImageStackAverage() override;
    std::shared_ptr<IImageStack> CreateImageStack() override;
    std::shared_ptr<IPointCloud> CreatePointCloud() override;
    std::shared_ptr<IContinuousFrameGrabber> CreateContinuousFrameGrabber() override;
    std::shared_ptr<IImageStackGrabber> CreateImageStackGrabber() override;
    std::shared_ptr<IImageStackGrabber> CreateCalibrationStackGrabber(bool extended) override;
    std::shared_ptr<ISingleFrameGrabber> CreateSingleFrameGrabber() override;
    std::shared_ptr<ISettings> CreateSensorSettings() override;
    std::shared_ptr<IPointCloudProcessor> CreatePointCloudProcessor() override;
    std::shared_ptr<IFrame> CreateFrame() override;

    /// \brief Creates the kernel in its static storage unless it exists, registers its disposal. \return it.
    /// Failures leave the kernel not created. Call with Mutex() held.
    static KernelImpl& CreateInstance();
    /// \brief Destroys the kernel in place (the disposal function of its record).
    static void Dispose(SingletonRecord& record);
    /// \return the mutex of Kernel(), Terminate() and the creation operations.
    static std::mutex& Mutex();

    /// \brief Options of the board links of the devices the next device manager makes: a kernel created after
    /// this call (the first Kernel(), or the next one after Terminate()) uses them. For tests and special hosts.
    static void SetDeviceMgrOptions(SerialPortSpinOptions linkOptions, SerialPortFlyCapOptions serialLinkOptions);
    /// \brief Back to the protocol's own options for later kernels.
    static void ResetDeviceMgrOptions();

private:
    std::shared_ptr<DeviceMgrImpl> deviceMgr_;
};

}  // namespace iqs
