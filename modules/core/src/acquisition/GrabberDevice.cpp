// The device behind a grabber.
#include "acquisition/GrabberDevice.h"

#include "core/ExceptionImpl.h"
#include "devices/DeviceImpl.h"

namespace iqs {

std::shared_ptr<DeviceImpl> RequireDeviceImpl(const std::shared_ptr<IDevice>& device) {
    // A null device, or one of another type, casts to null and throws; the result shares ownership
    // with device.
    auto impl = std::dynamic_pointer_cast<DeviceImpl>(device);
    if (!impl) throw ExceptionImpl("Unsupported device");
    return impl;
}

}  // namespace iqs
