// Placeholder path translation, replaced by the full path rules.
#include "../internal/layer.h"

namespace moss {

std::optional<std::string> host_path(std::u16string_view dos, DWORD *error)
{
    // Setting bit 0x20 folds 'C' (0x43) to 'c' (0x63), so either case matches: C:\tmp\a becomes
    // /tmp/a.
    if (dos.size() >= 2 && (dos[0] | 0x20) == 'c' && dos[1] == ':') dos.remove_prefix(2);
    std::string out = utf16_to_utf8(dos);
    for (char &c : out)
        if (c == '\\') c = '/';
    // An empty name and a bare "C:" both end here; *error is written only on this failure.
    if (out.empty()) {
        if (error) *error = ERROR_PATH_NOT_FOUND;
        return std::nullopt;
    }
    return out;
}

// Adds the drive unconditionally: /tmp/a gives C:\tmp\a.
std::u16string dos_path_from_host(std::string_view host)
{
    std::u16string out = u"C:" + utf8_to_utf16(host);
    for (char16_t &c : out)
        if (c == '/') c = '\\';
    return out;
}

} // namespace moss

WCHAR *moss_get_dos_file_name(const char *unix_name)
{
    (void)unix_name;
    return nullptr;
}
