// LoadStringW over the string table compiled from the program's resource script.
#include <windows.h>

#include "../internal/errors.h"
#include "moss_resources.h"

#include <cstring>

namespace {
const moss_string_resource *strings = nullptr;
size_t string_count = 0;
} // namespace

bool moss_host_register_strings(const moss_string_resource *table, size_t count)
{
    strings = table;
    string_count = count;
    return true;
}

int LoadStringW(HINSTANCE, UINT id, LPWSTR buffer, int size)
{
    const moss_string_resource *found = nullptr;
    for (size_t i = 0; i < string_count; i++)
        if (strings[i].id == id) {
            found = &strings[i];
            break;
        }
    if (!found || found->length == 0) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // A size counts the units the buffer holds: below 0 it holds none, not
    // even the terminator, and nothing is written.
    if (!buffer || size < 0) return moss::fail(ERROR_INVALID_PARAMETER);
    if (size == 0) {
        // A size of 0 asks for a read-only pointer to the resource itself.
        *reinterpret_cast<const WCHAR **>(buffer) = found->text;
        return (int)found->length;
    }
    const size_t room = (size_t)size - 1;
    size_t n = found->length < room ? found->length : room;
    std::memcpy(buffer, found->text, n * sizeof(WCHAR));
    buffer[n] = 0;
    return (int)n;
}
