// SPDX-License-Identifier: MIT
// The program's resources as the host build links them in: a resource
// directory that rc2cpp compiles from the program's resource script, laid out
// as an image lays out its resources, and registered with
// moss::set_program_resources so that LoadStringW reads it as it reads an
// image's. Host-only: the Windows build has its resources in its image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace moss {

// The resources of one image: the directory at `directory_rva` (of
// `directory_size` bytes) in the `image_size` bytes at `image`. Every RVA in
// the tree is relative to `image`; nothing outside those bytes is read.
struct resource_view {
    const unsigned char *image = nullptr;
    size_t image_size = 0;
    uint32_t directory_rva = 0;
    uint32_t directory_size = 0;
};

// Makes `view` the program's resources, which LoadStringW reads for the
// program's module.
void set_program_resources(const resource_view &view);

} // namespace moss
