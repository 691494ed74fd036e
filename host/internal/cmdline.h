// SPDX-License-Identifier: MIT
// Command lines: splitting by the C runtime's rules, and quoting for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace moss {

// Splits a command line by the C runtime's rules (argv[0] by its own rule).
std::vector<std::u16string> split_command_line(std::u16string_view cmdline);
// Splits arguments only: every argument by the rules of argv[1..].
std::vector<std::u16string> split_arguments(std::u16string_view args);
// Quotes one argument so that split_command_line gives it back unchanged.
std::u16string quote_argument(std::u16string_view arg);

} // namespace moss
