// SPDX-License-Identifier: MIT
// The host stand-in of the configuration store: one file per key, written atomically and
// durably, confined to its root.
#include "record.h"
#include "sandbox.h"

#include <vconf.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace {

// What this program's fsync does besides syncing (the store's calls come here).
struct fsync_double {
    std::string key_file; // when set, each call notes what this file holds at that moment
    int paused = -1;      // when set, a call on a plain file writes a byte here,
    int resume = -1;      // then waits for one here
    std::string swap;     // when set, a call on a plain file puts in its name's place a link
                          // to this file ("@..."), or a plain file holding this
};

fsync_double &fsync_watch()
{
    static fsync_double d;
    return d;
}

std::string fd_path(int fd)
{
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "?";
}

// What the file open at FD holds (the store opens its temporary file write-only).
std::string fd_content(int fd)
{
    return read_file("/proc/self/fd/" + std::to_string(fd));
}

} // namespace

// Records "fsync of the folder PATH" or "fsync of a file holding 'TEXT'", with what the
// watched key's file holds then, and syncs.
extern "C" int fsync(int fd)
{
    fsync_double &d = fsync_watch();
    struct stat st;
    if (fstat(fd, &st) == 0) {
        std::string what = S_ISDIR(st.st_mode) ? "fsync of the folder " + fd_path(fd)
                                               : "fsync of a file holding '" + fd_content(fd) + "'";
        if (!d.key_file.empty())
            what += ", the key holding '" + read_file(d.key_file) + "'";
        record_call(what);
        if (S_ISREG(st.st_mode) && !d.swap.empty()) { // as the folder's owner might
            const std::string path = fd_path(fd), other = path + ".swap";
            if ((d.swap[0] == '@' ? symlink(d.swap.c_str() + 1, other.c_str()) != 0
                                  : !write_file(other, d.swap)) ||
                rename(other.c_str(), path.c_str()) != 0)
                return -1;
        }
        char byte = 0;
        if (S_ISREG(st.st_mode) && d.paused >= 0 &&
            (write(d.paused, &byte, 1) != 1 || read(d.resume, &byte, 1) != 1))
            return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

// The file that the next look at the name of a lock file puts in that name's place, between
// the look and what comes after it (empty: none).
std::string &lock_swap()
{
    static std::string path;
    return path;
}

} // namespace

// Looks as the system's does, then puts lock_swap() in place of a lock file looked at.
extern "C" int fstatat(int dir, const char *path, struct stat *st, int flags) noexcept
{
    const int result = static_cast<int>(syscall(SYS_newfstatat, dir, path, st, flags));
    if (strcmp(path, ".vconf-lock") == 0 && !lock_swap().empty()) {
        (void)renameat(AT_FDCWD, lock_swap().c_str(), dir, path);
        lock_swap().clear();
    }
    return result;
}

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

// Every entry under PATH as tree() lists it, with each file's content and each link's target.
std::vector<std::string> snapshot(const std::string &path)
{
    std::vector<std::string> entries;
    for (const std::string &name : tree(path)) {
        const std::string full = path + "/" + name;
        char target[PATH_MAX];
        const ssize_t n = readlink(full.c_str(), target, sizeof target);
        if (n >= 0)
            entries.push_back(name + " -> " + std::string(target, static_cast<size_t>(n)));
        else if (name.back() == '/')
            entries.push_back(name);
        else
            entries.push_back(name + " = " + read_file(full));
    }
    return entries;
}

// Switches this process to user and group ID; false when it cannot.
bool become(unsigned id)
{
    return setgroups(0, nullptr) == 0 && setresgid(id, id, id) == 0 && setresuid(id, id, id) == 0;
}

// A child process that, as user and group ID, runs TAKE and, when it has reported TAKE's
// result, stays until released (or for 3 s): so that what TAKE opened or locked stays so.
struct held_by {
    pid_t pid = -1;
    int release = -1;
    int took = -1; // TAKE's result, 77 when the child could not become ID
    held_by(unsigned id, const std::function<int()> &take)
    {
        int ready[2], go[2];
        if (pipe(ready) != 0)
            return;
        if (pipe(go) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            char result = become(id) ? static_cast<char>(take()) : 77;
            alarm(3); // should the test never release it
            (void)!write(ready[1], &result, 1);
            (void)!read(go[0], &result, 1);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        release = go[1];
        char result = -1;
        took = read(ready[0], &result, 1) == 1 ? result : -1;
        close(ready[0]);
    }
    ~held_by()
    {
        close(release);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    held_by(const held_by &) = delete;
    held_by &operator=(const held_by &) = delete;
};

// WORK's result as user and group ID ran it, in a child process; 77 when it could not be.
int as_user(unsigned id, const std::function<int()> &work)
{
    return held_by(id, work).took;
}

#define REQUIRE_OTHER_USERS()                                                                      \
    do {                                                                                           \
        if (as_user(owner_id, [] { return 0; }) != 0)                                              \
            GTEST_SKIP() << "this process cannot act as another user";                             \
    } while (0)

double seconds_now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What WORK wrote on this process's standard error; its result goes to *STATUS.
std::string stderr_of(const std::function<int()> &work, int *status)
{
    const int sink = memfd_create("stderr", MFD_CLOEXEC);
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (sink < 0 || saved < 0 || dup2(sink, STDERR_FILENO) < 0) {
        *status = -2;
        return "<stderr not caught>";
    }
    *status = work();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text = read_file("/proc/self/fd/" + std::to_string(sink));
    close(sink);
    return text;
}

const char *const key = "db/wifi/bssid_address";
const unsigned owner_id = 4242, stranger_id = 4343; // the store's user, and any other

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
    EXPECT_EQ(tree(root), (std::vector<std::string>{".vconf-lock", "db/", "db/wifi/",
                                                    "db/wifi/bssid_address", "top"}));
}

TEST_F(Vconf, MalformedKeysAndNullValuesAreRefusedUntouched)
{
    for (const char *key :
         {"", "/abs", "../x", "a/../x", "a//b", "a/./b", "a/.", "a/..", ".", "..", "a/", "a b",
          "a\nb", "a\\b", "caf\xc3\xa9", "k*",
          // names of the store's own, which its clean-up may remove
          "db/wifi/.vconf-a.tmp", ".vconf-1-0.tmp", ".vconf-lock", ".vconf-/k", "db/.vconf-x/k"}) {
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
    for (const char *near :
         {".vconf", ".v", "a/.vconf.tmp", "a/vconf-1-0.tmp", "a/x.vconf-1.tmp"}) {
        SCOPED_TRACE(near);
        EXPECT_EQ(vconf_set_str(near, "v"), 0);
        EXPECT_EQ(get(near), "v");
    }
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
            // A write may fail only as the bounded wait for the lock lets it: when the
            // others kept the lock past the 100 ms, a write goes on without it and says so,
            // and then it, or a writer that held the lock and whose file it replaced under
            // it, fails rather than keep a value it cannot vouch for. A writer's exit status
            // has 2 set when it went on without the lock, and 1 when one of its writes failed
            // without its own word of that, which only such a writer may cause.
            const std::string value(size, static_cast<char>('b' + w));
            bool without = false, unexplained = false;
            for (int i = 0; i < rounds; i++) {
                int status = -1;
                const std::string said =
                    stderr_of([&] { return vconf_set_str("db/race", value.c_str()); }, &status);
                const bool noted =
                    said.find("the store's lock is held elsewhere") != std::string::npos;
                without = without || noted;
                unexplained = unexplained || (status != 0 && !noted);
            }
            _exit((unexplained ? 1 : 0) | (without ? 2 : 0));
        }
        pids.push_back(pid);
    }
    int torn = 0, reads = 0, failed = 0, unexplained = 0, without = 0;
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
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            failed += code < 0 || code > 3;
            unexplained += code == 1 || code == 3;
            without += code == 2 || code == 3;
            it = pids.erase(it);
        }
    }
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(unexplained == 0 || without > 0)
        << unexplained << " writers failed with no writer having gone on without the lock";
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(tree(root), (std::vector<std::string>{".vconf-lock", "db/", "db/race"}));
}

// The order that keeps a value through a power cut, seen in every build (the device stage's
// power cuts show what each fsync's absence costs).
TEST_F(Vconf, TheValueIsSyncedBeforeTheRenameAndTheFolderAfterIt)
{
    ASSERT_EQ(vconf_set_str(key, "old"), 0);
    fsync_watch().key_file = root + "/" + key;
    record_clear();
    const int status = vconf_set_str(key, "new");
    fsync_watch().key_file.clear();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(record_events(),
              (std::vector<std::string>{"fsync of a file holding 'new', the key holding 'old'",
                                        "fsync of the folder " + root +
                                            "/db/wifi, the key holding 'new'"}));
}

TEST_F(Vconf, TheFoldersAWriteMakesAreSyncedIntoTheirParents)
{
    record_clear();
    EXPECT_EQ(vconf_set_str(key, "v"), 0);
    EXPECT_EQ(record_events(),
              (std::vector<std::string>{
                  "fsync of the folder " + dir.path, "fsync of the folder " + root,
                  "fsync of the folder " + root + "/db", "fsync of a file holding 'v'",
                  "fsync of the folder " + root + "/db/wifi"}));
}

TEST_F(Vconf, TheValueLimitIsTheSameForWritingAndReading)
{
    const size_t most = 1 << 20;
    EXPECT_EQ(vconf_set_str(key, std::string(most, 'a').c_str()), 0);
    EXPECT_EQ(get(key), std::string(most, 'a'));
    EXPECT_EQ(vconf_set_str(key, std::string(most + 1, 'b').c_str()), -1);
    EXPECT_EQ(get(key), std::string(most, 'a'));
    ASSERT_TRUE(write_file(root + "/" + key, std::string(most + 1, 'c'))); // not the store's
    EXPECT_EQ(get(key), "<none>");
}

namespace {

// The bytes that this thread's reads have given it, as its /proc/.../io counts them (its own
// reads of that file included).
long long bytes_read()
{
    const std::string io = read_file("/proc/thread-self/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : atoll(io.c_str() + at + 7);
}

} // namespace

TEST_F(Vconf, AReadOfAFileFarPastTheLimitTakesNoneOfIt)
{
    // 256 MiB that take no room on the disk: a read that took it whole would hold it all.
    ASSERT_EQ(vconf_set_str(key, "old"), 0);
    ASSERT_EQ(truncate((root + "/" + key).c_str(), 256 << 20), 0);
    const long long before = bytes_read();
    const std::string value = get(key);
    const long long taken = bytes_read() - before;
    ASSERT_GE(before, 0);
    EXPECT_EQ(value, "<none>");
    EXPECT_LT(taken, 4096) << "bytes read"; // what reading the count itself took
}

TEST_F(Vconf, AReadGivesNoValueAtOnceForAnythingButAPlainFileOrOnAReadError)
{
    REQUIRE_SANDBOX();
    ASSERT_EQ(vconf_set_str(key, "old"), 0);
    const std::string file = root + "/" + key;
    // Each case puts something in place of the key's file: a read must not wait for a writer
    // that never comes, nor give a value that it could not read.
    const struct {
        const char *what;
        int (*place)(const char *path);
    } cases[] = {
        {"a FIFO", [](const char *path) { return mkfifo(path, 0644); }},
        {"a device", // bound over a file: a user namespace (a build root's) may make no node
         [](const char *path) {
             return write_file(path, "") ? mount("/dev/null", path, nullptr, MS_BIND, nullptr) : -1;
         }},
        {"a plain file whose read fails",
         [](const char *path) { // this process's memory: reading at 0 gives EIO
             return write_file(path, "") ? mount("/proc/self/mem", path, nullptr, MS_BIND, nullptr)
                                         : -1;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(unlink(file.c_str()), 0);
        const pid_t reader = fork(); // whose memory it is, for the last case
        if (reader == 0) {
            if (c.place(file.c_str()) != 0)
                _exit(2);
            alarm(2); // a read that blocks ends here, and fails the case
            char *value = vconf_get_str(key);
            _exit(value == nullptr ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(reader, &status, 0), reader);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        umount(file.c_str());
    }
    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_EQ(vconf_set_str(key, "new"), 0);
    EXPECT_EQ(get(key), "new");
}

TEST_F(Vconf, AWriteRemovesWhatInterruptedWritesLeftInItsFolder)
{
    ASSERT_EQ(vconf_set_str(key, "old"), 0);
    ASSERT_EQ(vconf_set_str("db/other", "x"), 0);
    ASSERT_EQ(vconf_set_str("db/wifi/calibration.tmp", "kept"), 0); // a key, of 11 bytes or more
    ASSERT_TRUE(write_file(dir.path + "/outside", "outside"));
    const std::string wifi = root + "/db/wifi/";
    // Left by writers cut short, this process's own first name among them (ids repeat).
    for (const std::string &name : {".vconf-" + std::to_string(getpid()) + "-0.tmp",
                                    std::string(".vconf-1-0.tmp"), std::string(".vconf-77-99.tmp")})
        ASSERT_TRUE(write_file(wifi + name, "02:AB:CD"));
    ASSERT_EQ(symlink((dir.path + "/outside").c_str(), (wifi + ".vconf-2-0.tmp").c_str()), 0);
    // Not a temporary file of the store's, or not in the key's folder.
    ASSERT_TRUE(write_file(wifi + "notes.tmp", "kept"));
    ASSERT_TRUE(write_file(wifi + ".vconf-notes", "kept"));
    ASSERT_TRUE(write_file(root + "/db/.vconf-3-0.tmp", "kept"));

    EXPECT_EQ(vconf_set_str(key, "new"), 0);
    EXPECT_EQ(get(key), "new");
    EXPECT_EQ(snapshot(dir.path),
              (std::vector<std::string>{
                  "outside = outside", "store/", "store/.vconf-lock = ", "store/db/",
                  "store/db/.vconf-3-0.tmp = kept", "store/db/other = x", "store/db/wifi/",
                  "store/db/wifi/.vconf-notes = kept", "store/db/wifi/bssid_address = new",
                  "store/db/wifi/calibration.tmp = kept", "store/db/wifi/notes.tmp = kept"}));
}

TEST_F(Vconf, ALiveWritersTemporaryFileIsLeftAlone)
{
    ASSERT_EQ(vconf_set_str(key, "old"), 0);
    const std::string wifi = root + "/db/wifi/";
    int paused[2], resume[2];
    ASSERT_EQ(pipe(paused), 0);
    ASSERT_EQ(pipe(resume), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        close(paused[0]);
        close(resume[1]);
        fsync_watch().paused = paused[1];
        fsync_watch().resume = resume[0];
        _exit(vconf_set_str(key, "live") == 0 ? 0 : 1);
    }
    close(paused[1]);
    close(resume[0]);
    char byte = 0;
    const bool stopped = read(paused[0], &byte, 1) == 1; // the writer is in its fsync
    const std::string live = ".vconf-" + std::to_string(writer) + "-0.tmp";
    // And a leftover of the name that this process picks first, which it may not remove now.
    const std::string mine = ".vconf-" + std::to_string(getpid()) + "-0.tmp";
    EXPECT_TRUE(write_file(wifi + mine, "left"));

    EXPECT_EQ(vconf_set_str(key, "meanwhile"), 0);
    EXPECT_EQ(get(key), "meanwhile");
    EXPECT_EQ(read_file(wifi + live), "live");
    EXPECT_EQ(read_file(wifi + mine), "left");

    if (stopped) { // else the writer is gone, and a write here would raise SIGPIPE
        EXPECT_EQ(write(resume[1], &byte, 1), 1);
    }
    close(resume[1]);
    close(paused[0]);
    int status = -1;
    EXPECT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(get(key), "live");
    EXPECT_EQ(tree(root), (std::vector<std::string>{".vconf-lock", "db/", "db/wifi/",
                                                    "db/wifi/" + mine, "db/wifi/bssid_address"}));

    EXPECT_EQ(vconf_set_str(key, "later"), 0); // alone now: the leftover goes
    EXPECT_EQ(tree(root), (std::vector<std::string>{".vconf-lock", "db/", "db/wifi/",
                                                    "db/wifi/bssid_address"}));
}

TEST_F(Vconf, ALinkInTheKeysPathIsRefusedAndNothingMoves)
{
    // Each case replaces one level of db/wifi/bssid_address by a link to TARGET; "moved"
    // is where the level's own folder or file went, so that a link to it stays in the root.
    // Outside the root a copy of the store's shape waits under outside/.
    const struct {
        const char *level;
        std::string target; // relative to the level's folder; "@" stands for the outside/ folder
    } cases[] = {
        {"db", "@/db"},
        {"db", "moved"},
        {"db", "@/nowhere"},
        {"db/wifi", "@/db/wifi"},
        {"db/wifi", "../moved"},
        {"db/wifi", "@/nowhere"},
        {"db/wifi/bssid_address", "@/db/wifi/bssid_address"},
        {"db/wifi/bssid_address", "../../moved"},
        {"db/wifi/bssid_address", "@/nowhere"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.level) + " -> " + c.target);
        scoped_temp_dir here;
        const std::string store = here.path + "/store", outside = here.path + "/outside";
        setenv("VCONF_ROOT", store.c_str(), 1);
        ASSERT_EQ(vconf_set_str(key, "old"), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((outside + "/db").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((outside + "/db/wifi").c_str(), 0755), 0);
        ASSERT_TRUE(write_file(outside + "/db/wifi/bssid_address", "outside"));
        const std::string level = store + "/" + c.level;
        ASSERT_EQ(rename(level.c_str(), (store + "/moved").c_str()), 0);
        std::string target = c.target;
        if (target[0] == '@')
            target = outside + target.substr(1);
        ASSERT_EQ(symlink(target.c_str(), level.c_str()), 0);
        const std::vector<std::string> before = snapshot(here.path);

        EXPECT_EQ(vconf_set_str(key, "new"), -1);
        EXPECT_EQ(snapshot(here.path), before);
        EXPECT_EQ(get(key), "<none>"); // a read does not follow it either
    }
}

TEST_F(Vconf, TheRootMayBeBehindALinkButNotBeOne)
{
    ASSERT_EQ(mkdir((dir.path + "/data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir.path + "/data/store").c_str(), 0755), 0);
    ASSERT_EQ(symlink("data", (dir.path + "/lib").c_str()), 0);
    // /var/lib linked to a data partition, say: followed.
    setenv("VCONF_ROOT", (dir.path + "/lib/store").c_str(), 1);
    EXPECT_EQ(vconf_set_str(key, "behind"), 0);
    EXPECT_EQ(get(key), "behind");
    EXPECT_EQ(read_file(dir.path + "/data/store/" + key), "behind");

    // The root's own name may be replaced by its owner, the store's user: not followed.
    for (const char *target : {"data/store", "data/nowhere"}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(symlink(target, root.c_str()), 0);
        setenv("VCONF_ROOT", root.c_str(), 1);
        const std::vector<std::string> before = snapshot(dir.path);
        EXPECT_EQ(vconf_set_str(key, "linked"), -1);
        EXPECT_EQ(get(key), "<none>");
        EXPECT_EQ(snapshot(dir.path), before);
        ASSERT_EQ(unlink(root.c_str()), 0);
    }
}

TEST_F(Vconf, NoSpellingOfTheRootLetsALinkStandForItOrALevelUnderIt)
{
    // "@" stands for the store's root folder, "~" for the folder that holds it.
    const struct {
        const char *spelling;
        bool refused; // a ".." in it: it would follow the levels before it
    } spellings[] = {
        {"@", false},
        {"@/", false},
        {"@//", false},
        {"@/.", false},
        {"@/./", false},
        {"@/.//./", false},
        {"~//store", false},
        {"~/./store/", false},
        {"@/db/..", true},
        {"@/db/wifi/../..", true},
        {"~/store/../store", true},
        {"@/..", true},
    };
    // The level replaced by a link to where it was moved, a copy of the store's shape.
    const char *const levels[] = {"", "store", "store/db", "store/db/wifi",
                                  "store/db/wifi/bssid_address"};
    for (const auto &s : spellings) {
        for (const char *level : levels) {
            SCOPED_TRACE(std::string(s.spelling) + ", a link in place of '" + level + "'");
            scoped_temp_dir here;
            const std::string store = here.path + "/store";
            setenv("VCONF_ROOT", store.c_str(), 1);
            ASSERT_EQ(vconf_set_str(key, "old"), 0);
            const bool linked = *level != '\0';
            if (linked) {
                const std::string path = here.path + "/" + level, moved = here.path + "/moved";
                ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
                ASSERT_EQ(symlink(moved.c_str(), path.c_str()), 0);
            }
            std::string spelling = s.spelling;
            spelling = (spelling[0] == '@' ? store : here.path) + spelling.substr(1);
            setenv("VCONF_ROOT", spelling.c_str(), 1);
            const std::vector<std::string> before = snapshot(here.path);

            if (s.refused || linked) {
                EXPECT_EQ(vconf_set_str(key, "new"), -1);
                EXPECT_EQ(get(key), "<none>");
                EXPECT_EQ(snapshot(here.path), before);
            } else {
                EXPECT_EQ(vconf_set_str(key, "new"), 0);
                EXPECT_EQ(get(key), "new");
                EXPECT_EQ(read_file(store + "/" + key), "new");
            }
        }
    }
}

TEST_F(Vconf, NoOtherUserCanTakeTheStoresLockAndItsOwnerDelaysAWriteABoundedTime)
{
    REQUIRE_OTHER_USERS();
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(chown(root.c_str(), owner_id, owner_id), 0);
    ASSERT_EQ(as_user(owner_id, [] { return vconf_set_str(key, "old"); }), 0);
    const std::string wifi = root + "/db/wifi/", leftover = wifi + ".vconf-1-0.tmp";
    const std::string lock = root + "/.vconf-lock";

    // Any other user: every folder of the store locked, and the lock file out of reach.
    {
        ASSERT_TRUE(write_file(leftover, "left"));
        held_by stranger(stranger_id, [&] {
            for (const std::string &folder : {root, root + "/db", wifi}) {
                const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
                if (fd < 0 || flock(fd, LOCK_EX) != 0)
                    return 1;
            }
            return open(lock.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 2;
        });
        ASSERT_EQ(stranger.took, 0);
        const double start = seconds_now();
        EXPECT_EQ(vconf_set_str(key, "new"), 0);
        EXPECT_LT(seconds_now() - start, 0.1);
        EXPECT_EQ(get(key), "new");
        EXPECT_EQ(read_file(leftover), "<missing>"); // the lock was had, alone
    }

    // The owner, who may open the lock file, holding it: written, past the bound, without the
    // clean-up; once the owner lets go, the next write removes the leftover.
    ASSERT_TRUE(write_file(leftover, "left"));
    {
        held_by owner(owner_id, [&] {
            const int fd = open(lock.c_str(), O_RDWR);
            struct flock l = {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET; // all of it
            return fd >= 0 && fcntl(fd, F_OFD_SETLK, &l) == 0 ? 0 : 1;
        });
        ASSERT_EQ(owner.took, 0);
        const double start = seconds_now();
        EXPECT_EQ(vconf_set_str(key, "held"), 0);
        const double waited = seconds_now() - start;
        EXPECT_GE(waited, 0.1);
        EXPECT_LT(waited, 0.5);
        EXPECT_EQ(get(key), "held");
        EXPECT_EQ(read_file(leftover), "left");
    }
    EXPECT_EQ(vconf_set_str(key, "later"), 0);
    EXPECT_EQ(get(key), "later");
    EXPECT_EQ(read_file(leftover), "<missing>");
}

TEST_F(Vconf, RootAndTheStoresUserShareOneStoreWhicheverWritesFirst)
{
    REQUIRE_OTHER_USERS();
    for (const bool root_first : {true, false}) {
        SCOPED_TRACE(root_first ? "root first" : "the store's user first");
        scoped_temp_dir here;
        const std::string root = here.path + "/store";
        setenv("VCONF_ROOT", root.c_str(), 1);
        ASSERT_EQ(chmod(here.path.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(chown(root.c_str(), owner_id, owner_id), 0);
        // Each write by the one or the other, in turn; each makes something new.
        const char *const writes[][2] = {
            {key, "first"}, {key, "second"}, {"db/wifi/other", "third"}, {"db/more/key", "fourth"},
            {key, "fifth"},
        };
        bool by_root = root_first;
        for (const auto &w : writes) {
            SCOPED_TRACE(std::string(w[0]) + " = " + w[1] +
                         (by_root ? " by root" : " by the user"));
            // Each with the lock that the first writer made, saying nothing.
            const auto write = [&] {
                int status = -1;
                const std::string said =
                    stderr_of([&] { return vconf_set_str(w[0], w[1]); }, &status);
                return said.empty() ? status : 1;
            };
            EXPECT_EQ(by_root ? write() : as_user(owner_id, write), 0);
            EXPECT_EQ(get(w[0]), w[1]);
            by_root = !by_root;
        }
        for (const std::string &name : tree(root)) {
            SCOPED_TRACE(name);
            struct stat st;
            ASSERT_EQ(lstat((root + "/" + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, owner_id);
            EXPECT_EQ(st.st_gid, owner_id);
            EXPECT_EQ(st.st_mode & 07777, name == ".vconf-lock" ? 0600u
                                          : name.back() == '/'  ? 0755u
                                                                : 0644u);
        }
        EXPECT_EQ(tree(root),
                  (std::vector<std::string>{".vconf-lock", "db/", "db/more/", "db/more/key",
                                            "db/wifi/", "db/wifi/bssid_address", "db/wifi/other"}));
    }
}

TEST_F(Vconf, AWriteSucceedsOnlyWhenItsFileIsTheKeysAndElseLeavesTheKeyAsItWas)
{
    // Swapped for a link or a file of the swapper's own, between the temporary file's fsync
    // and its rename.
    for (const bool had_value : {true, false}) {
        for (const char *swap : {"@outside", "planted"}) {
            SCOPED_TRACE(std::string(had_value ? "a value before, " : "no value before, ") +
                         "swapped for " + swap);
            scoped_temp_dir here;
            const std::string store = here.path + "/store";
            setenv("VCONF_ROOT", store.c_str(), 1);
            ASSERT_TRUE(write_file(here.path + "/outside", "outside"));
            ASSERT_EQ(vconf_set_str(had_value ? key : "db/wifi/other", "old"), 0);
            const std::vector<std::string> before = snapshot(here.path);
            fsync_watch().swap = swap[0] == '@' ? "@" + here.path + "/" + (swap + 1) : swap;
            const int status = vconf_set_str(key, "new");
            fsync_watch().swap.clear();
            EXPECT_EQ(status, -1);
            EXPECT_EQ(get(key), had_value ? "old" : "<none>");
            EXPECT_EQ(snapshot(here.path), before);
            EXPECT_EQ(vconf_set_str(key, "later"), 0); // nothing left in the way
            EXPECT_EQ(get(key), "later");
        }
    }
}

TEST_F(Vconf, OnlyALockFileThatNoOneButTheOwnerCanOpenIsLockedWithAndNothingPlantedMoves)
{
    REQUIRE_OTHER_USERS();
    // Each case puts something at <root>/.vconf-lock of a store that no one has written to yet,
    // as its owner may, or root for a file of another user's. OUTSIDE is a file of root's
    // beside the store, of mode 0666: the owner may link it even under the kernel's
    // protected_hardlinks, and any user may open it. While root writes, another user takes all
    // of the lock file for reading, where it can.
    const struct {
        const char *what;
        bool by_owner;
        int (*plant)(const char *lock, const char *outside);
        bool usable; // as the lock: the write cleans up and says nothing
    } cases[] = {
        {"a hard link to a file of root's outside the store that anyone may open", true,
         [](const char *lock, const char *outside) { return link(outside, lock); }, false},
        {"a hard link to a file of the owner's that no one else may open", true,
         [](const char *lock, const char *) {
             const std::string other = std::string(lock) + "-other";
             return write_file(other, "", 0600) ? link(other.c_str(), lock) : -1;
         },
         false},
        {"a plain file of the owner's that others may read", true,
         [](const char *lock, const char *) { return write_file(lock, "", 0644) ? 0 : -1; }, false},
        {"a plain file of another user's that no one else may open", false,
         [](const char *lock, const char *) {
             return write_file(lock, "", 0600) ? chown(lock, stranger_id, stranger_id) : -1;
         },
         false},
        {"a plain file of the owner's that no one else may open", true,
         [](const char *lock, const char *) { return write_file(lock, "planted", 0600) ? 0 : -1; },
         true},
        {"a link to a file of root's outside the store", true,
         [](const char *lock, const char *outside) { return symlink(outside, lock); }, false},
        {"a FIFO", true, [](const char *lock, const char *) { return mkfifo(lock, 0600); }, false},
        {"a folder", true, [](const char *lock, const char *) { return mkdir(lock, 0700); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scoped_temp_dir here;
        const std::string store = here.path + "/store", outside = here.path + "/outside";
        const std::string lock = store + "/.vconf-lock",
                          leftover = store + "/db/wifi/.vconf-1-0.tmp";
        setenv("VCONF_ROOT", store.c_str(), 1);
        ASSERT_EQ(chmod(here.path.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
        ASSERT_EQ(chown(store.c_str(), owner_id, owner_id), 0);
        ASSERT_TRUE(write_file(outside, "root's", 0666));
        ASSERT_EQ(chmod(outside.c_str(), 0666), 0); // whatever this process's umask
        const auto plant = [&] {
            return mkdir((store + "/db").c_str(), 0755) == 0 &&
                           mkdir((store + "/db/wifi").c_str(), 0755) == 0 &&
                           write_file(leftover, "left") &&
                           (!c.by_owner || c.plant(lock.c_str(), outside.c_str()) == 0)
                       ? 0
                       : 1;
        };
        ASSERT_EQ(as_user(owner_id, plant), 0);
        ASSERT_TRUE(c.by_owner || c.plant(lock.c_str(), outside.c_str()) == 0);
        struct stat planted, before;
        ASSERT_EQ(lstat(lock.c_str(), &planted), 0);
        ASSERT_EQ(stat(outside.c_str(), &before), 0);
        held_by stranger(stranger_id, [&] {
            const int fd = open(lock.c_str(), O_RDONLY | O_NONBLOCK);
            struct flock l = {};
            l.l_type = F_RDLCK;
            l.l_whence = SEEK_SET; // all of it
            return fd >= 0 && fcntl(fd, F_OFD_SETLK, &l) == 0 ? 1 : 0;
        });
        const bool stranger_holds = stranger.took == 1;
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, outside.c_str(),
                                    IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE),
                  0);

        int status = -1;
        const std::string said = stderr_of([] { return vconf_set_str(key, "new"); }, &status);
        char events[4096];
        const bool touched = read(watch, events, sizeof events) > 0;
        close(watch);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(get(key), "new");
        EXPECT_EQ(said, c.usable ? ""
                                 : "vconf: the store's lock file is not its own: writing "
                                   "without the lock or removing leftovers\n");
        EXPECT_EQ(read_file(leftover), c.usable ? "<missing>" : "left");
        EXPECT_FALSE(touched) << "the file outside the store was opened";
        EXPECT_FALSE(c.usable && stranger_holds) << "another user holds the lock";
        // What was planted, and the file outside, stay as they were.
        struct stat now;
        ASSERT_EQ(lstat(lock.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, planted.st_ino);
        EXPECT_EQ(now.st_mode, planted.st_mode);
        EXPECT_EQ(now.st_uid, planted.st_uid);
        EXPECT_EQ(now.st_gid, planted.st_gid);
        EXPECT_EQ(now.st_nlink, planted.st_nlink);
        ASSERT_EQ(stat(outside.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode, before.st_mode);
        EXPECT_EQ(now.st_uid, 0u);
        EXPECT_EQ(now.st_gid, 0u);
        EXPECT_EQ(now.st_nlink, before.st_nlink);
        EXPECT_EQ(read_file(outside), "root's");
    }
}

TEST_F(Vconf, ALockFileSwappedAfterItsLookIsRefusedAsWell)
{
    // The store's own lock file, swapped just after the write looked at its name for a hard
    // link to a file that anyone may open.
    ASSERT_EQ(vconf_set_str(key, "old"), 0);
    const std::string outside = dir.path + "/outside", planted = root + "/planted";
    const std::string leftover = root + "/db/wifi/.vconf-1-0.tmp";
    ASSERT_TRUE(write_file(outside, "anyone's", 0666));
    ASSERT_EQ(chmod(outside.c_str(), 0666), 0);
    ASSERT_EQ(link(outside.c_str(), planted.c_str()), 0);
    ASSERT_TRUE(write_file(leftover, "left"));
    lock_swap() = planted;
    int status = -1;
    const std::string said = stderr_of([] { return vconf_set_str(key, "new"); }, &status);
    const bool swapped = lock_swap().empty();
    lock_swap().clear();
    ASSERT_TRUE(swapped);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(get(key), "new");
    EXPECT_EQ(said, "vconf: the store's lock file is not its own: writing without the lock or "
                    "removing leftovers\n");
    EXPECT_EQ(read_file(leftover), "left");
    EXPECT_EQ(read_file(outside), "anyone's");
}

TEST_F(Vconf, TheOwnerHoldingTheStoresLockDelaysAWholeWriteBy100msAtMost)
{
    REQUIRE_SANDBOX();
    REQUIRE_OTHER_USERS();
    // On a tmpfs, whose fsyncs cost nothing: what the write takes is its wait for the lock.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    const std::string options =
        "mode=0755,uid=" + std::to_string(owner_id) + ",gid=" + std::to_string(owner_id);
    ASSERT_EQ(mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0);
    ASSERT_EQ(as_user(owner_id, [] { return vconf_set_str(key, "old"); }), 0);
    const std::string lock = root + "/.vconf-lock";
    const char *const no_cleanup = "vconf: the store's lock is held elsewhere: writing without "
                                   "removing leftovers\n";
    const char *const no_replace = "vconf: the store's lock is held elsewhere: replacing the "
                                   "value without it\n";
    // The bytes of the lock file that the owner holds, and what the write says of them.
    const struct {
        const char *what;
        off_t start, len; // len 0: to the end
        std::string said;
    } holds[] = {
        {"all of it", 0, 0, std::string(no_cleanup) + no_replace},
        {"the byte that writers at work share", 0, 1, no_cleanup},
        {"the byte held while a file is put in place", 1, 1, no_replace},
    };
    for (const auto &h : holds) {
        SCOPED_TRACE(h.what);
        held_by owner(owner_id, [&] {
            const int fd = open(lock.c_str(), O_RDWR);
            struct flock l = {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            l.l_start = h.start;
            l.l_len = h.len;
            return fd >= 0 && fcntl(fd, F_OFD_SETLK, &l) == 0 ? 0 : 1;
        });
        ASSERT_EQ(owner.took, 0);
        // The shortest of three writes: a busy machine may stretch any one of them.
        double waited = 1e9;
        for (int attempt = 0; attempt < 3; attempt++) {
            int status = -1;
            const double start = seconds_now();
            const std::string said = stderr_of([&] { return vconf_set_str(key, h.what); }, &status);
            waited = std::min(waited, seconds_now() - start);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(said, h.said);
            EXPECT_EQ(get(key), h.what);
        }
        // 100 ms and the last pause of 1 ms, with room for a busy machine; two waits of
        // 100 ms each would take 200 ms.
        EXPECT_GE(waited, 0.1);
        EXPECT_LT(waited, 0.17);
    }
    umount(root.c_str());
}

// A wait that ends with the lock had still uses up its part of the 100 ms: the write's later
// wait, to put its file in place, gets only what is left.
TEST_F(Vconf, ALockThatComesPartWayThroughLeavesTheNextWaitOnlyTheRestOfThe100ms)
{
    REQUIRE_SANDBOX();
    // On a tmpfs, whose fsyncs cost nothing: what the write takes is its waits for the lock.
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
    ASSERT_EQ(vconf_set_str(key, "old"), 0);
    const int lock = open((root + "/.vconf-lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    const auto set_lock = [lock](short type, off_t start, off_t len) {
        struct flock l = {};
        l.l_type = type;
        l.l_whence = SEEK_SET;
        l.l_start = start;
        l.l_len = len;
        return fcntl(lock, F_OFD_SETLK, &l) == 0;
    };
    // Another writer, here, holds all of the lock file; 60 ms into the write it lets go of the
    // byte that writers at work share, and keeps the one held while a file is put in place.
    // The shortest of three writes: a busy machine may stretch any one of them.
    double took = 1e9;
    for (int attempt = 0; attempt < 3; attempt++) {
        ASSERT_TRUE(set_lock(F_WRLCK, 0, 0));
        int started[2];
        ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
        int status = -1;
        std::string said;
        double start = 0, end = 0;
        std::thread writer([&] {
            start = seconds_now();
            (void)!write(started[1], "!", 1);
            said = stderr_of([] { return vconf_set_str(key, "new"); }, &status);
            end = seconds_now();
        });
        char byte = 0;
        EXPECT_EQ(read(started[0], &byte, 1), 1);
        const struct timespec part = {0, 60000000L};
        nanosleep(&part, nullptr);
        EXPECT_TRUE(set_lock(F_UNLCK, 0, 1));
        writer.join();
        EXPECT_TRUE(set_lock(F_UNLCK, 0, 0));
        close(started[0]);
        close(started[1]);
        took = std::min(took, end - start);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(said, "vconf: the store's lock is held elsewhere: replacing the value "
                        "without it\n"); // the first wait ended with the lock
        EXPECT_EQ(get(key), "new");
        ASSERT_EQ(vconf_set_str(key, "old"), 0);
    }
    close(lock);
    umount(root.c_str());
    // 100 ms of waiting in all, with room for a busy machine; a second wait given the whole
    // 100 ms again would make it 160 ms at least.
    EXPECT_GE(took, 0.1);
    EXPECT_LT(took, 0.15);
}

// Only waiting for the lock counts against the write's 100 ms: a write whose own work took
// longer (its fsync on a busy disk) still waits for a writer that puts its file in place.
TEST_F(Vconf, AWriteSlowedByItsOwnWorkStillWaitsItsTurnToPutItsFileInPlace)
{
    ASSERT_EQ(vconf_set_str(key, "old"), 0);
    int paused[2], resume[2];
    ASSERT_EQ(pipe2(paused, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(resume, O_CLOEXEC), 0);
    fsync_watch().paused = paused[1];
    fsync_watch().resume = resume[0];
    int status = -1;
    std::string said;
    std::thread writer(
        [&] { said = stderr_of([] { return vconf_set_str(key, "new"); }, &status); });
    // Once the write is filling its file: another writer's turn, which lasts past the first
    // 150 ms of the write, and 40 ms into its wait for the turn.
    char byte = 0;
    ASSERT_EQ(read(paused[0], &byte, 1), 1);
    const int lock = open((root + "/.vconf-lock").c_str(), O_RDWR | O_CLOEXEC);
    struct flock l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 1;
    l.l_len = 1;
    const bool held = lock >= 0 && fcntl(lock, F_OFD_SETLK, &l) == 0;
    const struct timespec busy = {0, 150000000L}, turn = {0, 40000000L};
    nanosleep(&busy, nullptr);
    EXPECT_EQ(write(resume[1], &byte, 1), 1);
    nanosleep(&turn, nullptr);
    if (lock >= 0)
        close(lock);
    writer.join();
    fsync_watch().paused = fsync_watch().resume = -1;
    for (int fd : {paused[0], paused[1], resume[0], resume[1]})
        close(fd);
    EXPECT_TRUE(held);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(said, "");
    EXPECT_EQ(get(key), "new");
}

TEST_F(Vconf, AReadGivesNoValueForAFileThatGivesMoreThanItsSizeSaidPastTheLimit)
{
    // A file of /proc: its size says 0 and a read gives all it holds, as a file that grows
    // between the size check and the read would. A process's environment is one: the strings
    // given to execve, each ended by a NUL, here 16 of 64 KiB, 1 MiB in all, and a byte more.
    // The exec sets it up after it has closed the descriptors marked close-on-exec, and it stays
    // so once the new program runs: the shell given it writes a line, then waits for its input
    // to end, and only then is it read.
    const size_t most = 1 << 20, piece = 1 << 16;
    for (const size_t extra : {0, 1}) {
        SCOPED_TRACE(std::to_string(most + extra) + " bytes");
        std::vector<std::string> env(most / piece, "E=" + std::string(piece - 3, 'e'));
        env.back() += std::string(extra, 'e');
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        char shell[] = "sh", option[] = "-c", script[] = "echo; read line";
        char *const argv[] = {shell, option, script, nullptr};
        int running[2], input[2];
        ASSERT_EQ(pipe2(running, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            if (dup2(running[1], STDOUT_FILENO) >= 0 && dup2(input[0], STDIN_FILENO) >= 0)
                execve("/bin/sh", argv, envp.data());
            _exit(127);
        }
        close(running[1]);
        close(input[0]);
        char byte = 0;
        const bool runs = read(running[0], &byte, 1) == 1; // the shell's line
        close(running[0]);
        const std::string proc = "/proc/" + std::to_string(holder);
        setenv("VCONF_ROOT", proc.c_str(), 1);
        const std::string value = get("environ"); // up to the first NUL
        const size_t size = read_file(proc + "/environ").size();
        close(input[1]);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        ASSERT_TRUE(runs);
        ASSERT_EQ(size, most + extra);
        const bool given = value != "<none>";
        EXPECT_EQ(given, extra == 0) << value.size() << " bytes up to the first NUL";
        if (given) {
            EXPECT_TRUE(value == env[0]) << value.size() << " bytes up to the first NUL";
        }
    }
}
