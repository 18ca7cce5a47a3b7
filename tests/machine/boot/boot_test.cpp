// SPDX-License-Identifier: MIT
// wavor-ready.service in a booted arm64 Debian system (scripts/boot), checked from each boot's
// report in $WAVOR_BOOT_REPORTS (one release's): how often the unit ran and how it ended, who it
// ran as (read off the journal), its lines and their priorities, the store, wlan0, and the rest of
// the system.
#include "tool_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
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

// The report of case NAME's boot number N (1 for its first, report-NAME.txt; N for the
// repeats that `scripts/boot run` makes when a case is named again, report-NAME.N.txt).
report read_report(const std::string &name, int n = 1)
{
    report r;
    const char *dir = std::getenv("WAVOR_BOOT_REPORTS");
    const std::string path = std::string(dir ? dir : ".") + "/report-" + name +
                             (n > 1 ? "." + std::to_string(n) : std::string()) + ".txt";
    std::ifstream in(path);
    if (!in) {
        r.problem = "no report at " + path + " (did boot.run run?)";
        return r;
    }
    // Two words of key for a snapshot's lines ("boot runs", "try2 state") and the costs ("cost
    // plain"), one for the others ("case").
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, second;
        words >> key;
        if (key == "boot" || key == "later" || key == "macinfo" || key == "cost" ||
            key == "install" || key == "upgrade" || key == "remove" || key == "purge" ||
            key == "remove-after-boot" || key == "reinstall" || key == "rootonly" ||
            key == "scan-with" || key == "scan-without" || key.rfind("try", 0) == 0) {
            words >> second;
            key += " " + second;
        }
        std::string rest;
        std::getline(words >> std::ws, rest);
        r.values.emplace(key, rest);
    }
    if (r.one("case") != name)
        r.problem = "the report of " + path + " is of case " + r.one("case");
    r.values.emplace("file", path);
    return r;
}

// Every report of case NAME: its first boot's and those of its repeats.
std::vector<report> read_reports(const std::string &name)
{
    std::vector<report> found{read_report(name)};
    for (int n = 2;; n++) {
        report r = read_report(name, n);
        if (r.problem.rfind("no report at ", 0) == 0)
            return found;
        found.push_back(r);
    }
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

// A count of microseconds in the report; 0 for anything but digits.
unsigned long long microseconds(const std::string &text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoull(text);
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

// What the unit says, once, when its wait for wlan0 at boot ends without it (its second
// ExecCondition=, with WAVOR_RADIO_WAIT=5).
const std::string no_radio = "no wlan0 after 5 s: nothing to record until a radio appears";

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
        if (e.uid == "0")
            continue; // the steps as root: the NetworkManager drop-in's nmcli before and after
        if (e.message == no_radio)
            continue; // the unit's word of a boot that had no radio, before this run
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

// Nothing on the system failed but FAILED, the boot reached its target, no job is left (the
// report lets a job that a client just asked for finish first, 30 s at most) and no timer of
// the release is enabled.
void expect_system_fine(const report &r, const std::string &snapshot, const lines &failed = {})
{
    EXPECT_EQ(r.all(snapshot + " failed"), failed);
    EXPECT_EQ(r.one(snapshot + " target"), "active");
    EXPECT_EQ(r.all(snapshot + " job"), lines{});
    // No timer of the release, whose jobs would come at times of their own.
    EXPECT_EQ(r.all(snapshot + " timer"), lines{});
    // No unit of a stack that the case did not ask for (a package may enable its own).
    EXPECT_EQ(r.all(snapshot + " stray"), lines{});
}

// The address stored upper-cased, readable by nobody too, folders 0755 and the file 0644, all
// the service user's.
void expect_stored(const report &r, const std::string &snapshot,
                   const std::string &address = stored_address)
{
    EXPECT_EQ(r.one(snapshot + " stored"), address);
    EXPECT_EQ(r.one(snapshot + " readable"), address);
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
// wlan0 raised again by the unit after ready, in a run after boot (IFF_UP set again).
const char *const raised = "0x9003";
const char *const failed_to_start =
    "Failed to start wavor-ready.service - Record the Wi-Fi MAC address (wavor ready).";

// SNAPSHOT saw wlan0 join the test access point: the stack said so in its own words (its
// folder's "connected"), iw's link names the access point, wlan0 has the stack's address
// (169.254.87.2/24) and a ping across the air is answered; unless the stack ran before wlan0
// appeared (ORDERED false), every unit of the stack started only after wavor ready had exited.
void expect_joined(const report &r, const std::string &snapshot, bool ordered = true)
{
    EXPECT_EQ(r.all(snapshot + " why"), lines{}) << "the stack said " << r.one(snapshot + " state");
    EXPECT_EQ(r.one(snapshot + " joined"), "yes");
    EXPECT_EQ(r.one(snapshot + " link"), "Connected to 02:00:00:00:01:00");
    EXPECT_EQ(r.one(snapshot + " ipv4"), "169.254.87.2/24");
    EXPECT_EQ(r.one(snapshot + " ping"), "answered");
    EXPECT_GT(microseconds(r.one(snapshot + " associated-after")), 0u);
    const unsigned long long exited = microseconds(r.one(snapshot + " ready-exit"));
    const lines started = r.all(snapshot + " started");
    EXPECT_FALSE(started.empty());
    if (!ordered)
        return;
    EXPECT_GT(exited, 0u) << "no exit time of wavor ready: " << r.one(snapshot + " ready-exit");
    for (const std::string &text : started) {
        SCOPED_TRACE(text);
        std::istringstream words(text);
        std::string unit;
        unsigned long long at = 0;
        words >> unit >> at;
        EXPECT_GT(at, 0u) << unit << " never started";
        EXPECT_GT(at, exited) << unit << " started before wavor ready had exited at " << exited;
    }
}

// The packages of the image that the release's cases boot, as the stage listed them when it made
// the image ("PACKAGE VERSION STATUS" lines, sorted), from image-packages.txt beside the reports.
lines image_packages()
{
    const char *dir = std::getenv("WAVOR_BOOT_REPORTS");
    std::ifstream in(std::string(dir ? dir : ".") + "/image-packages.txt");
    lines found;
    for (std::string line; std::getline(in, line);)
        found.push_back(line);
    return found;
}

// The booted system is the image's: its packages are the image's, at the same versions and
// installed, and the package; nothing more, nothing less.
void expect_image_system(const report &r)
{
    const lines image = image_packages();
    ASSERT_FALSE(image.empty()) << "no image-packages.txt beside the reports";
    for (const std::string &line : image)
        EXPECT_EQ(line.substr(line.size() < 3 ? 0 : line.size() - 3), " ii") << line;
    lines booted, package;
    for (const std::string &line : r.all("package"))
        (line.rfind("wavor ", 0) == 0 ? package : booted).push_back(line);
    std::sort(booted.begin(), booted.end());
    EXPECT_EQ(booted, image);
    ASSERT_EQ(package.size(), 1u);
    EXPECT_EQ(package[0].substr(package[0].size() - 3), " ii") << package[0];
}

class Boot : public testing::Test {
protected:
    static void report_times(const report &r)
    {
        std::cout << "boot: " << r.one("case") << ": report at " << r.one("uptime-at-report")
                  << " s of uptime\n";
    }
};

// The cases that the stage boots on the first release only (tests/machine/boot/stage says why).
class FirstReleaseBoot : public Boot {};
// The image builder's install, which the stage boots on Debian 13 alone (it says why).
class ImageBuilderBoot : public Boot {};

} // namespace

// With wlan0 at boot the unit runs once and records the address; a probe run by the unit's
// sandbox after wavor ready (a drop-in's ExecStartPost=) finds the system read-only outside
// the state directory, even in folders that the unit's user owns; and the booted system is the
// image's (expect_image_system).
TEST_F(Boot, WithWlan0TheUnitRunsOnceAndRecordsTheAddress)
{
    for (const report &r : read_reports("fresh")) {
        SCOPED_TRACE(r.one("file"));
        ASSERT_EQ(r.problem, "");
        report_times(r);
        expect_ended(r, "boot", "inactive", "success", "0");
        expect_one_run(r, "boot", join(ready_missing, published));
        expect_stored(r, "boot");
        EXPECT_EQ(r.one("boot flags"), lowered);
        EXPECT_EQ(r.one("boot address"), "02:ab:cd:ef:12:34");
        expect_system_fine(r, "boot");
        expect_image_system(r);
        EXPECT_EQ(r.all("boot probe"),
                  (lines{"/etc/wavor-test-owned refused: Read-only file system",
                         "/usr/local/wavor-test-owned refused: Read-only file system",
                         "/var/wavor-test-owned refused: Read-only file system",
                         "/var/lib/wavor written"}));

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
}

// Installed as an image builder installs it, without dpkg (cmake --install --strip into the
// root, systemd-sysusers --root, systemctl --root enable), the unit does what the package's does.
TEST_F(ImageBuilderBoot, InstalledWithoutDpkgTheUnitRunsOnceAndRecordsTheAddress)
{
    for (const report &r : read_reports("image-builder")) {
        SCOPED_TRACE(r.one("file"));
        ASSERT_EQ(r.problem, "");
        report_times(r);
        expect_ended(r, "boot", "inactive", "success", "0");
        expect_one_run(r, "boot", join(ready_missing, published));
        expect_stored(r, "boot");
        EXPECT_EQ(r.one("boot flags"), lowered);
        EXPECT_EQ(r.one("boot address"), "02:ab:cd:ef:12:34");
        expect_system_fine(r, "boot");
    }
}

// The unit's start that SNAPSHOT saw was skipped by one of its conditions: no run of ready, the
// unit inactive and not failed. Returns how long the start took, from leaving inactive to
// entering it again, in us (printed).
static unsigned long long expect_skipped(const report &r, const std::string &snapshot)
{
    EXPECT_EQ(r.one(snapshot + " ActiveState"), "inactive");
    EXPECT_EQ(r.one(snapshot + " Result"), "exec-condition");
    EXPECT_EQ(r.one(snapshot + " ExecMainStartTimestampMonotonic"), "0");
    EXPECT_EQ(r.one(snapshot + " runs"), "0");
    const unsigned long long began =
                                 microseconds(r.one(snapshot + " InactiveExitTimestampMonotonic")),
                             ended =
                                 microseconds(r.one(snapshot + " InactiveEnterTimestampMonotonic"));
    EXPECT_GT(began, 0u);
    EXPECT_GE(ended, began);
    const unsigned long long took = ended >= began ? ended - began : 0;
    std::cout << "boot: " << r.one("case") << ": " << snapshot << ": the unit skipped " << took
              << " us after its start\n";
    return took;
}

// At boot network-pre.target (the network's clients) waited for the unit alone: it was reached
// as soon as the unit was skipped. Prints how much later.
static void expect_target_at_skip(const report &r)
{
    const unsigned long long ended = microseconds(r.one("boot InactiveEnterTimestampMonotonic")),
                             target = microseconds(r.one("boot network-pre"));
    EXPECT_GT(target, 0u);
    EXPECT_LT(target, ended + 2000000) << "network-pre.target long after the unit's skip";
    std::cout << "boot: " << r.one("case") << ": network-pre.target " << target << " us, "
              << (static_cast<long long>(target) - static_cast<long long>(ended))
              << " us after the skip\n";
}

// How long after basic.target (after which the unit and the clients start) the stand-in network
// client started, in us.
static long long client_after_basic(const report &r)
{
    const unsigned long long basic = microseconds(r.one("boot basic")),
                             client = microseconds(r.one("boot client"));
    EXPECT_GT(basic, 0u);
    EXPECT_GT(client, 0u);
    return static_cast<long long>(client) - static_cast<long long>(basic);
}

// When network-pre.target (the network's clients) was reached after the case's set-up, which the
// unit follows (wavor-test-setup.service, a second or two of the emulated board), in us:
// systemd's own times of one boot, which a loaded host slows alike.
static long long network_pre_after_setup(const report &r)
{
    const unsigned long long setup = microseconds(r.one("boot setup")),
                             target = microseconds(r.one("boot network-pre"));
    EXPECT_GT(setup, 0u) << r.one("boot setup");
    EXPECT_GT(target, 0u) << r.one("boot network-pre");
    return static_cast<long long>(target) - static_cast<long long>(setup);
}

// The unit is ordered after neither sysinit.target nor basic.target, and network-pre.target in R
// came no more than HELD us after the case's set-up; printed beside the same boot without the
// unit (no-wlan0-without), where nothing holds network-pre.target back.
static void expect_network_pre_held_at_most(const report &r, long long held)
{
    std::istringstream after(r.one("boot after"));
    for (std::string unit; after >> unit;) {
        EXPECT_NE(unit, "sysinit.target");
        EXPECT_NE(unit, "basic.target");
    }
    EXPECT_NE(r.one("boot after"), "(missing)");
    const long long here = network_pre_after_setup(r);
    EXPECT_LE(here, held) << "network-pre.target " << here << " us after the set-up";
    const report control = read_report("no-wlan0-without");
    ASSERT_EQ(control.problem, "");
    std::cout << "boot: " << r.one("case") << ": network-pre.target " << here / 1000
              << " ms after the set-up; without the unit "
              << network_pre_after_setup(control) / 1000 << " ms\n";
}

// With a good MAC-info file (which makes ready do nothing) the unit is skipped by its first
// condition: no run, nothing stored, wlan0 left down, nothing said, and network-pre.target (the
// network's clients) held back no longer than that condition; so again when the radio is reset
// after boot. (That it skips before the wait is
// shown where the wait would be long, without a radio: the no-wlan0 case's "macinfo" start.)
TEST_F(Boot, WithAMacInfoFileTheUnitIsSkippedAtOnceAndLeavesWlan0)
{
    for (const report &r : read_reports("mac-info")) {
        SCOPED_TRACE(r.one("file"));
        ASSERT_EQ(r.problem, "");
        report_times(r);
        const unsigned long long took = expect_skipped(r, "boot");
        expect_target_at_skip(r);
        // One shell (outside the sandbox: when it ran in it, its set-up took 10.7 s of a boot
        // of the emulated machine on a host loaded 2.5 times over), with room for such a host;
        // a wait for a device would be 90 s.
        EXPECT_LT(took, 20000000u) << "the skip took longer than its condition's shell";
        EXPECT_EQ(r.all("boot journal"), lines{});
        EXPECT_EQ(r.one("boot stored"), nothing);
        EXPECT_EQ(r.one("boot flags"), down);
        expect_system_fine(r, "boot");

        // Held back for the check's few programs on the emulated board alone (2 s at most).
        expect_network_pre_held_at_most(r, 2000000);

        // The radio reset after boot: skipped again, the new wlan0 left as it came (down), also
        // by the unit's put-back after a run that failed, which a skip is not.
        expect_skipped(r, "later");
        EXPECT_EQ(r.one("later stored"), nothing);
        EXPECT_EQ(r.one("later flags"), down);
        expect_system_fine(r, "later");

        // The file made root's alone (0600): ready, as the unit's user, cannot read it and
        // records, and the unit, which reads it as that user, runs it.
        expect_ended(r, "rootonly", "inactive", "success", "0");
        EXPECT_EQ(r.one("rootonly runs"), "1");
        expect_stored(r, "rootonly");
        expect_system_fine(r, "rootonly");
    }
}

// No wlan0 at boot, with wpa_supplicant@wlan0 enabled the usual way (it requires wlan0's
// device): the unit waits WAVOR_RADIO_WAIT (5 s) for wlan0 and is skipped, without a run or a
// failed unit, saying so once; network-pre.target, and so the stand-in network client, follows
// at once, no later than in the same boot without the unit (no-wlan0-without) but for the
// unit's wait and set-up. Started again after boot with a good MAC-info file and still no
// radio, the unit is skipped before its wait (it says nothing more). A later wlan0 runs it once.
TEST_F(Boot, WithoutWlan0TheUnitWaitsItsFewSecondsAndALaterWlan0RunsItOnce)
{
    const unsigned long long wait = 5000000; // WAVOR_RADIO_WAIT, in us
    // What the emulated board adds to the wait, on a loaded host: the unit's conditions and their
    // shells (10 to 14 s measured at boot on a host loaded 2.5 times over, when the first ran in
    // the sandbox),
    // and between two boots the jobs' order after basic.target (5 s).
    const unsigned long long setup = 20000000, between_boots = 5000000;
    const report without = read_report("no-wlan0-without");
    ASSERT_EQ(without.problem, "");
    EXPECT_EQ(without.one("boot ActiveState"), "inactive");
    EXPECT_EQ(without.one("boot runs"), "0");
    expect_system_fine(without, "boot");
    const long long control = client_after_basic(without);
    std::cout << "boot: no-wlan0-without: the client started " << control
              << " us after basic.target\n";
    for (const report &r : read_reports("no-wlan0")) {
        SCOPED_TRACE(r.one("file"));
        ASSERT_EQ(r.problem, "");
        report_times(r);
        const unsigned long long took = expect_skipped(r, "boot");
        expect_target_at_skip(r);
        EXPECT_GE(took, wait) << "skipped before its wait was over";
        EXPECT_LT(took, wait + setup) << "the wait took far longer than WAVOR_RADIO_WAIT";
        const lines said = r.all("boot systemd");
        EXPECT_EQ(std::count(said.begin(), said.end(), no_radio), 1)
            << "systemd said: " << testing::PrintToString(said);
        EXPECT_EQ(r.one("boot flags"), "none");
        expect_system_fine(r, "boot");
        // Held back for the wait and the check's programs alone (3 s at most).
        expect_network_pre_held_at_most(r, static_cast<long long>(wait) + 3000000);
        // Against the boot without the unit.
        const long long client = client_after_basic(r);
        EXPECT_LT(client - control, static_cast<long long>(wait + setup + between_boots))
            << "the client started " << client << " us after basic.target, without the unit "
            << control << " us";
        std::cout << "boot: no-wlan0: the client started " << client << " us after basic.target, "
                  << (client - control) / 1000 << " ms later than without the unit\n";

        // A good MAC-info file, no radio: skipped before the wait, sooner than at boot.
        EXPECT_EQ(r.all("macinfo systemctl"), lines{});
        const unsigned long long skipped = expect_skipped(r, "macinfo");
        const lines then = r.all("macinfo systemd");
        EXPECT_EQ(std::count(then.begin(), then.end(), no_radio), 1) << "it waited again";
        EXPECT_LT(skipped, took);
        expect_system_fine(r, "macinfo");

        // mac80211_hwsim loaded after boot: wlan0 appears, and the unit runs then, once, and
        // raises wlan0 again for the clients that may run by then.
        expect_ended(r, "later", "inactive", "success", "0");
        expect_one_run(r, "later", join(ready_missing, published));
        expect_stored(r, "later");
        EXPECT_EQ(r.one("later flags"), raised);
        expect_system_fine(r, "later");
    }
}

// With the radio soft-blocked at boot the unit fails alone (before the boot's clients: wlan0
// left as the refused raise left it). After boot, a run that fails with wlan0 down (the radio
// unblocked, ready refused CAP_NET_ADMIN by a drop-in of the test): the unit raises wlan0 again
// for the clients that run by then.
TEST_F(Boot, WithTheRadioSoftBlockedTheUnitFailsAlone)
{
    for (const report &r : read_reports("rfkill")) {
        SCOPED_TRACE(r.one("file"));
        ASSERT_EQ(r.problem, "");
        report_times(r);
        expect_ended(r, "boot", "failed", "exit-code", "255");
        expect_one_run(r, "boot", join(ready_missing, {up_failed, gave_up}), {failed_to_start});
        EXPECT_EQ(r.one("boot stored"), nothing);
        // The kernel applies the rest of the refused write: IFF_DYNAMIC set, IFF_UP clear.
        EXPECT_EQ(r.one("boot flags"), lowered);
        expect_system_fine(r, "boot", {"wavor-ready.service"});

        expect_ended(r, "later", "failed", "exit-code", "255");
        EXPECT_EQ(r.one("later runs"), "2");
        EXPECT_EQ(r.one("later stored"), nothing);
        EXPECT_EQ(r.one("later flags"), raised) << "wlan0 not raised again after the failed run";
        expect_system_fine(r, "later", {"wavor-ready.service"});
    }
}

// A Wi-Fi stack as a device sets it up beside wavor-ready.service for the test access point
// (its folder in the image), with the radio there from the start (wpa-networkd, and
// nl80211-networkd, whose supplicant wlan0's device starts beside the unit) or coming late in
// the boot, after basic.target and after the stack's units could have started (slow-...): the
// unit runs first and wlan0 joins.
class Stack : public testing::TestWithParam<const char *> {};

TEST_P(Stack, TheUnitRunsFirstAndWlan0JoinsTheNetwork)
{
    for (const report &r : read_reports(GetParam())) {
        SCOPED_TRACE(r.one("file"));
        ASSERT_EQ(r.problem, "");
        expect_ended(r, "boot", "inactive", "success", "0");
        expect_one_run(r, "boot", join(ready_missing, published));
        expect_stored(r, "boot");
        expect_joined(r, "boot");
        expect_system_fine(r, "boot");
        std::cout << "boot: " << GetParam() << ": the stack says " << r.one("boot state")
                  << "; wlan0 appearing to association, us: " << r.one("boot associated-after")
                  << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Wifi, Stack,
                         testing::Values("wpa-networkd", "nl80211-networkd", "slow-wpa-networkd",
                                         "slow-nm", "slow-ifupdown", "slow-iwd", "slow-connman"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// What the unit costs Wi-Fi: the time from wlan0's appearance to its association, with the
// unit enabled and without it, for wpa_supplicant@wlan0 with systemd-networkd.
TEST_F(FirstReleaseBoot, WithoutTheUnitTheSameStackJoinsAndTheDelayIsMeasured)
{
    for (const report &without : read_reports("wpa-networkd-without")) {
        SCOPED_TRACE(without.one("file"));
        ASSERT_EQ(without.problem, "");
        EXPECT_EQ(without.one("boot ActiveState"), "inactive");
        EXPECT_EQ(without.one("boot runs"), "0");
        EXPECT_EQ(without.one("boot stored"), nothing);
        expect_joined(without, "boot", false); // no unit to be ordered after
        expect_system_fine(without, "boot");
        std::cout << "boot: wlan0 appearing to association without the unit, us: "
                  << without.one("boot associated-after") << "\n";
    }
}

// A stack already running when wlan0 appears (no radio at boot: the unit skipped after its
// wait; then the radio loaded after boot three times over, the unit left to itself), with what
// the package ships for it: each arrival runs ready, which records the radio's own address
// (each try starts without a stored value: the .link file's, or the radio's permanent one
// where udev said that the stack had raised the new wlan0 before it could set it), and the
// stack joins the network after it. The second try resets the radio while the unit runs, and
// the last arrival runs ready, with nothing left failed. With connman and wpa_supplicant alone
// wlan0 is taken away in the midst of ready's run, and a new wlan0 is there at once (the
// report's cut_run): the run fails while its start is still under way, and the next start must
// follow it all the same. A cut that comes too late (the run was over) is tried again on the
// next run, three times at most. Elsewhere the radio is unloaded and loaded again about a
// second after it came: the run for the first arrival may be stopped before ready starts. The
// third try comes after a completed run and runs ready once more.
class Late : public testing::TestWithParam<const char *> {};

// Whether udev said, from SINCE to before UNTIL (monotonic us; 0: no end), that it could not
// set wlan0's address of the image's .link file: a stack that already runs may raise a new wlan0
// before udev has set it up, and wlan0 then keeps the radio's permanent address, which ready
// records.
bool link_refused(const report &r, unsigned long long since, unsigned long long until)
{
    for (const std::string &line : r.all("journal-all")) {
        if (line.find("wlan0: Could not set") == std::string::npos ||
            line.find("MACAddress=") == std::string::npos)
            continue;
        const std::size_t open = line.find('['), close = line.find(']');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        // "[  108.749968] ...": seconds of uptime, as short-monotonic writes them.
        const double seconds =
            std::strtod(line.substr(open + 1, close - open - 1).c_str(), nullptr);
        const auto at = static_cast<unsigned long long>(seconds * 1e6);
        if (at >= since && (until == 0 || at < until))
            return true;
    }
    return false;
}

// Whether case CASE's second try cuts a run of ready (see Late).
bool cuts_a_run(const std::string &name)
{
    return name == "late-connman" || name == "late-wpa-hooked";
}

TEST_P(Late, EachArrivalOfTheRadioUnderARunningStackRunsReadyAndJoins)
{
    for (const report &r : read_reports(GetParam())) {
        SCOPED_TRACE(r.one("file"));
        ASSERT_EQ(r.problem, "");
        EXPECT_EQ(r.one("boot ActiveState"), "inactive");
        EXPECT_EQ(r.one("boot runs"), "0");
        const lines said = r.all("boot systemd");
        EXPECT_EQ(std::count(said.begin(), said.end(), no_radio), 1);
        expect_system_fine(r, "boot");
        int runs_before = 0;
        unsigned long long started_before = 0;
        for (int n = 1; n <= 3; n++) {
            const std::string t = "try" + std::to_string(n);
            SCOPED_TRACE(t);
            expect_ended(r, t, "inactive", "success", "0");
            const unsigned long long since = microseconds(r.one(t + " since"));
            EXPECT_GT(since, 0u) << "no start of the try: " << r.one(t + " since");
            const unsigned long long until =
                n < 3 ? microseconds(r.one("try" + std::to_string(n + 1) + " since")) : 0;
            // What ready records is the last wlan0's address: in the second try, the one that
            // came with the reset. udev's word on the first wlan0 of that try came before the
            // reset began, a second or more before it is recorded (the reset follows a second's
            // sleep and the unload, or a run of ready that a started unit began); udev's word on
            // the last wlan0 came after it was made, a moment before the reset is recorded (a
            // cut's time is taken just after the new wlan0 is made).
            unsigned long long from = since;
            if (n == 2) {
                const unsigned long long reloaded = microseconds(r.one(t + " reloaded"));
                from = reloaded > 500000 ? reloaded - 500000 : since;
            }
            // The supplicant bound to wlan0's device (the package's example) no longer
            // outlives the radio: udev sets the pinned address on every arrival.
            if (std::string(GetParam()) == "late-nl80211-networkd") {
                EXPECT_FALSE(link_refused(r, from, until)) << "udev could not pin the address";
            }
            if (link_refused(r, from, until)) {
                std::string permanent = r.one(t + " permanent");
                std::transform(permanent.begin(), permanent.end(), permanent.begin(),
                               [](unsigned char c) { return std::toupper(c); });
                std::cout << "boot: " << GetParam() << " " << t << ": udev could not set the"
                          << " .link file's address, wlan0 kept " << permanent << "\n";
                expect_stored(r, t, permanent);
            } else {
                expect_stored(r, t);
            }
            expect_joined(r, t, false);
            expect_system_fine(r, t);
            const int runs = std::atoi(r.one(t + " runs").c_str());
            const unsigned long long started =
                microseconds(r.one(t + " ExecMainStartTimestampMonotonic"));
            EXPECT_GT(started, started_before) << "no run of ready of its own";
            if (n == 2 && cuts_a_run(GetParam())) {
                // A run for each arrival of wlan0, the last cut, and a run after it: the run
                // that the cut's removal asked for (perhaps a run more, when systemd saw the
                // removal only after that run had begun, and stopped it).
                const lines cuts = r.all(t + " cut");
                ASSERT_FALSE(cuts.empty());
                for (std::size_t i = 0; i < cuts.size(); i++)
                    EXPECT_EQ(cuts[i].substr(0, cuts[i].find(' ')),
                              i + 1 < cuts.size() ? "missed" : "cut")
                        << "cut " << i + 1 << " of " << cuts.size() << ": " << cuts[i];
                const int arrivals = static_cast<int>(cuts.size()) + 1;
                EXPECT_GE(runs, runs_before + arrivals);
                EXPECT_LE(runs, runs_before + arrivals + 1);
                const unsigned long long reloaded = microseconds(r.one(t + " reloaded"));
                EXPECT_GT(reloaded, 0u);
                EXPECT_GT(started, reloaded) << "the last run of ready began before the cut";
            } else if (n == 2) {
                // Two arrivals: ready for the last, and for the first unless it was stopped
                // before ready started.
                EXPECT_GE(runs, runs_before + 1);
                EXPECT_LE(runs, runs_before + 2);
                const unsigned long long reloaded = microseconds(r.one(t + " reloaded"));
                EXPECT_GT(reloaded, 0u);
                EXPECT_GT(started, reloaded) << "the last run of ready began before the reset";
            } else {
                EXPECT_EQ(runs, runs_before + 1) << "one arrival, one run";
            }
            std::cout << "boot: " << GetParam() << " " << t << ": runs " << runs
                      << " in all; wlan0 appearing to association, us: "
                      << r.one(t + " associated-after") << "\n";
            if (n == 2) {
                // The administrator's stop once wlan0 had left: the unit stays stopped.
                EXPECT_EQ(r.one(t + " stopped-ActiveState"), "inactive");
                EXPECT_EQ(r.one(t + " stopped-InactiveExitTimestampMonotonic"),
                          r.one(t + " stopped-before"))
                    << "started again after the administrator's stop";
            }
            runs_before = runs;
            started_before = started;
        }
    }
}

// Under NetworkManager, once the radio's last arrival is recorded, wlan0 is disconnected and
// scans three times, its address read after each: with the package's example installed every
// address seen is the one recorded; without it (six scans at most) NetworkManager scans with an
// address of its own, which the same sampling sees (so that it could see a lost example).
TEST_F(Boot, AfterLateNmNetworkManagerScansWithTheRadiosAddressOnlyUnderTheExample)
{
    for (const report &r : read_reports("late-nm")) {
        SCOPED_TRACE(r.one("file"));
        ASSERT_EQ(r.problem, "");
        std::string radio = r.one("try3 stored");
        std::transform(radio.begin(), radio.end(), radio.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        const auto seen = [&r](const std::string &key) {
            lines found;
            std::istringstream words(r.one(key));
            for (std::string address; words >> address;)
                found.push_back(address);
            return found;
        };
        const lines with = seen("scan-with addresses"), without = seen("scan-without addresses");
        EXPECT_EQ(with, lines{radio}) << "with the example: " << r.one("scan-with addresses");
        EXPECT_NE(std::find_if(without.begin(), without.end(),
                               [&radio](const std::string &a) { return a != radio; }),
                  without.end())
            << "without the example, only " << r.one("scan-without addresses");
        std::cout << "boot: late-nm: scanning with and without the example took "
                  << microseconds(r.one("scan-cost")) / 1000 << " ms\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Wifi, Late,
                         testing::Values("late-nm", "late-nl80211-networkd", "late-connman",
                                         "late-wpa-hooked"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A run of wavor ready that stalls (stopped as it starts): the unit's start timeout ends it, the
// unit fails within the timeout with systemd saying why, and the stack joins without it.
TEST_F(Boot, AStalledRunTimesOutAndTheNetworkGoesOn)
{
    const unsigned long long timeout = 30000000; // TimeoutStartSec= of the unit, in us
    for (const report &r : read_reports("stall")) {
        SCOPED_TRACE(r.one("file"));
        ASSERT_EQ(r.problem, "");
        EXPECT_EQ(r.one("boot ActiveState"), "failed");
        EXPECT_EQ(r.one("boot Result"), "timeout");
        const unsigned long long began = microseconds(r.one("boot InactiveExitTimestampMonotonic")),
                                 ended =
                                     microseconds(r.one("boot InactiveEnterTimestampMonotonic"));
        EXPECT_GT(began, 0u);
        // systemd arms the timer before it spawns the process and notes leaving inactive after:
        // a fraction of a second apart on an idle machine, up to 2.4 s seen on two busy cores.
        // The stop's ExecStopPost= lines (two shells and their systemctl calls) follow the
        // kill: 11.2 s after the timeout seen on a loaded host.
        EXPECT_GT(ended, began + timeout - 5000000) << "stopped before its timeout";
        EXPECT_LT(ended, began + timeout + 20000000) << "stopped long after its timeout";
        const lines said = r.all("boot systemd");
        EXPECT_NE(std::find(said.begin(), said.end(),
                            "wavor-ready.service: start operation timed out. Terminating."),
                  said.end());
        EXPECT_NE(std::find(said.begin(), said.end(),
                            "wavor-ready.service: Failed with result 'timeout'."),
                  said.end());
        EXPECT_EQ(r.one("boot stored"), nothing);
        expect_joined(r, "boot", false);
        expect_system_fine(r, "boot", {"wavor-ready.service"});
    }
}

// network-pre.target reached, and no later than 5 s after the unit was done with its job at
// DONE (a monotonic time in us: its run's exit, or the journal's time of its skip line, which
// may come a few ms after the target): the unit held the network back for its run alone, or
// not at all.
void expect_network_not_held(const report &r, const std::string &done)
{
    std::istringstream words(r.one("boot network-pre"));
    std::string state, at;
    words >> state >> at;
    EXPECT_EQ(state, "active") << r.one("boot network-pre");
    const unsigned long long reached = microseconds(at), ended = microseconds(done);
    EXPECT_GT(reached, 0u) << at;
    EXPECT_GT(ended, 0u) << done;
    EXPECT_LE(reached, ended + 5000000)
        << "network-pre.target came " << (reached - ended) / 1000 << " ms after the unit was done";
}

// A read-only root (its fstab line) with /var the tmpfs of systemd.volatile=state, and /tmp on
// the root (no tmpfs there, where Debian 12's systemd could not set up a private /dev): the
// unit runs once as on a writable root and stores the address, nothing failed, and the
// network waited for the run alone.
TEST_F(Boot, OnAReadOnlyRootWithAWritableVarTheUnitRunsAndStores)
{
    for (const report &r : read_reports("ro-root")) {
        SCOPED_TRACE(r.one("file"));
        ASSERT_EQ(r.problem, "");
        report_times(r);
        EXPECT_EQ(r.all("boot layout"), (lines{"/ ext4 ro", "/tmp ext4 ro", "/var/lib tmpfs rw"}));
        expect_ended(r, "boot", "inactive", "success", "0");
        EXPECT_EQ(r.one("boot ConditionResult"), "yes");
        expect_one_run(r, "boot", join(ready_missing, published));
        expect_stored(r, "boot");
        EXPECT_EQ(r.one("boot flags"), lowered);
        expect_network_not_held(r, r.one("boot ExecMainExitTimestampMonotonic"));
        expect_system_fine(r, "boot");
    }
}

// /var read-only too (on the read-only root; only systemd's own state is a tmpfs): nowhere to
// store, so the unit is skipped by its condition before any wait or run, in systemd's one line
// for it (in each release's words), no unit failed, and the network is not held back. systemd
// checks the condition once for each start request: the boot's, and wlan0's arrival when its
// device comes after that check (at boot either may come first).
TEST_F(Boot, WithVarReadOnlyTooTheUnitIsSkippedWithOneLine)
{
    const std::string unit = "wavor-ready.service - Record the Wi-Fi MAC address (wavor ready)";
    const lines skip_lines = {
        unit + " was skipped because of an unmet condition check "
               "(ConditionPathIsReadWrite=/var/lib).",                              // systemd 252
        unit + " skipped, unmet condition check ConditionPathIsReadWrite=/var/lib", // 257
    };
    for (const report &r : read_reports("ro-var")) {
        SCOPED_TRACE(r.one("file"));
        ASSERT_EQ(r.problem, "");
        report_times(r);
        EXPECT_EQ(r.all("boot layout"), (lines{"/ ext4 ro", "/tmp ext4 ro", "/var/lib ext4 ro"}));
        EXPECT_EQ(r.one("boot ActiveState"), "inactive");
        EXPECT_EQ(r.one("boot ConditionResult"), "no");
        EXPECT_EQ(r.one("boot ExecMainStartTimestampMonotonic"), "0");
        EXPECT_EQ(r.one("boot runs"), "0");
        const lines said = r.all("boot systemd");
        ASSERT_FALSE(said.empty());
        EXPECT_LE(said.size(), 2u) << testing::PrintToString(said);
        for (const std::string &line : said) {
            EXPECT_NE(std::find(skip_lines.begin(), skip_lines.end(), line), skip_lines.end())
                << line;
            EXPECT_EQ(line, said.front());
        }
        std::cout << "boot: ro-var: systemd said it " << said.size() << " time(s): " << said.front()
                  << "\n";
        EXPECT_EQ(r.all("boot err"), lines{});
        EXPECT_EQ(r.one("boot stored"), nothing);
        EXPECT_EQ(r.one("boot flags"), down);
        expect_network_not_held(r, r.one("boot first-said"));
        expect_system_fine(r, "boot");
    }
}

// The package's life cycle with Debian's own dpkg: installed before the first boot (user made,
// unit left disabled); enabled and run by a boot; then removed at once (the unit stopped and
// gone, the state kept), installed again (still enabled, not run), upgraded to a higher
// version whose unit differs (still enabled, not run by the upgrade; systemd has the new file
// loaded, and starting the unit runs the new definition, with no word of a change on disk),
// removed (stopped and gone) and purged (no link of the unit, the state removed, the user
// kept), each step without a warning from dpkg, an error in the journal or a failed unit.
TEST_F(Boot, ThePackageInstallsUpgradesRemovesAndPurgesCleanly)
{
    const report install = read_report("install");
    ASSERT_EQ(install.problem, "");
    EXPECT_EQ(install.one("install status"), "install ok installed");
    EXPECT_EQ(install.one("install user"), "_wavor");
    EXPECT_EQ(install.one("install enabled"), "disabled");

    const report r = read_report("life-cycle");
    ASSERT_EQ(r.problem, "");
    expect_ended(r, "boot", "inactive", "success", "0");
    expect_one_run(r, "boot", join(ready_missing, published));
    expect_stored(r, "boot");

    struct step {
        const char *name, *status, *enabled, *load, *active, *state, *runs;
    };
    const step steps[] = {
        {"remove-after-boot", "deinstall ok config-files 0.1.0", "", "not-found", "inactive",
         "kept", "1"},
        {"reinstall", "install ok installed 0.1.0", "enabled", "loaded", "inactive", "kept", "1"},
        {"upgrade", "install ok installed 0.1.0+next1", "enabled", "loaded", "inactive", "kept",
         "2"},
        {"remove", "deinstall ok config-files 0.1.0+next1", "", "not-found", "inactive", "kept",
         "2"},
        {"purge", "", "", "not-found", "inactive", "removed", "2"},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.name);
        const std::string p = s.name;
        if (*s.status) {
            EXPECT_EQ(r.one(p + " status"), s.status);
        } else {
            EXPECT_EQ(r.one(p + " status").rfind("dpkg-query: no packages found", 0), 0u)
                << r.one(p + " status");
        }
        if (*s.enabled) {
            EXPECT_EQ(r.one(p + " enabled"), s.enabled);
        }
        EXPECT_EQ(r.one(p + " LoadState"), s.load);
        EXPECT_EQ(r.one(p + " ActiveState"), s.active);
        EXPECT_EQ(r.one(p + " user"), "_wavor");
        EXPECT_EQ(r.one(p + " state-dir"), s.state);
        EXPECT_EQ(r.one(p + " runs"), s.runs);
        // Beside the error lines of the unit's own run after the upgrade.
        lines errors;
        for (const std::string &e : r.all(p + " journal-err")) {
            if (p != "upgrade" || e.rfind("E/WAVOR(", 0) != 0)
                errors.push_back(e);
        }
        EXPECT_EQ(errors, lines{});
        expect_system_fine(r, p);
        for (const std::string &said : r.all(p + " dpkg")) {
            std::cout << "boot: " << p << ": dpkg: " << said << "\n";
            std::string lower = said;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            EXPECT_EQ(lower.find("warning"), std::string::npos) << said;
            EXPECT_EQ(lower.find("error"), std::string::npos) << said;
        }
    }
    // Stopping the unit (the removal's prerm) leaves wlan0 as ready left it: only a run that
    // failed raises it again.
    EXPECT_EQ(r.one("remove-after-boot flags"), lowered);
    EXPECT_EQ(r.one("upgrade NeedDaemonReload"), "no");
    EXPECT_EQ(r.all("upgrade systemctl"), lines{});
    EXPECT_EQ(r.one("upgrade next-runs"), "1");
    EXPECT_EQ(r.one("upgrade stored"), stored_address);
    EXPECT_EQ(r.one("remove stored"), stored_address);
    // The unit's file was changed on disk (not reloaded) before that removal: the package's
    // reload before its stop keeps systemctl from warning of it (dpkg's lines, checked above).
    EXPECT_EQ(r.one("remove changed-on-disk"), "yes");
    EXPECT_EQ(r.all("purge link"), lines{});
}

// The package's own as-installed tests (debian/tests), run by autopkgtest's ssh runner against
// the booted board as a vendor runs them: autopkgtest ends well and each test passed (a skip
// fails here: the board has wlan0). The board was left as the tests found it: wlan0 up with
// IFF_DYNAMIC clear as it was raised before them (not the flags that ready leaves), the store
// and /opt the same, with the MAC-info file that the board was given before them (which the
// tests that run ready keep out of its way); the unit ran at boot and once more for the tests;
// nothing failed.
TEST_F(Boot, ThePackagesOwnTestsPassOverSshAndLeaveTheBoardAsItWas)
{
    const report r = read_report("autopkgtest");
    ASSERT_EQ(r.problem, "");
    report_times(r);
    std::cout << "boot: autopkgtest over ssh took " << r.one("autopkgtest-seconds") << " s\n";
    EXPECT_EQ(r.one("autopkgtest-status"), "0");
    EXPECT_EQ(r.all("autopkgtest-test"), (lines{"ready PASS", "ready-unit PASS", "mac-info PASS"}));

    const lines before = r.all("board-before");
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.front(), "0x1003"); // IFF_UP | IFF_BROADCAST | IFF_MULTICAST
    EXPECT_NE(std::find(before.begin(), before.end(), "-rw-r--r-- root 18 /opt/etc/.mac.info"),
              before.end());
    EXPECT_EQ(r.all("board-after"), before);
    EXPECT_EQ(r.one("boot flags"), "0x1003");
    EXPECT_EQ(r.one("boot runs"), "2");
    // autopkgtest's reinstall of the package stops the unit, as an upgrade does; ready-unit
    // found it so and put it back so after its run.
    expect_ended(r, "boot", "inactive", "success", "0");
    expect_stored(r, "boot");
    expect_system_fine(r, "boot");
}

// No boot of the release asked systemd for a job that it refused: no transaction that
// contradicts the jobs under way, none found destructive, no job that could not be queued.
TEST_F(Boot, NoCaseHadAJobRefused)
{
    const char *dir = std::getenv("WAVOR_BOOT_REPORTS");
    const std::filesystem::path reports(dir ? dir : ".");
    const char *const refused[] = {"Requested transaction contradicts existing jobs",
                                   "Transaction is destructive", "Failed to enqueue",
                                   "Requested transaction contains an unfixable"};
    int seen = 0;
    for (const auto &file : std::filesystem::directory_iterator(reports)) {
        const std::string name = file.path().filename().string();
        if (name.rfind("report-", 0) != 0 || file.path().extension() != ".txt")
            continue;
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("journal-all ", 0) == 0)
                seen++;
            for (const char *word : refused)
                EXPECT_EQ(line.find(word), std::string::npos) << name << ": " << line;
        }
    }
    EXPECT_GT(seen, 0) << "no journal in the reports of " << reports;
}
