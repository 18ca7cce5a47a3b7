// SPDX-License-Identifier: MIT
// The built tool run as a process: its log lines, exit status and effects, ready in the sandbox.
#include "build_paths.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

namespace {

using lines = std::vector<std::string>;

// What one run leaves to compare. The pid and the source line numbers are checked in run_wavor and
// dropped from briefs, since they would differ between runs and edits.
struct tool_run {
    int status;
    lines briefs; // "E main.cpp main: message" for each log line
    std::string out;
    double seconds;
};

// Runs the tool with ARGS and ENV; checks that each stderr line is a log line of the child.
tool_run run_wavor(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    const process_result p = run_process(built_program(built_wavor(), args), env);
    tool_run r{p.status, {}, p.out, p.seconds};
    // The groups are level, pid, file, function, source line and message. The file group excludes
    // spaces, colons and slashes, so a path in place of a bare file name is rejected.
    static const std::regex line_re(R"(^([DE])/WAVOR\((\d+)\): ([^ :/]+): (\w+)\((\d+)\) > (.*)$)");
    std::istringstream in(p.err);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // Without the continue, the groups would be empty and std::stoi below would throw;
        // skipping lets the remaining lines still be checked.
        if (!std::regex_match(line, m, line_re)) {
            ADD_FAILURE() << "not a log line: " << line;
            continue;
        }
        EXPECT_EQ(std::stoi(m[2]), p.pid) << line;
        EXPECT_GT(std::stoi(m[5]), 0) << line;
        r.briefs.push_back(m[1].str() + " " + m[3].str() + " " + m[4].str() + ": " + m[6].str());
    }
    // getline also returns a last line that has no newline, so a missing final newline has to be
    // caught here.
    EXPECT_TRUE(p.err.empty() || p.err.back() == '\n');
    return r;
}

// The brief of the line that main logs first. argc counts the program name, so one argument gives
// argc(2). run_wavor has already stripped the newline.
std::string invoked(int argc, const std::string &verb)
{
    return "E main.cpp main: argc(" + std::to_string(argc) + "), argv[1] = " + verb;
}

// The interface gets the lower-case form, while the log and the store are expected to hold the
// upper-case one. Only the fifth byte has a letter, so that byte alone shows the conversion.
const char *const mac = "02:57:41:56:4f:52";
const char *const mac_upper = "02:57:41:56:4F:52";
// Starts with a slash because it is appended to the store's root; the tool's log line shows the
// key without it.
const char *const key_file = "/db/wifi/bssid_address";

} // namespace

TEST(Wavor, StartStopAndTheOtherModesLogAndExit0)
{
    // The first entry ends before the mode number, which each case appends: start and p2p share
    // mode 1, softap is 3 and rftest is 5.
    const char *start[] = {"D wavor_bcm.cpp wifi_start: mode = ",
                           "D wavor_bcm.cpp wifi_start: wifi_start called"};
    const struct {
        const char *verb;
        lines after;
    } cases[] = {
        {"start", {std::string(start[0]) + "1", start[1]}},
        {"p2p", {std::string(start[0]) + "1", start[1]}},
        {"softap", {std::string(start[0]) + "3", start[1]}},
        {"rftest", {std::string(start[0]) + "5", start[1]}},
        {"stop", {"D wavor_bcm.cpp wifi_stop: wifi_stop called"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verb);
        const tool_run r = run_wavor({c.verb});
        lines expected = {invoked(2, c.verb)};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.briefs, expected);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Wavor, BadArgumentListsGiveOnlyTheFirstLine)
{
    const struct {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{}, "(null)"},
        {{"start", "stop"}, "start"},
        {{""}, ""},
        {{"--help"}, "--help"},
        {{"STOP"}, "STOP"},
        {{"a\nE/WAVOR(1): x\\y\t\x01"}, "a\\nE/WAVOR(1): x\\\\y\\t\\x01"},
        {{"\xff\xc3("}, "\xff\xc3("},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        const tool_run r = run_wavor(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.briefs, lines{invoked(static_cast<int>(c.args.size()) + 1, c.shown)});
        EXPECT_EQ(r.out, "");
    }
    // 102400 characters stay below Linux's limit of 128 KiB for a single argument, so the process
    // can start, and the tool must shorten its line itself. The marker compared below is 8
    // characters long.
    const tool_run huge = run_wavor({std::string(100 * 1024, 'v')});
    EXPECT_EQ(huge.status, 0);
    ASSERT_EQ(huge.briefs.size(), 1u);
    EXPECT_EQ(huge.briefs[0].substr(huge.briefs[0].size() - 8), "...[cut]");
}

// A sandbox with a wlan0 of a known address, a store of its own and an empty /opt.
class Ready : public testing::Test {
protected:
    scoped_temp_dir dir;
    std::string root;
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        // Only the path is chosen here and nothing is created, so a test can tell from its absence
        // that the tool never wrote to the store.
        root = dir.path + "/store";
        ASSERT_TRUE(veth_add("wlan0", mac));
    }
    tool_run ready() { return run_wavor({"ready"}, {"VCONF_ROOT=" + root}); }
};

TEST_F(Ready, WithoutMacInfoPublishesTheAddressAndLowersWlan0)
{
    // Moves two flags away from their usual values, so that the flag comparison at the end shows
    // whether the tool preserves the bits it has no business changing.
    ASSERT_EQ(run_tool({"ip", "link", "set", "wlan0", "multicast", "off", "allmulticast", "on"}),
              0);
    const long before = link_flags("wlan0");
    const tool_run r = ready();
    EXPECT_EQ(r.status, 0);
    // The whole log in order: the missing file (-2 is -ENOENT) leads to raising wlan0, storing the
    // address, lowering wlan0 and stopping.
    EXPECT_EQ(r.briefs,
              (lines{invoked(2, "ready"), "D wavor_bcm.cpp wifi_ready: wifi_ready called",
                     "E wifi-util.cpp sys_read_buf: sys_read_buf: file:/opt/etc/.mac.info, No "
                     "such file or directory.",
                     "E wifi-util.cpp wifi_check_mac_info: Failed to open/read "
                     "/opt/etc/.mac.info err = -2",
                     "E wavor_bcm.cpp wifi_ready: There is broken /opt/etc/.mac.info file",
                     "D wifi-util.cpp wifi_interface_up: Successfully activated wireless interface",
                     std::string("D wavor_bcm.cpp wavor_set_vconf_str: [db/wifi/bssid_address: ") +
                         mac_upper + "]",
                     "D wifi-util.cpp wifi_interface_down: Successfully de-activated wireless "
                     "interface",
                     "D wavor_bcm.cpp wifi_stop: wifi_stop called"}));
    EXPECT_EQ(read_file(root + key_file), mac_upper);
    // Everything but the two named bits must survive. For example, 0x202 before (broadcast,
    // allmulticast) must read 0x8202 afterwards.
    EXPECT_EQ(link_flags("wlan0"), (before & ~IFF_UP) | IFF_DYNAMIC);
    // Only a lower bound, for the 200 ms settle; process start-up adds to it.
    EXPECT_GE(r.seconds, 0.2);
    EXPECT_EQ(r.out, "");
}

TEST_F(Ready, AnInterfaceThatWasUpIsDownAfterwards)
{
    ASSERT_EQ(run_tool({"ip", "link", "set", "wlan0", "up"}), 0);
    const tool_run r = ready();
    EXPECT_EQ(r.status, 0);
    // Masks the other bits, since an interface that was raised can carry more flags, such as
    // IFF_RUNNING. The result requires IFF_DYNAMIC set and IFF_UP clear.
    EXPECT_EQ(link_flags("wlan0") & (IFF_UP | IFF_DYNAMIC), IFF_DYNAMIC);
    EXPECT_EQ(read_file(root + key_file), mac_upper);
}

TEST_F(Ready, ReadableMacInfoTouchesNothing)
{
    ASSERT_EQ(mkdir("/opt/etc", 0755), 0);
    ASSERT_TRUE(write_file("/opt/etc/.mac.info", "02:57:41:56:4F:52\n"));
    const long before = link_flags("wlan0");
    const tool_run r = ready();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.briefs, (lines{invoked(2, "ready"), "D wavor_bcm.cpp wifi_ready: wifi_ready called",
                               "E wifi-util.cpp wifi_check_mac_info: Successfully read "
                               "/opt/etc/.mac.info"}));
    // Equal flags, without even IFF_DYNAMIC added, together with the absent store folder show that
    // ready stopped after reading the file.
    EXPECT_EQ(link_flags("wlan0"), before);
    EXPECT_EQ(access(root.c_str(), F_OK), -1);
}

TEST_F(Ready, NoWlan0Exits255WithoutDelayOrStore)
{
    ASSERT_TRUE(link_delete("wlan0"));
    const tool_run r = ready();
    EXPECT_EQ(r.status, 255);
    // Guards the iterator arithmetic below, which would run off the front of a shorter vector.
    ASSERT_GE(r.briefs.size(), 3u);
    EXPECT_EQ(lines(r.briefs.end() - 3, r.briefs.end()),
              (lines{"E wavor_bcm.cpp wifi_ready: There is broken /opt/etc/.mac.info file",
                     "E wavor_bcm.cpp wifi_ready: wifi_interface_up failed",
                     "E main.cpp main: Failed to run wifi_check_mac_info and ready, quitting..."}));
    EXPECT_EQ(access(root.c_str(), F_OK), -1);
    // No 200 ms settle: measured against a run that never waits, since starting a process
    // (under the emulator of a cross build, on a busy machine) can itself take most of 0.2 s.
    const tool_run stop = run_wavor({"stop"});
    // If stop takes 0.15 s, for example, this run must end within 0.35 s.
    EXPECT_LT(r.seconds, stop.seconds + 0.2);
}

TEST_F(Ready, AStoreThatRefusesStillExits0)
{
    // A regular file in the folder's place makes creating anything beneath it fail even for root,
    // whom permission bits would not stop.
    ASSERT_TRUE(write_file(root, "a file where the store's folder should be"));
    const long before = link_flags("wlan0");
    const tool_run r = ready();
    EXPECT_EQ(r.status, 0);
    ASSERT_GE(r.briefs.size(), 4u);
    // The failed store is logged, yet lowering wlan0 and stopping must still follow it.
    EXPECT_EQ(lines(r.briefs.end() - 4, r.briefs.end()),
              (lines{std::string("D wavor_bcm.cpp wavor_set_vconf_str: [db/wifi/bssid_address: ") +
                         mac_upper + "]",
                     "E wavor_bcm.cpp wavor_set_vconf_str: Failed to vconf set",
                     "D wifi-util.cpp wifi_interface_down: Successfully de-activated wireless "
                     "interface",
                     "D wavor_bcm.cpp wifi_stop: wifi_stop called"}));
    // Clears no IFF_UP, unlike the first test of ready, so it holds only if wlan0 was down
    // beforehand.
    EXPECT_EQ(link_flags("wlan0"), before | IFF_DYNAMIC);
}

// wavor-ready.service skips a run when its helper says that /opt/etc/.mac.info makes ready do
// nothing: for each file, the helper's word (as the caller, root of the sandbox) against what
// ready then does (nothing: wlan0's flags and the store untouched).
TEST_F(Ready, TheUnitsMacInfoRuleIsReadysOwn)
{
    struct fixture {
        const char *name;
        int bytes; // -1: no file, -2: a folder
    };
    const fixture fixtures[] = {{"no file", -1},    {"empty", 0},       {"1 byte", 1},
                                {"254 bytes", 254}, {"255 bytes", 255}, {"a folder", -2}};
    ASSERT_EQ(mkdir("/opt/etc", 0755), 0);
    for (const fixture &f : fixtures) {
        SCOPED_TRACE(f.name);
        rmdir("/opt/etc/.mac.info");
        unlink("/opt/etc/.mac.info");
        if (f.bytes == -2) {
            ASSERT_EQ(mkdir("/opt/etc/.mac.info", 0755), 0);
        } else if (f.bytes >= 0) {
            ASSERT_TRUE(write_file("/opt/etc/.mac.info", std::string(f.bytes, 'a')));
        }
        const process_result rule = run_process({built_ready_unit(), "mac-info", "root"});
        EXPECT_EQ(rule.err, "");
        const bool skips = rule.status == 0;
        ASSERT_EQ(run_tool({"ip", "link", "set", "wlan0", "up"}), 0);
        const long before = link_flags("wlan0");
        const tool_run r = ready();
        EXPECT_EQ(r.status, 0);
        const bool did_nothing = link_flags("wlan0") == before && access(root.c_str(), F_OK) != 0;
        EXPECT_EQ(skips, did_nothing) << "the helper " << (skips ? "skips" : "runs") << ", ready "
                                      << (did_nothing ? "did nothing" : "recorded");
        EXPECT_EQ(skips, f.bytes >= 1 && f.bytes <= 254);
        ASSERT_EQ(run_tool({"rm", "-rf", root}), 0);
    }
}

// After a run the helper (ExecStopPost=) starts the unit again when the run said that wlan0 was
// gone (75) or wlan0 is another than the one it ran on (its ifindex, noted in the unit's
// runtime folder), raises wlan0 after a run or a failed run once the network's clients run
// (network-pre.target active), and leaves wlan0 alone after a skip or a stop. systemctl and
// ip are stand-ins that say how they were called.
TEST_F(Ready, AfterARunTheHelperRaisesWlan0OrStartsTheUnitAgain)
{
    const std::string bin = dir.path + "/bin", run = dir.path + "/run";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(bin + "/systemctl",
                           "#!/bin/sh\necho \"systemctl $*\"\n"
                           "[ \"$1\" != --quiet ] || [ \"$NETWORK\" = active ]\n",
                           0755));
    ASSERT_TRUE(write_file(bin + "/ip", "#!/bin/sh\necho \"ip $*\"\n", 0755));
    std::string ifindex = read_file("/sys/class/net/wlan0/ifindex");
    ifindex = ifindex.substr(0, ifindex.find('\n'));
    struct step {
        const char *result, *status, *network;
        bool same; // the run's wlan0 is today's
        const char *want;
    };
    const char *const raise = "systemctl --quiet is-active network-pre.target\n"
                              "ip link set wlan0 up\n";
    const char *const ask = "systemctl --quiet is-active network-pre.target\n";
    const char *const again = "systemctl --no-block restart wavor-ready.service\n";
    const step steps[] = {
        {"success", "0", "active", true, raise},
        {"success", "0", "inactive", true, ask},
        {"exit-code", "255", "active", true, raise},
        {"timeout", "", "active", true, raise},
        {"success", "75", "active", true, again},
        {"success", "0", "active", false, again},
        {"exit-code", "255", "inactive", false, again},
        {"exec-condition", "1", "active", false, ""},
        {"success", "TERM", "active", false, ""},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(std::string(s.result) + " " + s.status + " " + s.network +
                     (s.same ? " same wlan0" : " another wlan0"));
        ASSERT_TRUE(write_file(run + "/ifindex", (s.same ? ifindex : ifindex + "0") + "\n"));
        const process_result p = run_process(
            {built_ready_unit(), "after", "wavor-ready.service"},
            {"PATH=" + bin + ":/usr/bin:/bin", "RUNTIME_DIRECTORY=" + run,
             std::string("SERVICE_RESULT=") + s.result, std::string("EXIT_STATUS=") + s.status,
             std::string("NETWORK=") + s.network});
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.out, s.want);
    }
}

// The helper's check (ExecCondition=) fails the unit (255, and says which) where a program that
// the unit needs is missing or too old, rather than skipping it as if no radio had come; with
// them all there it goes on to its wait. The programs are stand-ins, found on PATH alone.
TEST_F(Ready, TheHelpersCheckFailsLoudlyWithoutAProgramTheUnitNeeds)
{
    const std::string bin = dir.path + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    for (const char *tool : {"id", "head", "wc"}) {
        const std::string path = std::string("/usr/bin/") + tool;
        ASSERT_EQ(symlink(path.c_str(), (bin + "/" + tool).c_str()), 0) << tool;
    }
    const std::string ok = "#!/bin/sh\nexit 0\n";
    // udevadm before 251 has no verb wait: it fails on it.
    const std::string old_udevadm = "#!/bin/sh\n[ \"$1\" != wait ]\n";
    struct row {
        const char *what, *missing, *udevadm;
        int status;
        const char *said;
    };
    const row rows[] = {
        {"everything there", "", ok.c_str(), 0, ""},
        {"no udevadm", "udevadm", "", 255, "ready-unit: no udevadm wait (udev 251 or later)\n"},
        {"udevadm without wait", "", old_udevadm.c_str(), 255,
         "ready-unit: no udevadm wait (udev 251 or later)\n"},
        {"no setpriv", "setpriv", ok.c_str(), 255, "ready-unit: no setpriv\n"},
        {"no ip", "ip", ok.c_str(), 255, "ready-unit: no ip\n"},
        {"no systemctl", "systemctl", ok.c_str(), 255, "ready-unit: no systemctl\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        for (const char *tool : {"setpriv", "ip", "systemctl", "udevadm"}) {
            const std::string path = bin + "/" + tool;
            unlink(path.c_str());
            const std::string body = std::string(tool) == "udevadm" ? r.udevadm : ok;
            if (std::string(tool) != r.missing && !body.empty()) {
                ASSERT_TRUE(write_file(path, body, 0755)) << tool;
            }
        }
        const process_result p =
            run_process({built_ready_unit(), "check", "root"}, {"PATH=" + bin});
        EXPECT_EQ(p.status, r.status);
        EXPECT_EQ(p.err, r.said);
    }
}
