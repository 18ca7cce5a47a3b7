// SPDX-License-Identifier: MIT
#include "stage_paths.h"

// Hands the tests paths that the build fixes as compile-time macros.
const char *device_report()
{
    return WAVOR_DEVICE_REPORT;
}

const char *device_summary()
{
    return WAVOR_DEVICE_SUMMARY;
}

const char *powercut_out()
{
    return WAVOR_POWERCUT_OUT;
}
