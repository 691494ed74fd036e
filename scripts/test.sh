#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the layout of the C and C++ sources, then builds both builds and runs
# every test: the host build's tests, the same tests with the flags of a Debian
# package build, the Debian package's workflow, the tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the checks of the
# Windows build's PE image, then runs every fuzz target for a bounded time.
# Installs what a fresh machine lacks.
set -euo pipefail
cd "$(dirname "$0")/.."

# A heading for each stage, and one closing line of the stages that passed.
. scripts/stages.sh

stage "set-up: missing packages"

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
# The end-to-end tests run host programs by their bare names, make among them.
command -v make >/dev/null || need+=(make)
command -v x86_64-w64-mingw32-g++ >/dev/null || need+=(g++-mingw-w64-x86-64)
command -v x86_64-w64-mingw32-objdump >/dev/null || need+=(binutils-mingw-w64-x86-64)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
# The desktop's opener and its MIME type lookup, GLib's launcher for desktop
# entries, and the manual page's checker and reader.
command -v xdg-open >/dev/null || need+=(xdg-utils)
command -v file >/dev/null || need+=(file)
command -v gio >/dev/null || need+=(libglib2.0-bin)
command -v mandoc >/dev/null || need+=(mandoc)
command -v man >/dev/null || need+=(man-db)
# The completion test completes a command's arguments through bash-completion.
[ -f /usr/share/bash-completion/bash_completion ] || need+=(bash-completion)
command -v prlimit >/dev/null || need+=(util-linux)
# The window tests: a virtual X server, a window manager, the terminal
# emulator, and the tools that read the windows and type into them; the
# screenshot script's import.
command -v Xvfb >/dev/null || need+=(xvfb)
command -v openbox >/dev/null || need+=(openbox)
command -v xterm >/dev/null || need+=(xterm)
command -v xdotool >/dev/null || need+=(xdotool)
command -v xprop >/dev/null || need+=(x11-utils)
command -v import >/dev/null || need+=(imagemagick)
# The package test unpacks the package it makes, and checks it with lintian.
command -v dpkg-deb >/dev/null || need+=(dpkg)
command -v lintian >/dev/null || need+=(lintian)
# The Unicode data that the case mapping table is generated from.
[ -f /usr/share/unicode/UnicodeData.txt ] || need+=(unicode-data)
command -v python3 >/dev/null || need+=(python3)
# The layout check of the sources.
command -v clang-format >/dev/null || need+=(clang-format)
. scripts/install-missing.sh
install_missing ${need[@]+"${need[@]}"}

stage "layout of the sources"
scripts/check-format.sh

jobs=$(nproc)
stage "Windows build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
stage "host build and its tests"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs"
# The host build again, with the flags a Debian package is built with.
stage "distribution flags (host-distro) and their tests"
cmake --preset host-distro >/dev/null
cmake --build --preset host-distro -j "$jobs"
ctest --preset host-distro -j "$jobs"
stage "the Debian package (cmake --workflow --preset package)"
cmake --workflow --preset package
stage "sanitizers (host-sanitize) and their tests"
cmake --preset host-sanitize >/dev/null
cmake --build --preset host-sanitize -j "$jobs"
ctest --preset host-sanitize -j "$jobs"
stage "fuzz targets"
scripts/fuzz.sh
