// SPDX-License-Identifier: MIT
// The cases that the emulated arm64 device ran (tests/machine/device/init), checked from its
// report: exit status, log lines, stored value and wlan0's flags before and after, all exactly.
#include "stage_paths.h"
#include "tool_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace tool_lines;

struct outcome {
    int status = -1;
    std::string before; // wlan0's flags as sysfs shows them, or "none"
    std::string after;
    std::string stored; // the value under db/wifi/bssid_address, or "(nothing stored)"
    lines log;          // the tool's stderr, a line each
    lines out;          // its stdout
};

struct report {
    std::map<std::string, outcome> cases;
    lines order;
    std::string uptime;
    std::string problem;
};

report read_report(const char *path)
{
    report r;
    std::ifstream in(path);
    if (!in) {
        r.problem = std::string("no report at ") + path + " (did device.boot run?)";
        return r;
    }
    outcome *c = nullptr;
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (word == "case") {
            c = &r.cases[rest];
            r.order.push_back(rest);
        } else if (word == "uptime") {
            r.uptime = rest;
        } else if (c == nullptr) {
            r.problem = "a line outside any case: " + line;
        } else if (word == "status") {
            c->status = std::stoi(rest);
        } else if (word == "before") {
            c->before = rest;
        } else if (word == "after") {
            c->after = rest;
        } else if (word == "stored") {
            c->stored = rest;
        } else if (word == "log") {
            c->log.push_back(rest);
        } else if (word == "out") {
            c->out.push_back(rest);
        } else if (word == "end") {
            c = nullptr;
        } else if (line == "nothing stored") {
            c->stored = "(nothing stored)";
        } else {
            r.problem = "an unknown line: " + line;
        }
    }
    return r;
}

const report &the_report()
{
    static const report r = read_report(device_report());
    return r;
}

// mac80211_hwsim's wlan0, down: IFF_BROADCAST | IFF_MULTICAST. Up, IFF_UP is added; after
// ready, IFF_UP is clear and IFF_DYNAMIC set.
const char *const down = "0x1002";
const char *const up = "0x1003";
const char *const lowered = "0x9002";

const lines ready_unreadable = {invoked(2, "ready"), called, check_failed(-5), broken};
const lines start_lines(int mode)
{
    return {"D wavor_bcm.cpp wifi_start: mode = " + std::to_string(mode),
            "D wavor_bcm.cpp wifi_start: wifi_start called"};
}

struct expected {
    const char *name;
    int status;
    const char *before;
    const char *after;
    std::string stored;
    lines log;
};

const expected cases[] = {
    {"ready-mac-info-missing", 0, down, lowered, stored_address, join(ready_missing, published)},
    {"ready-mac-info-empty", 0, down, lowered, stored_address, join(ready_unreadable, published)},
    {"ready-mac-info-255-bytes", 0, down, lowered, stored_address,
     join(ready_unreadable, published)},
    {"ready-mac-info-1-byte", 0, down, down, nothing, {invoked(2, "ready"), called, read_ok}},
    {"ready-mac-info-254-bytes", 0, down, down, nothing, {invoked(2, "ready"), called, read_ok}},
    {"ready-wlan0-up", 0, up, lowered, stored_address, join(ready_missing, published)},
    // The kernel refuses to open a soft-blocked radio (ERFKILL) only after it has applied the
    // other bits of the same write: IFF_UP stays clear, IFF_DYNAMIC ends up set.
    {"ready-rfkill-soft-blocked", 255, down, lowered, nothing,
     join(ready_missing, {up_failed, gave_up})},
    {"ready-no-wlan0", 255, "none", "none", nothing, join(ready_missing, {up_failed, gave_up})},
    // Without CAP_NET_ADMIN the kernel refuses the write before it changes anything.
    {"ready-user-no-capabilities", 255, down, down, nothing,
     join(ready_missing, {up_failed, gave_up})},
    {"ready-user-net-admin", 0, down, lowered, stored_address, join(ready_missing, published)},
    {"start", 0, down, down, nothing, join({invoked(2, "start")}, start_lines(1))},
    {"p2p", 0, down, down, nothing, join({invoked(2, "p2p")}, start_lines(1))},
    {"softap", 0, down, down, nothing, join({invoked(2, "softap")}, start_lines(3))},
    {"rftest", 0, down, down, nothing, join({invoked(2, "rftest")}, start_lines(5))},
    {"stop",
     0,
     down,
     down,
     nothing,
     {invoked(2, "stop"), "D wavor_bcm.cpp wifi_stop: wifi_stop called"}},
    {"no-verb", 0, down, down, nothing, {invoked(1, "(null)")}},
    {"two-verbs", 0, down, down, nothing, {invoked(3, "start")}},
    {"unknown-verb", 0, down, down, nothing, {invoked(2, "bogus")}},
};

// Shown by GoogleTest as the case's name.
void PrintTo(const expected &e, std::ostream *os)
{
    *os << e.name;
}

class Device : public testing::TestWithParam<expected> {};

} // namespace

TEST(DeviceReport, HoldsEveryCaseOnceAndTheUptime)
{
    const report &r = the_report();
    ASSERT_EQ(r.problem, "");
    lines names;
    for (const expected &c : cases)
        names.push_back(c.name);
    EXPECT_EQ(r.order, names);
    EXPECT_NE(r.uptime, "");
    std::cout << "device: guest uptime " << r.uptime << " s at the end\n";
}

TEST_P(Device, Case)
{
    const expected &want = GetParam();
    const report &r = the_report();
    ASSERT_EQ(r.problem, "");
    const auto found = r.cases.find(want.name);
    ASSERT_NE(found, r.cases.end()) << "the device ran no case " << want.name;
    const outcome &got = found->second;
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(briefs(got.log), want.log);
    EXPECT_EQ(got.stored, want.stored);
    EXPECT_EQ(got.before, want.before);
    EXPECT_EQ(got.after, want.after);
    EXPECT_EQ(got.out, lines{});
}

INSTANTIATE_TEST_SUITE_P(Arm64, Device, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<expected> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });
