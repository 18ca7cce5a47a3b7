// SPDX-License-Identifier: MIT
// The power cuts on the emulated arm64 device (tests/machine/powercut/stage), checked from
// their record: after every cut the store holds a whole address that a run was asked to
// store, no older than the last run that had exited 0, on a disk that e2fsck finds clean,
// with no pile of temporary files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One boot of the machine: the state that the last cut left, then the runs until this cut.
struct boot {
    int number = -1;
    std::string kind; // the cut that ends this boot: write, wait, exit, random; "" for none
    int target = -1;  // the run that it cuts
    int delay = 0;    // in ms, after the point that the kind names
    bool mounted = true;
    bool has_value = false;
    std::string value;                          // the bytes of db/wifi/bssid_address
    std::map<std::string, std::string> entries; // in the key's folder: name -> bytes
    int fsck = -1;
    std::vector<std::string> notes;     // what e2fsck said, and the guest's problems
    std::map<int, std::string> started; // run -> the address on wlan0
    std::map<int, int> exited;          // run -> exit status
    std::vector<int> refused;           // runs whose value the store refused
    bool cut = false;
};

struct record {
    std::vector<boot> boots;
    std::string draw;
    int seconds = -1;
    std::string problem;
};

std::string unhex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

record read_record(const char *path)
{
    record r;
    std::ifstream in(path);
    if (!in) {
        r.problem = std::string("no record at ") + path + " (did powercut.run run?)";
        return r;
    }
    boot *b = nullptr;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word, what;
        words >> word;
        if (word == "draw") {
            words >> r.draw;
        } else if (word == "end") {
            words >> r.seconds;
        } else if (word == "boot") {
            r.boots.emplace_back();
            b = &r.boots.back();
            words >> b->number;
        } else if (b == nullptr) {
            r.problem = "a line before the first boot: " + line;
        } else if (word == "plan") {
            words >> b->kind >> b->target >> b->delay;
        } else if (word == "state") {
            words >> what;
            if (what == "value") {
                b->has_value = true;
                std::string hex;
                words >> hex;
                b->value = unhex(hex);
            } else if (what == "entry") {
                std::string hex;
                words >> what >> hex;
                b->entries[what] = unhex(hex);
            } else if (what == "unmountable") {
                b->mounted = false;
            } else if (what != "nothing") {
                r.problem = "an unknown state: " + line;
            }
        } else if (word == "fsck") {
            words >> b->fsck;
        } else if (word == "fsck-says" || word == "problem") {
            b->notes.push_back(line);
        } else if (word == "start") {
            int run = -1;
            words >> run >> what;
            b->started[run] = what;
        } else if (word == "exit") {
            int run = -1, status = -1;
            words >> run >> status;
            b->exited[run] = status;
        } else if (word == "refused") {
            int run = -1;
            words >> run;
            b->refused.push_back(run);
        } else if (word == "cut") {
            b->cut = true;
        } else {
            r.problem = "an unknown line: " + line;
        }
    }
    return r;
}

const record &the_record()
{
    static const record r = read_record(WAVOR_POWERCUT_RECORD);
    return r;
}

// The address that run N puts on wlan0, as ready stores it (upper case) or as set.
std::string address_of(int run, bool upper)
{
    char text[18];
    snprintf(text, sizeof text, upper ? "0A:BC:DE:%02X:%02X:%02X" : "0a:bc:de:%02x:%02x:%02x",
             run >> 16 & 255, run >> 8 & 255, run & 255);
    return text;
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
    const record &r = the_record();
    ASSERT_EQ(r.problem, "");
    ASSERT_GE(r.boots.size(), 2u);
    for (const boot &b : r.boots) {
        SCOPED_TRACE("boot " + std::to_string(b.number));
        const bool last = &b == &r.boots.back();
        EXPECT_EQ(b.cut, !last);
        EXPECT_EQ(b.kind.empty(), last);
        if (!last) {
            EXPECT_NE(b.started.count(b.target), 0u) << "the run to cut never started";
        }
        for (const auto &[run, address] : b.started)
            EXPECT_EQ(address, address_of(run, false)) << "run " << run;
        for (const auto &[run, status] : b.exited)
            EXPECT_EQ(status, 0) << "run " << run;
        EXPECT_EQ(b.refused, std::vector<int>{}) << "the store refused these runs' values";
    }
    EXPECT_GE(r.seconds, 0) << "the record has no end";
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
