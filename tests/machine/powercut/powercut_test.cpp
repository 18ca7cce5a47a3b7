// SPDX-License-Identifier: MIT
// The power cuts on the emulated arm64 device (tests/machine/powercut/stage), checked from
// their record: after every cut the store holds a whole address that a run was asked to
// store, no older than the last run that had exited 0, on a disk that e2fsck finds clean,
// with no pile of temporary files.
#include "powercut_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const record &the_record()
{
    static const record r = read_record(WAVOR_POWERCUT_RECORD);
    return r;
}

// True when a run of boot B exited 0.
bool exited_0(const boot &b)
{
    return std::any_of(b.exited.begin(), b.exited.end(),
                       [](const std::pair<const int, int> &e) { return e.second == 0; });
}

bool is_temporary(const std::string &name)
{
    static const std::regex temp_re(R"(^\.vconf-\d+-\d+\.tmp$)");
    return std::regex_match(name, temp_re);
}

// What the checks found, for the stage's output.
struct figures {
    std::map<std::string, int> cuts; // by kind
    int runs = 0, acknowledged = 0, newer = 0, nothing = 0, temporary = 0, most = 0, clean = 0;
};

} // namespace

TEST(PowerCut, EveryRunWentWellUntilItsBootWasCut)
{
    EXPECT_EQ(run_faults(the_record()), std::vector<std::string>{});
}

TEST(PowerCut, EachCutLeftAWholeValueNoOlderThanAcknowledgedOnACleanDisk)
{
    const record &r = the_record();
    ASSERT_EQ(r.problem, "");
    static const std::regex address_re("^([0-9A-F]{2}:){5}[0-9A-F]{2}$");
    figures f;
    std::map<std::string, int> asked; // upper-cased address -> run, of every run started so far
    int acknowledged = -1;            // the newest run that had exited 0 before the last cut
    for (const boot &b : r.boots) {
        const boot *before = b.number > 0 ? &r.boots[static_cast<size_t>(b.number) - 1] : nullptr;
        SCOPED_TRACE("boot " + std::to_string(b.number) +
                     (before != nullptr ? ", after a cut at " + before->kind + " of run " +
                                              std::to_string(before->target) + " + " +
                                              std::to_string(before->delay) + " ms"
                                        : ", on a fresh disk"));
        EXPECT_TRUE(b.mounted);
        EXPECT_EQ(b.fsck, 0);
        EXPECT_EQ(b.notes, std::vector<std::string>{});
        f.clean += b.fsck == 0;
        if (b.has_value) {
            EXPECT_TRUE(std::regex_match(b.value, address_re)) << "value '" << b.value << "'";
            const auto found = asked.find(b.value);
            if (found == asked.end()) {
                ADD_FAILURE() << "no run was asked to store '" << b.value << "'";
            } else {
                EXPECT_GE(found->second, acknowledged)
                    << "'" << b.value << "' is run " << found->second << "'s, but run "
                    << acknowledged << " had exited 0";
                f.acknowledged += found->second == acknowledged;
                f.newer += found->second > acknowledged;
            }
        } else {
            EXPECT_EQ(acknowledged, -1)
                << "nothing stored, but run " << acknowledged << " had exited 0";
            f.nothing += before != nullptr;
        }
        // A temporary file after a cut is the cut run's own, empty or holding its address,
        // or one found after the cut before, when no run has exited 0 since: a run that
        // exits 0 has removed every leftover.
        int temporary = 0;
        for (const auto &[name, bytes] : b.entries) {
            if (!is_temporary(name)) {
                EXPECT_EQ(name, "bssid_address");
                continue;
            }
            temporary++;
            const bool own = before != nullptr && before->exited.count(before->target) == 0 &&
                             (bytes.empty() || bytes == address_of(before->target, true));
            const bool kept = before != nullptr && !exited_0(*before) &&
                              before->entries.count(name) != 0 && before->entries.at(name) == bytes;
            EXPECT_TRUE(own || kept)
                << name << " holding '" << bytes << "' is a leftover that a later write left alone";
        }
        EXPECT_LE(temporary, 1) << "temporary files pile up";
        f.temporary += temporary > 0;
        f.most = std::max(f.most, temporary);
        for (const auto &[run, address] : b.started)
            asked[address_of(run, true)] = run;
        for (const auto &[run, status] : b.exited)
            if (status == 0 && run > acknowledged)
                acknowledged = run;
        if (!b.kind.empty())
            f.cuts[b.kind]++;
        f.runs += static_cast<int>(b.started.size());
    }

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
