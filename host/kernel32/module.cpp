// SPDX-License-Identifier: MIT
// Modules: the program's own (with an image header made by the layer, so code
// that reads its header works, or the image the runner mapped), kernel32 with
// the layer's export, and ntdll.
// Described in docs/host-layer.md, "Modules and ntdll" and "The program's image header".
#include <windows.h>

#include "../internal/text.h"
#include "../internal/modules.h"
#include "moss_host.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

WCHAR *moss_get_dos_file_name(const char *unix_name);

namespace {

// The program's image: a DOS header leading to a 64-bit NT header of the
// console subsystem.
struct image {
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
};

image make_image()
{
    image m{};
    m.dos.e_magic = IMAGE_DOS_SIGNATURE;
    m.dos.e_lfanew = offsetof(image, nt);
    m.nt.Signature = IMAGE_NT_SIGNATURE;
    m.nt.FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
    m.nt.FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
    m.nt.OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    m.nt.OptionalHeader.Subsystem = IMAGE_SUBSYSTEM_WINDOWS_CUI;
    return m;
}

image program_image = make_image();
// The program's module: the image header above, or the image the runner mapped.
HMODULE program_module = reinterpret_cast<HMODULE>(&program_image);

struct module {
    const char *name;
    std::map<std::string, FARPROC> exports;
};

module kernel32_module{"kernel32", {}};
module ntdll_module{"ntdll", {}};
module user32_module{"user32", {}};
module shell32_module{"shell32", {}};
module *const modules[] = {&kernel32_module, &ntdll_module, &user32_module, &shell32_module};

std::mutex &exports_lock()
{
    static std::mutex m;
    return m;
}

// Once per process. A function-local static rather than std::call_once,
// whose completion always makes a futex call.
void init_exports()
{
    static const bool done = [] {
        kernel32_module.exports["moss_get_dos_file_name"] = reinterpret_cast<FARPROC>(
            reinterpret_cast<void *>(&moss_get_dos_file_name));
        return true;
    }();
    (void)done;
}

module *find_module(std::string_view name)
{
    for (module *m : modules)
        if (moss::is_module_name(m->name, name)) return m;
    return nullptr;
}

HMODULE to_handle(module *m) { return reinterpret_cast<HMODULE>(m); }

} // namespace

void moss::set_program_module(HMODULE module) { program_module = module; }

bool moss::is_module_name(std::string_view known, std::string_view name)
{
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); i++)
            if (ascii_upper((unsigned char)a[i]) != ascii_upper((unsigned char)b[i])) return false;
        return true;
    };
    if (name.size() > 4 && same(name.substr(name.size() - 4), ".dll")) name.remove_suffix(4);
    return same(known, name);
}

HMODULE GetModuleHandleA(LPCSTR name)
{
    if (!name) return program_module;
    init_exports();
    if (module *m = find_module(name)) return to_handle(m);
    SetLastError(126); // ERROR_MOD_NOT_FOUND
    return nullptr;
}

HMODULE GetModuleHandleW(LPCWSTR name)
{
    if (!name) return program_module;
    return GetModuleHandleA(moss::utf16_to_utf8(name).c_str());
}

FARPROC GetProcAddress(HMODULE handle, LPCSTR name)
{
    init_exports();
    for (module *m : modules) {
        if (to_handle(m) != handle) continue;
        std::lock_guard<std::mutex> g(exports_lock());
        auto it = m->exports.find(name);
        if (it != m->exports.end()) return it->second;
        SetLastError(127); // ERROR_PROC_NOT_FOUND
        return nullptr;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

void moss_host_register_export(const char *module_name, const char *name, FARPROC fn)
{
    init_exports();
    if (module *m = find_module(module_name)) {
        std::lock_guard<std::mutex> g(exports_lock());
        m->exports[name] = fn;
    }
}

void moss_host_clear_exports(const char *module_name)
{
    init_exports();
    if (module *m = find_module(module_name)) {
        std::lock_guard<std::mutex> g(exports_lock());
        if (m != &kernel32_module) m->exports.clear();
    }
}
