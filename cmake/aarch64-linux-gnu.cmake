# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM devices with Debian's aarch64-linux-gnu toolchain and the arm64
# libraries of Debian's multiarch (dpkg --add-architecture arm64). Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch keeps the arm64 libraries in /usr/lib/aarch64-linux-gnu beside the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config looks only at the arm64 modules, plus those of PKG_CONFIG_PATH (a platform SDK).
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# The programs load the multiarch arm64 libc (libc6:arm64, which the arm64 GLib needs anyway)
# from /lib/aarch64-linux-gnu, as on the device. Under "-L /usr/aarch64-linux-gnu", the cross
# compiler's own copy, a forked child hangs in qemu-user 7.2.
# The CPU is a Cortex-A53, the core of many such devices (and the ARMv8.0 baseline of Debian).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -cpu cortex-a53)
