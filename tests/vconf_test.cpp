// SPDX-License-Identifier: MIT
// The host stand-in of the configuration store: one file per key, written atomically.
#include "sandbox.h"

#include <vconf.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace {

// A store rooted in a fresh temporary folder.
class Vconf : public testing::Test {
protected:
    scoped_temp_dir dir;
    std::string root;
    void SetUp() override
    {
        root = dir.path + "/store";
        setenv("VCONF_ROOT", root.c_str(), 1);
    }
    void TearDown() override { unsetenv("VCONF_ROOT"); }
};

std::string get(const char *key)
{
    char *value = vconf_get_str(key);
    const std::string text = value != nullptr ? value : "<none>";
    free(value);
    return text;
}

// Every entry under PATH, folders with a trailing '/', sorted.
std::vector<std::string> tree(const std::string &path, const std::string &prefix = "")
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (e->d_type == DT_DIR) {
            names.push_back(prefix + name + "/");
            for (const std::string &sub : tree(path + "/" + name, prefix + name + "/"))
                names.push_back(sub);
        } else {
            names.push_back(prefix + name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_F(Vconf, StoresTheValueBytesInOneFilePerKey)
{
    EXPECT_EQ(get("db/wifi/bssid_address"), "<none>");
    EXPECT_EQ(vconf_set_str("db/wifi/bssid_address", "02:AA:BB:CC:DD:EE"), 0);
    EXPECT_EQ(get("db/wifi/bssid_address"), "02:AA:BB:CC:DD:EE");
    EXPECT_EQ(read_file(root + "/db/wifi/bssid_address"), "02:AA:BB:CC:DD:EE");
    EXPECT_EQ(vconf_set_str("db/wifi/bssid_address", ""), 0);
    EXPECT_EQ(get("db/wifi/bssid_address"), "");
    EXPECT_EQ(vconf_set_str("top", "line\nnext"), 0);
    EXPECT_EQ(get("top"), "line\nnext");

    struct stat st;
    ASSERT_EQ(stat((root + "/db/wifi/bssid_address").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((root + "/db/wifi").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(tree(root),
              (std::vector<std::string>{"db/", "db/wifi/", "db/wifi/bssid_address", "top"}));
}

TEST_F(Vconf, MalformedKeysAndNullValuesAreRefusedUntouched)
{
    for (const char *key : {"", "/abs", "../x", "a/../x", "a//b", "a/./b", "a/.", "a/..", ".", "..",
                            "a/", "a b", "a\nb", "a\\b", "caf\xc3\xa9", "k*"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(vconf_set_str(key, "v"), -1);
        EXPECT_EQ(vconf_get_str(key), nullptr);
    }
    EXPECT_EQ(vconf_set_str(nullptr, "v"), -1);
    EXPECT_EQ(vconf_set_str("db/ok", nullptr), -1);
    EXPECT_EQ(vconf_set_str(std::string(256, 'k').c_str(), "v"), -1);
    EXPECT_EQ(access(root.c_str(), F_OK), -1);
    EXPECT_EQ(tree(dir.path), std::vector<std::string>{});

    EXPECT_EQ(vconf_set_str(std::string(255, 'k').c_str(), "v"), 0);
    EXPECT_EQ(vconf_set_str("a.b/_c-D/9", "v"), 0);
}

TEST_F(Vconf, AFailedWriteKeepsTheOldValueAndLeavesNoTemporaryFile)
{
    REQUIRE_SANDBOX();
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k"), 0);
    ASSERT_EQ(vconf_set_str("db/key", "old"), 0);
    const std::vector<std::string> before = tree(root);

    EXPECT_EQ(vconf_set_str("db/key", std::string(256 * 1024, 'x').c_str()), -1); // full
    EXPECT_EQ(get("db/key"), "old");
    EXPECT_EQ(tree(root), before);

    ASSERT_EQ(mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(vconf_set_str("db/key", "new"), -1); // read-only
    EXPECT_EQ(vconf_set_str("db/other/key", "new"), -1);
    EXPECT_EQ(get("db/key"), "old");
    EXPECT_EQ(tree(root), before);
    umount(root.c_str());
}

TEST_F(Vconf, ARootThatIsAFileRefuses)
{
    ASSERT_TRUE(write_file(root, "not a folder"));
    EXPECT_EQ(vconf_set_str("db/key", "v"), -1);
    EXPECT_EQ(read_file(root), "not a folder");
}

TEST_F(Vconf, ConcurrentWritersNeverLeaveATornValue)
{
    const int writers = 8, rounds = 100;
    const size_t size = 20000; // more than one page, so a torn write would show
    ASSERT_EQ(vconf_set_str("db/race", std::string(size, 'a').c_str()), 0);
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; w++) {
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string value(size, static_cast<char>('b' + w));
            for (int i = 0; i < rounds; i++) {
                if (vconf_set_str("db/race", value.c_str()) != 0)
                    _exit(1);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    int torn = 0, reads = 0, failed = 0;
    while (!pids.empty()) {
        const std::string v = get("db/race");
        reads++;
        if (v.size() != size || v.find_first_not_of(v[0]) != std::string::npos)
            torn++;
        for (auto it = pids.begin(); it != pids.end();) {
            int status = 0;
            if (waitpid(*it, &status, WNOHANG) != *it) {
                ++it;
                continue;
            }
            failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
            it = pids.erase(it);
        }
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(tree(root), (std::vector<std::string>{"db/", "db/race"}));
}
