// The device behind a grabber: grabbers drive the SDK's own device implementation only.
#pragma once

#include <memory>

#include "corvane/IDevice.h"

namespace iqs {

class DeviceImpl;

/// \return \p device as the SDK's device implementation. Throws ExceptionImpl "Unsupported device" otherwise.
std::shared_ptr<DeviceImpl> RequireDeviceImpl(const std::shared_ptr<IDevice>& device);

}  // namespace iqs
