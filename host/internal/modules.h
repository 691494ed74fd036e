// SPDX-License-Identifier: MIT
// Modules: which one is the program's.
#pragma once

#include <windows.h>

namespace moss {

// Makes `module` the program's own, what GetModuleHandleW(NULL) gives: the
// runner sets the image it mapped. Until then it is an image header made by
// the layer, of a console program for the host's machine.
void set_program_module(HMODULE module);

} // namespace moss
