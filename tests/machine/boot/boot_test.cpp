// SPDX-License-Identifier: MIT
// wavor-ready.service in a booted arm64 Debian system (scripts/boot), checked from each boot's
// report: how often the unit ran and how it ended, who it ran as (read off the journal), its
// lines and their priorities, the store, wlan0, and the rest of the system.
#include "tool_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tool_lines;

// One boot's report: "KEY VALUE" lines; a snapshot's keys start with its name ("boot", and
// "later" for a snapshot taken after the radio was loaded).
struct report {
    std::multimap<std::string, std::string> values;
    std::string problem;

    std::string one(const std::string &key) const
    {
        const auto range = values.equal_range(key);
        if (range.first == range.second)
            return "(missing)";
        if (std::next(range.first) != range.second)
            return "(more than one)";
        return range.first->second;
    }
    lines all(const std::string &key) const
    {
        lines found;
        const auto range = values.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            found.push_back(it->second);
        return found;
    }
};

report read_report(const std::string &name)
{
    report r;
    const std::string path = std::string(WAVOR_BOOT_REPORTS) + "/report-" + name + ".txt";
    std::ifstream in(path);
    if (!in) {
        r.problem = "no report at " + path + " (did boot.run run?)";
        return r;
    }
    // Two words of key for a snapshot's lines ("boot runs") and the costs ("cost plain"), one
    // for the others ("case").
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, second;
        words >> key;
        if (key == "boot" || key == "later" || key == "cost") {
            words >> second;
            key += " " + second;
        }
        std::string rest;
        std::getline(words >> std::ws, rest);
        r.values.emplace(key, rest);
    }
    if (r.one("case") != name)
        r.problem = "the report of " + path + " is of case " + r.one("case");
    return r;
}

// The journal's entries of the unit's processes: "PRIORITY IDENT UID CAP MESSAGE" each.
struct entry {
    std::string priority, ident, uid, cap, message;
};

std::vector<entry> journal(const report &r, const std::string &snapshot)
{
    std::vector<entry> entries;
    for (const std::string &text : r.all(snapshot + " journal")) {
        std::istringstream words(text);
        entry e;
        words >> e.priority >> e.ident >> e.uid >> e.cap;
        std::getline(words >> std::ws, e.message);
        entries.push_back(e);
    }
    return entries;
}

// The _wavor user's uid, from its passwd line "_wavor:x:UID:GID:...".
std::string wavor_uid(const report &r)
{
    std::istringstream fields(r.one("user"));
    std::string name, password, uid;
    std::getline(fields, name, ':');
    std::getline(fields, password, ':');
    std::getline(fields, uid, ':');
    return name == "_wavor" ? uid : "(no _wavor user: " + r.one("user") + ")";
}

// Checks the run that SNAPSHOT saw: one run with exactly the lines WANT, each at its priority
// (3 for E, 7 for D), from the _wavor user holding CAP_NET_ADMIN alone; `journalctl -p err`
// shows the E lines and none of the D lines, then ERR_AFTER (systemd's own).
void expect_one_run(const report &r, const std::string &snapshot, const lines &want,
                    const lines &err_after = {})
{
    EXPECT_EQ(r.one(snapshot + " runs"), "1");
    lines messages, errors;
    const std::string uid = wavor_uid(r);
    EXPECT_NE(uid, "0");
    for (const entry &e : journal(r, snapshot)) {
        SCOPED_TRACE(e.message);
        messages.push_back(e.message);
        EXPECT_EQ(e.ident, "wavor");
        EXPECT_EQ(e.uid, uid);
        EXPECT_EQ(e.cap, "1000"); // 1 << CAP_NET_ADMIN (12)
        const bool error = e.message.rfind("E/", 0) == 0;
        EXPECT_EQ(e.priority, error ? "3" : "7");
        if (error)
            errors.push_back(e.message);
    }
    EXPECT_EQ(briefs(messages), want);
    EXPECT_EQ(r.all(snapshot + " err"), join(errors, err_after));
}

// How the unit's last run ended, as systemd has it.
void expect_ended(const report &r, const std::string &snapshot, const char *state,
                  const char *result, const char *status)
{
    EXPECT_EQ(r.one(snapshot + " ActiveState"), state);
    EXPECT_EQ(r.one(snapshot + " Result"), result);
    EXPECT_EQ(r.one(snapshot + " ExecMainStatus"), status);
}

// Nothing on the system failed but FAILED, the boot reached its target, and no job is left.
void expect_system_fine(const report &r, const std::string &snapshot, const lines &failed = {})
{
    EXPECT_EQ(r.all(snapshot + " failed"), failed);
    EXPECT_EQ(r.one(snapshot + " target"), "active");
    EXPECT_EQ(r.all(snapshot + " job"), lines{});
}

// The address stored upper-cased, readable by nobody too, folders 0755 and the file 0644, all
// the service user's.
void expect_stored(const report &r, const std::string &snapshot)
{
    EXPECT_EQ(r.one(snapshot + " stored"), stored_address);
    EXPECT_EQ(r.one(snapshot + " readable"), stored_address);
    const std::string root = "/var/lib/wavor";
    EXPECT_EQ(r.all(snapshot + " mode"),
              (lines{"755 _wavor " + root, "755 _wavor " + root + "/vconf",
                     "755 _wavor " + root + "/vconf/db", "755 _wavor " + root + "/vconf/db/wifi",
                     "644 _wavor " + root + "/vconf/db/wifi/bssid_address"}));
}

// mac80211_hwsim's wlan0, down (IFF_BROADCAST | IFF_MULTICAST), and lowered by ready (IFF_UP
// clear, IFF_DYNAMIC set).
const char *const down = "0x1002";
const char *const lowered = "0x9002";
const char *const failed_to_start =
    "Failed to start wavor-ready.service - Record the Wi-Fi MAC address (wavor ready).";

class Boot : public testing::Test {
protected:
    static void report_times(const report &r)
    {
        std::cout << "boot: " << r.one("case") << ": report at " << r.one("uptime-at-report")
                  << " s of uptime\n";
    }
};

} // namespace

TEST_F(Boot, WithWlan0TheUnitRunsOnceAndRecordsTheAddress)
{
    const report r = read_report("fresh");
    ASSERT_EQ(r.problem, "");
    report_times(r);
    expect_ended(r, "boot", "active", "success", "0");
    expect_one_run(r, "boot", join(ready_missing, published));
    expect_stored(r, "boot");
    EXPECT_EQ(r.one("boot flags"), lowered);
    EXPECT_EQ(r.one("boot address"), "02:ab:cd:ef:12:34");
    expect_system_fine(r, "boot");

    // What the sandbox costs a run: hardened against the same unit without its hardening.
    const lines hardened = r.all("cost hardened"), plain = r.all("cost plain");
    ASSERT_EQ(hardened.size(), 4u);
    ASSERT_EQ(plain.size(), 3u);
    std::cout << "boot: start to exit of wavor-ready.service, us: hardened";
    for (const std::string &t : hardened)
        std::cout << " " << t;
    std::cout << "; without its hardening";
    for (const std::string &t : plain)
        std::cout << " " << t;
    std::cout << "\n";
}

TEST_F(Boot, WithAMacInfoFileTheUnitSucceedsAndLeavesWlan0)
{
    const report r = read_report("mac-info");
    ASSERT_EQ(r.problem, "");
    report_times(r);
    expect_ended(r, "boot", "active", "success", "0");
    expect_one_run(r, "boot", {invoked(2, "ready"), called, read_ok});
    EXPECT_EQ(r.one("boot stored"), nothing);
    EXPECT_EQ(r.one("boot flags"), down);
    expect_system_fine(r, "boot");
}

TEST_F(Boot, WithoutWlan0TheBootGoesOnAndALaterWlan0RunsItOnce)
{
    const report r = read_report("no-wlan0");
    ASSERT_EQ(r.problem, "");
    report_times(r);
    // Never started, nothing waiting for it, nothing failed.
    EXPECT_EQ(r.one("boot ActiveState"), "inactive");
    EXPECT_EQ(r.one("boot ExecMainStartTimestampMonotonic"), "0");
    EXPECT_EQ(r.one("boot runs"), "0");
    EXPECT_EQ(r.one("boot flags"), "none");
    expect_system_fine(r, "boot");

    // mac80211_hwsim loaded after boot: wlan0 appears, and the unit runs then, once.
    expect_ended(r, "later", "active", "success", "0");
    expect_one_run(r, "later", join(ready_missing, published));
    expect_stored(r, "later");
    EXPECT_EQ(r.one("later flags"), lowered);
    expect_system_fine(r, "later");
}

TEST_F(Boot, WithTheRadioSoftBlockedTheUnitFailsAlone)
{
    const report r = read_report("rfkill");
    ASSERT_EQ(r.problem, "");
    report_times(r);
    expect_ended(r, "boot", "failed", "exit-code", "255");
    expect_one_run(r, "boot", join(ready_missing, {up_failed, gave_up}), {failed_to_start});
    EXPECT_EQ(r.one("boot stored"), nothing);
    // The kernel applies the rest of the refused write: IFF_DYNAMIC set, IFF_UP clear.
    EXPECT_EQ(r.one("boot flags"), lowered);
    expect_system_fine(r, "boot", {"wavor-ready.service"});
}
