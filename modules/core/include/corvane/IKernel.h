// Interface of the process-wide object factory and its entry points Kernel() and Terminate().
#pragma once

#include <memory>

#include "corvane/IContinuousFrameGrabber.h"
#include "corvane/IImageStackGrabber.h"
#include "corvane/ISingleFrameGrabber.h"

namespace iqs {

class IDeviceMgr;
class IImageStackAverage;
class IImageStack;
class IPointCloud;
class ISettings;
class IPointCloudProcessor;
class IFrame;

/// \brief The factory through which hosts and the SDK's front ends obtain the SDK's objects. Each creation
/// operation returns a new object that the factory does not keep; devices come from the device manager.
/// Thread safety: creation operations from any thread.
class IKernel {
public:
    virtual ~IKernel() = default;

    /// \return the factory's device manager, the same object until Terminate().
    virtual std::shared_ptr<IDeviceMgr> GetDeviceMgr() = 0;
    virtual std::shared_ptr<IImageStackAverage> CreateImageStackAverage() = 0;
    /// \return a new empty image stack.
    virtual std::shared_ptr<IImageStack> CreateImageStack() = 0;
    /// \return a new point cloud of width 0 and height 0 without texture.
    virtual std::shared_ptr<IPointCloud> CreatePointCloud() = 0;
    virtual std::shared_ptr<IContinuousFrameGrabber> CreateContinuousFrameGrabber() = 0;
    /// \return a new image-stack grabber for measurement stacks.
    virtual std::shared_ptr<IImageStackGrabber> CreateImageStackGrabber() = 0;
    /// \return a new image-stack grabber for calibration stacks: 46 images when \p extended, else 42.
    virtual std::shared_ptr<IImageStackGrabber> CreateCalibrationStackGrabber(bool extended) = 0;
    virtual std::shared_ptr<ISingleFrameGrabber> CreateSingleFrameGrabber() = 0;
    virtual std::shared_ptr<ISettings> CreateSensorSettings() = 0;
    virtual std::shared_ptr<IPointCloudProcessor> CreatePointCloudProcessor() = 0;
    /// \return a new frame without pixels.
    virtual std::shared_ptr<IFrame> CreateFrame() = 0;
};

/// \brief The process-wide factory, created on first use (and again after Terminate()).
IKernel& Kernel();
/// \brief Disposes of the factory and its device manager; objects already handed out live on. Callers make sure
/// no other thread uses the factory meanwhile.
void Terminate();

}  // namespace iqs
