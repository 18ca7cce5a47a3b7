// SPDX-License-Identifier: MIT
// Private namespaces for tests that touch interfaces, /opt or sysfs, and helpers inside them.
#ifndef WAVOR_TESTS_SANDBOX_H
#define WAVOR_TESTS_SANDBOX_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

/// Moves this process into private user (when not root), network and mount namespaces with a
/// fresh sysfs and an empty tmpfs over /opt. Returns an empty string, or why it could not.
std::string sandbox_enter();

/// Why the sandbox is not there, or an empty string when this process is inside it.
const std::string &sandbox_missing();

/// Skips the test when the sandbox is missing, or fails it when WAVOR_REQUIRE_SANDBOX is set.
#define REQUIRE_SANDBOX()                                                                          \
    do {                                                                                           \
        if (!sandbox_missing().empty()) {                                                          \
            if (getenv("WAVOR_REQUIRE_SANDBOX") != nullptr)                                        \
                FAIL() << "sandbox required: " << sandbox_missing();                               \
            GTEST_SKIP() << "no private namespaces here: " << sandbox_missing();                   \
        }                                                                                          \
    } while (0)

/// Runs ARGV (argv[0] looked up in PATH, then /usr/sbin and /sbin); returns its exit status,
/// or -1 when it could not run. Its output goes to this process's stderr.
int run_tool(const std::vector<std::string> &argv);

/// Creates interface NAME, a veth whose peer is NAME's first 13 bytes and "-p", with MAC when
/// given.
bool veth_add(const std::string &name, const std::string &mac = "");

/// Deletes interface NAME (its peer goes with it); true when it is gone.
bool link_delete(const std::string &name);

/// The interface flags of NAME as sysfs shows them, or -1.
long link_flags(const std::string &name);

/// Mounts an empty tmpfs over PATH (inside the sandbox only).
bool tmpfs_over(const std::string &path);

/// Writes CONTENT into PATH, creating or truncating it, with MODE; true on success.
bool write_file(const std::string &path, const std::string &content, int mode = 0644);

/// The whole content of PATH, or "<missing>".
std::string read_file(const std::string &path);

/// The descriptors open in this process, as /proc/self/fd lists them.
std::vector<int> open_fds();

/// A temporary folder removed with all it holds when the holder goes.
struct scoped_temp_dir {
    std::string path;
    scoped_temp_dir();
    ~scoped_temp_dir();
    scoped_temp_dir(const scoped_temp_dir &) = delete;
    scoped_temp_dir &operator=(const scoped_temp_dir &) = delete;
};

/// A finished child process: its exit status (or 128 + signal), stdout and stderr.
struct process_result {
    int status;
    std::string out;
    std::string err;
    int pid;
    double seconds;
};

/// The command line that runs PROGRAM, a program of this build, with ARGS: under the build's
/// emulator when the build is for another machine.
std::vector<std::string> built_program(const char *program, const std::vector<std::string> &args);

/// Runs ARGV with the extra environment ENV ("NAME=value" each) and waits for it.
process_result run_process(const std::vector<std::string> &argv,
                           const std::vector<std::string> &env = {});

#endif
