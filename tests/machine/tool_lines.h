// SPDX-License-Identifier: MIT
// The tool's log lines as the emulated machines' tests expect them, and the parser that turns
// raw lines into "E main.cpp main: message" briefs.
#ifndef WAVOR_TESTS_TOOL_LINES_H
#define WAVOR_TESTS_TOOL_LINES_H

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace tool_lines {

using lines = std::vector<std::string>;

// "E main.cpp main: message" for each log line "E/WAVOR(pid): main.cpp: main(68) > message";
// every line must be one of the tool's, all from one process.
inline lines briefs(const lines &log)
{
    static const std::regex line_re(R"(^([DE])/WAVOR\((\d+)\): ([^ :/]+): (\w+)\(\d+\) > (.*)$)");
    lines b;
    std::string pid;
    for (const std::string &line : log) {
        std::smatch m;
        if (!std::regex_match(line, m, line_re)) {
            ADD_FAILURE() << "not a log line of the tool: " << line;
            continue;
        }
        if (pid.empty())
            pid = m[2];
        EXPECT_EQ(m[2], pid) << line;
        b.push_back(m[1].str() + " " + m[3].str() + " " + m[4].str() + ": " + m[5].str());
    }
    return b;
}

inline std::string invoked(int argc, const std::string &shown)
{
    return "E main.cpp main: argc(" + std::to_string(argc) + "), argv[1] = " + shown;
}

// The lines of ready, as far as each step of it goes.
const std::string called = "D wavor_bcm.cpp wifi_ready: wifi_ready called";
const std::string no_file = "E wifi-util.cpp sys_read_buf: sys_read_buf: file:/opt/etc/.mac.info, "
                            "No such file or directory.";
inline std::string check_failed(int code)
{
    return "E wifi-util.cpp wifi_check_mac_info: Failed to open/read /opt/etc/.mac.info err = " +
           std::to_string(code);
}
const std::string read_ok = "E wifi-util.cpp wifi_check_mac_info: Successfully read "
                            "/opt/etc/.mac.info";
const std::string broken = "E wavor_bcm.cpp wifi_ready: There is broken /opt/etc/.mac.info file";
const std::string up_failed = "E wavor_bcm.cpp wifi_ready: wifi_interface_up failed";
const std::string gave_up = "E main.cpp main: Failed to run wifi_check_mac_info and ready, "
                            "quitting...";

// wlan0 of the device: 02:ab:cd:ef:12:34, stored upper-cased.
const std::string stored_address = "02:AB:CD:EF:12:34";
const std::string nothing = "(nothing stored)";
const lines published = {
    "D wifi-util.cpp wifi_interface_up: Successfully activated wireless interface",
    "D wavor_bcm.cpp wavor_set_vconf_str: [db/wifi/bssid_address: 02:AB:CD:EF:12:34]",
    "D wifi-util.cpp wifi_interface_down: Successfully de-activated wireless interface",
    "D wavor_bcm.cpp wifi_stop: wifi_stop called"};

// ready's lines up to its decision to raise wlan0, with no MAC-info file.
const lines ready_missing = {invoked(2, "ready"), called, no_file, check_failed(-2), broken};

inline lines join(lines a, const lines &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace tool_lines

#endif
