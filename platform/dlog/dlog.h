// SPDX-License-Identifier: MIT
// Host stand-in for the platform log service: the one entry point and its constants.
#ifndef WAVOR_PLATFORM_DLOG_H
#define WAVOR_PLATFORM_DLOG_H

#ifdef __cplusplus
extern "C" {
#endif

enum { LOG_ID_MAIN = 0 };
enum { DLOG_DEBUG = 3, DLOG_ERROR = 6 };

/// Logs one line: FMT rendered with its arguments under TAG at PRIO into buffer LOG_ID.
/// Returns the number of bytes handed to the output, or a negative errno when none were.
/// (The platform's own name, reserved identifier though it is.)
int __dlog_print(int log_id, int prio, const char *tag, const char *fmt, ...) // NOLINT
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif
