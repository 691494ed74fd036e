// SPDX-License-Identifier: MIT
// An x86-64 Windows console image (PE32+) as the runner reads and lays it out:
// its headers checked against the file, the image mapped read-write and never
// executable, base relocations applied where it lies, and its by-name imports
// listed with the slots that the binder fills. Nothing here trusts the file:
// every offset, RVA, size and count is checked before it is used, so a
// hostile image gives a fault and never a crash, a hang or a huge allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace moss::pe {

// One line saying what is wrong, without the image's name (the caller adds it).
struct fault {
    std::string what;
};

// IMAGE_SCN_MEM_* bits of a section's characteristics.
inline constexpr uint32_t scn_mem_execute = 0x20000000, scn_mem_read = 0x40000000, scn_mem_write = 0x80000000;

struct section {
    std::string name;              // the header's 8-byte name, up to its first NUL
    uint32_t rva;                  // VirtualAddress
    uint32_t virtual_size;         // VirtualSize, or SizeOfRawData where VirtualSize is 0
    uint32_t raw_offset, raw_size; // the bytes copied from the file: min(SizeOfRawData, virtual_size)
    uint32_t characteristics;      // IMAGE_SCN_* bits
};
struct directory {
    uint32_t rva = 0, size = 0;
};
struct import {       // one by-name import
    std::string dll;  // as the image names it, e.g. "KERNEL32.dll"
    std::string name; // the function's name
    uint16_t hint;
    uint32_t slot_rva; // RVA of its IAT entry (8 bytes) that the binder fills
};
struct headers {
    uint64_t image_base;
    uint32_t size_of_image, size_of_headers, entry_rva, section_alignment;
    uint16_t subsystem, characteristics, dll_characteristics;
    std::vector<section> sections;
    directory imports, relocations, resources; // data directories 1, 5, 2
    bool relocatable; // IMAGE_FILE_RELOCS_STRIPPED is clear, and it has a base relocation directory
                      // or declares a dynamic base (which needs no fixups without one)
};

// The largest image and file this reader takes, and the most imports of one
// image (per DLL and in all), which bounds the work a hostile table can ask for.
inline constexpr uint32_t max_image_size = 256u << 20;
inline constexpr size_t max_file_size = 256u << 20;
inline constexpr uint32_t max_dlls = 256, max_imports = 65536;
// User space ends below this address; an image must lie below it.
inline constexpr uint64_t user_space_end = 0x00007fffffff0000;

// Checks everything in the DOS, NT and optional headers and the section table against the file.
std::variant<headers, fault> read_headers(std::span<const unsigned char> file);

// An image laid out in memory, read-write, never executable: header and sections copied, tails zeroed,
// relocations applied for where it lies, imports read and checked. Unmapped by the destructor.
class mapping {
public:
    mapping(mapping &&other) noexcept;
    mapping &operator=(mapping &&other) noexcept;
    mapping(const mapping &) = delete;
    mapping &operator=(const mapping &) = delete;
    ~mapping();

    unsigned char *base() const { return base_; }
    size_t size() const { return size_; }
    bool at_preferred_base() const { return at_preferred_; }
    const headers &info() const { return info_; }
    const std::vector<import> &imports() const { return imports_; }
    // Writes an 8-byte value to an import's slot (checked to lie in the image).
    // Throws std::out_of_range for a slot outside it and std::logic_error
    // once protect() has made the mapping final.
    void set_slot(uint32_t slot_rva, uint64_t value);
    // Gives each section the protection its flags ask for (R, W, X from IMAGE_SCN_MEM_*; never
    // W and X together unless the section asks for both), the header read-only, any gap
    // inaccessible. After this the mapping is final. Returns a fault when mprotect fails.
    std::optional<fault> protect();

private:
    friend std::variant<mapping, fault> lay_out(const struct source &, const headers &, bool, bool);
    mapping(unsigned char *base, size_t size, bool at_preferred, headers info);
    void release();

    unsigned char *base_ = nullptr;
    size_t size_ = 0;
    bool at_preferred_ = false, final_ = false;
    headers info_;
    std::vector<import> imports_;
};

enum class placement { preferred_or_anywhere, anywhere };

// Reserves size_of_image at image_base with MAP_FIXED_NOREPLACE (placement::preferred_or_anywhere),
// else anywhere (kernel's choice), as PROT_READ|PROT_WRITE; copies; zeroes tails; validates and applies
// base relocations when not at the preferred base; reads and validates the import directory.
// `h` must be what read_headers gave for this file. The relocation directory's blocks are checked
// wherever the image lies, also where nothing needs applying.
std::variant<mapping, fault> map_image(std::span<const unsigned char> file, const headers &h, placement where);

// read_headers + map_image(anywhere) + unmap: everything the runner would check before binding.
// For the process creation's check of an image that will be run. An image without relocations
// is checked where it lies without them: its base being taken in the checking process says
// nothing of the process that will run it.
std::optional<fault> validate(std::span<const unsigned char> file);

// The image of the file at `fd`, checked and mapped as read_headers and
// map_image do, its headers (its first page, and as much more as they
// declare) and then its sections read from the descriptor straight into
// their places. Anything but a regular file is a fault before a byte of it
// is read, and so is a file cut short while it is read. The descriptor's
// offset does not move.
std::variant<mapping, fault> load_image(int fd, placement where);
// validate, of the file at `fd`, read as load_image reads it.
std::optional<fault> validate(int fd);

// Reads a whole image from a descriptor (pread, from offset 0, EINTR-safe), refusing a file larger
// than max_file_size (a fault), without changing the descriptor's offset.
std::variant<std::vector<unsigned char>, fault> read_file(int fd);

} // namespace moss::pe
