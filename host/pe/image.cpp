// SPDX-License-Identifier: MIT
// Reading, checking and mapping an x86-64 console image (PE32+).
//
// read_headers checks the DOS header, the NT headers (signature, file header,
// optional header with its data directories) and the section table against
// the file and against SizeOfImage, so that everything the mapping later
// relies on holds: the sections lie in ascending order without overlapping
// (in the image and in the file), each within the image and its raw bytes
// within the file; the header fits before the first section; the image lies
// in user space at a 64 KiB aligned base; the entry point is in code. Images
// the runner cannot honour (another machine, a DLL, a GUI program, TLS
// callbacks, delay-loaded imports, managed code) are refused here, with a
// line saying so.
//
// map_image lays the image out in memory, read-write, and then reads the
// tables the data directories point at only from that memory, each read
// bounds-checked against the image: the base relocation blocks (checked
// always, applied where the image does not lie at its preferred base) and the
// import descriptors with their lookup tables and names. No length, RVA or
// terminator in the image is trusted, and every count is capped, so the work
// is bounded by the file's size and the caps.
//
// All arithmetic on values from the file is in 64 bits, where the sum of two
// 32-bit values cannot overflow; 64-bit values (the image base, lookup
// entries) are compared before they are added.
#include "image.h"

#include "../internal/io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace moss::pe {

namespace {

// Header layout (offsets in bytes).
constexpr uint64_t dos_header_size = 64, dos_lfanew = 0x3c;
constexpr uint64_t signature_size = 4, file_header_size = 20, section_header_size = 40;
constexpr uint64_t opt_fixed_size = 112, data_directory_size = 8; // PE32+ fields before the directories
constexpr uint32_t max_directories = 16;
constexpr unsigned max_sections = 96;

constexpr uint16_t machine_amd64 = 0x8664, magic_pe32plus = 0x20b, magic_pe32 = 0x10b;
constexpr uint16_t subsystem_console = 3;
constexpr uint16_t file_relocs_stripped = 0x0001, file_executable = 0x0002, file_dll = 0x2000;
constexpr uint16_t dll_dynamic_base = 0x0040;

enum : unsigned { dir_import = 1, dir_resource = 2, dir_reloc = 5, dir_tls = 9, dir_delay = 13, dir_clr = 14 };

constexpr uint16_t rel_absolute = 0, rel_dir64 = 10;
constexpr uint64_t import_descriptor_size = 20, thunk_size = 8;
constexpr size_t max_dll_name = 255, max_function_name = 1024;

using moss::le16;
using moss::le32;
using moss::le64;

std::string hex(uint64_t v)
{
    char buf[24];
    snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
    return buf;
}

fault fail(std::string what) { return fault{std::move(what)}; }

bool power_of_two(uint64_t v) { return v && !(v & (v - 1)); }
uint64_t round_up(uint64_t v, uint64_t alignment) { return (v + alignment - 1) & ~(alignment - 1); }

uint64_t page_size() { return (uint64_t)sysconf(_SC_PAGESIZE); }

// A section's name for a fault: its number and printable name.
std::string describe(const std::vector<section> &s, size_t i)
{
    std::string out = "section " + std::to_string(i + 1);
    if (!s[i].name.empty()) out += " (" + s[i].name + ")";
    return out;
}

// Bounds-checked reads from bytes of a known size: the file or the mapped image.
struct bytes {
    const unsigned char *p;
    uint64_t size;
    bool has(uint64_t offset, uint64_t n) const { return offset <= size && n <= size - offset; }
    uint16_t u16(uint64_t offset) const { return le16(p + offset); }
    uint32_t u32(uint64_t offset) const { return le32(p + offset); }
    uint64_t u64(uint64_t offset) const { return le64(p + offset); }
    // The NUL-terminated string at `offset`, of 1 to `max` bytes, its NUL
    // within these bytes; nothing otherwise.
    std::optional<std::string> text(uint64_t offset, size_t max) const
    {
        if (offset >= size) return std::nullopt;
        uint64_t room = std::min<uint64_t>(size - offset, max + 1);
        const void *nul = memchr(p + offset, 0, room);
        if (!nul) return std::nullopt;
        size_t n = (size_t)(static_cast<const unsigned char *>(nul) - (p + offset));
        if (n == 0) return std::nullopt;
        return std::string(reinterpret_cast<const char *>(p + offset), n);
    }
};

std::optional<fault> check_sections(const headers &h, const std::vector<uint64_t> &raw_sizes, uint64_t file_size)
{
    const auto &s = h.sections;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i].virtual_size == 0) return fail(describe(s, i) + " is empty");
        if (s[i].rva % h.section_alignment)
            return fail(describe(s, i) + " at RVA " + hex(s[i].rva) + " is not aligned to the section alignment " +
                        hex(h.section_alignment));
        uint64_t end = (uint64_t)s[i].rva + round_up(s[i].virtual_size, h.section_alignment);
        if (i == 0 && s[i].rva < h.size_of_headers)
            return fail(describe(s, i) + " at RVA " + hex(s[i].rva) + " overlaps the headers (" +
                        hex(h.size_of_headers) + " bytes)");
        if (i + 1 < s.size()) {
            if (s[i + 1].rva <= s[i].rva)
                return fail("the sections are not in ascending order: " + describe(s, i + 1) + " at RVA " +
                            hex(s[i + 1].rva) + " follows " + describe(s, i) + " at RVA " + hex(s[i].rva));
            if (end > s[i + 1].rva) return fail(describe(s, i) + " overlaps " + describe(s, i + 1) + " in memory");
        }
        if (end > h.size_of_image)
            return fail(describe(s, i) + " ends at RVA " + hex(end) + ", beyond the image's size " +
                        hex(h.size_of_image));
        if (raw_sizes[i] && (uint64_t)s[i].raw_offset + raw_sizes[i] > file_size)
            return fail(describe(s, i) + "'s raw data (" + hex(raw_sizes[i]) + " bytes at " + hex(s[i].raw_offset) +
                        ") runs past the end of the file (" + hex(file_size) + " bytes)");
    }
    // Raw ranges: at most 96 of them, so each pair.
    for (size_t i = 0; i < s.size(); i++)
        for (size_t j = i + 1; j < s.size(); j++) {
            if (!raw_sizes[i] || !raw_sizes[j]) continue;
            uint64_t a = s[i].raw_offset, b = s[j].raw_offset;
            if (a < b + raw_sizes[j] && b < a + raw_sizes[i])
                return fail(describe(s, i) + " overlaps " + describe(s, j) + " in the file");
        }
    return std::nullopt;
}

// The base relocation directory: each block a 4-byte page RVA and a 4-byte
// size (at least 8, even, within the directory), then 2-byte entries, a type
// in the top 4 bits and an offset in the page below. Only padding and 64-bit
// fixups are taken, each fixup's 8 bytes within the image. Adds `delta` to
// each fixup when it is nonzero; checks the whole directory either way.
std::optional<fault> relocate(unsigned char *image, const headers &h, uint64_t delta)
{
    const bytes img{image, h.size_of_image};
    const uint64_t start = h.relocations.rva, size = h.relocations.size; // within the image (read_headers)
    for (uint64_t off = 0; off < size;) {
        if (size - off < 8)
            return fail("relocation block at RVA " + hex(start + off) + " runs past the end of the directory");
        const uint64_t page = img.u32(start + off), block = img.u32(start + off + 4);
        if (block < 8 || block % 2 || block > size - off)
            return fail("relocation block at RVA " + hex(start + off) + " has a bad size (" + hex(block) + ")");
        for (uint64_t e = 8; e < block; e += 2) {
            const uint16_t entry = img.u16(start + off + e);
            const unsigned type = entry >> 12;
            const uint64_t target = page + (entry & 0xfff);
            if (type == rel_absolute) continue;
            if (type != rel_dir64)
                return fail("relocation of type " + std::to_string(type) + " at RVA " + hex(target) +
                            " is not supported");
            if (!img.has(target, 8)) return fail("relocation at RVA " + hex(target) + " lies beyond the image");
            if (delta) {
                unsigned char *p = image + target;
                const uint64_t v = le64(p) + delta; // modulo 2^64, as the fixup's arithmetic is
                for (int k = 0; k < 8; k++) p[k] = (unsigned char)(v >> 8 * k);
            }
        }
        off += block;
    }
    return std::nullopt;
}

// The end (exclusive) of the section that holds `rva`, or 0 when none does.
uint64_t section_end_at(const headers &h, uint64_t rva)
{
    for (const section &s : h.sections)
        if (rva >= s.rva && rva - s.rva < s.virtual_size)
            return std::min<uint64_t>((uint64_t)s.rva + s.virtual_size, h.size_of_image);
    return 0;
}

// The import directory: 20-byte descriptors up to an all-zero one. Each names
// a DLL and two parallel tables of 8-byte entries ending in a zero entry, the
// lookup table (OriginalFirstThunk, else the IAT itself) and the IAT
// (FirstThunk), both within one section each. A lookup entry is the RVA of a
// 2-byte hint and the function's name; an entry with bit 63 set imports by
// ordinal, which the binder cannot do.
std::variant<std::vector<import>, fault> read_imports(const unsigned char *image, const headers &h)
{
    std::vector<import> out;
    if (!h.imports.rva) return out;
    const bytes img{image, h.size_of_image};
    for (uint64_t d = h.imports.rva;; d += import_descriptor_size) {
        if (!img.has(d, import_descriptor_size))
            return fail("the import descriptors at RVA " + hex(h.imports.rva) + " run past the end of the image");
        const uint32_t lookup_rva = img.u32(d), name_rva = img.u32(d + 12), iat_rva = img.u32(d + 16);
        bool zero = true;
        for (uint64_t k = 0; k < import_descriptor_size; k++) zero = zero && image[d + k] == 0;
        if (zero) break;
        const size_t index = (size_t)((d - h.imports.rva) / import_descriptor_size);
        if (index >= max_dlls) return fail("the image imports from more than " + std::to_string(max_dlls) + " DLLs");

        std::optional<std::string> dll = img.text(name_rva, max_dll_name);
        if (!dll)
            return fail("import descriptor " + std::to_string(index + 1) + " has no DLL name of 1 to " +
                        std::to_string(max_dll_name) + " bytes ending within the image (at RVA " + hex(name_rva) + ")");
        if (!iat_rva) return fail(*dll + ": the import descriptor has no import address table");
        const uint64_t table = lookup_rva ? lookup_rva : iat_rva;
        const uint64_t table_end = section_end_at(h, table), iat_end = section_end_at(h, iat_rva);
        if (!table_end) return fail(*dll + ": the import lookup table at RVA " + hex(table) + " is not in a section");
        if (!iat_end) return fail(*dll + ": the import address table at RVA " + hex(iat_rva) + " is not in a section");

        for (uint64_t i = 0;; i++) {
            const uint64_t entry_rva = table + i * thunk_size, slot_rva = iat_rva + i * thunk_size;
            if (entry_rva + thunk_size > table_end)
                return fail(*dll + ": the import lookup table at RVA " + hex(table) + " runs past its section");
            if (slot_rva + thunk_size > iat_end)
                return fail(*dll + ": the import address table at RVA " + hex(iat_rva) + " runs past its section");
            const uint64_t entry = img.u64(entry_rva);
            if (!entry) break;
            if (i >= max_imports)
                return fail(*dll + ": more than " + std::to_string(max_imports) + " imports from one DLL");
            if (out.size() >= max_imports) return fail("more than " + std::to_string(max_imports) + " imports in all");
            if (entry >> 63)
                return fail(*dll + "!#" + std::to_string(entry & 0xffff) + ": imports by ordinal are not supported");
            if (entry >> 31)
                return fail(*dll + ": import lookup entry " + hex(entry) + " at RVA " + hex(entry_rva) +
                            " has bits set above its 31-bit RVA");
            std::optional<std::string> name;
            if (img.has(entry, 2)) name = img.text(entry + 2, max_function_name);
            if (!name)
                return fail(*dll + ": import " + std::to_string(i + 1) + " has no name of 1 to " +
                            std::to_string(max_function_name) + " bytes ending within the image (at RVA " + hex(entry) +
                            ")");
            out.push_back(import{*dll, std::move(*name), img.u16(entry), (uint32_t)slot_rva});
        }
    }
    return out;
}

} // namespace

namespace {

// The headers are read from the first bytes of a file whose size is known:
// the whole file, or a part of it read from its descriptor. Every read is
// checked against the bytes at hand; one that the file holds beyond them
// stops the reading with the number of first bytes it needs, which the
// caller reads before it asks again.
struct more {
    uint64_t bytes;
};
using stop = std::variant<fault, more>;

struct input {
    bytes at_hand;
    uint64_t file_size;
    // Nothing when the `n` bytes at `offset` are at hand; else the need of
    // them where the file holds them, and `missing` where it does not.
    std::optional<stop> need(uint64_t offset, uint64_t n, const std::string &missing) const
    {
        if (at_hand.has(offset, n)) return std::nullopt;
        if (offset <= file_size && n <= file_size - offset) return more{offset + n};
        return fail(missing);
    }
};

// What the NT headers say of the rest of the headers' layout.
struct layout {
    uint64_t opt;      // the optional header's offset
    uint16_t opt_size; // SizeOfOptionalHeader
    unsigned nsections;
    uint32_t ndirs; // NumberOfRvaAndSizes, at most 16
};

// The DOS header: its signature and the NT headers' offset.
std::optional<stop> read_dos_header(const input &in, uint64_t &nt)
{
    const bytes &file = in.at_hand;
    if (in.file_size < dos_header_size)
        return fail("the file is too small for a DOS header (" + std::to_string(in.file_size) + " bytes)");
    if (auto s = in.need(0, dos_header_size, "")) return s;
    if (file.p[0] != 'M' || file.p[1] != 'Z') return fail("no DOS header (MZ signature)");
    const int32_t lfanew = (int32_t)file.u32(dos_lfanew);
    if (lfanew < 0) return fail("the NT headers' offset " + std::to_string(lfanew) + " is negative");
    nt = (uint64_t)lfanew;
    return std::nullopt;
}

// The signature, the file header and the optional header up to its data
// directories: what kind of image it is, and where and how large it lies.
std::optional<stop> read_nt_headers(const input &in, uint64_t nt, headers &h, layout &l)
{
    const bytes &file = in.at_hand;
    const uint64_t fh = nt + signature_size;
    l.opt = fh + file_header_size;
    if (auto s = in.need(nt, signature_size + file_header_size,
                         "the NT headers' offset " + hex(nt) + " leaves no room for them in the file"))
        return s;
    if (memcmp(file.p + nt, "PE\0\0", 4) != 0) return fail("no PE signature at offset " + hex(nt));

    const uint16_t machine = file.u16(fh);
    l.nsections = file.u16(fh + 2);
    l.opt_size = file.u16(fh + 16);
    h.characteristics = file.u16(fh + 18);
    if (machine != machine_amd64) return fail("not an x86-64 image (machine " + hex(machine) + ")");
    if (!(h.characteristics & file_executable))
        return fail("not an executable image (IMAGE_FILE_EXECUTABLE_IMAGE is clear)");
    if (h.characteristics & file_dll) return fail("a DLL, not a program");
    if (l.nsections < 1 || l.nsections > max_sections)
        return fail("bad number of sections " + std::to_string(l.nsections) + " (1 to " + std::to_string(max_sections) +
                    ")");
    const std::string cut = "the optional header is cut off by the end of the file";
    if (auto s = in.need(l.opt, 2, cut)) return s;
    const uint16_t magic = file.u16(l.opt);
    if (magic == magic_pe32) return fail("not a PE32+ image (magic " + hex(magic) + ": a 32-bit image)");
    if (magic != magic_pe32plus) return fail("not a PE32+ image (magic " + hex(magic) + ")");
    if (l.opt_size < opt_fixed_size)
        return fail("the optional header's size " + std::to_string(l.opt_size) + " is too small (at least " +
                    std::to_string(opt_fixed_size) + ")");
    if (auto s = in.need(l.opt, l.opt_size, cut)) return s;

    const uint64_t opt = l.opt;
    h.entry_rva = file.u32(opt + 16);
    h.image_base = file.u64(opt + 24);
    h.section_alignment = file.u32(opt + 32);
    const uint32_t file_alignment = file.u32(opt + 36);
    h.size_of_image = file.u32(opt + 56);
    h.size_of_headers = file.u32(opt + 60);
    h.subsystem = file.u16(opt + 68);
    h.dll_characteristics = file.u16(opt + 70);
    l.ndirs = std::min(file.u32(opt + 108), max_directories);
    if (opt_fixed_size + l.ndirs * data_directory_size > l.opt_size)
        return fail("the optional header's size " + std::to_string(l.opt_size) + " has no room for its " +
                    std::to_string(l.ndirs) + " data directories");
    if (h.subsystem != subsystem_console)
        return fail("not a console program (subsystem " + std::to_string(h.subsystem) + ")");
    const uint64_t page = page_size();
    if (!power_of_two(h.section_alignment) || h.section_alignment % page)
        return fail("bad section alignment " + hex(h.section_alignment) +
                    " (a power of two and a multiple of the page size " + hex(page) + ")");
    if (!power_of_two(file_alignment) || file_alignment < 512 || file_alignment > 65536 ||
        file_alignment > h.section_alignment)
        return fail("bad file alignment " + hex(file_alignment) +
                    " (a power of two from 0x200 to 0x10000, at most the section alignment)");
    if (h.image_base % 0x10000) return fail("the image base " + hex(h.image_base) + " is not a multiple of 64 KiB");
    if (h.size_of_image == 0 || h.size_of_image % h.section_alignment || h.size_of_image > max_image_size)
        return fail("bad image size " + hex(h.size_of_image) +
                    " (a nonzero multiple of the section alignment, at most " + hex(max_image_size) + ")");
    if (h.image_base > user_space_end || h.size_of_image > user_space_end - h.image_base)
        return fail("the image at " + hex(h.image_base) + " (" + hex(h.size_of_image) +
                    " bytes) does not fit in user space");
    return std::nullopt;
}

// The section table, which SizeOfHeaders covers: the headers are needed
// whole before it is read. Then the entry point, which lies in code.
std::optional<stop> read_section_table(const input &in, const layout &l, headers &h)
{
    const uint64_t table = l.opt + l.opt_size, headers_end = table + l.nsections * section_header_size;
    if (h.size_of_headers < headers_end)
        return fail("the headers' size " + hex(h.size_of_headers) + " does not cover the section table (" +
                    hex(headers_end) + " bytes)");
    if (h.size_of_headers > in.file_size)
        return fail("the headers' size " + hex(h.size_of_headers) + " is larger than the file");
    if (h.size_of_headers > h.size_of_image)
        return fail("the headers' size " + hex(h.size_of_headers) + " is larger than the image");
    if (auto s = in.need(0, h.size_of_headers, "")) return s;

    std::vector<uint64_t> raw_sizes;
    for (unsigned i = 0; i < l.nsections; i++) {
        const unsigned char *s = in.at_hand.p + table + i * section_header_size;
        section sec{};
        sec.name.assign(reinterpret_cast<const char *>(s), strnlen(reinterpret_cast<const char *>(s), 8));
        for (char &c : sec.name)
            if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7f) c = '?';
        const uint32_t vsize = le32(s + 8), raw_size = le32(s + 16);
        sec.rva = le32(s + 12);
        sec.virtual_size = vsize ? vsize : raw_size;
        sec.raw_offset = le32(s + 20);
        sec.raw_size = std::min(raw_size, sec.virtual_size);
        sec.characteristics = le32(s + 36);
        h.sections.push_back(std::move(sec));
        raw_sizes.push_back(raw_size);
    }
    if (auto f = check_sections(h, raw_sizes, in.file_size)) return *f;

    if (!h.entry_rva) return fail("the image has no entry point");
    const auto code = std::find_if(h.sections.begin(), h.sections.end(), [&](const section &s) {
        return h.entry_rva >= s.rva && h.entry_rva - s.rva < s.virtual_size;
    });
    if (code == h.sections.end()) return fail("the entry point " + hex(h.entry_rva) + " is in no section");
    if (!(code->characteristics & scn_mem_execute))
        return fail("the entry point " + hex(h.entry_rva) + " is in " +
                    describe(h.sections, code - h.sections.begin()) + ", which is not executable");
    return std::nullopt;
}

// The data directories, within the optional header: the three the mapping
// reads, and those the runner cannot honour.
std::optional<stop> read_data_directories(const input &in, const layout &l, headers &h)
{
    std::vector<directory> dirs(max_directories);
    for (uint32_t i = 0; i < l.ndirs; i++)
        dirs[i] = {in.at_hand.u32(l.opt + opt_fixed_size + i * data_directory_size),
                   in.at_hand.u32(l.opt + opt_fixed_size + i * data_directory_size + 4)};
    if (dirs[dir_tls].rva || dirs[dir_tls].size)
        return fail("TLS callbacks are not supported (the image has a TLS directory)");
    if (dirs[dir_delay].rva || dirs[dir_delay].size) return fail("delay-loaded imports are not supported");
    if (dirs[dir_clr].rva || dirs[dir_clr].size)
        return fail("managed code is not supported (the image has a CLR runtime header)");
    const std::pair<unsigned, const char *> used[] = {
        {dir_import, "import"}, {dir_resource, "resource"}, {dir_reloc, "base relocation"}};
    for (auto [i, what] : used)
        if ((uint64_t)dirs[i].rva + dirs[i].size > h.size_of_image)
            return fail(std::string("the ") + what + " directory (" + hex(dirs[i].size) + " bytes at RVA " +
                        hex(dirs[i].rva) + ") lies beyond the image");
    h.imports = dirs[dir_import];
    h.resources = dirs[dir_resource];
    h.relocations = dirs[dir_reloc];
    // An image may lie elsewhere unless its relocations were stripped; one
    // that declares a dynamic base and has no relocation directory needs no
    // fixups (a linker leaves the directory out when nothing needs one).
    h.relocatable = !(h.characteristics & file_relocs_stripped) &&
                    (h.relocations.size != 0 || (h.dll_characteristics & dll_dynamic_base));
    return std::nullopt;
}

// The headers from the first bytes of a file of `file_size` bytes, or how
// many first bytes they need.
std::variant<headers, stop> parse_headers(std::span<const unsigned char> data, uint64_t file_size)
{
    const input in{{data.data(), data.size()}, file_size};
    headers h{};
    layout l{};
    uint64_t nt = 0;
    if (auto s = read_dos_header(in, nt)) return *s;
    if (auto s = read_nt_headers(in, nt, h, l)) return *s;
    if (auto s = read_section_table(in, l, h)) return *s;
    if (auto s = read_data_directories(in, l, h)) return *s;
    return h;
}

} // namespace

// Where the image's bytes come from: the file in memory, or its first part in
// memory and the rest read from its descriptor as it is needed.
struct source {
    std::span<const unsigned char> bytes;
    int fd = -1;
    // One piece of the file to put in place.
    struct piece {
        unsigned char *to;
        uint64_t offset, n;
    };
    // Puts each piece in place: one within the bytes at hand is copied, the
    // others are read from the file, one vectored read for each run of them
    // that follow one another in the file with small gaps (the padding of a
    // file aligned to 512 bytes), the gaps' bytes read into a scratch buffer;
    // a piece out of the file's order starts another run. False when the file
    // no longer holds them (it was cut short since its size was taken).
    bool copy_all(const std::vector<piece> &pieces) const
    {
        unsigned char scratch[512];
        constexpr uint64_t max_gap = sizeof scratch;
        std::vector<iovec> iov;
        uint64_t run_from = 0, run_to = 0;
        auto flush = [&]() {
            const bool ok = iov.empty() || read_vectored(iov, run_from, run_to - run_from);
            iov.clear();
            return ok;
        };
        for (const piece &p : pieces) {
            if (!p.n) continue;
            if (p.offset <= bytes.size() && p.n <= bytes.size() - p.offset) {
                memcpy(p.to, bytes.data() + p.offset, p.n);
                continue;
            }
            if (fd < 0) return false;
            const bool joins = !iov.empty() && p.offset >= run_to && p.offset - run_to <= max_gap &&
                               iov.size() + 2 <= (size_t)IOV_MAX;
            if (!joins && !flush()) return false;
            if (iov.empty())
                run_from = run_to = p.offset;
            else if (p.offset > run_to)
                iov.push_back({scratch, (size_t)(p.offset - run_to)});
            iov.push_back({p.to, (size_t)p.n});
            run_to = p.offset + p.n;
        }
        return flush();
    }

private:
    // The `total` bytes at `offset` into the buffers of `iov`, read on after a
    // short read; false when the file ends first or a read fails.
    bool read_vectored(std::vector<iovec> &iov, uint64_t offset, uint64_t total) const
    {
        size_t first = 0;
        for (uint64_t done = 0; done < total;) {
            const ssize_t got = ::preadv(fd, iov.data() + first, (int)(iov.size() - first), (off_t)(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += (uint64_t)got;
            // Past the buffers filled, into the one filled part way.
            for (size_t left = (size_t)got; left;) {
                const size_t take = std::min(left, iov[first].iov_len);
                iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + take;
                iov[first].iov_len -= take;
                left -= take;
                if (!iov[first].iov_len) first++;
            }
        }
        return true;
    }
};

std::variant<headers, fault> read_headers(std::span<const unsigned char> file)
{
    // All of the file is at hand, so no more of it can be needed.
    auto h = parse_headers(file, file.size());
    if (auto *s = std::get_if<stop>(&h)) {
        if (auto *f = std::get_if<fault>(s)) return *f;
        return fail("the headers need more of the file than it holds");
    }
    return std::get<headers>(std::move(h));
}

mapping::mapping(unsigned char *base, size_t size, bool at_preferred, headers info)
    : base_(base), size_(size), at_preferred_(at_preferred), info_(std::move(info))
{}

mapping::mapping(mapping &&other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)),
      at_preferred_(other.at_preferred_), final_(other.final_), info_(std::move(other.info_)),
      imports_(std::move(other.imports_))
{}

mapping &mapping::operator=(mapping &&other) noexcept
{
    if (this != &other) {
        release();
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
        at_preferred_ = other.at_preferred_;
        final_ = other.final_;
        info_ = std::move(other.info_);
        imports_ = std::move(other.imports_);
    }
    return *this;
}

mapping::~mapping() { release(); }

void mapping::release()
{
    if (base_) munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
}

void mapping::set_slot(uint32_t slot_rva, uint64_t value)
{
    if (final_) throw std::logic_error("the image's mapping is final");
    if (!bytes{base_, size_}.has(slot_rva, 8))
        throw std::out_of_range("import slot " + hex(slot_rva) + " lies beyond the image");
    for (int k = 0; k < 8; k++) base_[slot_rva + k] = (unsigned char)(value >> 8 * k);
}

std::optional<fault> mapping::protect()
{
    if (final_) return fail("the image's mapping is already final");
    const uint64_t page = page_size();
    // The mapping is made readable and writable: a run that stays so needs no call.
    auto set = [&](uint64_t from, uint64_t to, int prot, const std::string &what) -> std::optional<fault> {
        to = std::min<uint64_t>(to, size_);
        if (from >= to) return std::nullopt;
        if (mprotect(base_ + from, to - from, prot) != 0)
            return fail("cannot protect " + what + ": " + strerror(errno));
        return std::nullopt;
    };
    // The image from end to end, in ascending runs: the header, each section
    // as it asks, and the gaps between them inaccessible. Neighbours of the
    // same protection are given it in one call.
    uint64_t run_from = 0, run_to = 0;
    int run_prot = PROT_NONE;
    std::string run_what = "the image";
    auto add = [&](uint64_t from, uint64_t to, int prot, const std::string &what) -> std::optional<fault> {
        to = std::min<uint64_t>(to, size_);
        if (from >= to) return std::nullopt;
        if (prot == run_prot && from == run_to) {
            run_to = to;
            return std::nullopt;
        }
        if (auto f = set(run_from, run_to, run_prot, run_what)) return f;
        run_from = from, run_to = to, run_prot = prot, run_what = what;
        return std::nullopt;
    };
    uint64_t at = round_up(info_.size_of_headers, page);
    if (auto f = add(0, at, PROT_READ, "the headers")) return f;
    for (size_t i = 0; i < info_.sections.size(); i++) {
        const section &s = info_.sections[i];
        const int prot = (s.characteristics & scn_mem_read ? PROT_READ : 0) |
                         (s.characteristics & scn_mem_write ? PROT_WRITE : 0) |
                         (s.characteristics & scn_mem_execute ? PROT_EXEC : 0);
        const uint64_t end = (uint64_t)s.rva + round_up(s.virtual_size, page);
        if (auto f = add(at, s.rva, PROT_NONE, "a gap of the image")) return f;
        if (auto f = add(s.rva, end, prot, describe(info_.sections, i))) return f;
        at = std::max(at, end);
    }
    if (auto f = add(at, size_, PROT_NONE, "a gap of the image")) return f;
    if (auto f = set(run_from, run_to, run_prot, run_what)) return f;
    final_ = true;
    return std::nullopt;
}

// The mapping: at the preferred base when `try_preferred` and it is free,
// else anywhere. An image that does not lie at its preferred base needs its
// relocations; without them that is a fault where `need_relocations`.
std::variant<mapping, fault> lay_out(const source &file, const headers &h, bool try_preferred, bool need_relocations)
{
    const size_t size = h.size_of_image;
    void *at = MAP_FAILED;
    if (try_preferred) {
        at = mmap(reinterpret_cast<void *>(h.image_base), size, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // A kernel that does not know the flag takes the address as a hint only.
        if (at != MAP_FAILED && at != reinterpret_cast<void *>(h.image_base)) {
            munmap(at, size);
            at = MAP_FAILED;
        }
    }
    const bool preferred = at != MAP_FAILED;
    if (!preferred && need_relocations && !h.relocatable)
        return fail("preferred base " + hex(h.image_base) + " is taken and the image has no relocations");
    if (!preferred) at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return fail("cannot map " + hex(size) + " bytes for the image: " + strerror(errno));

    mapping m(static_cast<unsigned char *>(at), size, preferred, h);
    // parse_headers checked these ranges against the file and the image; the
    // rest of the mapping is the kernel's zero pages.
    std::vector<source::piece> pieces = {{m.base_, 0, h.size_of_headers}};
    for (const section &s : h.sections)
        if (s.raw_size) pieces.push_back({m.base_ + s.rva, s.raw_offset, s.raw_size});
    if (!file.copy_all(pieces)) return fail("the file was cut short while it was read");

    const uint64_t delta = (uint64_t)(uintptr_t)m.base_ - h.image_base;
    if (auto f = relocate(m.base_, h, h.relocatable ? delta : 0)) return *f;
    auto imports = read_imports(m.base_, h);
    if (auto *f = std::get_if<fault>(&imports)) return *f;
    m.imports_ = std::move(std::get<std::vector<import>>(imports));
    return m;
}

std::variant<mapping, fault> map_image(std::span<const unsigned char> file, const headers &h, placement where)
{
    return lay_out(source{file}, h, where == placement::preferred_or_anywhere, true);
}

std::optional<fault> validate(std::span<const unsigned char> file)
{
    auto h = read_headers(file);
    if (auto *f = std::get_if<fault>(&h)) return *f;
    auto m = lay_out(source{file}, std::get<headers>(h), false, false);
    if (auto *f = std::get_if<fault>(&m)) return *f;
    return std::nullopt;
}

std::variant<std::vector<unsigned char>, fault> read_file(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return fail(std::string("cannot read the file: ") + strerror(errno));
    std::vector<unsigned char> out;
    // A regular file's size gives the buffer; reading goes on to the end all
    // the same, as the file may have grown, and stops one byte past the cap.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve((size_t)std::min<off_t>(st.st_size, max_file_size) + 1);
    size_t have = 0;
    for (;;) {
        const size_t room = out.capacity() - have;
        const size_t chunk = std::min<size_t>(room ? room : 1 << 16, max_file_size + 1 - have);
        out.resize(have + chunk);
        const ssize_t n = pread(fd, out.data() + have, chunk, (off_t)have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string("cannot read the file: ") + strerror(errno));
        if (n == 0) break;
        have += (size_t)n;
        if (have > max_file_size)
            return fail("the file is larger than " + std::to_string(max_file_size >> 20) + " MiB");
    }
    out.resize(have);
    return out;
}

} // namespace moss::pe

namespace moss::pe {

namespace {

// What a file that is no regular file is, for the line that refuses it.
const char *kind_of(mode_t mode)
{
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unknown kind";
}

// An image read from its descriptor, a regular file's only (anything else is
// refused unread): its first page read, and the rest of its headers when
// they pass that page, so that no read of them goes past the bytes at hand;
// then each section read from the file straight into its place, so that no
// copy of the whole file is made.
std::variant<mapping, fault> load(int fd, bool try_preferred, bool need_relocations)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return fail(std::string("cannot read the file: ") + strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string("not a regular file (") + kind_of(st.st_mode) + ")");
    if ((uint64_t)st.st_size > max_file_size)
        return fail("the file is larger than " + std::to_string(max_file_size >> 20) + " MiB");
    const uint64_t size = (uint64_t)st.st_size;
    std::vector<unsigned char> head;
    for (uint64_t want = std::min<uint64_t>(size, 4096);;) {
        // Each need is of more bytes than are at hand, and within the file.
        const size_t have = head.size();
        head.resize((size_t)want);
        if (!moss::read_exactly(fd, head.data() + have, have, head.size() - have))
            return fail("the file was cut short while it was read");
        auto h = parse_headers(head, size);
        if (auto *ok = std::get_if<headers>(&h)) return lay_out(source{head, fd}, *ok, try_preferred, need_relocations);
        const stop &s = std::get<stop>(h);
        if (auto *f = std::get_if<fault>(&s)) return *f;
        want = std::get<more>(s).bytes;
        if (want <= head.size() || want > size) return fail("the headers need more of the file than it holds");
    }
}

} // namespace

std::variant<mapping, fault> load_image(int fd, placement where)
{
    return load(fd, where == placement::preferred_or_anywhere, true);
}

std::optional<fault> validate(int fd)
{
    auto m = load(fd, false, false);
    if (auto *f = std::get_if<fault>(&m)) return *f;
    return std::nullopt;
}

} // namespace moss::pe
