// The ledger of a board's sequences: where each arriving frame belongs, what an abandoned sequence owes, when the
// count is uncertain, the board's end reports, and the wait for a change.
#include "devices/SequenceLedger.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using iqs::SequenceLedger;
using Place = SequenceLedger::Place;

std::vector<Place> settle(SequenceLedger& ledger, int frames) {
    std::vector<Place> places;
    for (int k = 0; k < frames; ++k) places.push_back(ledger.Settle());
    return places;
}

TEST(SequenceLedgerTest, FramesSettleOwedFirstThenTheOpenSequenceThenAsStrays) {
    SequenceLedger ledger;
    EXPECT_EQ(settle(ledger, 1), std::vector<Place>{Place::Stray});
    ledger.Open(4);
    EXPECT_EQ(settle(ledger, 1), std::vector<Place>{Place::Sequence});
    ledger.Close(false, false);  // 3 frames not arrived
    EXPECT_EQ(ledger.Owed(), 3u);
    EXPECT_FALSE(ledger.Uncertain());
    ledger.Open(2);
    EXPECT_EQ(settle(ledger, 6), (std::vector<Place>{Place::Owed, Place::Owed, Place::Owed, Place::Sequence,
                                                     Place::Sequence, Place::Stray}));
    ledger.Close(true, false);
    EXPECT_EQ(ledger.Owed(), 0u);
    EXPECT_EQ(ledger.Arrivals(), 8u);
}

TEST(SequenceLedgerTest, WhatAClosedSequenceOwes) {
    struct Row {
        const char* name;
        uint32_t frames;
        int arrived;
        bool complete;
        bool mayNotHaveFired;
        uint32_t owed;
        bool uncertain;
    };
    const Row rows[] = {
        {"complete", 28, 28, true, false, 0, false},
        {"given up after 7", 28, 7, false, false, 21, false},
        {"given up without a frame: may never have been projected", 28, 0, false, false, 28, true},
        {"an outside trigger that brought nothing may never have fired", 28, 0, false, true, 0, false},
        {"an outside trigger that brought frames", 28, 5, false, true, 23, false},
        {"every frame arrived, one of them lost", 28, 28, false, false, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SequenceLedger ledger;
        ledger.Open(row.frames);
        settle(ledger, row.arrived);
        ledger.Close(row.complete, row.mayNotHaveFired);
        EXPECT_EQ(ledger.Owed(), row.owed);
        EXPECT_EQ(ledger.Uncertain(), row.uncertain);
        ledger.Close(false, false);  // closed already: nothing more
        EXPECT_EQ(ledger.Owed(), row.owed);
    }
}

TEST(SequenceLedgerTest, ASequenceOpenedOverAnOpenOneAbandonsIt) {
    SequenceLedger ledger;
    ledger.Open(28);
    settle(ledger, 10);
    ledger.Open(16);
    EXPECT_EQ(ledger.Owed(), 18u);
    EXPECT_EQ(settle(ledger, 19).back(), Place::Sequence);
}

TEST(SequenceLedgerTest, ACaptureStopMakesTheCountUncertainUntilItIsSettledOrWrittenOff) {
    SequenceLedger ledger;
    ledger.CaptureStopped();  // nothing owed, nothing open
    EXPECT_FALSE(ledger.Uncertain());
    ledger.Open(28);
    settle(ledger, 7);
    ledger.CaptureStopped();  // while the sequence is collected
    ledger.Close(false, false);
    EXPECT_TRUE(ledger.Uncertain());
    settle(ledger, 21);
    EXPECT_EQ(ledger.Owed(), 0u);
    EXPECT_FALSE(ledger.Uncertain());  // every owed frame came after all

    ledger.Open(28);
    settle(ledger, 7);
    ledger.Close(false, false);
    ledger.CaptureStopped();
    EXPECT_TRUE(ledger.Uncertain());
    ledger.Forget();
    EXPECT_EQ(ledger.Owed(), 0u);
    EXPECT_FALSE(ledger.Uncertain());
    EXPECT_EQ(ledger.Settle(), Place::Stray);
}

TEST(SequenceLedgerTest, BoardRunsFromItsTriggerToItsReport) {
    SequenceLedger ledger;
    EXPECT_FALSE(ledger.BoardRunning());
    ledger.BoardEnded();  // a report beyond the sequences started does not end a later one
    ledger.BoardStarted();
    EXPECT_TRUE(ledger.BoardRunning());
    ledger.BoardEnded();
    EXPECT_FALSE(ledger.BoardRunning());
    ledger.BoardStarted();
    ledger.ForgetBoard();
    EXPECT_FALSE(ledger.BoardRunning());
}

TEST(SequenceLedgerTest, ABoardThatEndsEarlyOwesOnlyTheFramesItProjected) {
    struct Row {
        const char* name;
        int arrivedBeforeClose;  // -1: the report comes while the sequence is collected
        uint32_t reported;
        uint32_t owedAfter;
    };
    const Row rows[] = {
        {"reported while collected: 16 of 28", -1, 16, 0},
        {"reported after a give-up after 10 frames: 16 of 28", 10, 16, 6},
        {"reported after a give-up after 16 frames: 16 of 28", 16, 16, 0},
        {"a whole sequence reported", 10, 28, 18},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SequenceLedger ledger;
        ledger.Open(3);  // an earlier sequence abandoned with 3 frames owed
        ledger.Close(false, false);
        ledger.Open(28);
        ledger.BoardStarted(28);
        if (row.arrivedBeforeClose < 0) {
            settle(ledger, 3 + 5);
            ledger.BoardEnded(row.reported);
            settle(ledger, 11);  // the last frames the board projected
            EXPECT_EQ(ledger.Settle(), Place::Stray);
            ledger.Close(false, false);
        } else {
            settle(ledger, 3 + row.arrivedBeforeClose);
            ledger.Close(false, false);
            ledger.BoardEnded(row.reported);
        }
        EXPECT_FALSE(ledger.BoardRunning());
        EXPECT_EQ(ledger.Owed(), row.owedAfter);
    }
    // A report beyond the sequences started, or one for a sequence no longer awaited, takes nothing off.
    SequenceLedger ledger;
    ledger.Open(28);
    ledger.BoardStarted(28);
    ledger.Close(false, false);
    ledger.ForgetBoard();
    ledger.BoardEnded(0);
    EXPECT_EQ(ledger.Owed(), 28u);
}

TEST(SequenceLedgerTest, WaitEndsWithAChangeFromAnotherThread) {
    SequenceLedger ledger;
    ledger.Open(1);
    const uint64_t version = ledger.Version();
    auto waiter = std::async(std::launch::async, [&] { ledger.WaitForChange(version, 20s); });
    ledger.Settle();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_NE(ledger.Version(), version);
    // No change: the wait lasts its time-out only.
    ledger.WaitForChange(ledger.Version(), 1ms);
}

}  // namespace
