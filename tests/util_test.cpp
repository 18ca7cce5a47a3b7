// SPDX-License-Identifier: MIT
// The Wi-Fi utilities on real files, and on a veth in the sandbox's network namespace.
#include "record.h"
#include "sandbox.h"
#include "wifi-util.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <net/if.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the Wi-Fi utility functions on real files and network interfaces, then compares return
// codes, the bytes or flags left behind and the recorded log lines. Each test starts from an
// emptied record and ends by asking log_records_problem() for complaints. MacInfo and Interface
// build on that base with a private /opt and a veth called wlan0, so their tests run only inside
// the sandbox. Checks that must give up capabilities or lower a resource limit run in a forked
// child, which reports its verdict through its exit status.
class Util : public testing::Test {
protected:
    void SetUp() override { record_clear(); }
    void TearDown() override { EXPECT_EQ(log_records_problem(), ""); }
};

using events = std::vector<std::string>;

// Runs CHECK in a child that holds no capabilities, so file modes hold even for root.
// Returns the child's exit status: 0 when CHECK returned true.
int without_capabilities(bool (*check)(const std::string &), const std::string &arg)
{
    // Capabilities dropped here cannot be regained, so a child gives them up and the test process
    // keeps its own.
    const pid_t pid = fork();
    if (pid == 0) {
        struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the capability interface carries 64 bits as two 32-bit halves, hence two
        // elements; leaving them zeroed clears the effective, permitted and inheritable sets.
        struct __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capset, &hdr, data) != 0)
            _exit(2);
        // _exit skips the exit handlers and stdio buffers inherited from the test runner. Status 1
        // means the check failed, while 2 means the capabilities could not be dropped.
        _exit(check(arg) ? 0 : 1);
    }
    // The initial -1 does not decode as a normal exit, so a failed waitpid gives 128, as does a
    // child killed by a signal.
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string read_error(const std::string &path, const char *text)
{
    return "E wifi-util.cpp sys_read_buf: sys_read_buf: file:" + path + ", " + text + ".";
}

} // namespace

TEST_F(Util, SysReadBufGoodSizesAreOneTo254Bytes)
{
    scoped_temp_dir dir;
    const struct {
        size_t size;
        int result;
    } cases[] = {{0, -5}, {1, 1}, {2, 2}, {254, 254}, {255, -5}, {256, -5}, {4096, -5}};
    // The accepted range has an edge at each end: 0 bytes gives -5, 1 and 254 give their own size,
    // and 255 gives -5 again instead of a shortened read.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = dir.path + "/f" + std::to_string(c.size);
        std::string content;
        // The letters a to z repeat without a NUL, so the string comparison below covers the whole
        // content.
        for (size_t i = 0; i < c.size; i++)
            content += static_cast<char>('a' + i % 26);
        ASSERT_TRUE(write_file(path, content));
        char buf[SYS_READ_MAX + 8];
        // 'Z' does not occur in the content, so a missing terminator after the data would make the
        // string differ from it.
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(sys_read_buf(path.c_str(), buf), c.result);
        if (c.result > 0) {
            EXPECT_EQ(std::string(buf), content);
        }
    }
    // Sizes refused with -5 add no log line; only the return value tells the caller.
    EXPECT_EQ(record_events(), events{});
}

TEST_F(Util, SysReadBufOpenFailuresAreMinus2WithTheSystemsText)
{
    scoped_temp_dir dir;
    const std::string missing = dir.path + "/missing";
    char buf[SYS_READ_MAX];
    EXPECT_EQ(sys_read_buf(missing.c_str(), buf), -2);
    EXPECT_EQ(record_events(), events{read_error(missing, "No such file or directory")});

    const std::string locked = dir.path + "/locked";
    // Root normally reads even a file of mode 0000, which is why the read is made by
    // without_capabilities.
    ASSERT_TRUE(write_file(locked, "secret", 0000));
    const int status = without_capabilities(
        [](const std::string &path) {
            // The fork copied the record, which still holds the line about the missing file; it
            // must go before the comparison.
            record_clear();
            char b[SYS_READ_MAX];
            return sys_read_buf(path.c_str(), b) == -2 &&
                   record_events() == events{read_error(path, "Permission denied")};
        },
        locked);
    EXPECT_EQ(status, 0);
}

TEST_F(Util, SysReadBufOfAFolderIsMinus5)
{
    scoped_temp_dir dir;
    char buf[SYS_READ_MAX];
    // Linux lets a folder be opened for reading but fails the read itself, hence -5 and no line
    // rather than the -2 of a failed open.
    EXPECT_EQ(sys_read_buf(dir.path.c_str(), buf), -5);
    EXPECT_EQ(record_events(), events{});
}

TEST_F(Util, SysWriteBufRefusesBadArguments)
{
    scoped_temp_dir dir;
    const std::string path = dir.path + "/attr";
    ASSERT_TRUE(write_file(path, "old"));
    const std::string invalid = "E wifi-util.cpp sys_write_buf: sys_write_buf: invalid argument\n";
    EXPECT_EQ(sys_write_buf(nullptr, "x", 1), -1);
    EXPECT_EQ(sys_write_buf(path.c_str(), nullptr, 1), -1);
    EXPECT_EQ(sys_write_buf(path.c_str(), "new", -1), -1);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(record_events(), (events{invalid, invalid, invalid}));
    EXPECT_EQ(read_file(path), "old");
}

TEST_F(Util, SysWriteBufReplacesLeadingBytesOfAnExistingFileOnly)
{
    scoped_temp_dir dir;
    const std::string path = dir.path + "/attr";
    ASSERT_TRUE(write_file(path, "abcdef"));
    // The file is not truncated: two bytes written over "abcdef" leave "cdef" in place.
    EXPECT_EQ(sys_write_buf(path.c_str(), "XY", 2), 0);
    EXPECT_EQ(read_file(path), "XYcdef");
    // Length 0 is valid and succeeds without changing the file, whereas -1 is refused as an
    // invalid argument.
    EXPECT_EQ(sys_write_buf(path.c_str(), "", 0), 0);
    EXPECT_EQ(read_file(path), "XYcdef");

    const std::string missing = dir.path + "/missing";
    EXPECT_EQ(sys_write_buf(missing.c_str(), "x", 1), -1);
    // A failed write must not create the file either.
    EXPECT_EQ(access(missing.c_str(), F_OK), -1);
    EXPECT_EQ(record_events(), events{"E wifi-util.cpp sys_write_buf: sys_write_buf: file:" +
                                      missing + ", No such file or directory."});
}

TEST_F(Util, SysWriteBufFailedWriteIsMinus1WithoutALine)
{
    // /dev/full opens normally and fails each write with ENOSPC, which separates a write error
    // from an open error.
    EXPECT_EQ(sys_write_buf("/dev/full", "x", 1), -1);
    EXPECT_EQ(record_events(), events{});
}

// A write that the kernel cuts short is a failure: under a file-size limit of 2 bytes (and
// SIGXFSZ ignored), write() stores "WX" of "WXYZ" and returns 2.
TEST_F(Util, SysWriteBufShortWriteIsMinus1)
{
    scoped_temp_dir dir;
    const std::string path = dir.path + "/attr";
    ASSERT_TRUE(write_file(path, "abcdef"));
    // The size limit and the ignored signal would otherwise stay with the test process and affect
    // later tests.
    const pid_t pid = fork();
    if (pid == 0) {
        const struct rlimit limit = {2, 2};
        if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(2);
        _exit(sys_write_buf(path.c_str(), "WXYZ", 4) == -1 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The limit stops new bytes at offset 2 but does not shorten the file, so the old "cdef"
    // remains after "WX".
    EXPECT_EQ(read_file(path), "WXcdef");
}

TEST_F(Util, FileHelpersLeaveNoDescriptorOpen)
{
    scoped_temp_dir dir;
    const std::string path = dir.path + "/f";
    ASSERT_TRUE(write_file(path, "12345"));
    const std::vector<int> before = open_fds();
    char buf[SYS_READ_MAX];
    // Success, a failed read or write after a successful open, and a failed open are each tried
    // for both helpers; the results are ignored because only the descriptors matter here.
    sys_read_buf(path.c_str(), buf);
    sys_read_buf(dir.path.c_str(), buf);
    sys_read_buf((dir.path + "/none").c_str(), buf);
    sys_write_buf(path.c_str(), "x", 1);
    sys_write_buf("/dev/full", "x", 1);
    sys_write_buf((dir.path + "/none").c_str(), "x", 1);
    EXPECT_EQ(open_fds(), before);
}

class MacInfo : public Util {
protected:
    void SetUp() override
    {
        Util::SetUp();
        // A skip or fatal failure in SetUp keeps the test body from running, but TearDown still
        // runs.
        REQUIRE_SANDBOX();
        ASSERT_TRUE(tmpfs_over("/opt"));
    }
    void TearDown() override
    {
        Util::TearDown();
        // Without the sandbox no tmpfs was mounted, and this umount would then be aimed at the
        // machine's real /opt.
        if (sandbox_missing().empty())
            umount("/opt");
    }
};

TEST_F(MacInfo, ReadableFileOf1To254BytesIsPresent)
{
    const std::string path = WIFI_MAC_INFO_PATH;
    const std::string ok = "E wifi-util.cpp wifi_check_mac_info: Successfully read " + path;
    const std::string bad5 =
        "E wifi-util.cpp wifi_check_mac_info: Failed to open/read " + path + " err = -5";
    const std::string bad2 =
        "E wifi-util.cpp wifi_check_mac_info: Failed to open/read " + path + " err = -2";
    const struct {
        const char *what;
        int size; // -1: no file, -2: a folder
        bool present;
        // A failed open leaves two lines, one from sys_read_buf and one from its caller; a -5
        // leaves only the caller's.
        events lines;
    } cases[] = {
        {"missing", -1, false, {read_error(path, "No such file or directory"), bad2}},
        {"empty", 0, false, {bad5}},
        {"one byte", 1, true, {ok}},
        {"254 bytes", 254, true, {ok}},
        {"255 bytes", 255, false, {bad5}},
        {"4 KiB", 4096, false, {bad5}},
        {"a folder", -2, false, {bad5}},
    };
    ASSERT_EQ(mkdir("/opt/etc", 0755), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        record_clear();
        // The previous case may have left a file or a folder, so both removals are tried and the
        // one that does not fit simply fails.
        rmdir(path.c_str());
        unlink(path.c_str());
        if (c.size >= 0) {
            // The content is all NUL bytes, so presence has to follow from the number of bytes
            // read, not from any text.
            ASSERT_TRUE(write_file(path, std::string(static_cast<size_t>(c.size), '\0')));
        } else if (c.size == -2) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        }
        EXPECT_EQ(wifi_check_mac_info(), c.present);
        EXPECT_EQ(record_events(), c.lines);
    }
}

TEST_F(MacInfo, UnreadableFileIsMissingWithThePermissionText)
{
    ASSERT_EQ(mkdir("/opt/etc", 0755), 0);
    ASSERT_TRUE(write_file(WIFI_MAC_INFO_PATH, "02:00:00:00:00:01\n", 0000));
    const int status = without_capabilities(
        [](const std::string &path) {
            record_clear();
            return !wifi_check_mac_info() &&
                   record_events() ==
                       events{read_error(path, "Permission denied"),
                              "E wifi-util.cpp wifi_check_mac_info: Failed to open/read " + path +
                                  " err = -2"};
        },
        WIFI_MAC_INFO_PATH);
    EXPECT_EQ(status, 0);
}

class Interface : public Util {
protected:
    void SetUp() override
    {
        Util::SetUp();
        REQUIRE_SANDBOX();
        ASSERT_TRUE(veth_add("wlan0", "02:11:22:33:44:55"));
        // Drops whatever the setup recorded, so that tests compare only lines from their own
        // calls.
        record_clear();
    }
    void TearDown() override
    {
        Util::TearDown();
        if (sandbox_missing().empty()) {
            // The next test creates wlan0 again, so the name must be free by then.
            EXPECT_TRUE(link_delete("wlan0"));
        }
    }
};

const char *const up_line =
    "D wifi-util.cpp wifi_interface_up: Successfully activated wireless interface";
const char *const down_line =
    "D wifi-util.cpp wifi_interface_down: Successfully de-activated wireless interface";

TEST_F(Interface, UpAndDownChangeOnlyIffUpAndSetIffDynamic)
{
    // Sets extra flags that a call overwriting the whole flag word, instead of changing single
    // bits, would lose.
    ASSERT_EQ(run_tool({"ip", "link", "set", "wlan0", "allmulticast", "on", "promisc", "on"}), 0);
    const long before = link_flags("wlan0");
    ASSERT_GE(before, 0);
    // Both bits must start clear, or the comparisons below could not show that the calls set them.
    ASSERT_EQ(before & (IFF_UP | IFF_DYNAMIC), 0);
    ASSERT_NE(before & (IFF_BROADCAST | IFF_MULTICAST | IFF_ALLMULTI | IFF_PROMISC), 0);

    EXPECT_TRUE(wifi_interface_up("wlan0"));
    const long up = link_flags("wlan0");
    EXPECT_EQ(up, before | IFF_UP | IFF_DYNAMIC);
    EXPECT_TRUE(wifi_interface_up("wlan0")); // already up
    EXPECT_EQ(link_flags("wlan0"), up);

    EXPECT_TRUE(wifi_interface_down("wlan0"));
    // Taking the interface down clears IFF_UP alone; the IFF_DYNAMIC set on the way up stays.
    EXPECT_EQ(link_flags("wlan0"), up & ~IFF_UP);
    EXPECT_TRUE(wifi_interface_down("wlan0")); // already down
    EXPECT_EQ(link_flags("wlan0"), before | IFF_DYNAMIC);
    // Repeated calls count as successes and log again, so four calls give four lines.
    EXPECT_EQ(record_events(), (events{up_line, up_line, down_line, down_line}));
}

TEST_F(Interface, DownOfADownInterfaceOnlySetsIffDynamic)
{
    const long before = link_flags("wlan0");
    EXPECT_TRUE(wifi_interface_down("wlan0"));
    // The interface was down already, yet the call still adds IFF_DYNAMIC.
    EXPECT_EQ(link_flags("wlan0"), before | IFF_DYNAMIC);
    EXPECT_EQ(record_events(), events{down_line});
}

TEST_F(Interface, UnknownNameFailsWithoutALine)
{
    EXPECT_FALSE(wifi_interface_up("wlan9"));
    EXPECT_FALSE(wifi_interface_down("wlan9"));
    EXPECT_FALSE(wifi_interface_up(""));
    EXPECT_EQ(record_events(), events{});
    // Failed calls must not fall back on the interface that does exist.
    EXPECT_EQ(link_flags("wlan0") & IFF_UP, 0);
}

TEST_F(Interface, LongNamesActOnTheInterfaceNamedByTheirFirst15Bytes)
{
    // Linux interface names hold 15 bytes plus a terminator, so this is the longest possible. Its
    // peer is "wlan0abcdefgh-p", also 15 bytes.
    const std::string name15 = "wlan0abcdefghij";
    ASSERT_TRUE(veth_add(name15));
    EXPECT_TRUE(wifi_interface_up((name15 + "k").c_str()));
    // 31 bytes in all, cut to the same first 15 as the 16-byte name before it.
    EXPECT_TRUE(wifi_interface_up((name15 + "KLMNOPQRSTUVWXYZ").c_str()));
    EXPECT_NE(link_flags(name15) & IFF_UP, 0);
    EXPECT_TRUE(wifi_interface_down((name15 + "zz").c_str()));
    EXPECT_EQ(link_flags(name15) & (IFF_UP | IFF_DYNAMIC), IFF_DYNAMIC);
    EXPECT_EQ(link_flags("wlan0") & IFF_UP, 0);
    // The fixture's TearDown deletes only wlan0, so this second veth is removed here.
    EXPECT_TRUE(link_delete(name15));
}

TEST_F(Interface, NoDescriptorIsLeftOpenOnAnyPath)
{
    const std::vector<int> before = open_fds();
    wifi_interface_up("wlan0");
    wifi_interface_down("wlan0");
    // An unknown name takes the failure path, which has to close its descriptors just as the
    // successful calls above do.
    wifi_interface_up("nosuchif");
    wifi_interface_down("nosuchif");
    EXPECT_EQ(open_fds(), before);
}
