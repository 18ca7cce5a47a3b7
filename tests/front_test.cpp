// SPDX-License-Identifier: MIT
// The front end's dispatch, run as the tool's own main over doubles of the backend.
#include "build_paths.h"
#include "record.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The probe's stdout sorted by kind of line. Events and formats stay escaped, so expected values
// must be escaped before they are compared.
struct probe_run {
    int status;
    std::vector<std::string> events;  // escaped
    std::vector<std::string> formats; // escaped
    std::string problem;
};

// The probe looks for each double's name as a substring of failing, so several names can be joined
// by commas. The empty default contains none of them, and every double succeeds.
probe_run run_probe(const std::vector<std::string> &args, const std::string &failing = "")
{
    const process_result p =
        run_process(built_program(built_front_probe(), args), {"WAVOR_DOUBLE_FAIL=" + failing});
    probe_run r{p.status, {}, {}, ""};
    std::istringstream lines(p.out);
    for (std::string line; std::getline(lines, line);) {
        // The probe escapes each item onto one line, so lines can be sorted by prefix. Recorded
        // calls begin with "wifi_" and log events with a level letter, so neither is mistaken for
        // a format or a problem.
        if (line.compare(0, 7, "format ") == 0)
            r.formats.push_back(line.substr(7));
        else if (line.compare(0, 8, "problem ") == 0)
            r.problem = line.substr(8);
        else
            r.events.push_back(line);
    }
    return r;
}

// Applies the same escape as the probe, which turns the real newline at the end of a log message
// into a backslash and an n.
std::vector<std::string> escaped(const std::vector<std::string> &events)
{
    std::vector<std::string> out;
    for (const std::string &e : events)
        out.push_back(escape(e));
    return out;
}

// Keeps the trailing newline, because the probe records log messages whole instead of reading them
// back line by line.
std::string first_line(int argc, const std::string &verb)
{
    return "E main.cpp main: argc(" + std::to_string(argc) + "), argv[1] = " + verb + "\n";
}

} // namespace

TEST(Main, EachVerbRunsItsOperation)
{
    const struct {
        const char *verb;
        const char *call;
    } cases[] = {
        {"ready", "wifi_ready()"},   {"start", "wifi_start(1)"},  {"p2p", "wifi_start(1)"},
        {"softap", "wifi_start(3)"}, {"rftest", "wifi_start(5)"}, {"stop", "wifi_stop()"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verb);
        const probe_run r = run_probe({c.verb});
        EXPECT_EQ(r.status, 0);
        // Comparing the whole list also catches a second call, a call made before the invocation
        // is logged, or an extra log line. For softap it is the argc(2) line and then
        // wifi_start(3).
        EXPECT_EQ(r.events, escaped({first_line(2, c.verb), c.call}));
        EXPECT_EQ(r.problem, "");
    }
}

TEST(Main, OtherArgumentListsOnlyLogTheInvocation)
{
    // Near misses of the verbs: other case, added blanks, one character fewer or more, and control
    // bytes, so matching must be exact. The last two cases start with a real verb but have argc 3
    // and 4.
    const std::vector<std::vector<std::string>> cases = {
        {"Start"},
        {"STOP"},
        {" start"},
        {"start "},
        {""},
        {"--help"},
        {"sto"},
        {"stopp"},
        {"star"},
        {"start\n"},
        {"st\x01op"},
        {"\xff\xfe"},
        {"READY"},
        {"ready\r\n"},
        {"p2p2"},
        {"start", "x"},
        {"stop", "stop", "stop"},
    };
    for (const auto &args : cases) {
        // Reads args[0], so each case needs at least one argument; the empty list has its own test
        // below.
        SCOPED_TRACE(escape(args[0]) + " and " + std::to_string(args.size() - 1) + " more");
        const probe_run r = run_probe(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.events, escaped({first_line(static_cast<int>(args.size()) + 1, args[0])}));
    }
}

TEST(Main, NoVerbLogsANullFirstArgument)
{
    const probe_run r = run_probe({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.events, escaped({first_line(1, "(null)")}));
    // A single format means a single log call. The verb is filled in through %s and never becomes
    // part of the format, so a percent sign in it cannot act as a conversion.
    EXPECT_EQ(r.formats, std::vector<std::string>{"%s: %s(%d) > argc(%d), argv[1] = %s\\n"});
    EXPECT_EQ(r.problem, "");
}

TEST(Main, HugeVerbIsOneLineAndIgnored)
{
    const probe_run r = run_probe({std::string(100 * 1024, 'v')});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.events.size(), 1u);
    // Compares only the beginning, since a line this long may be shortened before it is recorded;
    // the count of one above shows that nothing else ran.
    EXPECT_EQ(r.events[0].rfind("E main.cpp main: argc(2), argv[1] = vvvv", 0), 0u);
}

TEST(Main, FailingOperationAddsItsLineAndExits255)
{
    // This message has no trailing newline while the one from main has, and the comparison is
    // exact, so the difference must be kept.
    const char *station = "E main.cpp wifi_station: wifi_start(WIFI_MODE_STA) failed";
    const char *station_main = "E main.cpp main: Failed to run wifi_station, quitting...\n";
    const struct {
        const char *verb;
        const char *failing;
        std::vector<std::string> after_first;
    } cases[] = {
        {"start", "wifi_start", {"wifi_start(1)", station, station_main}},
        {"p2p", "wifi_start", {"wifi_start(1)", station, station_main}},
        {"softap",
         "wifi_start",
         {"wifi_start(3)", "E main.cpp wifi_softap: wifi_start(WIFI_MODE_SOFTAP) failed",
          "E main.cpp main: Failed to run wifi_softap, quitting...\n"}},
        {"rftest",
         "wifi_start",
         {"wifi_start(5)", "E main.cpp wifi_rftest: wifi_start(WIFI_MODE_MFG) failed",
          "E main.cpp main: Failed to run wifi_rftest, quitting...\n"}},
        {"stop",
         "wifi_stop",
         {"wifi_stop()", "E main.cpp main: Failed to run wifi_stop, quitting...\n"}},
        {"ready",
         "wifi_ready",
         {"wifi_ready()",
          "E main.cpp main: Failed to run wifi_check_mac_info and ready, quitting...\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verb);
        const probe_run r = run_probe({c.verb}, c.failing);
        // The kernel keeps the low eight bits of an exit status, so a status of -1 would arrive as
        // 255.
        EXPECT_EQ(r.status, 255);
        std::vector<std::string> expected = {first_line(2, c.verb)};
        expected.insert(expected.end(), c.after_first.begin(), c.after_first.end());
        EXPECT_EQ(r.events, escaped(expected));
        EXPECT_EQ(r.problem, "");
        // The failure line's format is the log prefix and the message, nothing between.
        const std::string &last = c.after_first.back();
        // The first ": " in the event ends the level, file and function. For stop, what remains is
        // "Failed to run wifi_stop, quitting..." with its newline, which must follow the prefix's
        // "%s: %s(%d) > " directly. The failure is logged last, hence back().
        EXPECT_EQ(r.formats.back(), escape("%s: %s(%d) > " + last.substr(last.find(": ") + 2)));
    }
}
