// SPDX-License-Identifier: MIT
// Fuzz target: the publisher's address check accepts exactly six hexadecimal pairs joined by
// ':', and the upper-cased copy of an accepted address is that address in capitals.
#include "fuzz.h"
#include "wavor_bcm.h"

#include <glib.h>

#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

void require(bool ok)
{
    if (!ok)
        abort();
}

// The same rule put another way: "%2x:" five times and "%2x" once, digits only.
bool looks_like_address(const char *s)
{
    if (strnlen(s, 17) < 17)
        return false;
    for (size_t group = 0; group < 6; group++) {
        const char *g = s + group * 3;
        if (!isxdigit(static_cast<unsigned char>(g[0])) ||
            !isxdigit(static_cast<unsigned char>(g[1])))
            return false;
        if (group < 5 && g[2] != ':')
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char text[64];
    const size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
    memcpy(text, data, n);
    text[n] = '\0';

    const bool accepted = wavor_is_mac_address(text);
    require(accepted == looks_like_address(text));
    if (!accepted)
        return 0;
    gchar *upper = g_ascii_strup(text, 17);
    require(strlen(upper) == 17);
    for (int i = 0; i < 17; i++)
        require(upper[i] == toupper(static_cast<unsigned char>(text[i])) &&
                strchr("0123456789ABCDEF:", upper[i]) != nullptr);
    g_free(upper);
    return 0;
}
