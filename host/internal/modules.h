// SPDX-License-Identifier: MIT
// Modules: which one is the program's.
#pragma once

#include <windows.h>

#include <string_view>

namespace moss {

// Whether `name` names the module `known` (lower case, without ".dll"), as
// Windows matches module names: ASCII letters without regard to case, every
// other byte exactly, ".dll" optional.
bool is_module_name(std::string_view known, std::string_view name);

// Makes `module` the program's own, what GetModuleHandleW(NULL) gives: the
// runner sets the image it mapped. Until then it is an image header made by
// the layer, of a console program for the host's machine.
void set_program_module(HMODULE module);

} // namespace moss
