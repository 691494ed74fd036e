// SPDX-License-Identifier: MIT
// No test sees the desktop it is run from: DISPLAY and WAYLAND_DISPLAY are
// removed before any test runs, so that a new console never opens a window
// on the user's screen. The window tests give the programs they start the
// display of an X server of their own.
#include <cstdlib>

namespace {

[[gnu::constructor]] void forget_the_desktop()
{
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
}

} // namespace
