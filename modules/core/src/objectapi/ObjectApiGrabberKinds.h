// The grabber interfaces the object API tells apart when it releases everything.
#pragma once

#include <vector>

#include "corvane/IContinuousFrameGrabber.h"
#include "corvane/IImageStackGrabber.h"
#include "corvane/ISingleFrameGrabber.h"
#include "objectapi/HandleRegistry.h"

namespace iqs::objectapi {

/// \brief Removes the entries of every grabber kind from \p registry and returns them.
inline std::vector<HandleRegistry::Entry> takeGrabbers(HandleRegistry& registry) {
    auto taken = registry.takeAllOf<IContinuousFrameGrabber>();
    for (auto& entry : registry.takeAllOf<ISingleFrameGrabber>()) taken.push_back(std::move(entry));
    for (auto& entry : registry.takeAllOf<IImageStackGrabber>()) taken.push_back(std::move(entry));
    return taken;
}

}  // namespace iqs::objectapi
