// SPDX-License-Identifier: MIT
// Host stand-in for the platform configuration store: one file per key under a root folder.
#include "vconf.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifndef WAVOR_VCONF_DEFAULT_ROOT
#define WAVOR_VCONF_DEFAULT_ROOT "/var/lib/vconf"
#endif

namespace {

// A descriptor that this library opened, closed when the function that opened it returns.
struct owned_fd {
    int fd;
    explicit owned_fd(int d) : fd(d) {}
    ~owned_fd()
    {
        if (fd >= 0)
            close(fd);
    }
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
};

// A folder listing that this library opened, closed when the function that opened it returns.
struct owned_dir {
    DIR *dir;
    explicit owned_dir(DIR *d) : dir(d) {}
    ~owned_dir()
    {
        if (dir != nullptr)
            closedir(dir);
    }
    owned_dir(const owned_dir &) = delete;
    owned_dir &operator=(const owned_dir &) = delete;
};

constexpr size_t key_max = 255;
constexpr char own_prefix[] = ".vconf-"; // of every name the store makes
constexpr char temp_suffix[] = ".tmp";
constexpr size_t value_max = 1 << 20;
constexpr int temp_attempts = 100;
constexpr char lock_name[] = ".vconf-lock";
constexpr long lock_wait_ms = 100; // the longest a writer waits for the store's lock, in all
constexpr off_t present_byte = 0;  // of the lock file: held by every writer at work
constexpr off_t replace_byte = 1;  // held alone while a writer puts its file in place
constexpr char lock_held[] = "the store's lock is held elsewhere";      // why a write goes on
constexpr char lock_not_own[] = "the store's lock file is not its own"; // without the lock

bool key_char_ok(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Segments of [A-Za-z0-9._-] joined by '/', none empty, "." or "..", none starting as the
// store's own names do (a temporary file's, which a write's clean-up removes), at most key_max
// bytes.
bool key_is_valid(const char *key)
{
    if (key == nullptr)
        return false;
    const size_t len = strnlen(key, key_max + 1);
    if (len == 0 || len > key_max)
        return false;
    size_t start = 0;
    for (size_t i = 0; i <= len; i++) {
        if (i < len && key[i] != '/') {
            if (!key_char_ok(key[i]))
                return false;
            continue;
        }
        const size_t seg = i - start;
        if (seg == 0 || (seg == 1 && key[start] == '.') ||
            (seg == 2 && key[start] == '.' && key[start + 1] == '.') ||
            (seg >= sizeof own_prefix - 1 &&
             strncmp(key + start, own_prefix, sizeof own_prefix - 1) == 0))
            return false;
        start = i + 1;
    }
    return true;
}

const char *store_root()
{
    const char *root = getenv("VCONF_ROOT");
    return root != nullptr && *root != '\0' ? root : WAVOR_VCONF_DEFAULT_ROOT;
}

constexpr size_t path_max = 4096;

// Writes ROOT into PATH without repeated '/', "." segments or a trailing '/', so that its last
// segment names the root itself and O_NOFOLLOW applies to it ("root/" and "root/." would
// follow a link in the root's place). False when it does not fit or has a ".." segment, which
// would follow the levels before it, links in the root's place or under it included.
bool normal_root(const char *root, char (&path)[path_max])
{
    size_t n = 0;
    if (*root == '/')
        path[n++] = '/';
    for (const char *seg = root; *seg != '\0';) {
        while (*seg == '/')
            seg++;
        const size_t len = strcspn(seg, "/");
        if (len == 2 && seg[0] == '.' && seg[1] == '.')
            return false;
        if (len > 0 && !(len == 1 && seg[0] == '.')) {
            if (n + len + 2 > path_max)
                return false;
            if (n > 0 && path[n - 1] != '/')
                path[n++] = '/';
            memcpy(path + n, seg, len);
            n += len;
        }
        seg += len;
    }
    if (n == 0)
        path[n++] = '.';
    path[n] = '\0';
    return true;
}

// Syncs the folder that holds PATH's last segment, so that a folder just made there stays.
bool sync_parent(char *path)
{
    char *slash = strrchr(path, '/');
    const bool cut = slash != nullptr && slash != path;
    if (cut)
        *slash = '\0';
    owned_fd parent(open(slash == nullptr ? "."
                         : cut            ? path
                                          : "/",
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cut)
        *slash = '/';
    return parent.fd >= 0 && fsync(parent.fd) == 0;
}

// Creates the folder PATH and its missing parents (0755), each synced into its parent.
bool make_root(char *path)
{
    for (char *p = path + 1;; p++) {
        const bool end = *p == '\0';
        if (*p != '/' && !end)
            continue;
        *p = '\0';
        if (mkdir(path, 0755) == 0 ? !sync_parent(path) : errno != EEXIST)
            return false;
        if (end)
            return true;
        *p = '/';
    }
}

// Opens the store's root folder, creating it first when CREATE. Links on the way to the root
// are followed: they are the system's (a device may link /var/lib to a data partition). The
// root itself must be a real folder: it belongs to the store's user, and a link planted in its
// place would send the writes of a more privileged caller anywhere. Returns -1 when it is not.
int open_root(bool create)
{
    char path[path_max];
    if (!normal_root(store_root(), path) || (create && !make_root(path)))
        return -1;
    return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whose the store is: the owner and group of its root folder. What a writer running as root
// makes in the store (folders, key files, the lock file) is given to them, so that the
// store's user and root may each write first, and both go on writing.
struct store_owner {
    uid_t uid;
    gid_t gid;
    bool give; // this process may give files away, and does
};

bool owner_of(int root, store_owner *owner)
{
    struct stat st;
    if (fstat(root, &st) != 0)
        return false;
    *owner = {st.st_uid, st.st_gid, geteuid() == 0};
    return true;
}

// Gives the file FD, just made by this writer, to the store's OWNER.
bool adopt(int fd, const store_owner &owner)
{
    return !owner.give || fchown(fd, owner.uid, owner.gid) == 0;
}

// Opens, under the root folder ROOT, the folder that holds KEY's file, creating missing
// folders for the store's owner when CREATE is given, each synced into its parent. KEY must be
// valid. Returns the descriptor, or -1; *LEAF is set to KEY's last segment. Every folder under the
// root must be a real folder, for the reason the root must.
int open_key_dir(int root, const char *key, const store_owner *create, const char **leaf)
{
    int dir = fcntl(root, F_DUPFD_CLOEXEC, 0);
    const char *seg = key;
    for (const char *slash = strchr(seg, '/'); dir >= 0 && slash != nullptr;
         slash = strchr(seg, '/')) {
        char name[key_max + 1];
        memcpy(name, seg, static_cast<size_t>(slash - seg));
        name[slash - seg] = '\0';
        const bool made = create && mkdirat(dir, name, 0755) == 0;
        if (create && !made && errno != EEXIST) {
            close(dir);
            return -1;
        }
        int next = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (made && next >= 0 && (!adopt(next, *create) || fsync(dir) != 0)) {
            close(next);
            next = -1;
        }
        close(dir);
        dir = next;
        seg = slash + 1;
    }
    *leaf = seg;
    return dir;
}

bool write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool is_temp_name(const char *name)
{
    const size_t len = strlen(name);
    return len >= sizeof own_prefix - 1 + sizeof temp_suffix - 1 &&
           strncmp(name, own_prefix, sizeof own_prefix - 1) == 0 &&
           strcmp(name + len - (sizeof temp_suffix - 1), temp_suffix) == 0;
}

// Removes from the folder DIR the temporary files of writes that never reached their rename.
// The caller holds the store's lock alone, so none of them belongs to a live writer.
void remove_leftovers(int dir)
{
    owned_fd fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    owned_dir listing(fd.fd >= 0 ? fdopendir(fd.fd) : nullptr);
    if (listing.dir == nullptr)
        return;
    fd.fd = -1; // the listing closes it
    while (const struct dirent *e = readdir(listing.dir)) {
        if (is_temp_name(e->d_name))
            (void)unlinkat(dir, e->d_name, 0); // should it fail, the next write tries again
    }
}

// True when ST, of a lock file that the store finds in place, is one that it may lock with: a
// plain file of the store's owner's, that no one else may open, and that has no other name.
// Anything else would let others take the lock: a file of another user's, one that others may
// open, or a hard link, which the owner may make to a file that others can open (a file of
// root's of mode 0666, say).
bool is_own_lock(const struct stat &st, const store_owner &owner)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == owner.uid &&
           (st.st_mode & 077) == 0;
}

// The store's lock: a file of the root folder that the store's owner alone may open (root
// may too), so that no other user of the device can take it. -1 when it cannot be had, with
// *REFUSED set when what stands at its name is not such a file: that is neither used nor
// removed, and not even opened when it shows what it is beforehand.
int open_lock(int root, const store_owner &owner, bool *refused)
{
    *refused = false;
    int fd = openat(root, lock_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (adopt(fd, owner))
            return fd;
        close(fd);
        return -1;
    }
    struct stat st;
    if (errno != EEXIST || fstatat(root, lock_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    *refused = !is_own_lock(st, owner);
    fd = *refused ? -1 : openat(root, lock_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, &st) != 0 || !is_own_lock(st, owner))) { // swapped meanwhile
        *refused = true;
        close(fd);
        return -1;
    }
    return fd;
}

// The monotonic clock, in ns.
long long monotonic_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Sets lock TYPE on byte AT of the lock file LOCK, waiting for it while *WAIT_NS, what is left
// of the write's whole wait for the lock, lasts, and takes the time waited from it; trying once
// when WAIT_NS is null. Only the waits count: the writer's own work between them (an fsync
// that a busy disk makes slow) does not shorten the next one. The lock is the open file's: the
// kernel drops it when the writer dies, at a crash or a power cut too. False when it could not
// be had.
bool lock_byte(int lock, short type, off_t at, long long *wait_ns)
{
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    long long since = -1;
    for (;;) {
        const bool got = fcntl(lock, F_OFD_SETLK, &l) == 0;
        const bool busy = !got && (errno == EAGAIN || errno == EACCES || errno == EINTR);
        if (wait_ns == nullptr || (!got && !busy))
            return got;
        const long long now = monotonic_ns();
        if (since < 0)
            since = now;
        const long long waited = now - since;
        if (got || waited >= *wait_ns) {
            *wait_ns = waited >= *wait_ns ? 0 : *wait_ns - waited;
            return got;
        }
        const struct timespec pause = {0, 1000000L};
        nanosleep(&pause, nullptr);
    }
}

// Says on standard error why the write goes on without the store's lock, and WHAT it does.
void note_lock(const char *why, const char *what)
{
    char line[160];
    const int n = snprintf(line, sizeof line, "vconf: %s: %s\n", why, what);
    if (n > 0)
        (void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
}

// Marks this writer present in the store, through the lock file LOCK, after removing from the
// key's folder DIR what dead writers left. Every writer holds the byte present_byte, shared,
// from before it makes its temporary file until it returns. So when that byte can be had
// exclusively, no writer is at work in the store, and every temporary file is a leftover. (A
// process id in the name, with a check that the process lives, would not do: ids repeat, from
// boot to boot above all. A file made with O_TMPFILE still needs a name of its own before the
// rename, and linking it needs /proc or a privilege.) False when the lock could not be had by
// the end of its wait: the write goes on without it, and without the clean-up. Refusing instead
// would let whoever holds the lock keep every value from being stored; going on costs only a
// leftover that stays until a later write, and a write that a clean-up under way takes the
// temporary file from fails whole, like any other.
bool enter_store(int lock, int dir, long long *wait_ns)
{
    if (lock < 0)
        return false;
    if (lock_byte(lock, F_WRLCK, present_byte, nullptr))
        remove_leftovers(dir);
    // From exclusive to shared in one step: no other writer cleans up in between.
    return lock_byte(lock, F_RDLCK, present_byte, wait_ns);
}

// True when the key's file LEAF in DIR is missing or a plain file, which the rename may
// replace. Anything else there (a link, a folder) was not made by the store, and stays.
bool leaf_replaceable(int dir, const char *leaf)
{
    struct stat st;
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

// Gives the new file FD its mode and VALUE, and makes them durable.
bool fill_temp(int fd, const char *value)
{
    return fchmod(fd, 0644) == 0 && write_all(fd, value, strlen(value)) && fsync(fd) == 0;
}

// Reads FD to its end into a malloc'd string, SIZE bytes expected. Returns null on a read
// error or past value_max bytes, however much the file grew after its size was taken.
char *read_value(int fd, size_t size)
{
    size_t room = size + 1, got = 0; // a byte more than expected, to see the end
    char *value = static_cast<char *>(malloc(room + 1));
    while (value != nullptr) {
        if (got == room) {
            char *more = static_cast<char *>(realloc(value, 2 * room + 1));
            if (more == nullptr)
                break;
            value = more;
            room *= 2;
        }
        const ssize_t n = read(fd, value + got, room - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (n == 0) {
            value[got] = '\0';
            return value;
        }
        got += static_cast<size_t>(n);
        if (got > value_max)
            break;
    }
    free(value);
    return nullptr;
}

// True when the entry LEAF in DIR is the file open at FD.
bool is_entry_of(int dir, const char *leaf, int fd)
{
    struct stat entry, file;
    return fstatat(dir, leaf, &entry, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &file) == 0 &&
           entry.st_dev == file.st_dev && entry.st_ino == file.st_ino;
}

// Puts the temporary file TEMP of DIR, open at FD, in place of the key's file LEAF. True when
// LEAF is then that file. The owner of the folder may have swapped TEMP for something else
// (a link, say) in the meantime: then false, and LEAF is left as it was, the old value back in
// place, or no value where there was none. (Only on a file system that cannot exchange two
// names does it stay as the swap left it.)
bool put_in_place(int dir, const char *temp, const char *leaf, int fd)
{
    unsigned how = RENAME_EXCHANGE; // the old value goes to TEMP, to be restored or removed
    int moved = renameat2(dir, temp, dir, leaf, how);
    if (moved != 0 && errno == ENOENT && faccessat(dir, temp, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
        how = RENAME_NOREPLACE; // no value yet
        moved = renameat2(dir, temp, dir, leaf, how);
    }
    if (moved != 0 && errno == EINVAL) {
        how = 0;
        moved = renameat(dir, temp, dir, leaf);
    }
    if (moved != 0)
        return false;
    const bool stored = is_entry_of(dir, leaf, fd);
    if (how == RENAME_EXCHANGE) {
        if (!stored)
            (void)renameat2(dir, temp, dir, leaf, RENAME_EXCHANGE);
        (void)unlinkat(dir, temp, 0); // the old value, or what stood in for the new one
    } else if (!stored && how == RENAME_NOREPLACE) {
        (void)unlinkat(dir, leaf, 0);
    }
    return stored;
}

} // namespace

extern "C" int vconf_set_str(const char *in_key, const char *strval)
{
    if (!key_is_valid(in_key) || strval == nullptr || strnlen(strval, value_max + 1) > value_max)
        return -1;
    owned_fd root(open_root(true));
    store_owner owner;
    if (root.fd < 0 || !owner_of(root.fd, &owner))
        return -1;
    const char *leaf = nullptr;
    owned_fd dir(open_key_dir(root.fd, in_key, &owner, &leaf));
    if (dir.fd < 0)
        return -1;
    long long wait_ns = lock_wait_ms * 1000000LL;
    bool refused = false;
    owned_fd lock(open_lock(root.fd, owner, &refused));
    // A lock file refused, like a lock held, keeps no value out: the write goes on without it.
    if (refused)
        note_lock(lock_not_own, "writing without the lock or removing leftovers");
    else if (!enter_store(lock.fd, dir.fd, &wait_ns))
        note_lock(lock_held, "writing without removing leftovers");
    if (!leaf_replaceable(dir.fd, leaf))
        return -1;

    // Named for the writer, not the key, so that a key of any allowed length has one.
    char temp[64];
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < temp_attempts; attempt++) {
        (void)snprintf(temp, sizeof temp, "%s%ld-%d%s", own_prefix, static_cast<long>(getpid()),
                       attempt, temp_suffix); // always fits
        fd = openat(dir.fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            return -1;
    }
    owned_fd file(fd);
    if (file.fd < 0)
        return -1;
    if (!adopt(file.fd, owner) || !fill_temp(file.fd, strval)) {
        unlinkat(dir.fd, temp, 0);
        return -1;
    }
    // Writers put their files in place one at a time, so that what stands at the key's name
    // just after is the file put there, unless someone else swapped it.
    const bool alone = lock.fd >= 0 && lock_byte(lock.fd, F_WRLCK, replace_byte, &wait_ns);
    if (lock.fd >= 0 && !alone)
        note_lock(lock_held, "replacing the value without it");
    const bool stored = put_in_place(dir.fd, temp, leaf, file.fd);
    if (alone)
        (void)lock_byte(lock.fd, F_UNLCK, replace_byte, nullptr);
    if (!stored) {
        unlinkat(dir.fd, temp, 0); // should it still be there
        return -1;
    }
    return fsync(dir.fd) == 0 ? 0 : -1;
}

extern "C" char *vconf_get_str(const char *in_key)
{
    if (!key_is_valid(in_key))
        return nullptr;
    owned_fd root(open_root(false));
    const char *leaf = nullptr;
    owned_fd dir(root.fd >= 0 ? open_key_dir(root.fd, in_key, nullptr, &leaf) : -1);
    if (dir.fd < 0)
        return nullptr;
    // Not blocking in the open, should a FIFO or a device stand there.
    owned_fd file(openat(dir.fd, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) > value_max)
        return nullptr;
    return read_value(file.fd, static_cast<size_t>(st.st_size));
}
