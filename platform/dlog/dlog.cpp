// SPDX-License-Identifier: MIT
// Host stand-in for the platform log service: each call becomes one escaped line on stderr.
#include "dlog.h"
#include "dlog_render.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Appends LEN bytes of S to LINE at *POS, escaped, without passing LIMIT.
// Returns false, with *POS after the last byte that fitted whole, when not all of S fitted.
bool append_escaped(char *line, size_t *pos, size_t limit, const char *s, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        char esc[4];
        size_t n = 0;
        esc[n++] = '\\';
        if (c == '\\') {
            esc[n++] = '\\';
        } else if (c == '\n') {
            esc[n++] = 'n';
        } else if (c == '\r') {
            esc[n++] = 'r';
        } else if (c == '\t') {
            esc[n++] = 't';
        } else if (c < 0x20 || c == 0x7f) {
            esc[n++] = 'x';
            esc[n++] = hex[c >> 4];
            esc[n++] = hex[c & 0xf];
        } else {
            esc[0] = static_cast<char>(c);
        }
        if (*pos + n > limit)
            return false;
        memcpy(line + *pos, esc, n);
        *pos += n;
    }
    return true;
}

void append_raw(char *line, size_t *pos, const char *s)
{
    const size_t len = strlen(s);
    // The line is NUL-terminated once, when it is complete.
    memcpy(line + *pos, s, len); // NOLINT(bugprone-not-null-terminated-result)
    *pos += len;
}

// Appends N in decimal; cheaper than snprintf on a path that runs at every boot.
void append_number(char *line, size_t *pos, long n)
{
    char digits[24];
    size_t len = 0;
    unsigned long u = n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    do {
        digits[len++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (n < 0)
        line[(*pos)++] = '-';
    while (len > 0)
        line[(*pos)++] = digits[--len];
}

// The syslog priority under which the journal keeps a line of this priority.
int syslog_priority(int prio)
{
    if (prio <= DLOG_DEBUG)
        return 7;
    if (prio == 4)
        return 6;
    if (prio == 5)
        return 4;
    if (prio == DLOG_ERROR)
        return 3;
    return 2;
}

// The process id, asked of the kernel once per process rather than once per line. A forked
// child forgets the parent's and asks again; without that watch nothing is kept.
long process_id()
{
    static long pid;
    static bool watching_forks;
    if (!watching_forks)
        watching_forks = pthread_atfork(nullptr, nullptr, [] { pid = 0; }) == 0;
    if (!watching_forks)
        return static_cast<long>(getpid());
    if (pid == 0)
        pid = static_cast<long>(getpid());
    return pid;
}

// True when stderr is the stream that systemd's JOURNAL_STREAM names ("DEVICE:INODE").
bool stderr_is_journal()
{
    const char *stream = getenv("JOURNAL_STREAM");
    if (stream == nullptr || *stream == '\0')
        return false;
    char *end = nullptr;
    const unsigned long long dev = strtoull(stream, &end, 10);
    if (end == stream || *end != ':')
        return false;
    const char *ino_text = end + 1;
    const unsigned long long ino = strtoull(ino_text, &end, 10);
    if (end == ino_text || *end != '\0')
        return false;
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0)
        return false;
    return st.st_dev == dev && st.st_ino == ino;
}

} // namespace

size_t dlog_render_line(char *line, int prio, const char *tag, long pid, int journal,
                        const char *msg, size_t msg_len, int cut)
{
    size_t pos = 0;
    if (journal) {
        append_raw(line, &pos, "<");
        append_number(line, &pos, syslog_priority(prio));
        append_raw(line, &pos, ">");
    }
    if (prio == DLOG_DEBUG)
        append_raw(line, &pos, "D");
    else if (prio == DLOG_ERROR)
        append_raw(line, &pos, "E");
    else
        append_number(line, &pos, prio);
    append_raw(line, &pos, "/");
    if (tag == nullptr)
        tag = "(null)";
    // Tags are short names; one past the bound is cut without a mark.
    (void)append_escaped(line, &pos, pos + DLOG_TAG_MAX, tag, strlen(tag));
    append_raw(line, &pos, "(");
    append_number(line, &pos, pid);
    append_raw(line, &pos, "): ");

    if (!cut && msg_len > 0 && msg[msg_len - 1] == '\n')
        msg_len--;
    const size_t limit = pos + DLOG_MESSAGE_MAX - (sizeof DLOG_CUT_MARK - 1);
    if (!append_escaped(line, &pos, limit, msg, msg_len) || cut)
        append_raw(line, &pos, DLOG_CUT_MARK);
    append_raw(line, &pos, "\n");
    line[pos] = '\0';
    return pos;
}

extern "C" int __dlog_print(int log_id, int prio, const char *tag, const char *fmt, ...) // NOLINT
{
    (void)log_id;
    char msg[DLOG_MESSAGE_MAX + 1];
    size_t len = 0;
    int cut = 0;
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
        if (n > 0)
            len = static_cast<size_t>(n);
        if (len >= sizeof msg) {
            len = sizeof msg - 1;
            cut = 1;
        }
    }
    char line[DLOG_LINE_MAX];
    const size_t n =
        dlog_render_line(line, prio, tag, process_id(), stderr_is_journal(), msg, len, cut);
    const ssize_t written = write(STDERR_FILENO, line, n);
    return written < 0 ? -errno : static_cast<int>(written);
}
