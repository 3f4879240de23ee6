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

/// \brief The one IKernel: owns the device manager and makes every other SDK object anew on each call. The object
/// lives in static storage for the whole process; Kernel() brings it to life (creates its device manager and
/// registers its disposal) once, and again after Terminate(), which releases the device manager. A reference kept
/// across Terminate() still makes objects; its GetDeviceMgr throws ExceptionImpl (Generic) "The kernel is
/// terminated" until the next Kernel().
///
/// Thread safety: one process-wide mutex (KernelImpl::Mutex) guards Kernel(), Terminate() and every operation, so
/// none runs on a kernel being disposed of. It is taken before any lock of the objects made, and no other lock of
/// the library is held while it is taken.
class KernelImpl : private boost::noncopyable, public IKernel {
public:
    KernelImpl() = default;
    ~KernelImpl() override = default;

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

    /// \brief Unless created: builds the device manager with the board-link options of SetDeviceMgrOptions (the
    /// protocol's own unless changed), switches OpenCV's optimised code on and registers the disposal. \return the
    /// kernel. Failures leave the kernel not created. Call with Mutex() held.
    static KernelImpl& CreateInstance();
    /// \brief Releases the device manager and resets the once state (the disposal function of the record).
    static void Dispose(SingletonRecord& record);
    /// \return the mutex of Kernel(), Terminate() and the creation operations.
    static std::mutex& Mutex();

    /// \brief Options of the board links of the devices the next device manager makes: a kernel created after
    /// this call (the first Kernel(), or the next one after Terminate()) uses them. For tests and special hosts.
    static void SetDeviceMgrOptions(SerialPortSpinOptions linkOptions, SerialPortFlyCapOptions serialLinkOptions);
    /// \brief Back to the protocol's own options for later kernels.
    static void ResetDeviceMgrOptions();

private:
    static KernelImpl& Storage();

    std::shared_ptr<DeviceMgrImpl> deviceMgr_;  // guarded by Mutex(); empty while not created
    bool created_ = false;                      // guarded by Mutex()
};

}  // namespace iqs
