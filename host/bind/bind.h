// SPDX-License-Identifier: MIT
// The bindings of a Windows image's imports to the layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace moss::pe {

class mapping;

// The Windows-convention entry point that the layer gives for `name` of the
// DLL `dll` (matched as a module name: ASCII letters of either case, every
// other byte exact, ".dll" optional), or null.
void *find_binding(std::string_view dll, std::string_view name);

// Every binding of the table, as "dll!name" (the DLL in lower case, without
// ".dll"), in the table's order.
std::vector<std::string> binding_names();

// Fills every import slot of `image` with its binding. Returns each import
// that has none, as "DLL!name", in the image's order; nothing is bound then.
std::vector<std::string> bind_imports(mapping &image);

} // namespace moss::pe
