// SPDX-License-Identifier: MIT
// What the test doubles saw: log calls and calls into doubled functions, in order.
#ifndef WAVOR_TESTS_RECORD_H
#define WAVOR_TESTS_RECORD_H

#include <string>
#include <vector>

struct log_record {
    int log_id;
    int prio;
    std::string tag;
    std::string format; // as passed, prefix included
    std::string file;   // the three prefix values
    std::string func;
    int line;
    std::string message; // the format after the prefix, rendered
};

/// Every log call since the last record_clear().
std::vector<log_record> &log_records();

/// Every event since the last record_clear(): a log call as "P FILE FUNC: MESSAGE" (P is D,
/// E or the priority), or a call into a double as the double named it.
std::vector<std::string> &record_events();

/// Adds EVENT to the events, for doubles of functions other than the log call.
void record_call(const std::string &event);

void record_clear();

/// An empty string when every log record has buffer 0, tag WAVOR, a format that starts
/// with the log prefix, a base file name, a function name and a positive line; otherwise
/// what is wrong with the first that does not.
std::string log_records_problem();

/// S with backslashes, newlines, tabs and other control bytes escaped.
std::string escape(const std::string &s);

#endif
