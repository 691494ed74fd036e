// The program's string table as the host build links it in, compiled from the
// program's resource script.
#pragma once
#include <stddef.h>

struct moss_string_resource {
    unsigned id;
    unsigned lang;
    const char16_t *text;
    size_t length;
};

bool moss_host_register_strings(const moss_string_resource *table, size_t count);
