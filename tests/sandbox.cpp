// SPDX-License-Identifier: MIT
// Private namespaces for tests that touch interfaces, /opt or sysfs, and helpers inside them.
#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// Moves the test process into network and mount namespaces of its own, then gives tests helpers
// for interfaces, files and child processes. sandbox_enter() has to come first: it keeps the
// reason for a failure in the shared state, and its private_mounts flag is what lets tmpfs_over()
// mount. The interface helpers change links by running ip through run_tool() and run_process(),
// and look them up in the fresh sysfs.
extern char **environ;

namespace {

struct sandbox_state {
    bool private_mounts = false; // mounts made now stay inside this process's namespace
    std::string missing = "the sandbox was not entered";
};

sandbox_state &state()
{
    static sandbox_state s;
    return s;
}

bool write_text(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One write has to carry the whole text, since the kernel takes an id map in a single write; a
    // short one counts as failure.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string errno_text(const std::string &what)
{
    return what + ": " + strerror(errno);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

double now()
{
    struct timespec ts;
    // The monotonic clock does not jump when the wall clock is set, so differences are true
    // durations.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

namespace {

// Whether / is the root of a mount: not so in a chroot. Where the kernel does not say, it is
// taken to be.
bool root_is_mount_root()
{
    struct statx stx;
    if (statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &stx) != 0 ||
        (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0)
        return true;
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Makes the mounts of this process's new mount namespace private, from its root. Where / is no
// mount root (a chroot, such as a package's build root) it cannot be named: joining the
// namespace again moves this process to the namespace's root, and it comes back to its own
// root and folder afterwards. It must not go on from anywhere else.
std::string make_mounts_private()
{
    if (root_is_mount_root()) {
        // Without this, mounts made here could propagate to the host's namespace where its / is
        // shared.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return errno_text("making / private");
        return "";
    }
    // Opened before setns(), which changes both root and working folder; these descriptors are the
    // only way back.
    const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int ns = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    std::string why;
    if (root < 0 || cwd < 0 || ns < 0) {
        why = errno_text("opening this root, this folder and /proc/self/ns/mnt");
    } else if (setns(ns, CLONE_NEWNS) != 0) {
        why = errno_text("moving to the mount namespace's root");
    } else {
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            why = errno_text("making the mount namespace's root private");
        // Runs even when the mount above failed. The order matters: chroot(".") takes the folder
        // just entered as root, and only then is the old working folder restored.
        if (fchdir(root) != 0 || chroot(".") != 0 || fchdir(cwd) != 0) {
            perror("sandbox: coming back to this root");
            abort();
        }
    }
    for (const int fd : {root, cwd, ns}) {
        if (fd >= 0)
            close(fd);
    }
    return why;
}

std::string enter_namespaces()
{
    // Read before unshare(): in a new user namespace without maps, these calls would return the
    // overflow ids.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // An ordinary user needs a user namespace to gain the rights for the other two; root already
    // has them.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS | (uid != 0 ? CLONE_NEWUSER : 0)) != 0)
        return errno_text("unshare");
    // An unprivileged process may write gid_map only after setgroups is denied. Each map makes one
    // outside id root inside: uid 1000 writes "0 1000 1".
    if (uid != 0 && (!write_text("/proc/self/setgroups", "deny") ||
                     !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                     !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")))
        return errno_text("user namespace id maps");
    const std::string why = make_mounts_private();
    if (!why.empty())
        return why;
    // Set only once propagation is cut, and before tmpfs_over("/opt"), which refuses without it.
    state().private_mounts = true;
    // A sysfs mount shows the network namespace it was mounted from, so the old /sys would still
    // list the host's interfaces.
    if (mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return errno_text("mounting a fresh sysfs");
    if (!tmpfs_over("/opt"))
        return errno_text("mounting a tmpfs over /opt");
    return "";
}

} // namespace

std::string sandbox_enter()
{
    state().missing = enter_namespaces();
    return state().missing;
}

const std::string &sandbox_missing()
{
    return state().missing;
}

bool tmpfs_over(const std::string &path)
{
    // Never over the host's tree: only once this process has mounts of its own.
    if (!state().private_mounts)
        return false;
    return mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
}

int run_tool(const std::vector<std::string> &argv)
{
    std::vector<std::string> env = {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "") +
                                    ":/usr/sbin:/sbin:/usr/bin:/bin"};
    const process_result r = run_process(argv, env);
    if (!r.err.empty())
        fprintf(stderr, "%s: %s", argv[0].c_str(), r.err.c_str());
    return r.status;
}

bool veth_add(const std::string &name, const std::string &mac)
{
    std::vector<std::string> argv = {"ip", "link", "add", name};
    if (!mac.empty()) {
        argv.push_back("address");
        argv.push_back(mac);
    }
    // Interface names hold at most 15 characters, so the peer takes 13 of the name plus "-p":
    // wlan0 gets wlan0-p. Names alike in their first 13 characters would claim the same peer.
    argv.insert(argv.end(), {"type", "veth", "peer", "name", name.substr(0, 13) + "-p"});
    return run_tool(argv) == 0;
}

bool link_delete(const std::string &name)
{
    // A link that is already gone counts as deleted, so cleanup may be repeated. Deleting one end
    // of a veth pair removes its peer too.
    if (access(("/sys/class/net/" + name).c_str(), F_OK) != 0)
        return true;
    return run_tool({"ip", "link", "del", name}) == 0;
}

long link_flags(const std::string &name)
{
    std::ifstream in("/sys/class/net/" + name + "/flags");
    std::string text;
    if (!(in >> text))
        return -1;
    // The kernel writes the flags in hexadecimal: "0x1003" gives 4099.
    return strtol(text.c_str(), nullptr, 16);
}

bool write_file(const std::string &path, const std::string &content, int mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool ok =
        write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // close() comes first so that the descriptor is released even after a failed write. chmod() is
    // needed because open() applies the umask and ignores the mode for an existing file.
    return close(fd) == 0 && ok && chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<int> open_fds()
{
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    // The listing includes the descriptor that reads it, which is left out of the result.
    const int own = dirfd(dir);
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.' && atoi(e->d_name) != own)
            fds.push_back(atoi(e->d_name));
    }
    closedir(dir);
    return fds;
}

scoped_temp_dir::scoped_temp_dir()
{
    char tmpl[] = "/tmp/wavor-test.XXXXXX";
    // An empty path marks failure, and the destructor then removes nothing.
    path = mkdtemp(tmpl) ? tmpl : "";
}

scoped_temp_dir::~scoped_temp_dir()
{
    // Depth first, so folders are empty when removed; symbolic links are removed, not followed.
    if (!path.empty())
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> built_program(const char *program, const std::vector<std::string> &args)
{
    std::vector<std::string> argv;
    // The emulator setting may hold a command with options, split at white space; with no words in
    // it, the program runs directly.
    std::istringstream emulator(WAVOR_EMULATOR);
    for (std::string word; emulator >> word;)
        argv.push_back(word);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

process_result run_process(const std::vector<std::string> &argv,
                           const std::vector<std::string> &env)
{
    // Status -1 remains when a pipe, the fork or the wait fails.
    process_result r{-1, "", "", -1, 0};
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return r;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; e++)
        envs.push_back(*e);
    for (const std::string &extra : env) {
        // The name keeps its '=', so "PATH=" does not match "PATHS=". Each extra entry must
        // contain one: an empty name would match, and erase, the whole environment.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        for (auto it = envs.begin(); it != envs.end();)
            it = it->compare(0, name.size(), name) == 0 ? envs.erase(it) : it + 1;
        envs.push_back(extra);
    }
    std::vector<char *> args, envp;
    // These pointers borrow from argv and envs, neither of which may change before the exec.
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : envs)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    const double start = now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2() lose close-on-exec and survive, while the original pipe ends
        // close at the exec.
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, STDIN_FILENO);
        // execvpe() searches the caller's PATH, not the one in envp, so the child adopts the new
        // PATH first.
        for (const std::string &e : envs) {
            if (e.compare(0, 5, "PATH=") == 0)
                setenv("PATH", e.c_str() + 5, 1);
        }
        execvpe(args[0], args.data(), envp.data());
        // _exit() keeps the child from running the test process's exit handlers or flushing its
        // copied stdio buffers.
        _exit(127);
    }
    // While the parent held a write end, the reads below would never see the end of the output.
    close(out[1]);
    close(err[1]);
    r.pid = pid;
    // Both pipes are drained together: a child blocked on a full stderr pipe would never finish
    // its stdout.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_pipes = 2;
    while (pid > 0 && open_pipes > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll() skips negative descriptors, so a finished pipe no longer wakes the loop.
                fds[i].fd = -1;
                open_pipes--;
            }
        }
    }
    for (const pollfd &p : fds) {
        if (p.fd >= 0)
            close(p.fd);
    }
    int status = 0;
    // Death by a signal becomes 128 plus its number: SIGKILL, 9, gives 137. The pid check matters
    // because waitpid(-1) would reap any child.
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.seconds = now() - start;
    return r;
}
