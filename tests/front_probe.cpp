// SPDX-License-Identifier: MIT
// Doubles of the backend for the front end: the tool's main with recorded calls and logs.
// WAVOR_DOUBLE_FAIL names the doubles that fail ("wifi_start,wifi_stop,wifi_ready").
// At exit every event goes to stdout, one escaped line each, then each log format.
#include "record.h"
#include "wavor_bcm.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool fails(const char *name)
{
    const char *list = getenv("WAVOR_DOUBLE_FAIL");
    return list != nullptr && strstr(list, name) != nullptr;
}

void dump()
{
    for (const std::string &e : record_events())
        printf("%s\n", escape(e).c_str());
    for (const log_record &r : log_records())
        printf("format %s\n", escape(r.format).c_str());
    const std::string problem = log_records_problem();
    if (!problem.empty())
        printf("problem %s\n", escape(problem).c_str());
}

const int registered = atexit(dump);

} // namespace

bool wifi_start(int mode)
{
    (void)registered;
    record_call("wifi_start(" + std::to_string(mode) + ")");
    return !fails("wifi_start");
}

int wifi_stop(void)
{
    record_call("wifi_stop()");
    return fails("wifi_stop") ? -1 : 0;
}

int wifi_ready(void)
{
    record_call("wifi_ready()");
    return fails("wifi_ready") ? -1 : 0;
}
