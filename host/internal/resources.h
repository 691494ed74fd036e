// SPDX-License-Identifier: MIT
// A module's resources as an image lays them out: the resource directory
// tree, its data entries, the string table's blocks and named resources. One reader serves
// every module: the Windows image that the runner maps, and the host build's
// program, whose table the resource compiler emits in the same form.
#pragma once

#include <moss_resources.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace moss {

// resource_view and set_program_resources are declared in moss_resources.h,
// which the host build's generated resources include. The program's
// resources, as set_program_resources left them:
const resource_view &program_resources();

// String `id` of the view's string table, in place (not terminated), or
// nothing when the table lacks it or the tree is damaged on the way to it.
std::optional<std::u16string_view> find_string(const resource_view &view, unsigned id);
// The data of the resource of type `type` named `name` (compared without
// regard to ASCII case, as FindResource compares names), in place, or nothing
// when the view lacks it or the tree is damaged on the way to it.
std::optional<std::basic_string_view<unsigned char>> find_named(const resource_view &view, uint32_t type,
                                                                std::u16string_view name);

} // namespace moss
