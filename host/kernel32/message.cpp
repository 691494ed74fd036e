// SPDX-License-Identifier: MIT
// System message texts and FormatMessageW.
// Described in docs/host-layer.md, "FormatMessageW".
#include <windows.h>

#include "../internal/text.h"
#include "../internal/errors.h"

#include <cstdlib>
#include <cstring>

namespace {

// A code paired with its text in the insert syntax that expand reads. The texts are string
// literals, so the pointers stay good for the life of the program and are not to be freed.
struct message {
    DWORD code;
    const char16_t *text;
};

// system_message returns the first entry with a matching code, so a second entry for the same code
// would never be reached. A `%1` in a text, as under 193, needs args from the caller or
// FORMAT_MESSAGE_IGNORE_INSERTS; otherwise expand fails.
const message system_messages[] = {
    {0, u"The operation completed successfully.\n"},
    {1, u"Incorrect function.\n"},
    {2, u"The system cannot find the file specified.\n"},
    {3, u"The system cannot find the path specified.\n"},
    {4, u"The system cannot open the file.\n"},
    {5, u"Access is denied.\n"},
    {6, u"The handle is invalid.\n"},
    {8, u"Not enough memory resources are available to process this command.\n"},
    {14, u"Not enough storage is available to complete this operation.\n"},
    {17, u"The system cannot move the file to a different disk drive.\n"},
    {20, u"The system cannot find the device specified.\n"},
    {32, u"The process cannot access the file because it is being used by another process.\n"},
    {50, u"The request is not supported.\n"},
    {87, u"The parameter is incorrect.\n"},
    {109, u"The pipe has been ended.\n"},
    {112, u"There is not enough space on the disk.\n"},
    {122, u"The data area passed to a system call is too small.\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\n"},
    {126, u"The specified module could not be found.\n"},
    {127, u"The specified procedure could not be found.\n"},
    {128, u"There are no child processes to wait for.\n"},
    {145, u"The directory is not empty.\n"},
    {170, u"The requested resource is in use.\n"},
    {183, u"Cannot create a file when that file already exists.\n"},
    {193, u"%1 is not a valid Win32 application.\n"},
    {203, u"The system could not find the environment option that was entered.\n"},
    {206, u"The filename or extension is too long.\n"},
    {267, u"The directory name is invalid.\n"},
    {317, u"The system cannot find message text for message number 0x%1 in the message file for %2.\n"},
    {534, u"Arithmetic result exceeded 32 bits.\n"},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application request.\n"},
    {998, u"Invalid access to memory location.\n"},
    {1117, u"The request could not be performed because of an I/O device error.\n"},
    {1131, u"A potential deadlock condition has been detected.\n"},
    {1155, u"No application is associated with the specified file for this operation.\n"},
    {1359, u"An internal error occurred.\n"},
    {1460, u"This operation returned because the timeout period expired.\n"},
    {1814, u"The specified resource name cannot be found in the image file.\n"},
};

// Expands the inserts of `text`: %1..%99 (with an optional !fmt!, of which
// only string forms are supported), %%, %n, %0, and the escapes %space, %., %!.
bool expand(const char16_t *text, DWORD flags, va_list *args, std::u16string &out)
{
    const bool ignore = flags & FORMAT_MESSAGE_IGNORE_INSERTS;
    const bool array = flags & FORMAT_MESSAGE_ARGUMENT_ARRAY;
    for (const char16_t *p = text; *p; p++) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        // Only the percent sign is copied here; what follows it passes through as ordinary
        // characters, so `%1` stays `%1` and `%n` is not turned into a line break.
        if (ignore) {
            out += *p;
            continue;
        }
        char16_t c = p[1];
        // A lone percent sign at the end of the text is dropped. Stopping here also keeps p from
        // stepping over the terminator.
        if (c == 0) break;
        p++;
        if (c >= '1' && c <= '9') {
            unsigned n = (unsigned)(c - '0');
            // At most two digits belong to the number: `%12` gives 1 * 10 + 2 = 12, and `%123` is
            // insert 12 followed by a plain 3.
            if (p[1] >= '0' && p[1] <= '9') n = n * 10 + (unsigned)(*++p - '0');
            bool narrow = false;
            if (p[1] == '!') {
                // p is on the last digit, so p + 2 is the first character after the opening mark.
                // For `%1!hs!` fmt becomes `hs`, and the argument is then read as UTF-8 rather
                // than UTF-16.
                const char16_t *end = p + 2;
                while (*end && *end != '!') end++;
                if (!*end) return false;
                std::u16string_view fmt(p + 2, (size_t)(end - (p + 2)));
                if (fmt == u"hs" || fmt == u"S")
                    narrow = true;
                else if (fmt != u"s" && fmt != u"ls" && fmt != u"ws")
                    return false;
                // Left on the closing mark, which the loop's own p++ then steps over.
                p = end;
            }
            // Checked only once an insert is met, so a text without inserts expands with null
            // args.
            if (!args) return false;
            const void *arg;
            // With the array flag args is not a va_list but the address of an array of pointers.
            // Inserts count from 1, so `%1` reads element 0, and an element may be used repeatedly
            // and in any order.
            if (array)
                arg = reinterpret_cast<const void *const *>(args)[n - 1];
            else {
                // Sequential arguments: only the first use of each in order is supported.
                arg = va_arg(*args, const void *);
            }
            if (narrow)
                out += moss::utf8_to_utf16(arg ? static_cast<const char *>(arg) : "(null)");
            else
                out += arg ? std::u16string(static_cast<const char16_t *>(arg)) : std::u16string(u"(null)");
        } else if (c == 'n')
            out += u"\r\n";
        else if (c == '0')
            return true;
        else
            out += c; // %%, %space, %., %! and the like give the character itself
    }
    return true;
}

} // namespace

const char16_t *moss::system_message(DWORD code)
{
    for (const message &m : system_messages)
        if (m.code == code) return m.text;
    return nullptr;
}

// Returns the length in UTF-16 units without the terminator, or 0 with the last error set on
// failure. The language argument is ignored.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD id, DWORD, LPWSTR buffer, DWORD size, va_list *args)
{
    const char16_t *text = nullptr;
    // A caller's string wins when both source flags are set. With neither flag, a null source or
    // an unknown code, text stays null and the call fails below.
    if (flags & FORMAT_MESSAGE_FROM_STRING)
        text = static_cast<const char16_t *>(source);
    else if (flags & FORMAT_MESSAGE_FROM_SYSTEM)
        text = moss::system_message(id);
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // Expanded in full first, so the length is known and the caller's buffer is untouched when an
    // insert fails.
    std::u16string out;
    if (!expand(text, flags, args, out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // Here size is a minimum: a text of 5 units gets 6 with size 0, and 64 with size 64.
        // buffer is really the address of a pointer that receives the block, which the caller
        // releases with LocalFree.
        size_t units = out.size() + 1 > size ? out.size() + 1 : size;
        auto *mem = static_cast<WCHAR *>(malloc(units * sizeof(WCHAR)));
        if (!mem) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        memcpy(mem, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
        *reinterpret_cast<LPWSTR *>(buffer) = mem;
        return (DWORD)out.size();
    }
    // The terminator must fit too: 10 units need a size of 11. Nothing is truncated or partly
    // written.
    if (!buffer || out.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(buffer, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
    return (DWORD)out.size();
}

// Pairs with the malloc in FormatMessageW. Null is accepted, since free ignores it, and the null
// result means success.
HLOCAL LocalFree(HLOCAL mem)
{
    free(mem);
    return nullptr;
}
