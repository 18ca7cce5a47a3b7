// SPDX-License-Identifier: MIT
// The host stand-in of the log service: one bounded, escaped line per call on stderr.
#include <dlog.h>
#include <dlog_render.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

// Checks the log service at two levels: the renderer, called directly with a fixed pid of 42, and
// __dlog_print, whose output is caught by pointing stderr at a temporary file. The render tests
// fix the line's shape, escaping, length limit and cut mark. The print tests cover what needs a
// real process: the write's result, the journal prefix and the pid after a fork. Redirecting
// stderr affects the whole process, so the helpers put the old descriptor back before they return.
std::string render(int prio, const std::string &msg, bool journal = false, bool cut = false)
{
    char line[DLOG_LINE_MAX];
    const size_t n =
        dlog_render_line(line, prio, "WAVOR", 42, journal, msg.data(), msg.size(), cut);
    EXPECT_EQ(n, strlen(line));
    return std::string(line, n);
}

// What CALL writes on stderr, which is a fresh file meanwhile.
std::string stderr_of(const std::function<void()> &call, struct stat *st = nullptr)
{
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/wavor-dlog.XXXXXX";
    const int file = mkstemp(path);
    // The name goes at once; the file lives on through its descriptor and leaves nothing behind in
    // /tmp.
    unlink(path);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    // Filled before CALL runs, so that CALL can use the device and inode of the very file that is
    // its stderr.
    if (st != nullptr)
        fstat(file, st);
    call();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    // The duplicated descriptor shares its offset with this one, so after CALL the position is at
    // the end of what was written.
    lseek(file, 0, SEEK_SET);
    while ((n = read(file, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(file);
    return out;
}

// What __dlog_print returns while stderr is FD, or closed when FD is -1.
int returned_with_stderr(int fd)
{
    const int saved = dup(STDERR_FILENO);
    if (fd >= 0)
        dup2(fd, STDERR_FILENO);
    else
        close(STDERR_FILENO);
    const int written = __dlog_print(LOG_ID_MAIN, DLOG_ERROR, "WAVOR", "lost");
    // Restored before the caller checks the result, so that a failure message has somewhere to go.
    // dup2 works here even when descriptor 2 was closed.
    dup2(saved, STDERR_FILENO);
    close(saved);
    return written;
}

std::string pid_text()
{
    return "(" + std::to_string(getpid()) + "): ";
}

} // namespace

// One trailing newline is absorbed into the line's own; a second stays part of the message and is
// escaped, so "two\n\n" ends in a visible \n. A priority without a letter is shown as its number.
TEST(DlogRender, LineHasPriorityTagPidAndMessage)
{
    EXPECT_EQ(render(DLOG_DEBUG, "hello"), "D/WAVOR(42): hello\n");
    EXPECT_EQ(render(DLOG_ERROR, "oops\n"), "E/WAVOR(42): oops\n");
    EXPECT_EQ(render(4, "info"), "4/WAVOR(42): info\n");
    EXPECT_EQ(render(DLOG_ERROR, "two\n\n"), "E/WAVOR(42): two\\n\n");
    EXPECT_EQ(render(DLOG_DEBUG, ""), "D/WAVOR(42): \n");
}

// A raw newline in a message would start what looks like another record, so it has to come out as
// two visible characters. Bytes from 0x80 up pass unchanged, even a lone 0xff that is not valid
// UTF-8.
TEST(DlogRender, ControlBytesAndBackslashesAreEscaped)
{
    const struct {
        std::string in;
        const char *out;
    } cases[] = {
        {"a\\b", "a\\\\b"},
        {"a\nE/WAVOR(1): forged", "a\\nE/WAVOR(1): forged"},
        {"cr\rtab\t", "cr\\rtab\\t"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(render(DLOG_DEBUG, c.in), std::string("D/WAVOR(42): ") + c.out + "\n");
    }
}

// The numbers are syslog severities: 7 for debug and 3 for error.
TEST(DlogRender, JournalLinesCarryTheSyslogPriority)
{
    EXPECT_EQ(render(DLOG_DEBUG, "d", true), "<7>D/WAVOR(42): d\n");
    EXPECT_EQ(render(DLOG_ERROR, "e", true), "<3>E/WAVOR(42): e\n");
}

// The limit without a mark is DLOG_MESSAGE_MAX less the mark's length; one byte more and the
// message is cut. A message that the formatter already cut is marked however short it is.
TEST(DlogRender, LongMessagesAreCutAndMarked)
{
    const std::string head = "D/WAVOR(42): ";
    const size_t mark = strlen(DLOG_CUT_MARK);
    const struct {
        const char *what;
        std::string msg;
        bool cut;
        bool marked;
    } cases[] = {
        {"fits", std::string(DLOG_MESSAGE_MAX - mark, 'a'), false, false},
        {"one more", std::string(DLOG_MESSAGE_MAX - mark + 1, 'a'), false, true},
        {"long", std::string(100000, 'a'), false, true},
        {"escapes", std::string(DLOG_MESSAGE_MAX, '\x01'), false, true},
        {"formatter cut", "short", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line = render(DLOG_DEBUG, c.msg, false, c.cut);
        ASSERT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        // What remains after taking off the head and the final newline is the escaped message with
        // any mark, and that sum is what the limit bounds.
        EXPECT_LE(line.size() - head.size() - 1, size_t{DLOG_MESSAGE_MAX});
        // The size test comes first because the subtraction below is unsigned and would wrap on a
        // shorter line.
        const bool marked = line.size() > mark + 1 &&
                            line.compare(line.size() - 1 - mark, mark, DLOG_CUT_MARK) == 0;
        EXPECT_EQ(marked, c.marked);
        if (c.msg[0] == '\x01') { // escapes are never split
            // Each \x01 byte renders as four characters, so a remainder would mean that the cut
            // fell inside an escape.
            EXPECT_EQ((line.size() - head.size() - 1 - mark) % 4, 0u);
        }
    }
}

TEST(DlogPrint, WritesOneRenderedLinePerCall)
{
    // volatile hides the null from the compiler, which could otherwise diagnose it as an argument
    // for "%s".
    const char *volatile none = nullptr; // as main passes when there is no verb
    const std::string out = stderr_of([&] {
        __dlog_print(LOG_ID_MAIN, DLOG_DEBUG, "WAVOR", "%s: %s(%d) > mode = %d", "f.cpp", "fn", 7,
                     5);
        __dlog_print(LOG_ID_MAIN, DLOG_ERROR, "WAVOR", "argv[1] = %s\n", none);
        __dlog_print(LOG_ID_MAIN, DLOG_ERROR, "WAVOR", "verb %s", "a\nb");
    });
    const std::string p = pid_text();
    EXPECT_EQ(out, "D/WAVOR" + p + "f.cpp: fn(7) > mode = 5\n" + "E/WAVOR" + p +
                       "argv[1] = (null)\n" + "E/WAVOR" + p + "verb a\\nb\n");
}

TEST(DlogPrint, ReturnsTheBytesWrittenAndCutsHugeMessages)
{
    const std::string huge(100000, 'x');
    int written = 0;
    const std::string out = stderr_of(
        [&] { written = __dlog_print(LOG_ID_MAIN, DLOG_DEBUG, "WAVOR", "%s", huge.c_str()); });
    // The returned count covers the whole line, head and newline included.
    EXPECT_EQ(written, static_cast<int>(out.size()));
    EXPECT_LE(out.size(), size_t{DLOG_LINE_MAX});
    EXPECT_EQ(out.substr(out.size() - 1 - strlen(DLOG_CUT_MARK)), DLOG_CUT_MARK "\n");
}

TEST(DlogPrint, AFailedWriteReturnsTheNegativeErrno)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // With the only reading end closed, a write to the other end fails with EPIPE.
    close(pipe_fds[0]);
    const struct {
        const char *what;
        int fd;
        int error;
    } cases[] = {
        {"a full device", open("/dev/full", O_WRONLY | O_CLOEXEC), ENOSPC},
        {"open for reading only", open("/dev/null", O_RDONLY | O_CLOEXEC), EBADF},
        {"closed", -1, EBADF},
        {"a pipe that nobody reads", pipe_fds[1], EPIPE},
    };
    // By default SIGPIPE would end the test process before the write could return its error.
    void (*const old_handler)(int) = signal(SIGPIPE, SIG_IGN);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(returned_with_stderr(c.fd), -c.error);
        if (c.fd >= 0)
            close(c.fd);
    }
    signal(SIGPIPE, old_handler);
}

// JOURNAL_STREAM holds "device:inode". The three passes give it the real pair, the same device
// with the next inode, and text that is no pair at all; only the first may bring the "<3>" prefix.
TEST(DlogPrint, JournalPrefixOnlyWhenStderrIsTheNamedStream)
{
    struct stat st;
    std::string cases[3];
    for (int i = 0; i < 3; i++) {
        cases[i] = stderr_of(
            [&] {
                const std::string stream =
                    i == 0   ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                    : i == 1 ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1)
                             : "garbage";
                // Set inside the callback because the file's inode is unknown until stderr_of has
                // created it and filled st.
                setenv("JOURNAL_STREAM", stream.c_str(), 1);
                __dlog_print(LOG_ID_MAIN, DLOG_ERROR, "WAVOR", "x");
                unsetenv("JOURNAL_STREAM");
            },
            &st);
    }
    EXPECT_EQ(cases[0], "<3>E/WAVOR" + pid_text() + "x\n");
    EXPECT_EQ(cases[1], "E/WAVOR" + pid_text() + "x\n");
    EXPECT_EQ(cases[2], "E/WAVOR" + pid_text() + "x\n");
}

// A pid remembered from the parent's first line would show up wrongly in the child's line, so the
// parent logs before it forks.
TEST(DlogPrint, AForkedChildShowsItsOwnPid)
{
    const std::string out = stderr_of([] {
        __dlog_print(LOG_ID_MAIN, DLOG_DEBUG, "WAVOR", "parent");
        const pid_t child = fork();
        if (child == 0) {
            __dlog_print(LOG_ID_MAIN, DLOG_DEBUG, "WAVOR", "child");
            // _exit ends the child without exit handlers, so it never returns into the test
            // framework.
            _exit(0);
        }
        int status = 0;
        // Waiting fixes the order of the lines: the child's comes before the parent's second.
        waitpid(child, &status, 0);
        __dlog_print(LOG_ID_MAIN, DLOG_DEBUG, "WAVOR", "child %d", child);
    });
    // The trailing blank matters: the child's own line has a newline after "child", so the first
    // match is the parent's last line, and the pid starts 6 characters on.
    const size_t at = out.find("child ");
    ASSERT_NE(at, std::string::npos);
    const std::string child = out.substr(at + 6, out.find('\n', at) - at - 6);
    EXPECT_EQ(out, "D/WAVOR" + pid_text() + "parent\n" + "D/WAVOR(" + child + "): child\n" +
                       "D/WAVOR" + pid_text() + "child " + child + "\n");
}
