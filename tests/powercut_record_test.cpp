// SPDX-License-Identifier: MIT
// The power-cut stage's check of its runs, on records kept in tests/machine/powercut/records/:
// a refusal that the machine reported after its cut is the cut's, one before it the store's;
// a temporary file after a cut is the interrupted run's own.
#include "build_paths.h"
#include "powercut_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(PowerCutRecord, OnlyARefusalBeforeTheCutIsAFault)
{
    // Boot 8 is cut 2 ms into run 6's write; the two records differ only in where run 6's
    // refusal stands. The first is what a machine that ran on past its cut wrote: the store
    // found its disk gone and said so, truthfully. (The stage stops the machine at the cut,
    // so that its refusals all stand before it.)
    const struct {
        const char *file;
        std::vector<std::string> faults;
    } cases[] = {
        {"refused-after-the-cut.txt", {}},
        {"refused-before-the-cut.txt", {"boot 8: the store refused run 6's value before the cut"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const record r = read_record(std::string(powercut_records()) + "/" + c.file);
        EXPECT_EQ(run_faults(r), c.faults);
    }
}

TEST(PowerCutRecord, ATemporaryFileLeftByACutIsTheInterruptedRunsOwn)
{
    // The cut, planned 390 ms into run 1, came in run 2, whose temporary file the next boot
    // finds; the second record has run 2 never started.
    const struct {
        const char *file;
        std::vector<std::string> faults;
    } cases[] = {
        {"temporary-of-the-next-run.txt", {}},
        {"temporary-of-a-run-not-started.txt",
         {"boot 1, after a cut at random of run 1 + 390 ms: .vconf-131-1.tmp holding "
          "'0A:BC:DE:00:00:02' is a leftover that a later write left alone"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const record r = read_record(std::string(powercut_records()) + "/" + c.file);
        figures f;
        EXPECT_EQ(value_faults(r, f), c.faults);
    }
}
