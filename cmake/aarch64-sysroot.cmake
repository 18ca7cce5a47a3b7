# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM devices against a sysroot: the target's root (an image builder's
# staging root, a vendor SDK's sysroot) with its libc, GLib and their development files. For a
# recipe to copy or to use as it is:
#   cmake -S . -B build-image --toolchain cmake/aarch64-sysroot.cmake -DWAVOR_SYSROOT=DIR ...
# WAVOR_SYSROOT (or the environment's WAVOR_SYSROOT) names the sysroot; WAVOR_CROSS_PREFIX the
# prefix of the cross compilers (default aarch64-linux-gnu-, Debian's; a Yocto SDK's is
# aarch64-poky-linux-).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(WAVOR_SYSROOT "$ENV{WAVOR_SYSROOT}" CACHE PATH "The target's root to build against")
set(WAVOR_CROSS_PREFIX aarch64-linux-gnu- CACHE STRING "Prefix of the cross compilers")
# CMake's checks of the compilers run this file again in projects of their own: they get these.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WAVOR_SYSROOT WAVOR_CROSS_PREFIX)
if(NOT WAVOR_SYSROOT OR NOT IS_DIRECTORY "${WAVOR_SYSROOT}")
  message(FATAL_ERROR "aarch64-sysroot.cmake: -DWAVOR_SYSROOT= must name the target's root "
                      "(now '${WAVOR_SYSROOT}')")
endif()

set(CMAKE_SYSROOT "${WAVOR_SYSROOT}")
set(CMAKE_C_COMPILER ${WAVOR_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${WAVOR_CROSS_PREFIX}g++)
# A Debian-style root keeps its libraries in lib/aarch64-linux-gnu; others in lib, also searched.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Headers, libraries and CMake packages from the sysroot alone; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config is the build machine's program, which by itself reads the build machine's .pc
# files: its GLib flags would name the build machine's headers (glibconfig.h of its own
# architecture) while CMake finds the sysroot's libraries. It is told to read the sysroot's
# .pc files alone (PKG_CONFIG_LIBDIR, which replaces its default folders) and to put the
# sysroot in front of every path they give (PKG_CONFIG_SYSROOT_DIR). A PKG_CONFIG_PATH of the
# environment is still read before them: it may name only folders of the sysroot.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
