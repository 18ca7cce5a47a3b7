// SPDX-License-Identifier: MIT
// Where the device stage leaves what its tests read, defined by CMake for
// tests/machine/stage_paths.cpp alone: the tests' own sources then compile alike in every clone
// of the tree, and a compiler cache gives one clone what another compiled.
#pragma once

/// Returns the busybox device's report (tests/machine/device/stage boot).
const char *device_report();
/// Returns the device stage's summary, to which the power cuts' figures are added.
const char *device_summary();
/// Returns the folder of the power-cut chains' records (tests/machine/powercut/stage run).
const char *powercut_out();
