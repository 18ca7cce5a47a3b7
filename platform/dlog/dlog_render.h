// SPDX-License-Identifier: MIT
// Rendering of one log call into one bounded, escaped output line.
#ifndef WAVOR_PLATFORM_DLOG_RENDER_H
#define WAVOR_PLATFORM_DLOG_RENDER_H

#include <stddef.h>

/// Longest rendered message, escapes and the cut mark included.
#define DLOG_MESSAGE_MAX 4096
/// Longest rendered tag, escapes included.
#define DLOG_TAG_MAX 128
/// Room that dlog_render_line needs for any input, final newline and NUL included.
#define DLOG_LINE_MAX (4 + 12 + 1 + DLOG_TAG_MAX + 1 + 12 + 3 + DLOG_MESSAGE_MAX + 2)
/// Appended to a message that did not fit.
#define DLOG_CUT_MARK "...[cut]"

/// Renders "[<S>]P/TAG(PID): MESSAGE\n" into LINE (DLOG_LINE_MAX bytes), where MSG holds
/// MSG_LEN bytes of the formatted message (any bytes, NULs included) and CUT says that the
/// formatter already dropped some of it. One trailing newline of MSG is left out; control
/// bytes and backslashes are escaped. Returns the line's length, without its NUL.
size_t dlog_render_line(char *line, int prio, const char *tag, long pid, int journal,
                        const char *msg, size_t msg_len, int cut);

#endif
