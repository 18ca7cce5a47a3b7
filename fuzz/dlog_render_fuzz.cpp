// SPDX-License-Identifier: MIT
// Fuzz target: any message bytes render as exactly one bounded, escaped log line that
// decodes back to the message (or to its start, when the line had to be cut).
#include "fuzz.h"

#include <dlog.h>
#include <dlog_render.h>

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

void require(bool ok)
{
    if (!ok)
        abort();
}

int hex_value(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Undoes the renderer's escapes; requires that every backslash starts a known one.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        require(i + 1 < s.size());
        const char e = s[++i];
        if (e == '\\' || e == 'n' || e == 'r' || e == 't') {
            out += e == '\\' ? '\\' : e == 'n' ? '\n' : e == 'r' ? '\r' : '\t';
        } else {
            require(e == 'x' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                    hex_value(s[i + 2]) >= 0);
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        }
    }
    return out;
}

} // namespace

// Input: a priority byte, a flags byte (bit 0: journal, bit 1: the formatter cut), the message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int prio = data[0] < 128 ? data[0] : data[0] - 256; // negative ones too
    const bool journal = data[1] & 1, cut = data[1] & 2;
    std::string msg(reinterpret_cast<const char *>(data + 2), size - 2);

    char line[DLOG_LINE_MAX];
    const size_t n =
        dlog_render_line(line, prio, "WAVOR", 4242, journal, msg.data(), msg.size(), cut);
    require(n < DLOG_LINE_MAX && n == strlen(line) && n > 0 && line[n - 1] == '\n');
    for (size_t i = 0; i + 1 < n; i++) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        require(c >= 0x20 && c != 0x7f);
    }

    const std::string text(line, n - 1);
    const size_t head = text.find("(4242): ");
    require(head != std::string::npos);
    std::string body = text.substr(head + 8);
    require(body.size() <= DLOG_MESSAGE_MAX);
    const size_t mark = strlen(DLOG_CUT_MARK);
    const bool marked =
        body.size() >= mark && body.compare(body.size() - mark, mark, DLOG_CUT_MARK) == 0;
    if (!cut && !msg.empty() && msg.back() == '\n')
        msg.pop_back();
    if (marked)
        body.resize(body.size() - mark);
    const std::string decoded = unescape(body);
    if (marked)
        require(msg.compare(0, decoded.size(), decoded) == 0 &&
                (cut || decoded.size() < msg.size()));
    else
        require(!cut && decoded == msg);
    return 0;
}
