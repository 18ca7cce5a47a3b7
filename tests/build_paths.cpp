// SPDX-License-Identifier: MIT
#include "build_paths.h"

// Turns build-time macros into functions; compiling fails if one is undefined.
const char *built_wavor()
{
    return WAVOR_BINARY;
}

const char *built_front_probe()
{
    return WAVOR_FRONT_PROBE;
}

const char *built_ready_unit()
{
    return WAVOR_READY_UNIT;
}

const char *powercut_records()
{
    return WAVOR_POWERCUT_RECORDS;
}
