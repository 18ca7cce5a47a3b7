// SPDX-License-Identifier: MIT
// The paths of this build that the tests need, defined by CMake for tests/build_paths.cpp
// alone: the tests' own sources then compile alike in every clone of the tree, and a compiler
// cache gives one clone what another compiled.
#pragma once

/// Returns the built tool.
const char *built_wavor();
/// Returns the tool's main over doubles of the backend (front_probe).
const char *built_front_probe();
/// Returns wavor-ready.service's helper script as this build configured it.
const char *built_ready_unit();
/// Returns the folder of the power-cut stage's kept records.
const char *powercut_records();
