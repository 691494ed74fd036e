// SPDX-License-Identifier: MIT
// LoadStringW over the program's resources: the string table of its resource
// directory, read in place by the layer's one resource reader.
#include <windows.h>

#include "../internal/errors.h"
#include "../internal/resources.h"

#include <cstring>

int LoadStringW(HINSTANCE, UINT id, LPWSTR buffer, int size)
{
    const auto text = moss::find_string(moss::program_resources(), id);
    if (!text) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // A size counts the units the buffer holds: below 0 it holds none, not
    // even the terminator, and nothing is written.
    if (!buffer || size < 0) return moss::fail(ERROR_INVALID_PARAMETER);
    if (size == 0) {
        // A size of 0 asks for a read-only pointer to the resource itself.
        *reinterpret_cast<const WCHAR **>(buffer) = text->data();
        return (int)text->size();
    }
    const size_t room = (size_t)size - 1;
    const size_t n = text->size() < room ? text->size() : room;
    std::memcpy(buffer, text->data(), n * sizeof(WCHAR));
    buffer[n] = 0;
    return (int)n;
}
