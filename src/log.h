// SPDX-License-Identifier: MIT
// The log statement that every part of wavor uses: fixed tag, prefix and call-site place.
#ifndef WAVOR_LOG_H
#define WAVOR_LOG_H

#include <dlog.h>

#define WAVOR_LOG_TAG "WAVOR"
#define WAVOR_LOG_PREFIX "%s: %s(%d) > "

// The base name of the source file being compiled (gcc 12 and clang 9 on).
#ifndef __FILE_NAME__
#error "the compiler must provide __FILE_NAME__"
#endif
#define WAVOR_FILE_NAME __FILE_NAME__

/// Logs MSG, a string literal, at PRIO, prefixed with the base name of this source file,
/// the enclosing function and the line of the statement itself.
#define WAVOR_LOG(prio, msg, ...)                                                                  \
    __dlog_print(LOG_ID_MAIN, (prio), WAVOR_LOG_TAG, WAVOR_LOG_PREFIX msg, WAVOR_FILE_NAME,        \
                 __func__, __LINE__, ##__VA_ARGS__)

#define WLOGD(msg, ...) WAVOR_LOG(DLOG_DEBUG, msg, ##__VA_ARGS__)
#define WLOGE(msg, ...) WAVOR_LOG(DLOG_ERROR, msg, ##__VA_ARGS__)

#endif
