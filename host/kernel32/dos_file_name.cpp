// SPDX-License-Identifier: MIT
// The DOS name of a host file name, which kernel32 exports for the launcher
// (docs/host-layer.md, "moss_get_dos_file_name").
#include <windows.h>

#include "../internal/paths.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace moss {

size_t end_of_last_dot_dot(std::string_view path)
{
    size_t end = std::string_view::npos;
    for (size_t i = 0; i + 1 < path.size(); i++)
        if (path[i] == '.' && path[i + 1] == '.' && (i == 0 || path[i - 1] == '/') &&
            (i + 2 == path.size() || path[i + 2] == '/'))
            end = i + 2;
    return end;
}

std::optional<std::string> kernel_resolved_path(const std::string &abs)
{
    const size_t cut = end_of_last_dot_dot(abs);
    if (cut == std::string::npos) return lexically_normal_host_path(abs);
    std::unique_ptr<char, decltype(&free)> real(realpath(abs.substr(0, cut).c_str(), nullptr), &free);
    if (!real) return std::nullopt;
    return lexically_normal_host_path(std::string(real.get()) + "/" + abs.substr(cut));
}

std::optional<std::u16string> dos_file_name(std::string_view host)
{
    if (host.empty()) return std::nullopt;
    std::optional<std::string> abs = absolute_host_path(host);
    if (!abs) return std::nullopt;
    std::optional<std::string> resolved = kernel_resolved_path(*abs);
    if (!resolved) return std::nullopt;
    std::string dir = resolved->substr(0, std::max<size_t>(resolved->rfind('/'), 1));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    // Bytes that are not UTF-8 convert losslessly (65010), and what a Win32
    // name cannot hold is carried by the name mapping.
    return dos_path_from_host(*resolved);
}

} // namespace moss

// The DOS path of a host file name (UTF-8), in process-heap memory the caller
// may hold on to; null when the name is empty, or its directory does not exist.
WCHAR *moss_get_dos_file_name(const char *unix_name)
{
    if (!unix_name) return nullptr;
    std::optional<std::u16string> name = moss::dos_file_name(unix_name);
    if (!name) return nullptr;
    const std::u16string &dos = *name;
    auto *out = static_cast<WCHAR *>(HeapAlloc(GetProcessHeap(), 0, (dos.size() + 1) * sizeof(WCHAR)));
    if (!out) return nullptr;
    std::copy(dos.begin(), dos.end(), out);
    out[dos.size()] = 0;
    return out;
}
