// Pellwick with a small simulated sensor in this process, online on 127.0.0.1, against a libaravis client that keeps
// the registers it read: after a switch of the range part's format it shows the device's coordinate conversion, and
// after an auto exposure and a multi-exposure trigger the device's exposure time and gain, and after a filter is turned
// on the property it selects; with the cache on and off, in a dim scene and a bright one, the standard wait for a
// one-time auto exposure gives the run's exposure time and gain.
#ifdef PELLWICK_IN_PROCESS

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "CachedExposureClient.h"
#include "CachedFilterClient.h"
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

// A filter turned on selects its first property: a client that kept another of its properties selected shows the
// first after writing FilterMode.
TEST(PellwickCachedRegistersTest, ACachingClientSeesTheFirstPropertyOfTheFilterItTurnedOn) {
    corvane_test::expectPassed(corvane_test::runInPrivateNetwork([](std::string& why) {
        InProcessPellwick pellwick;
        if (!pellwick.start()) return why = "Pellwick did not come online:\n" + pellwick.console(), kChildFailed;
        FilterSelection seen{};
        char error[256] = {};
        // The first point-cloud filter, with its second property (4) selected; its first is 3.
        if (cached_filter_run("127.0.0.1", 3, 4, &seen, error, sizeof error) != 0)
            return why = std::string(error) + "\nconsole:\n" + pellwick.console(), kChildFailed;
        if (seen.selected != 4 || seen.device != 3)
            return why = "PropertySelector read " + std::to_string(seen.selected) + " once selected and " +
                         std::to_string(seen.device) + " from the device once the filter was on again, not 4 and 3",
                   kChildFailed;
        if (seen.cached != seen.device)
            return why = "after the filter was turned on again the caching client shows property " +
                         std::to_string(seen.cached) + ", the device " + std::to_string(seen.device),
                   kChildFailed;
        return kChildPassed;
    }));
}

std::string text(const ExposureAndGain& v) {
    std::ostringstream out;
    out << v.exposure << " us, " << v.gain << " dB, ExposureAuto " << (v.exposure_auto == 0 ? "Off" : "Once");
    return out.str();
}

bool same(const ExposureAndGain& a, const ExposureAndGain& b) { return a.exposure == b.exposure && a.gain == b.gain; }

// An exposure client, closed with its scope (null: none was opened).
struct ExposureClient {
    CachedExposureClient* client;
    ~ExposureClient() { cached_exposure_close(client); }
};

// A run that finds no new frame within the sensor's own frame wait of 2 s (a loaded machine) ends with -6 and
// changes nothing: it shows nothing, so the scenario runs again, this many times at most.
constexpr int kAutoExposureRuns = 8;

// Runs \p start (the starting values read into before, ExposureAuto = Once, and what the client does while the run
// goes; false with error set on failure), waits until the run has ended and reads exposure and gain with the
// client's cache policy (cached) and from the device (device), until a run changed them. \return false with why set
// when a step failed or no run changed anything.
template <class Start>
bool runUntilTheExposureChanges(InProcessPellwick& pellwick, CachedExposureClient* client, Start start,
                                const ExposureAndGain& before, ExposureAndGain& cached, ExposureAndGain& device,
                                std::string& why) {
    char error[256] = {};
    const auto failed = [&] {
        why = std::string(error) + "\nconsole:\n" + pellwick.console();
        return false;
    };
    for (int run = 0; run < kAutoExposureRuns; ++run) {
        if (!start(error, sizeof error)) return failed();
        pellwick.waitForAutoExposure();
        if (cached_exposure_read(client, &cached, &device, error, sizeof error) != 0) return failed();
        if (!same(device, before)) return true;
    }
    why = "the auto exposure changed nothing (" + text(device) + ") in " + std::to_string(kAutoExposureRuns) +
          " runs: the scene wants no other exposure";
    return false;
}

// In a dim scene the auto exposure raises exposure and gain after its write was answered; a multi-exposure trigger
// then leaves the last exposure and gain of its lists. Neither comes as a write the client makes at that moment: a
// client with its register cache on shows what the device has only when the device never lets it keep them.
TEST(PellwickCachedRegistersTest, ACachingClientSeesTheExposureTheSensorEndsWith) {
    corvane_test::expectPassed(corvane_test::runInPrivateNetwork([](std::string& why) {
        InProcessPellwick pellwick;
        if (!pellwick.start()) return why = "Pellwick did not come online:\n" + pellwick.console(), kChildFailed;
        char error[256] = {};
        const ExposureClient opened{cached_exposure_open("127.0.0.1", 1, error, sizeof error)};
        CachedExposureClient* client = opened.client;
        if (client == nullptr) return why = error, kChildFailed;
        ExposureAndGain before{}, cached{}, device{};
        const auto start = [&](char* e, std::size_t size) {
            return cached_exposure_start_auto(client, 10, 2000.0, 0.0, &before, e, size) == 0;
        };
        if (!runUntilTheExposureChanges(pellwick, client, start, before, cached, device, why)) return kChildFailed;
        // ExposureAuto reads Off once the run has ended, as a client that waits for Off expects.
        if (!same(cached, device) || cached.exposure_auto != device.exposure_auto)
            return why = "after the auto exposure the caching client shows " + text(cached) + ", the device " +
                         text(device) + " (before: " + text(before) + ")",
                   kChildFailed;

        const ExposureAndGain afterAuto = device;
        if (cached_exposure_trigger(client, 60000, error, sizeof error) != 0)
            return why = std::string(error) + "\nconsole:\n" + pellwick.console(), kChildFailed;
        if (cached_exposure_read(client, &cached, &device, error, sizeof error) != 0)
            return why = std::string(error) + "\nconsole:\n" + pellwick.console(), kChildFailed;
        if (same(device, afterAuto))
            return why = "the multi-exposure trigger left " + text(device) + " as the auto exposure had set it",
                   kChildFailed;
        if (!same(cached, device))
            return why = "after the multi-exposure trigger the caching client shows " + text(cached) +
                         ", the device " + text(device) + " (after the auto exposure: " + text(afterAuto) + ")",
                   kChildFailed;
        return kChildPassed;
    }));
}

// The standard wait for a one-time auto exposure, in a dim scene (exposure and gain go up) and a bright one (the
// exposure goes down), with the register cache on and off: ExposureAuto = Once, ExposureAuto read until it reads
// Off, then ExposureTime and Gain. What the wait gives is what the run set: the device's values once the run has
// ended (its end event sent), which differ from the starting ones.
struct AutoExposureWait {
    const char* name;
    bool cache;
    long brightness;
    double exposure;  ///< starting exposure time, us; the starting gain is 0
};

void PrintTo(const AutoExposureWait& w, std::ostream* os) { *os << w.name; }

class PellwickAutoExposureWaitTest : public ::testing::TestWithParam<AutoExposureWait> {};

TEST_P(PellwickAutoExposureWaitTest, WaitingForOffGivesTheRunsExposureAndGain) {
    const AutoExposureWait row = GetParam();
    corvane_test::expectPassed(corvane_test::runInPrivateNetwork([row](std::string& why) {
        InProcessPellwick pellwick;
        if (!pellwick.start()) return why = "Pellwick did not come online:\n" + pellwick.console(), kChildFailed;
        char error[256] = {};
        const ExposureClient opened{cached_exposure_open("127.0.0.1", row.cache ? 1 : 0, error, sizeof error)};
        CachedExposureClient* client = opened.client;
        if (client == nullptr) return why = error, kChildFailed;
        ExposureAndGain before{}, waited{}, kept{}, device{};
        int onceReads = 0;
        const auto wait = [&](char* e, std::size_t size) {
            return cached_exposure_wait_auto(client, row.brightness, row.exposure, 0.0, 60000, &before, &waited,
                                             &onceReads, e, size) == 0;
        };
        if (!runUntilTheExposureChanges(pellwick, client, wait, before, kept, device, why)) return kChildFailed;
        if (!same(waited, device) || waited.exposure_auto != 0)
            return why = "waiting for ExposureAuto Off (" + std::to_string(onceReads) + " reads of Once) gave " +
                         text(waited) + ", the run set " + text(device) + " (before: " + text(before) + ")",
                   kChildFailed;
        return kChildPassed;
    }));
}

INSTANTIATE_TEST_SUITE_P(Scenes, PellwickAutoExposureWaitTest,
                         ::testing::Values(AutoExposureWait{"DimCacheOn", true, 10, 2000.0},
                                           AutoExposureWait{"DimCacheOff", false, 10, 2000.0},
                                           AutoExposureWait{"BrightCacheOn", true, 255, 20000.0},
                                           AutoExposureWait{"BrightCacheOff", false, 255, 20000.0}),
                         [](const ::testing::TestParamInfo<AutoExposureWait>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

#endif
