// SPDX-License-Identifier: MIT
// Command front end: logs the invocation, runs the operation named by the verb.
#include "log.h"
#include "wavor_bcm.h"

#include <string.h>

namespace {

int wifi_station(void)
{
    if (!wifi_start(WIFI_MODE_STA)) {
        WLOGE("wifi_start(WIFI_MODE_STA) failed");
        return -1;
    }
    return 0;
}

int wifi_softap(void)
{
    if (!wifi_start(WIFI_MODE_SOFTAP)) {
        WLOGE("wifi_start(WIFI_MODE_SOFTAP) failed");
        return -1;
    }
    return 0;
}

int wifi_rftest(void)
{
    if (!wifi_start(WIFI_MODE_MFG)) {
        WLOGE("wifi_start(WIFI_MODE_MFG) failed");
        return -1;
    }
    return 0;
}

struct verb {
    const char *name;
    int (*operation)(void);
    // The whole log format of the failure line: the log prefix, then the message.
    const char *failure_format;
};

#define FAILURE(msg) WAVOR_LOG_PREFIX msg

const verb verbs[] = {
    {"ready", wifi_ready, FAILURE("Failed to run wifi_check_mac_info and ready, quitting...\n")},
    {"start", wifi_station, FAILURE("Failed to run wifi_station, quitting...\n")},
    {"p2p", wifi_station, FAILURE("Failed to run wifi_station, quitting...\n")},
    {"softap", wifi_softap, FAILURE("Failed to run wifi_softap, quitting...\n")},
    {"rftest", wifi_rftest, FAILURE("Failed to run wifi_rftest, quitting...\n")},
    {"stop", wifi_stop, FAILURE("Failed to run wifi_stop, quitting...\n")},
};

const verb *find_verb(const char *name)
{
    for (const verb &v : verbs) {
        if (strcmp(v.name, name) == 0)
            return &v;
    }
    return nullptr;
}

} // namespace

int main(int argc, char *argv[])
{
    // With no verb the line shows argv[1] as the log service prints a null string. gcc 14
    // flags that null for "%s"; it is meant, so only that check is off, and only here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif
    WLOGE("argc(%d), argv[1] = %s\n", argc, argc >= 2 ? argv[1] : nullptr);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    if (argc != 2)
        return 0;

    const verb *chosen = find_verb(argv[1]);
    if (chosen == nullptr)
        return 0;

    const int status = chosen->operation();
    if (status < 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The table's formats are literals: the log prefix and a message without conversions.
        __dlog_print(LOG_ID_MAIN, DLOG_ERROR, WAVOR_LOG_TAG, chosen->failure_format,
                     WAVOR_FILE_NAME, __func__, __LINE__);
#pragma GCC diagnostic pop
    }
    return status;
}
