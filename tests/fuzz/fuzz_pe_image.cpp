// SPDX-License-Identifier: MIT
// The image reader and mapper on any bytes: read_headers, validate and, for
// an image that may lie anywhere, the mapping with its imports bound and its
// protections set, never crash, hang or run out of bounds. What they accept
// holds up: the sections lie within the image and their raw bytes within the
// file, each import's slot within the image, and validate agrees with the
// mapping it stands for. The same bytes read from a descriptor, as the
// runner and process creation read an image (the first page, then as much
// more as the headers declare), get the same verdict.
#include "fuzz_support.h"
#include "pe/image.h"

#include <sys/mman.h>
#include <unistd.h>
#include <variant>

using namespace moss::pe;

namespace {

// The verdict of validate on the bytes written to a memory file.
std::optional<fault> validate_from_descriptor(const uint8_t *data, size_t size)
{
    static const int fd = memfd_create("image", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0) fuzz::fail("no memory file for the image");
    for (size_t at = 0; at < size;) {
        const ssize_t n = pwrite(fd, data + at, size - at, (off_t)at);
        if (n <= 0) fuzz::fail("cannot write the image to its memory file");
        at += (size_t)n;
    }
    return validate(fd);
}

} // namespace


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::span<const unsigned char> file(data, size);
    auto read = read_headers(file);
    const std::optional<fault> checked = validate(file);
    const std::optional<fault> from_fd = validate_from_descriptor(data, size);
    if (checked.has_value() != from_fd.has_value() || (checked && checked->what != from_fd->what))
        fuzz::fail("validate of a descriptor says \"%s\" where validate of the bytes says \"%s\"",
                   from_fd ? from_fd->what.c_str() : "(no fault)", checked ? checked->what.c_str() : "(no fault)");
    const headers *h = std::get_if<headers>(&read);
    if (!h) {
        if (!checked) fuzz::fail("validate accepts what read_headers refuses: %s", std::get<fault>(read).what.c_str());
        return 0;
    }
    for (const section &s : h->sections) {
        if ((uint64_t)s.rva + s.virtual_size > h->size_of_image) fuzz::fail("a section beyond the image");
        if (s.raw_size && (uint64_t)s.raw_offset + s.raw_size > size) fuzz::fail("a section's bytes beyond the file");
        if (s.raw_size > s.virtual_size) fuzz::fail("more bytes copied than the section holds");
    }
    if (!h->relocatable) return 0;

    auto mapped = map_image(file, *h, placement::anywhere);
    if (auto *f = std::get_if<fault>(&mapped)) {
        if (!checked) fuzz::fail("validate accepts what the mapping refuses: %s", f->what.c_str());
        return 0;
    }
    if (checked) fuzz::fail("validate refuses what maps: %s", checked->what.c_str());
    mapping &m = std::get<mapping>(mapped);
    if (m.size() != h->size_of_image)
        fuzz::fail("a mapping of %zu bytes for an image of %u", m.size(), h->size_of_image);
    for (const import &i : m.imports()) {
        if ((uint64_t)i.slot_rva + 8 > m.size())
            fuzz::fail("%s!%s: slot %#x beyond the image", i.dll.c_str(), i.name.c_str(), i.slot_rva);
        if (i.dll.empty() || i.name.empty()) fuzz::fail("an import without a name");
        m.set_slot(i.slot_rva, (uint64_t)(uintptr_t)&LLVMFuzzerTestOneInput);
    }
    if (auto f = m.protect()) fuzz::fail("protect: %s", f->what.c_str());
    return 0;
}
