// SPDX-License-Identifier: MIT
// The entry point that every fuzz target defines, for libFuzzer and for the replay driver.
#ifndef WAVOR_FUZZ_H
#define WAVOR_FUZZ_H

#include <stddef.h>
#include <stdint.h>

/// Runs the target once on SIZE bytes of DATA; aborts when a property does not hold.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#endif
