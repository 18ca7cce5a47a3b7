// SPDX-License-Identifier: MIT
// The power cuts on the emulated arm64 device (tests/machine/powercut/stage), checked from
// their record: after every cut the store holds a whole address that a run was asked to
// store, no older than the last run that had exited 0, on a disk that e2fsck finds clean,
// with no pile of temporary files.
#include "powercut_record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const record &the_record()
{
    static const record r = read_record(WAVOR_POWERCUT_RECORD);
    return r;
}

} // namespace

TEST(PowerCut, EveryRunWentWellUntilItsBootWasCut)
{
    EXPECT_EQ(run_faults(the_record()), std::vector<std::string>{});
}

TEST(PowerCut, EachCutLeftAWholeValueNoOlderThanAcknowledgedOnACleanDisk)
{
    const record &r = the_record();
    figures f;
    EXPECT_EQ(value_faults(r, f), std::vector<std::string>{});

    std::ostringstream text;
    text << "powercut: " << r.boots.size() - 1 << " cuts (";
    const char *sep = "";
    for (const auto &[kind, count] : f.cuts) {
        text << sep << count << " at " << kind;
        sep = ", ";
    }
    text << ") over " << f.runs << " runs of ready in " << r.seconds
         << " s; the value after them: the last acknowledged run's " << f.acknowledged
         << " times, a later run's (cut after its write) " << f.newer << ", nothing " << f.nothing
         << "; a temporary file left behind " << f.temporary << " times, at most " << f.most
         << " at once; e2fsck clean " << f.clean << " times of " << r.boots.size() << " (draw "
         << r.draw << ")\n";
    std::cout << text.str();
    std::ofstream(WAVOR_DEVICE_SUMMARY, std::ios::app) << text.str();
}
