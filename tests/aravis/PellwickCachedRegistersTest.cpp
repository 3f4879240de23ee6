// Pellwick with a small simulated sensor in this process, online on 127.0.0.1, against a libaravis client that keeps
// the registers it read: after a switch of the range part's format it shows the device's coordinate conversion.
#ifdef PELLWICK_IN_PROCESS

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "CachedScan3dClient.h"
#include "InProcessPellwick.h"
#include "support/PrivateNetwork.h"

namespace {

using aravis_test::InProcessPellwick;
using corvane_test::kChildFailed;
using corvane_test::kChildPassed;

std::string text(const Scan3dConversion& c) {
    std::ostringstream out;
    out << "scale " << c.scale << ", offset " << c.offset << ", invalid value " << c.invalid;
    return out.str();
}

// RGB16 carries steps of the measuring volume: its scale, offset and invalid value differ from those of the
// millimetres of Coord3D_ABC32f, and a client that converts with the ones it kept gets wrong coordinates.
TEST(PellwickCachedRegistersTest, ACachingClientSeesTheConversionOfTheFormatItSwitchedTo) {
    corvane_test::expectPassed(corvane_test::runInPrivateNetwork([](std::string& why) {
        InProcessPellwick pellwick;
        if (!pellwick.start()) return why = "Pellwick did not come online:\n" + pellwick.console(), kChildFailed;
        Scan3dConversion first{}, cached{}, device{};
        char error[256] = {};
        if (cached_scan3d_run("127.0.0.1", &first, &cached, &device, error, sizeof error) != 0)
            return why = std::string(error) + "\nconsole:\n" + pellwick.console(), kChildFailed;
        if (device.scale == first.scale || device.offset == first.offset || device.invalid == first.invalid)
            return why = "the device's conversion did not change with the format: Coord3D_ABC32f " + text(first) +
                         ", RGB16 " + text(device),
                   kChildFailed;
        if (cached.scale != device.scale || cached.offset != device.offset || cached.invalid != device.invalid)
            return why = "after the switch to RGB16 the caching client shows " + text(cached) + ", the device " +
                         text(device) + " (Coord3D_ABC32f: " + text(first) + ")",
                   kChildFailed;
        return kChildPassed;
    }));
}

}  // namespace

#endif
