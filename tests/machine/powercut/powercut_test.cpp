// SPDX-License-Identifier: MIT
// The power cuts on the emulated arm64 device (tests/machine/powercut/stage), checked from
// the record of each of its chains: after every cut the store holds a whole address that a
// run was asked to store, no older than the last run that had exited 0, on a disk that e2fsck
// finds clean, with no pile of temporary files.
#include "powercut_record.h"
#include "stage_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The chains' records, report-1.txt on, in the order of their chains; a record whose problem
// says so when there is none.
const std::vector<record> &the_records()
{
    static const std::vector<record> records = [] {
        std::vector<record> found;
        for (int c = 1;; c++) {
            const std::string path =
                std::string(powercut_out()) + "/report-" + std::to_string(c) + ".txt";
            if (c > 1 && !std::ifstream(path))
                return found;
            found.push_back(read_record(path));
        }
    }();
    return records;
}

} // namespace

TEST(PowerCut, EveryRunWentWellUntilItsBootWasCut)
{
    const std::vector<record> &records = the_records();
    for (size_t c = 0; c < records.size(); c++)
        EXPECT_EQ(run_faults(records[c]), std::vector<std::string>{}) << "chain " << c + 1;
}

TEST(PowerCut, EachCutLeftAWholeValueNoOlderThanAcknowledgedOnACleanDisk)
{
    const std::vector<record> &records = the_records();
    for (size_t c = 0; c < records.size(); c++) {
        const record &r = records[c];
        figures f;
        EXPECT_EQ(value_faults(r, f), std::vector<std::string>{}) << "chain " << c + 1;

        std::ostringstream text;
        text << "powercut: chain " << c + 1 << ": " << r.boots.size() - 1 << " cuts (";
        const char *sep = "";
        for (const auto &[kind, count] : f.cuts) {
            text << sep << count << " at " << kind;
            sep = ", ";
        }
        text << ") over " << f.runs << " runs of ready in " << r.seconds
             << " s; the value after them: the last acknowledged run's " << f.acknowledged
             << " times, a later run's (cut after its write) " << f.newer << ", nothing "
             << f.nothing << "; a temporary file left behind " << f.temporary << " times, at most "
             << f.most << " at once; e2fsck clean " << f.clean << " times of " << r.boots.size()
             << " (draw " << r.draw << ")\n";
        std::cout << text.str();
        std::ofstream(device_summary(), std::ios::app) << text.str();
    }
}
