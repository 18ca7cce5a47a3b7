// SPDX-License-Identifier: MIT
// The power-cut stage's check of its runs, on records kept in tests/machine/powercut/records/:
// a refusal that the machine reported after its cut is the cut's, one before it the store's.
#include "powercut_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(PowerCutRecord, OnlyARefusalBeforeTheCutIsAFault)
{
    // Boot 8 is cut 2 ms into run 6's write; the two records differ only in where run 6's
    // refusal stands. After the cut, the store found its disk gone and said so, truthfully.
    const struct {
        const char *file;
        std::vector<std::string> faults;
    } cases[] = {
        {"refused-after-the-cut.txt", {}},
        {"refused-before-the-cut.txt", {"boot 8: the store refused run 6's value before the cut"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const record r = read_record(std::string(WAVOR_POWERCUT_RECORDS) + "/" + c.file);
        EXPECT_EQ(run_faults(r), c.faults);
    }
}
