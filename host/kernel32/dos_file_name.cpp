// SPDX-License-Identifier: MIT
// The DOS name of a host file name, which kernel32 exports for the launcher
// (docs/host-layer.md, "moss_get_dos_file_name").
#include <windows.h>

#include "../internal/paths.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace moss {

std::optional<std::string> kernel_resolved_path(const std::string &abs)
{
    size_t cut = std::string::npos;
    for (size_t i = 0; i + 1 < abs.size(); i++)
        if (abs[i] == '.' && abs[i + 1] == '.' && (i == 0 || abs[i - 1] == '/') &&
            (i + 2 == abs.size() || abs[i + 2] == '/'))
            cut = i + 2;
    if (cut == std::string::npos) return lexically_normal_host_path(abs);
    std::unique_ptr<char, decltype(&free)> real(realpath(abs.substr(0, cut).c_str(), nullptr), &free);
    if (!real) return std::nullopt;
    return lexically_normal_host_path(std::string(real.get()) + "/" + abs.substr(cut));
}

} // namespace moss

// The DOS path of a host file name (UTF-8), in process-heap memory the caller
// may hold on to; null when the name is empty, or its directory does not exist.
WCHAR *moss_get_dos_file_name(const char *unix_name)
{
    if (!unix_name || !*unix_name) return nullptr;
    std::optional<std::string> abs = moss::absolute_host_path(unix_name);
    if (!abs) return nullptr;
    std::optional<std::string> resolved = moss::kernel_resolved_path(*abs);
    if (!resolved) return nullptr;
    std::string dir = resolved->substr(0, std::max<size_t>(resolved->rfind('/'), 1));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;

    // Bytes that are not UTF-8 convert losslessly (65010), and what a Win32
    // name cannot hold is carried by the name mapping.
    std::u16string dos = moss::dos_path_from_host(*resolved);
    auto *out = static_cast<WCHAR *>(HeapAlloc(GetProcessHeap(), 0, (dos.size() + 1) * sizeof(WCHAR)));
    if (!out) return nullptr;
    std::copy(dos.begin(), dos.end(), out);
    out[dos.size()] = 0;
    return out;
}
