// SPDX-License-Identifier: MIT
// The bcm backend over link-time doubles of the utilities, the store and the delay.
#include "record.h"
#include "sandbox.h"
#include "wavor_bcm.h"
#include "wifi-util.h"

#include <gtest/gtest.h>
#include <vconf.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the real bcm backend against doubles defined here, which log their calls and answer with
// values the test has chosen. A test fills the shared outcome(), calls the backend, then compares
// record_events() with the exact sequence of log lines and calls it expects. The MAC address
// itself is read from a real file at the sysfs path, and the usleep double can replace that file
// between the backend's two reads. Both the records and outcome() are shared state, so they are
// reset before each test and again between table cases that need it.
struct outcomes {
    bool mac_info = false;
    bool up = true;
    bool down = true;
    int store = 0;
    const char *during_wait = nullptr; // wlan0's attribute from the delay on (null: as it was)
};

outcomes &outcome()
{
    // The doubles are free functions without access to the fixture, so they and the tests meet in
    // this one static object.
    static outcomes o;
    return o;
}

using events = std::vector<std::string>;

class Bcm : public testing::Test {
protected:
    void SetUp() override
    {
        record_clear();
        // Assigning a fresh object brings back the defaults: no MAC-info file, both interface
        // calls succeed, the store accepts and the address stays the same.
        outcome() = outcomes();
    }
    void TearDown() override { EXPECT_EQ(log_records_problem(), ""); }
};

// The publisher reads wlan0's attribute from a tmpfs laid over the sandbox's sysfs.
class Publisher : public Bcm {
protected:
    void SetUp() override
    {
        // The override replaces the base version, so the reset of records and outcomes has to be
        // called by hand.
        Bcm::SetUp();
        REQUIRE_SANDBOX();
        ASSERT_TRUE(tmpfs_over("/sys/class/net"));
        // Only the folder is made. The attribute file is left to each test, which is how a test
        // gets an interface whose address cannot be opened.
        ASSERT_EQ(mkdir("/sys/class/net/wlan0", 0755), 0);
    }
};

const char *const attribute = "/sys/class/net/wlan0/address";

} // namespace

bool wifi_check_mac_info(void)
{
    record_call("wifi_check_mac_info()");
    return outcome().mac_info;
}

bool wifi_interface_up(const char *name)
{
    record_call(std::string("wifi_interface_up(") + name + ")");
    return outcome().up;
}

bool wifi_interface_down(const char *name)
{
    record_call(std::string("wifi_interface_down(") + name + ")");
    return outcome().down;
}

extern "C" int vconf_set_str(const char *key, const char *value)
{
    record_call(std::string("vconf_set_str(") + key + ", " + value + ")");
    return outcome().store;
}

// Takes the place of the C library's delay, so tests do not wait. It runs exactly between the
// backend's two reads, which makes it the point where the address can change: null leaves the file
// alone, an empty string removes it, and other text becomes its new content.
extern "C" int usleep(useconds_t usec)
{
    record_call("usleep(" + std::to_string(usec) + ")");
    const char *now = outcome().during_wait;
    if (now != nullptr) {
        // Removing comes first in both cases; for the empty string nothing is written afterwards,
        // so the second read finds no file.
        unlink(attribute);
        if (*now != '\0') {
            EXPECT_TRUE(write_file(attribute, now));
        }
    }
    return 0;
}

TEST_F(Bcm, WifiStartLogsTheModeThenItsCallAndSucceeds)
{
    // The braces turn the enumerators into int, because a list mixing them with 0 and -7 would
    // have no single element type. Those last two are not WIFI_MODE_ values and show that the mode
    // is logged but not checked.
    for (int mode : {int{WIFI_MODE_STA}, int{WIFI_MODE_SOFTAP}, int{WIFI_MODE_MFG}, 0, -7}) {
        SCOPED_TRACE(mode);
        record_clear();
        EXPECT_TRUE(wifi_start(mode));
        EXPECT_EQ(record_events(),
                  (events{"D wavor_bcm.cpp wifi_start: mode = " + std::to_string(mode),
                          "D wavor_bcm.cpp wifi_start: wifi_start called"}));
        // An assertion that ends the test here, since the lines below index both records.
        ASSERT_EQ(log_records().size(), 2u);
        // The recorded format is the unexpanded one, which shows that the prefix and the message
        // were joined into one literal.
        EXPECT_EQ(log_records()[0].format, "%s: %s(%d) > mode = %d");
        EXPECT_LT(log_records()[0].line, log_records()[1].line);
    }
}

TEST_F(Bcm, WifiStopLogsItsCallAndReturns0)
{
    EXPECT_EQ(wifi_stop(), 0);
    EXPECT_EQ(record_events(), events{"D wavor_bcm.cpp wifi_stop: wifi_stop called"});
}

TEST_F(Publisher, WifiReadyRunsTheSequenceAndStopsOnEachFailure)
{
    const std::string called = "D wavor_bcm.cpp wifi_ready: wifi_ready called";
    const std::string broken =
        "E wavor_bcm.cpp wifi_ready: There is broken /opt/etc/.mac.info file";
    const std::string stored =
        "D wavor_bcm.cpp wavor_set_vconf_str: [db/wifi/bssid_address: 02:AA:BB:CC:DD:0E]";
    const std::string store = "vconf_set_str(db/wifi/bssid_address, 02:AA:BB:CC:DD:0E)";
    const std::string stop = "D wavor_bcm.cpp wifi_stop: wifi_stop called";
    const std::string changed = "E wavor_bcm.cpp wavor_set_mac_address_from_file: The address of "
                                "wlan0 changed from 02:aa:bb:cc:dd:0e to fa:73:73:4b:2f:91: "
                                "nothing stored";
    const std::string last_changed = "E wavor_bcm.cpp wavor_set_mac_address_from_file: The "
                                     "address of wlan0 changed from 02:aa:bb:cc:dd:0e to "
                                     "02:aa:bb:cc:dd:0f: nothing stored";
    const struct {
        const char *what;
        outcomes given;
        int status;
        events seen;
    } cases[] = {
        {"MAC-info readable", {true, true, true, 0}, 0, {called, "wifi_check_mac_info()"}},
        {"all goes well",
         {false, true, true, 0},
         0,
         {called, "wifi_check_mac_info()", broken, "wifi_interface_up(wlan0)", "usleep(200000)",
          stored, store, "wifi_interface_down(wlan0)", stop}},
        {"raising fails",
         {false, false, true, 0},
         -1,
         {called, "wifi_check_mac_info()", broken, "wifi_interface_up(wlan0)",
          "E wavor_bcm.cpp wifi_ready: wifi_interface_up failed"}},
        {"lowering fails",
         {false, true, false, 0},
         -1,
         {called, "wifi_check_mac_info()", broken, "wifi_interface_up(wlan0)", "usleep(200000)",
          stored, store, "wifi_interface_down(wlan0)",
          "E wavor_bcm.cpp wifi_ready: wifi_interface_down failed"}},
        {"the store refuses",
         {false, true, true, -1},
         0,
         {called, "wifi_check_mac_info()", broken, "wifi_interface_up(wlan0)", "usleep(200000)",
          stored, store, "E wavor_bcm.cpp wavor_set_vconf_str: Failed to vconf set",
          "wifi_interface_down(wlan0)", stop}},
        {"the address changes while wlan0 is up",
         {false, true, true, 0, "fa:73:73:4b:2f:91\n"},
         -1,
         {called, "wifi_check_mac_info()", broken, "wifi_interface_up(wlan0)", "usleep(200000)",
          changed, "wifi_interface_down(wlan0)"}},
        {"only the address's last digit changes", // all 17 characters are compared
         {false, true, true, 0, "02:aa:bb:cc:dd:0f\n"},
         -1,
         {called, "wifi_check_mac_info()", broken, "wifi_interface_up(wlan0)", "usleep(200000)",
          last_changed, "wifi_interface_down(wlan0)"}},
        {"the address changes and lowering fails",
         {false, true, false, 0, "fa:73:73:4b:2f:91\n"},
         -1,
         {called, "wifi_check_mac_info()", broken, "wifi_interface_up(wlan0)", "usleep(200000)",
          changed, "wifi_interface_down(wlan0)",
          "E wavor_bcm.cpp wifi_ready: wifi_interface_down failed"}},
        {"wlan0 goes away while it is up",
         {false, true, true, 0, ""},
         -1,
         {called, "wifi_check_mac_info()", broken, "wifi_interface_up(wlan0)", "usleep(200000)",
          "E wavor_bcm.cpp wavor_set_mac_address_from_file: /sys/class/net/wlan0/address could "
          "not be read again: nothing stored",
          "wifi_interface_down(wlan0)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        record_clear();
        ASSERT_TRUE(write_file(attribute, "02:aa:bb:cc:dd:0e\n"));
        outcome() = c.given;
        EXPECT_EQ(wifi_ready(), c.status);
        EXPECT_EQ(record_events(), c.seen);
    }
}

// With no attribute file the first read fails, yet the publisher still waits and returns true.
// wifi_ready therefore lowers wlan0, stops and returns 0, without a second read or a store call.
TEST_F(Publisher, WifiReadyGoesOnWhenTheAddressCannotBeRead)
{
    EXPECT_EQ(wifi_ready(), 0);
    EXPECT_EQ(record_events(),
              (events{"D wavor_bcm.cpp wifi_ready: wifi_ready called", "wifi_check_mac_info()",
                      "E wavor_bcm.cpp wifi_ready: There is broken /opt/etc/.mac.info file",
                      "wifi_interface_up(wlan0)",
                      "E wavor_bcm.cpp wavor_set_mac_address_from_file: Fail to open "
                      "/sys/class/net/wlan0/address",
                      "usleep(200000)", "wifi_interface_down(wlan0)",
                      "D wavor_bcm.cpp wifi_stop: wifi_stop called"}));
}

// The address never changes during the wait here, so what decides is the first read. For example,
// "aa:bb:cc:dd:ee:ff:00:11" is stored as its first 17 characters because fgets stops there, while
// 16 characters and a newline also make 17 but fail on the last one.
TEST_F(Publisher, OnlyAnAddressIsStoredUpperCased)
{
    const std::string empty = "E wavor_bcm.cpp wavor_set_mac_address_from_file: mac.info is empty";
    const std::string wait = "usleep(200000)";
    // Builds the three events of a successful store, with the wait first because storing follows
    // the second read.
    auto stored = [&wait](const std::string &value) {
        return events{wait,
                      "D wavor_bcm.cpp wavor_set_vconf_str: [db/wifi/bssid_address: " + value + "]",
                      "vconf_set_str(db/wifi/bssid_address, " + value + ")"};
    };
    const struct {
        const char *what;
        const char *content; // null: no attribute file
        events seen;
    } cases[] = {
        {"lower case and a newline", "aa:bb:cc:dd:ee:ff\n", stored("AA:BB:CC:DD:EE:FF")},
        {"already upper case", "AA:BB:CC:DD:EE:FF\n", stored("AA:BB:CC:DD:EE:FF")},
        {"mixed case and digits", "0a:1B:2c:3D:4e:5F\n", stored("0A:1B:2C:3D:4E:5F")},
        {"no newline", "aa:bb:cc:dd:ee:ff", stored("AA:BB:CC:DD:EE:FF")},
        {"a longer line", "aa:bb:cc:dd:ee:ff:00:11\n", stored("AA:BB:CC:DD:EE:FF")},
        {"16 characters", "aa:bb:cc:dd:ee:f", {empty, wait}},
        {"16 characters and a newline", "aa:bb:cc:dd:ee:f\n", {empty, wait}},
        {"a newline only", "\n", {empty, wait}},
        {"not hexadecimal", "gg:hh:ii:jj:kk:ll\n", {empty, wait}},
        {"other separators", "aa-bb-cc-dd-ee-ff\n", {empty, wait}},
        {"misplaced colons", "aab:bcc:dde:eff::\n", {empty, wait}},
        {"a blank inside", "aa:bb:cc:dd:ee: f\n", {empty, wait}},
        {"empty",
         "",
         {"E wavor_bcm.cpp wavor_set_mac_address_from_file: Fail to read mac address", wait}},
        {"no attribute",
         nullptr,
         {"E wavor_bcm.cpp wavor_set_mac_address_from_file: Fail to open "
          "/sys/class/net/wlan0/address",
          wait}},
    };
    // Taken once before the loop and compared after each case, so a stream left open on an early
    // return would show up.
    const std::vector<int> fds = open_fds();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        record_clear();
        // Clears the previous case's file so that the null case really has none. On the first pass
        // there is nothing to remove, and the result is ignored.
        unlink(attribute);
        if (c.content != nullptr) {
            ASSERT_TRUE(write_file(attribute, c.content));
        }
        EXPECT_TRUE(wavor_set_mac_address_from_file());
        EXPECT_EQ(record_events(), c.seen);
        EXPECT_EQ(open_fds(), fds);
    }
}

TEST(MacAddress, IsSixHexPairsJoinedByColons)
{
    EXPECT_TRUE(wavor_is_mac_address("00:11:22:33:44:55"));
    // Only the first 17 characters are looked at, so trailing text does not matter.
    EXPECT_TRUE(wavor_is_mac_address("aA:bB:cC:dD:eE:fF and more"));
    // A short text fails at its terminator, which is neither a digit nor a colon, so nothing
    // beyond it is read. "+0:11:22:33:44:55" fails at once on the sign, which a number parser such
    // as strtol would accept.
    for (const char *bad : {"", "00:11:22:33:44:5", "00:11:22:33:44:5g", "0:011:22:33:44:55",
                            "00:11:22:33:44\n55", "00 11 22 33 44 55", "+0:11:22:33:44:55"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(wavor_is_mac_address(bad));
    }
}
