// SPDX-License-Identifier: MIT
// Link-time double of the log service that records each call for the tests.
#include "record.h"

#include <dlog.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// Stands in for the log service: __dlog_print() splits each call into its prefix values and its
// rendered message, and appends the result to the log records. It also appends a brief of the call
// to the event list, which record_call() feeds too, so one list keeps the order between log calls
// and other doubles. record_clear() empties both lists together. log_records_problem() stops at
// the first malformed record. The lists have no lock, so calls must not overlap across threads.
const char prefix[] = "%s: %s(%d) > ";

// Never destroyed, so that doubles may still record while the process exits.
std::vector<log_record> &records()
{
    static auto *all = new std::vector<log_record>;
    return *all;
}

std::vector<std::string> &events()
{
    static auto *all = new std::vector<std::string>;
    return *all;
}

std::string vformat(const char *fmt, va_list ap)
{
    char buf[8192];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
#pragma GCC diagnostic pop
    // vsnprintf returns the length it wanted, so a longer message is cut to 8191 bytes; a negative
    // result gives an empty string.
    return std::string(buf, n < 0 ? 0 : static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

// "E main.cpp main: text" for one log record.
std::string log_brief(const log_record &r)
{
    const std::string p = r.prio == DLOG_DEBUG   ? "D"
                          : r.prio == DLOG_ERROR ? "E"
                                                 : std::to_string(r.prio);
    return p + " " + r.file + " " + r.func + ": " + r.message;
}

} // namespace

std::vector<log_record> &log_records()
{
    return records();
}

std::vector<std::string> &record_events()
{
    return events();
}

void record_call(const std::string &event)
{
    events().push_back(event);
}

void record_clear()
{
    records().clear();
    events().clear();
}

std::string log_records_problem()
{
    for (const log_record &r : records()) {
        const std::string where = "\"" + escape(r.format) + "\": ";
        if (r.log_id != LOG_ID_MAIN)
            return where + "buffer " + std::to_string(r.log_id);
        if (r.tag != "WAVOR")
            return where + "tag " + r.tag;
        if (r.prio != DLOG_DEBUG && r.prio != DLOG_ERROR)
            return where + "priority " + std::to_string(r.prio);
        if (r.format.compare(0, strlen(prefix), prefix) != 0)
            return where + "no log prefix";
        if (r.file.empty() || r.file.find('/') != std::string::npos)
            return where + "file " + r.file;
        if (r.func.empty() || r.line <= 0)
            return where + "function " + r.func + " line " + std::to_string(r.line);
    }
    return "";
}

std::string escape(const std::string &s)
{
    std::string out;
    // Unsigned, so that bytes from 0x80 up are not taken for negative control characters: UTF-8
    // text passes unchanged.
    for (unsigned char c : s) {
        char esc[8];
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7f) {
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

extern "C" int __dlog_print(int log_id, int prio, const char *tag, const char *fmt, ...)
{
    log_record r{log_id, prio, tag ? tag : "(null)", fmt ? fmt : "(null)", "", "", 0, ""};
    va_list ap;
    va_start(ap, fmt);
    if (fmt != nullptr && strncmp(fmt, prefix, strlen(prefix)) == 0) {
        const char *file = va_arg(ap, const char *);
        const char *func = va_arg(ap, const char *);
        r.line = va_arg(ap, int);
        r.file = file ? file : "(null)";
        r.func = func ? func : "(null)";
        // The list now stands past the three prefix arguments, so the rest of the format meets the
        // rest of the values.
        r.message = vformat(fmt + strlen(prefix), ap);
    }
    va_end(ap);
    records().push_back(r);
    events().push_back(log_brief(r));
    return 0;
}
