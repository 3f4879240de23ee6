// Pellwick with a small simulated sensor in this process, online on 127.0.0.1, against a libaravis client that
// switches the stream between camera images and range clouds from one acquisition to the next without a pause.
#ifdef PELLWICK_IN_PROCESS

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ComponentCycleClient.h"
#include "InProcessPellwick.h"
#include "support/PrivateNetwork.h"

namespace {

using corvane_test::kChildFailed;
using corvane_test::kChildPassed;
using aravis_test::InProcessPellwick;

struct SwitchCase {
    const char* name;
    bool newStream;
    int heldCycle;  ///< the acquisition whose first block reaches the client only during the next one; -1: none
};

/// Six acquisitions, camera images and range clouds in turn, each switched from the last without a pause: every
/// acquisition delivers blocks, all of the kind in force at its start.
void expectEachAcquisitionStreamsItsOwnKind(const SwitchCase& test) {
    SCOPED_TRACE(test.name);
    corvane_test::expectPassed(corvane_test::runInPrivateNetwork([test](std::string& why) {
        InProcessPellwick pellwick;
        if (!pellwick.start()) return why = "Pellwick did not come online:\n" + pellwick.console(), kChildFailed;
        constexpr int kCycles = 6;
        constexpr int kBlocks = 1;
        ComponentCycle cycles[kCycles];
        char error[256] = {};
        if (component_cycles_run("127.0.0.1", kCycles, kBlocks, 30000, test.newStream ? 1 : 0, test.heldCycle, cycles,
                                 error, sizeof error) != 0)
            return why = std::string(error) + "\nconsole:\n" + pellwick.console(), kChildFailed;
        std::ostringstream wrong;
        for (int i = 0; i < kCycles; ++i) {
            const ComponentCycle& c = cycles[i];
            const char* kind = c.range ? "range" : "camera image";
            if (c.own < kBlocks) wrong << "acquisition " << i << " (" << kind << "): " << c.own << " blocks of its kind\n";
            if (c.foreign != 0)
                wrong << "acquisition " << i << " (" << kind << "): " << c.foreign << " blocks of another kind, first "
                      << c.first_foreign << "\n";
            if (i == test.heldCycle && c.late < 1)
                wrong << "acquisition " << i << " (" << kind << "): its held block did not come after its stop\n";
        }
        why = wrong.str();
        return why.empty() ? kChildPassed : kChildFailed;
    }));
}

TEST(PellwickComponentSwitchTest, EachAcquisitionOnOneStreamCarriesItsOwnKind) {
    expectEachAcquisitionStreamsItsOwnKind({"one stream", false, -1});
}

TEST(PellwickComponentSwitchTest, EachAcquisitionWithAStreamOfItsOwnCarriesItsOwnKind) {
    expectEachAcquisitionStreamsItsOwnKind({"a stream of its own each", true, -1});
}

// The stream thread may hand a block over after the stop was answered: it still counts with its own acquisition, a
// camera image that the first range acquisition receives.
TEST(PellwickComponentSwitchTest, ABlockArrivingAfterItsStopCountsWithItsOwnAcquisition) {
    expectEachAcquisitionStreamsItsOwnKind({"one stream, the first block held past its stop", false, 0});
}

}  // namespace

#endif
