// SPDX-License-Identifier: MIT
// The image reader and mapper of the runner (host/pe/image.h), on images
// that a small builder here writes: a valid console program with code, data
// holding absolute addresses, imports from two DLLs and base relocations, and
// from it, one field at a time, every kind of broken or hostile image.
#include "pe/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>

using namespace moss::pe;

namespace {

// ---- The builder ------------------------------------------------------------

struct section_plan {
    // The name as tests look it up through sec(). In the section table just its first 8 bytes are
    // written, without a terminator when it fills them.
    std::string name;
    // Written as they stand, with no check that they agree with each other or with `data`, so that
    // a test can set a single one wrong.
    uint32_t rva, vsize, raw_offset, raw_size, flags;
    std::vector<unsigned char> data; // written at raw_offset, at most raw_size bytes of it

    // Writes `v` little-endian, `width` bytes of it (8 at most), at an RVA instead of an offset.
    // The data grows as needed and holes read as zero: put(0x2008, v, 8) on .data fills data[8] to
    // data[15]. Precondition: `rva_at` is not below the section's `rva`, or the unsigned
    // difference wraps to nearly 4 GiB.
    void put(uint32_t rva_at, uint64_t v, int width)
    {
        // The data is kept by offset, so a test that changes `rva` after the puts moves the
        // content along unchanged; later puts then count from the new RVA.
        const size_t at = rva_at - rva;
        if (data.size() < at + width) data.resize(at + width);
        for (int k = 0; k < width; k++) data[at + k] = (unsigned char)(v >> 8 * k);
    }
    // Overwrites what was there, and makes the data reach that far even where nothing follows.
    void zero(uint32_t rva_at, uint32_t n)
    {
        for (uint32_t k = 0; k < n; k++) put(rva_at + k, 0, 1);
    }
    void put_text(uint32_t rva_at, const std::string &s)
    {
        // The loop runs one step past the last character to write the terminating zero, so the
        // text takes size() + 1 bytes.
        for (size_t i = 0; i <= s.size(); i++) put(rva_at + (uint32_t)i, i < s.size() ? (unsigned char)s[i] : 0, 1);
    }
};

// Section flags. After protect() they come out as r-x for `code`, rw- for `data_rw` and r-- for
// `data_r`, as ProtectGivesEachPartItsFlags checks.
constexpr uint32_t code = 0x60000020, data_rw = 0xc0000040, data_r = 0x42000040;
// Above 4 GiB, so an absolute address into the image does not fit in 32 bits, and a multiple of 64
// KiB, which the reader demands.
constexpr uint64_t base = 0x140000000;

// RVAs of the valid image's parts.
constexpr uint32_t text_rva = 0x1000, data_rva = 0x2000, idata_rva = 0x3000, reloc_rva = 0x4000;
// A descriptor takes 20 bytes, hence 0x3014 for the second. The all-zero one that ends the list
// lies at 0x3028 and stops at 0x303c, just before the first table.
constexpr uint32_t k32_desc = 0x3000, u32_desc = 0x3014;                                   // descriptors
// Tables of 8-byte entries, a zero entry last. KERNEL32's two imports need 0x18 bytes, so 0x3040
// is followed by 0x3058, and 0x3080 by 0x3098.
constexpr uint32_t k32_ilt = 0x3040, u32_ilt = 0x3058, k32_iat = 0x3080, u32_iat = 0x3098; // their tables
// A 2-byte hint, then the name with its zero. The longest, GetTickCount, takes 2 + 12 + 1 = 15
// bytes and so fits its 16.
constexpr uint32_t tick_name = 0x30b0, exit_name = 0x30c0, beep_name = 0x30d0;             // hints and names
// USER32.dll with its zero ends at 0x30fb, within .idata's virtual size of 0x100. A longer name
// here or new entries need that size raised too.
constexpr uint32_t k32_name = 0x30e0, u32_name = 0x30f0;                                   // DLL names

// A PE file as plain values that bytes() turns into a file. The defaults suit the four sections of
// valid(); a test changes a field and nothing corrects the others, which is how an image gets
// exactly one thing wrong.
struct image_plan {
    // The optional header's 240 bytes are 112 of fixed fields and 16 directories of 8 bytes.
    // Changing `opt_size` also moves the section table, which starts where the optional header
    // ends.
    uint16_t machine = 0x8664, characteristics = 0x0022, magic = 0x20b, subsystem = 3, opt_size = 240;
    uint16_t dll_characteristics = 0x8160; // a dynamic base among them
    // Signed, as the reader treats it, so that a test can give a negative offset. 0x40 puts the NT
    // headers right behind the 64-byte DOS header.
    int32_t lfanew = 0x40;
    // Changes the count in the file header alone. Rows are still written for the sections given,
    // so a count of 96 over four sections leaves the other rows to whatever the file holds there.
    std::optional<uint16_t> nsections; // else the number of sections given
    // The count that the header states. It does not limit what bytes() writes: the rows of `dirs`
    // go out even when this is 0.
    uint32_t ndirs = 16;
    uint64_t image_base = base;
    // The image size is one page of headers and four pages of sections, 5 * 0x1000. The headers'
    // size is where the first raw data starts.
    uint32_t section_alignment = 0x1000, file_alignment = 0x200, size_of_image = 0x5000, size_of_headers = 0x400;
    uint32_t entry = text_rva;
    // Indexed as the PE format orders them. Those used here are 1 imports, 2 resources, 5 base
    // relocations, 9 TLS, 13 delay-loaded imports and 14 the CLR header.
    directory dirs[16] = {};
    std::vector<section_plan> sections;
    // .reloc is last in the valid file: 0xa00 + 0x200 = 0xc00. A test that moves raw data or
    // headers beyond this must raise it, since bytes() drops what falls outside.
    size_t file_size = 0xc00; // the valid image's, grown by append()

    // The first section of that name. A misspelt name throws instead of adding a section. The
    // reference is into `sections`, so it must not be used after an append(), which may move them.
    section_plan &sec(const std::string &name)
    {
        for (auto &s : sections)
            if (s.name == name) return s;
        throw std::logic_error("no section " + name);
    }

    // A section after the others, RVA and raw data aligned, its raw size that of `bytes`.
    section_plan &append(const std::string &name, uint32_t flags, std::vector<unsigned char> bytes)
    {
        // The new section starts at the present end of the image, so a test that raises
        // `size_of_image` first leaves a gap before it. That size must be page-aligned for the RVA
        // to be. Raw data goes after the furthest raw data so far, not before 0x400.
        uint32_t rva = size_of_image, raw = 0x400;
        for (auto &s : sections) raw = std::max(raw, s.raw_offset + s.raw_size);
        const uint32_t size = (uint32_t)bytes.size();
        // Rounded up to pages in memory and to 0x200 in the file. A section of 3 bytes added to
        // the valid image lies at 0x5000, makes the image 0x6000 long, and takes 0x200 bytes of
        // file from 0xc00.
        size_of_image = rva + (size + 0xfff) / 0x1000 * 0x1000;
        const uint32_t raw_size = (size + 0x1ff) / 0x200 * 0x200;
        file_size = std::max<size_t>(file_size, raw + raw_size);
        sections.push_back({name, rva, size, raw, raw_size, flags, std::move(bytes)});
        // Valid until the next append(): a caller that needs the RVA after that must copy it
        // first.
        return sections.back();
    }

    // Lays out the file in the order of its parts: DOS header, NT headers, section table, with the
    // raw data of a section written along with its row. Where parts overlap, the later write wins.
    // Inconsistent fields are written faithfully, not refused.
    std::vector<unsigned char> bytes() const
    {
        // Zero-filled, so header fields that are not put below, and raw data beyond a section's
        // bytes, read as zero.
        std::vector<unsigned char> f(file_size);
        // Bytes beyond the end are dropped silently. Plans with an offset such as 0xffffff00
        // depend on it: the header field states the offset while nothing is written there.
        auto put = [&](size_t at, uint64_t v, int width) {
            for (int k = 0; k < width && at + k < f.size(); k++) f[at + k] = (unsigned char)(v >> 8 * k);
        };
        put(0, 'M' | 'Z' << 8, 2);
        put(0x3c, (uint32_t)lfanew, 4);
        // Through uint32_t, so that a negative offset becomes a large one. Sign-extended, -8 would
        // make `opt` wrap to 16 and the optional header would land on the DOS header; as
        // 0xfffffff8 it lies outside the file and is dropped. The 24 bytes are the signature and
        // the file header.
        const size_t nt = (size_t)(uint32_t)lfanew, opt = nt + 24;
        // Four bytes wide: the two zeros after the letters belong to the signature.
        put(nt, 'P' | 'E' << 8, 4);
        put(nt + 4, machine, 2);
        put(nt + 6, nsections.value_or((uint16_t)sections.size()), 2);
        put(nt + 20, opt_size, 2);
        put(nt + 22, characteristics, 2);
        put(opt, magic, 2);
        put(opt + 16, entry, 4);
        put(opt + 24, image_base, 8);
        put(opt + 32, section_alignment, 4);
        put(opt + 36, file_alignment, 4);
        put(opt + 56, size_of_image, 4);
        put(opt + 60, size_of_headers, 4);
        put(opt + 68, subsystem, 2);
        put(opt + 70, dll_characteristics, 2);
        put(opt + 108, ndirs, 4);
        // Stops where the stated optional header ends, so that directories do not run into the
        // section table. With an `opt_size` of 176 eight are written, though `ndirs` still says
        // 16.
        for (unsigned i = 0; i < 16 && 112 + 8 * i < opt_size; i++) {
            put(opt + 112 + 8 * i, dirs[i].rva, 4);
            put(opt + 116 + 8 * i, dirs[i].size, 4);
        }
        // 0x58 + 240 = 0x148 in the valid file. Its four rows of 40 bytes end at 0x1e8, so a
        // headers' size of 0x1e0 falls just short of covering them.
        size_t at = opt + opt_size;
        for (auto &s : sections) {
            for (size_t k = 0; k < 8 && k < s.name.size(); k++) put(at + k, (unsigned char)s.name[k], 1);
            put(at + 8, s.vsize, 4);
            put(at + 12, s.rva, 4);
            put(at + 16, s.raw_size, 4);
            put(at + 20, s.raw_offset, 4);
            put(at + 36, s.flags, 4);
            at += 40;
            // Data past `raw_size` is left out, so it cannot spill into the next section's raw
            // data. The offset is widened before the addition, or one near 4 GiB would wrap round
            // to the start of the file.
            for (size_t k = 0; k < s.data.size() && k < s.raw_size; k++) put((size_t)s.raw_offset + k, s.data[k], 1);
        }
        return f;
    }
};

// The valid image: .text (a few instructions), .data (two absolute addresses
// for the relocations and a plain value), .idata (KERNEL32.dll!GetTickCount
// and ExitProcess, USER32.dll!MessageBeep) and .reloc (one block, two DIR64
// fixups and padding).
image_plan valid()
{
    image_plan s;
    s.sections = {
        {".text", text_rva, 0x10, 0x400, 0x200, code, {0x48, 0x83, 0xec, 0x28, 0x31, 0xc0, 0xc3}},
        {".data", data_rva, 0x18, 0x600, 0x200, data_rw, {}},
        {".idata", idata_rva, 0x100, 0x800, 0x200, data_rw, {}},
        {".reloc", reloc_rva, 0x10, 0xa00, 0x200, data_r, {}},
    };
    auto &d = s.sec(".data");
    // The two addresses are computed for the default base. A test that changes `image_base` and
    // checks relocated values must write them again, as RelocationsAddTheDeltaOfWhereTheImageLies
    // does.
    d.put(data_rva, base + text_rva, 8);
    d.put(data_rva + 8, base + data_rva + 0x10, 8);
    d.put(data_rva + 0x10, 0x1122334455667788, 8);
    d.put(data_rva + 0x18, 0xfeedfacecafef00d, 8); // in the file, beyond the virtual size

    auto &i = s.sec(".idata");
    // Sets three of a descriptor's five fields. The two between the lookup table and the name, at
    // +4 and +8, stay zero because put() fills holes with zeros.
    auto descriptor = [&](uint32_t at, uint32_t ilt, uint32_t name, uint32_t iat) {
        i.put(at, ilt, 4);
        i.put(at + 12, name, 4);
        i.put(at + 16, iat, 4);
    };
    descriptor(k32_desc, k32_ilt, k32_name, k32_iat);
    descriptor(u32_desc, u32_ilt, u32_name, u32_iat);
    i.zero(u32_desc + 20, 20); // the all-zero descriptor
    // The lookup table and the IAT start out equal, as in a file whose imports are not bound. That
    // is what lets the IAT serve when the descriptor gives no lookup table.
    for (uint32_t table : {k32_ilt, k32_iat}) {
        i.put(table, tick_name, 8);
        i.put(table + 8, exit_name, 8);
        i.put(table + 16, 0, 8);
    }
    for (uint32_t table : {u32_ilt, u32_iat}) {
        i.put(table, beep_name, 8);
        i.put(table + 8, 0, 8);
    }
    // Two different bytes, so that a hint read in the wrong byte order shows. MessageBeep's hint
    // is not written at all and reads as 0, which ImportsAreListedWithTheirSlots expects.
    i.put(tick_name, 0x0102, 2);
    i.put_text(tick_name + 2, "GetTickCount");
    i.put(exit_name, 7, 2);
    i.put_text(exit_name + 2, "ExitProcess");
    i.put_text(beep_name + 2, "MessageBeep");
    i.put_text(k32_name, "KERNEL32.dll");
    i.put_text(u32_name, "USER32.dll");
    // 0x3c is three descriptors of 20 bytes, the terminating one included.
    s.dirs[1] = {k32_desc, 0x3c};

    auto &r = s.sec(".reloc");
    // A block is the RVA of its page, its own size and then 2-byte entries. The size of 16 counts
    // the 8 bytes of header and four entries.
    r.put(reloc_rva, data_rva, 4);
    r.put(reloc_rva + 4, 16, 4);
    // An entry has its type in the top four bits and the offset in the page in the low twelve:
    // 0xa000 is type 10 at offset 0, 0xa008 the same type at offset 8.
    r.put(reloc_rva + 8, 0xa000, 2);  // DIR64 at data_rva + 0
    r.put(reloc_rva + 10, 0xa008, 2); // DIR64 at data_rva + 8
    // Two entries of type 0, which the format defines as doing nothing; they bring the block to a
    // multiple of 4 bytes.
    r.zero(reloc_rva + 12, 4);        // padding
    s.dirs[5] = {reloc_rva, 16};
    return s;
}

// For tests that expect success: a fault becomes an exception, which gtest reports as a failure
// with the fault's text. The headers are returned by value, so a caller may bind them to a const
// reference though the variant is a temporary.
headers ok(const std::variant<headers, fault> &v)
{
    if (auto *f = std::get_if<fault>(&v)) throw std::runtime_error("read_headers: " + f->what);
    return std::get<headers>(v);
}

// Takes an rvalue because the mapping is moved out, and with it the ownership of the memory; the
// variant keeps an empty one.
mapping ok(std::variant<mapping, fault> &&v)
{
    if (auto *f = std::get_if<fault>(&v)) throw std::runtime_error("map_image: " + f->what);
    return std::move(std::get<mapping>(v));
}

// The file's bytes die when this returns while the mapping lives on, so callers also rely on a
// mapping not pointing into the bytes it was made from.
mapping map(const image_plan &s, placement where)
{
    const auto file = s.bytes();
    return ok(map_image(file, ok(read_headers(file)), where));
}

// What the runner's checks say of the image: read_headers, then validate. The
// checks of the image read from a descriptor must say the same.
std::string fault_of(const std::vector<unsigned char> &file)
{
    // validate() runs when the headers pass, so a header fault is reported as read_headers words
    // it.
    auto h = read_headers(file);
    auto v = std::holds_alternative<fault>(h) ? std::optional<fault>(std::get<fault>(h)) : validate(file);
    const std::string what = v ? v->what : "(no fault)";
    // The write leaves the offset at the end of the file, so validate(fd) cannot give the same
    // answer by reading on from where the descriptor stands. When the memfd cannot be made or
    // filled, the comparison is left out and the answer from the bytes is still returned.
    int fd = memfd_create("image", MFD_CLOEXEC);
    if (fd >= 0 && write(fd, file.data(), file.size()) == (ssize_t)file.size()) {
        auto from_fd = validate(fd);
        EXPECT_EQ(from_fd ? from_fd->what : "(no fault)", what) << "read from a descriptor";
    }
    if (fd >= 0) close(fd);
    return what;
}

// Copied instead of read through a cast pointer, so the address needs no alignment.
uint64_t read64(const unsigned char *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// The permissions ("rw-", "r-x", ...) of the page at `addr`, from /proc/self/maps.
std::string permissions_at(const void *addr)
{
    // Opened anew at each call, so the answer is the state at that moment. A line starts with
    // "from-to perms", in hex: `dash` takes the hyphen, `to` is exclusive, and the fourth letter
    // (private or shared) is cut off.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto a = (uintptr_t)addr;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        uintptr_t from, to;
        char dash;
        std::string perms;
        in >> std::hex >> from >> dash >> to >> perms;
        if (a >= from && a < to) return perms.substr(0, 3);
    }
    return "(unmapped)";
}

// A page reserved at `at` for the life of the blocker (or already taken).
struct blocker {
    // MAP_FAILED when the page was taken already. For the tests that is as good, since the base is
    // not free either way.
    void *p;
    explicit blocker(uint64_t at)
        : p(mmap((void *)at, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0))
    {}
    ~blocker()
    {
        // Memory that someone else had mapped there is left alone; just a page that this object
        // got is released.
        if (p != MAP_FAILED) munmap(p, 0x1000);
    }
};

// The hostile images: each a change to the valid one.
struct hostile {
    const char *what;
    // Runs on a fresh valid() before the file is built. It must be callable, so rows that need no
    // change pass `none`.
    std::function<void(image_plan &)> change;
    const char *fault;                                                // text that the fault contains
    // For damage that the plan has no field for, such as the signatures. Left null in most rows,
    // which the test checks before calling it.
    std::function<void(std::vector<unsigned char> &)> poke = nullptr; // then a change to the file's bytes
};
void none(image_plan &) {}

// A section of `n` copies of `unit`.
std::vector<unsigned char> repeat(const std::vector<unsigned char> &unit, size_t n)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i < n; i++) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}
// The `width` low bytes of `v`, lowest first, for building section contents that have no RVA yet.
std::vector<unsigned char> le(uint64_t v, int width)
{
    std::vector<unsigned char> out;
    for (int k = 0; k < width; k++) out.push_back((unsigned char)(v >> 8 * k));
    return out;
}
// The same 20 bytes as the lambda in valid() writes, but free of any position, so that they can be
// repeated. The two zeros are the fields between the lookup table and the name.
std::vector<unsigned char> descriptor_bytes(uint32_t ilt, uint32_t name, uint32_t iat)
{
    std::vector<unsigned char> d = le(ilt, 4);
    for (auto v : {0u, 0u, name, iat}) {
        auto b = le(v, 4);
        d.insert(d.end(), b.begin(), b.end());
    }
    return d;
}
// A last section of `n` bytes of `c`, running to the end of the image.
section_plan &filler(image_plan &s, unsigned char c, size_t n = 0x1000)
{
    // It ends the image because append() sets the image size to the new section's end. With a full
    // page of a non-zero `c` there is no zero byte before that end; a shorter `n` leaves a zeroed
    // tail in memory.
    return s.append(".fill", data_rw, std::vector<unsigned char>(n, c));
}

// An expected text must belong to the check meant, so a row that would trip an earlier check
// changes more fields to get past it. In the rows with tables at 0x30f8, .idata ends at 0x3100:
// one 8-byte entry fits and the next does not. USER32 has a single import, so its IAT is refused
// for lack of room for the terminating entry.
const hostile hostile_images[] = {
    // DOS and NT headers.
    {"no MZ", none, "MZ", [](std::vector<unsigned char> &f) { f[1] = 'X'; }},
    {"no PE signature", none, "no PE signature at offset 0x40", [](std::vector<unsigned char> &f) { f[0x41] = 'F'; }},
    {"e_lfanew beyond the file", [](image_plan &s) { s.lfanew = 0xbf0; }, "leaves no room"},
    {"e_lfanew negative", [](image_plan &s) { s.lfanew = -8; }, "is negative"},
    {"machine i386", [](image_plan &s) { s.machine = 0x14c; }, "not an x86-64 image (machine 0x14c)"},
    {"not executable", [](image_plan &s) { s.characteristics = 0x0020; }, "not an executable image"},
    {"a DLL", [](image_plan &s) { s.characteristics |= 0x2000; }, "a DLL"},
    {"no sections", [](image_plan &s) { s.nsections = 0; }, "bad number of sections 0"},
    {"97 sections", [](image_plan &s) { s.nsections = 97; }, "bad number of sections 97"},
    {"65535 sections", [](image_plan &s) { s.nsections = 65535; }, "bad number of sections 65535"},
    {"PE32", [](image_plan &s) { s.magic = 0x10b; }, "not a PE32+ image"},
    {"optional header too small", [](image_plan &s) { s.opt_size = 100; }, "too small"},
    {"optional header past the file", [](image_plan &s) { s.opt_size = 0xffff; }, "cut off"},
    {"directories past the optional header", [](image_plan &s) { s.opt_size = 112 + 8 * 8; },
     "no room for its 16 data directories"},
    {"GUI program", [](image_plan &s) { s.subsystem = 2; }, "not a console program (subsystem 2)"},
    // Alignments, base and sizes.
    {"section alignment below a page", [](image_plan &s) { s.section_alignment = 0x800; }, "bad section alignment"},
    {"section alignment not a power of two", [](image_plan &s) { s.section_alignment = 0x3000; },
     "bad section alignment"},
    {"file alignment too small", [](image_plan &s) { s.file_alignment = 0x100; }, "bad file alignment"},
    {"file alignment above the section's", [](image_plan &s) { s.file_alignment = 0x2000; }, "bad file alignment"},
    {"file alignment not a power of two", [](image_plan &s) { s.file_alignment = 0x300; }, "bad file alignment"},
    {"base not 64 KiB aligned", [](image_plan &s) { s.image_base = base + 0x1000; }, "not a multiple of 64 KiB"},
    {"image beyond user space", [](image_plan &s) { s.image_base = 0x7fffffff0000; }, "does not fit in user space"},
    {"base + size overflows", [](image_plan &s) { s.image_base = 0xffffffffffff0000; }, "does not fit in user space"},
    {"image size zero", [](image_plan &s) { s.size_of_image = 0; }, "bad image size"},
    {"image size unaligned", [](image_plan &s) { s.size_of_image = 0x5001; }, "bad image size"},
    {"image size huge", [](image_plan &s) { s.size_of_image = 0xfffff000; }, "bad image size"},
    {"headers' size below the table", [](image_plan &s) { s.size_of_headers = 0x1e0; },
     "does not cover the section table"},
    {"headers' size beyond the file", [](image_plan &s) { s.size_of_headers = 0x10000; }, "larger than the file"},
    {"headers' size beyond the image",
     [](image_plan &s) {
         // Above the image's 0x5000. The file has to grow as well, or the headers would be refused
         // as larger than the file.
         s.size_of_headers = 0x6000;
         s.file_size = 0x7000;
     },
     "larger than the image"},
    {"headers' size beyond the first section",
     [](image_plan &s) {
         // Past .text at 0x1000, and within the image and the enlarged file, so that the overlap
         // is what gets reported.
         s.size_of_headers = 0x1400;
         s.file_size = 0x2000;
     },
     "overlaps the headers"},
    // A table of 96 sections runs past the first page: read from a
    // descriptor, the headers are read whole before the table is.
    {"section table past the first page",
     [](image_plan &s) {
         // 96 rows of 40 bytes from 0x148 end at 0x1048, beyond the first 4 KiB, and 0x1200 covers
         // them. The count itself passes, as 97 is the first refused, so the fault comes from
         // .text at 0x1000 lying under the headers.
         s.nsections = 96;
         s.size_of_headers = 0x1200;
         s.file_size = 0x2000;
     },
     "section 1 (.text) at RVA 0x1000 overlaps the headers (0x1200 bytes)"},
    // Sections.
    {"raw data past the file", [](image_plan &s) { s.sec(".data").raw_offset = 0xc00; },
     "runs past the end of the file"},
    {"raw data offset overflows", [](image_plan &s) { s.sec(".data").raw_offset = 0xffffff00; },
     "runs past the end of the file"},
    {"raw data overlap", [](image_plan &s) { s.sec(".data").raw_offset = 0x500; },
     "section 1 (.text) overlaps section 2 (.data) in the file"},
    {"sections overlap in memory", [](image_plan &s) { s.sec(".data").vsize = 0x1001; },
     "overlaps section 3 (.idata) in memory"},
    {"sections out of order", [](image_plan &s) { std::swap(s.sec(".data").rva, s.sec(".idata").rva); },
     "not in ascending order"},
    {"section beyond the image", [](image_plan &s) { s.size_of_image = 0x4000; }, "beyond the image's size"},
    {"section misaligned", [](image_plan &s) { s.sec(".data").rva = 0x2200; }, "not aligned"},
    {"section empty",
     [](image_plan &s) {
         // Both sizes must be zero: with a virtual size of zero alone, the raw size is taken
         // instead.
         s.sec(".data").vsize = 0;
         s.sec(".data").raw_size = 0;
     },
     "is empty"},
    {"section size wraps", [](image_plan &s) { s.sec(".reloc").vsize = 0xffffffff; }, "beyond the image's size"},
    {"entry point zero", [](image_plan &s) { s.entry = 0; }, "no entry point"},
    {"entry point in data", [](image_plan &s) { s.entry = data_rva; }, "section 2 (.data), which is not executable"},
    {"entry point in no section", [](image_plan &s) { s.entry = text_rva + 0x10; }, "in no section"},
    // Data directories.
    {"resources beyond the image",
     [](image_plan &s) {
         // Ends at 0x5100, 0x100 beyond the image.
         s.dirs[2] = {0x4f00, 0x200};
     },
     "resource directory"},
    {"imports wrap around",
     [](image_plan &s) {
         // In 32 bits the end would wrap to 0x10 and look as if it were inside the image.
         s.dirs[1] = {0xfffffff0, 0x20};
     },
     "import directory"},
    {"TLS directory",
     [](image_plan &s) {
         s.dirs[9] = {data_rva, 0x28};
     },
     "TLS callbacks are not supported"},
    {"delay imports",
     [](image_plan &s) {
         s.dirs[13] = {data_rva, 0x40};
     },
     "delay-loaded imports are not supported"},
    {"CLR header",
     [](image_plan &s) {
         s.dirs[14] = {data_rva, 0x48};
     },
     "managed code is not supported"},
    // Base relocations.
    {"relocation block too small", [](image_plan &s) { s.sec(".reloc").put(reloc_rva + 4, 7, 4); }, "bad size (0x7)"},
    {"relocation block of zero size", [](image_plan &s) { s.sec(".reloc").put(reloc_rva + 4, 0, 4); },
     "bad size (0x0)"},
    {"relocation block odd", [](image_plan &s) { s.sec(".reloc").put(reloc_rva + 4, 13, 4); }, "bad size (0xd)"},
    {"relocation block past the directory", [](image_plan &s) { s.sec(".reloc").put(reloc_rva + 4, 0x1000, 4); },
     "bad size (0x1000)"},
    {"relocation directory cut inside a block header", [](image_plan &s) { s.dirs[5].size = 20; },
     "runs past the end of the directory"},
    {"relocation of type HIGHLOW", [](image_plan &s) { s.sec(".reloc").put(reloc_rva + 10, 0x3008, 2); }, "type 3"},
    {"relocation target beyond the image",
     [](image_plan &s) {
         // The target is 0x4000 + 0xffc = 0x4ffc. It starts inside the image, but its 8 bytes end
         // at 0x5004, so the check has to cover the whole fixup.
         s.sec(".reloc").put(reloc_rva, 0x4000, 4);
         s.sec(".reloc").put(reloc_rva + 8, 0xaffc, 2);
     },
     "beyond the image"},
    {"relocation page beyond the image", [](image_plan &s) { s.sec(".reloc").put(reloc_rva, 0xfffff000, 4); },
     "beyond the image"},
    // Imports.
    {"ordinal import", [](image_plan &s) { s.sec(".idata").put(k32_ilt + 8, 0x8000000000000010, 8); },
     "KERNEL32.dll!#16: imports by ordinal are not supported"},
    {"lookup entry above 31 bits", [](image_plan &s) { s.sec(".idata").put(k32_ilt, 0x100000000 | tick_name, 8); },
     "above its 31-bit RVA"},
    {"function name empty", [](image_plan &s) { s.sec(".idata").put(tick_name + 2, 0, 1); }, "import 1 has no name"},
    {"hint beyond the image", [](image_plan &s) { s.sec(".idata").put(k32_ilt, 0x4fff, 8); }, "import 1 has no name"},
    {"DLL name empty", [](image_plan &s) { s.sec(".idata").put(u32_name, 0, 1); },
     "import descriptor 2 has no DLL name"},
    {"DLL name of 256 bytes",
     [](image_plan &s) {
         // The terminator is there, at 0x5100, so it is the length that is refused, not a missing
         // end.
         filler(s, 'a', 0x200).put_text(0x5000, std::string(256, 'D'));
         s.sec(".idata").put(k32_desc + 12, 0x5000, 4);
     },
     "import descriptor 1 has no DLL name"},
    {"lookup table in the header", [](image_plan &s) { s.sec(".idata").put(k32_desc, 0x100, 4); },
     "KERNEL32.dll: the import lookup table at RVA 0x100 is not in a section"},
    {"IAT in no section", [](image_plan &s) { s.sec(".idata").put(u32_desc + 16, 0x4800, 4); },
     "USER32.dll: the import address table at RVA 0x4800 is not in a section"},
    {"no IAT", [](image_plan &s) { s.sec(".idata").put(u32_desc + 16, 0, 4); }, "has no import address table"},
    {"lookup table runs past its section",
     [](image_plan &s) {
         s.sec(".idata").put(k32_desc, 0x30f8, 4);
         s.sec(".idata").put(0x30f8, tick_name, 8);
     },
     "runs past its section"},
    {"IAT shorter than the lookup table", [](image_plan &s) { s.sec(".idata").put(u32_desc + 16, 0x30f8, 4); },
     "import address table at RVA 0x30f8 runs past its section"},
    {"descriptors unterminated at the image's end",
     [](image_plan &s) {
         // The directory claims 20 bytes, one descriptor, yet the fault expected is at the image's
         // end: the list is followed to its zero descriptor, not to the stated size.
         s.dirs[1] = {filler(s, 0).rva, 20};
         // 4096 / 20 + 1 = 205 descriptors, cut to one page by the next line. No zero descriptor
         // occurs among them, and they stay below the limit of 256 DLLs, which would give another
         // fault.
         s.sections.back().data = repeat(descriptor_bytes(k32_ilt, k32_name, k32_iat), 0x1000 / 20 + 1);
         s.sections.back().data.resize(0x1000);
     },
     "run past the end of the image"},
    {"DLL name to the image's end",
     [](image_plan &s) {
         // Sixteen letters from 0x5ff0 to the image's end and no zero. That is short enough for a
         // DLL name, so the missing terminator is the cause.
         filler(s, 'A');
         s.sec(".idata").put(k32_desc + 12, 0x5ff0, 4);
     },
     "import descriptor 1 has no DLL name"},
    {"function name to the image's end",
     [](image_plan &s) {
         // The first two bytes at 0x5ff0 are the hint; the name starts at 0x5ff2 and meets the
         // image's end 14 bytes later.
         filler(s, 'A');
         s.sec(".idata").put(k32_ilt, 0x5ff0, 8);
     },
     "import 1 has no name"},
    {"function name of 1025 bytes",
     [](image_plan &s) {
         // The hint is the two zero bytes at 0x5000. The name is terminated and within the image,
         // so just its length is at fault.
         filler(s, 0).put_text(0x5002, std::string(1025, 'f'));
         s.sec(".idata").put(k32_ilt, 0x5000, 8);
     },
     "import 1 has no name"},
    {"65537 imports from one DLL",
     [](image_plan &s) {
         // 65538 entries of which the last is zeroed by the next line, leaving 65537 names and a
         // terminator, one over the limit. The lookup table and the IAT share this table, so both
         // have room for the whole list.
         auto &t = s.append(".big", data_rw, repeat(le(tick_name, 8), 65538));
         t.put(t.rva + 65537 * 8, 0, 8);
         s.sec(".idata").put(k32_desc, t.rva, 4);
         s.sec(".idata").put(k32_desc + 16, t.rva, 4);
     },
     "more than 65536 imports from one DLL"},
    {"257 DLLs",
     [](image_plan &s) {
         // Each descriptor brings one import, 257 altogether, so the limit on imports is far off
         // and the number of DLLs decides. The 20 bytes added by the resize are the zero
         // descriptor.
         auto d = repeat(descriptor_bytes(u32_ilt, u32_name, u32_iat), 257);
         d.resize(d.size() + 20);
         s.dirs[1] = {s.append(".many", data_rw, d).rva, 20};
     },
     "more than 256 DLLs"},
    {"65537 imports in all",
     [](image_plan &s) {
         // 40000 names and a terminator, used by two descriptors: 80000 imports in all, above
         // 65536, while neither DLL passes the limit for one.
         auto &t = s.append(".big", data_rw, repeat(le(tick_name, 8), 40001));
         t.put(t.rva + 40000 * 8, 0, 8);
         // Copied now, because the append() below may move the sections and leave `t` dangling.
         auto table = t.rva;
         auto d = repeat(descriptor_bytes(table, k32_name, table), 2);
         d.resize(60);
         s.dirs[1] = {s.append(".desc", data_rw, d).rva, 60};
     },
     "imports in all"},
};

} // namespace

// ---- The valid image ---------------------------------------------------------

TEST(PeImage, ValidImageHeadersAreRead)
{
    const auto file = valid().bytes();
    const headers &h = ok(read_headers(file));
    EXPECT_EQ(h.image_base, base);
    EXPECT_EQ(h.size_of_image, 0x5000u);
    EXPECT_EQ(h.entry_rva, text_rva);
    EXPECT_EQ(h.subsystem, 3);
    ASSERT_EQ(h.sections.size(), 4u);
    EXPECT_EQ(h.sections[2].name, ".idata");
    EXPECT_EQ(h.sections[2].raw_offset, 0x800u);
    EXPECT_EQ(h.sections[2].raw_size, 0x100u); // the virtual size, below SizeOfRawData
    EXPECT_EQ(h.imports.rva, k32_desc);
    EXPECT_EQ(h.relocations.size, 16u);
    EXPECT_TRUE(h.relocatable);
    // validate() returns an optional fault, so false means that none was found.
    EXPECT_FALSE(validate(file));
}

TEST(PeImage, VirtualSizeZeroTakesTheRawSize)
{
    image_plan s = valid();
    s.sec(".data").vsize = 0;
    const auto file = s.bytes();
    EXPECT_EQ(ok(read_headers(file)).sections[1].virtual_size, 0x200u);
}

TEST(PeImage, MapsWithHeaderSectionsAndZeroedTails)
{
    // Under the first placement the base may or may not be free, so the test asks whether
    // at_preferred_base() agrees with the address and does not demand the base itself.
    for (placement where : {placement::preferred_or_anywhere, placement::anywhere}) {
        SCOPED_TRACE(where == placement::anywhere ? "anywhere" : "preferred");
        image_plan s = valid();
        const auto file = s.bytes();
        mapping m = map(s, where);
        EXPECT_EQ(m.size(), 0x5000u);
        EXPECT_EQ(m.at_preferred_base(), (uint64_t)(uintptr_t)m.base() == base);
        if (where == placement::anywhere) {
            EXPECT_FALSE(m.at_preferred_base());
        }
        EXPECT_EQ(memcmp(m.base(), file.data(), 0x400), 0);
        EXPECT_EQ(memcmp(m.base() + text_rva, file.data() + 0x400, 7), 0);
        // Beyond the virtual size nothing is copied, though the file has bytes there.
        EXPECT_EQ(read64(m.base() + data_rva + 0x10), 0x1122334455667788u);
        // The bytes after .text's virtual size, those at 0x2018 where the file holds a non-zero
        // value, and the last eight of the image.
        for (uint32_t rva : {text_rva + 0x10, data_rva + 0x18, 0x4ff8u}) EXPECT_EQ(read64(m.base() + rva), 0u) << rva;
        // Read-write, never executable, until protect().
        for (uint32_t rva = 0; rva < m.size(); rva += 0x1000) EXPECT_EQ(permissions_at(m.base() + rva), "rw-") << rva;
    }
}

// The fixups hold base + RVA wherever the image lies: the delta is positive
// for a base below the mapping, negative (modulo 2^64) for one above it, and
// zero at the preferred base.
TEST(PeImage, RelocationsAddTheDeltaOfWhereTheImageLies)
{
    // Besides the default, a low base and a high one, each a multiple of 64 KiB with room for the
    // image below the end of user space, as read_headers demands.
    for (uint64_t preferred : {base, 0x10000ul, 0x7fff00000000ul}) {
        for (placement where : {placement::preferred_or_anywhere, placement::anywhere}) {
            SCOPED_TRACE(preferred);
            image_plan s = valid();
            s.image_base = preferred;
            auto &d = s.sec(".data");
            d.put(data_rva, preferred + text_rva, 8);
            d.put(data_rva + 8, preferred + data_rva + 0x10, 8);
            mapping m = map(s, where);
            const uint64_t at = (uint64_t)(uintptr_t)m.base();
            EXPECT_EQ(read64(m.base() + data_rva), at + text_rva);
            EXPECT_EQ(read64(m.base() + data_rva + 8), at + data_rva + 0x10);
            EXPECT_EQ(read64(m.base() + data_rva + 0x10), 0x1122334455667788u); // no fixup there
        }
    }
}

TEST(PeImage, ImportsAreListedWithTheirSlots)
{
    mapping m = map(valid(), placement::anywhere);
    const std::vector<import> &im = m.imports();
    ASSERT_EQ(im.size(), 3u);
    auto same = [](const import &a, const char *dll, const char *name, uint16_t hint, uint32_t slot) {
        return a.dll == dll && a.name == name && a.hint == hint && a.slot_rva == slot;
    };
    EXPECT_TRUE(same(im[0], "KERNEL32.dll", "GetTickCount", 0x102, k32_iat));
    EXPECT_TRUE(same(im[1], "KERNEL32.dll", "ExitProcess", 7, k32_iat + 8));
    EXPECT_TRUE(same(im[2], "USER32.dll", "MessageBeep", 0, u32_iat));
}

// Without a lookup table the IAT itself names the imports.
TEST(PeImage, ImportsWithoutLookupTableAreReadFromTheIat)
{
    image_plan s = valid();
    // The first field of the descriptor is the lookup table's RVA; zero means that there is none.
    s.sec(".idata").put(k32_desc, 0, 4);
    // Were the old table still read, its zero entry would end KERNEL32's list at once and one
    // import would be left, not three.
    s.sec(".idata").put(k32_ilt, 0, 8); // a lookup table that would name nothing
    mapping m = map(s, placement::anywhere);
    ASSERT_EQ(m.imports().size(), 3u);
    EXPECT_EQ(m.imports()[1].name, "ExitProcess");
    EXPECT_EQ(m.imports()[1].slot_rva, k32_iat + 8);
}

TEST(PeImage, SetSlotWritesInsideTheImageOnlyAndNotOnceFinal)
{
    mapping m = map(valid(), placement::anywhere);
    m.set_slot(k32_iat + 8, 0x0123456789abcdef);
    EXPECT_EQ(read64(m.base() + k32_iat + 8), 0x0123456789abcdefu);
    // Eight bytes at 0x4ff9 end at 0x5001, one past the image. At 0xfffffffc the end would wrap to
    // 4 in 32 bits, so it has to be refused without such a sum.
    EXPECT_THROW(m.set_slot(0x4ff9, 1), std::out_of_range);
    EXPECT_THROW(m.set_slot(0xfffffffc, 1), std::out_of_range);
    ASSERT_FALSE(m.protect());
    // This slot lies well inside the image, so the refusal comes from protect() having run.
    EXPECT_THROW(m.set_slot(k32_iat, 1), std::logic_error);
}

TEST(PeImage, ProtectGivesEachPartItsFlags)
{
    image_plan s = valid();
    // Raising the size from 0x5000 before the appends makes the gap: .none lands at 0x7000 and .wx
    // at 0x8000. The page added afterwards, at 0x9000, belongs to no section.
    s.size_of_image = 0x7000;                 // a gap after the last section
    s.append(".none", 0x00000040, {1, 2, 3}); // none of R, W, X
    s.append(".wx", 0xe0000020, {0xc3});      // asks for all three
    s.size_of_image += 0x1000;                // and a tail
    const auto file = s.bytes();
    mapping m = ok(map_image(file, ok(read_headers(file)), placement::anywhere));
    ASSERT_FALSE(m.protect());
    const std::pair<uint32_t, const char *> expected[] = {
        {0, "r--"},      {text_rva, "r-x"}, {data_rva, "rw-"}, {idata_rva, "rw-"}, {reloc_rva, "r--"},
        {0x5000, "---"}, {0x6000, "---"},   {0x7000, "---"},   {0x8000, "rwx"},    {0x9000, "---"},
    };
    for (auto [rva, perms] : expected) EXPECT_EQ(permissions_at(m.base() + rva), perms) << std::hex << rva;
    EXPECT_TRUE(m.protect()); // final: a second time is refused
}

TEST(PeImage, MappingIsReleasedWithItsOwner)
{
    unsigned char *at;
    {
        mapping m = map(valid(), placement::anywhere);
        // After the move one object owns the memory. The other holds a null base, and its
        // destruction at the end of the block must not release anything.
        mapping moved = std::move(m);
        at = moved.base();
        EXPECT_EQ(m.base(), nullptr);
        EXPECT_EQ(permissions_at(at), "rw-");
    }
    EXPECT_EQ(permissions_at(at), "(unmapped)");
}

TEST(PeImage, HostileImagesGiveFaultsNamingTheProblem)
{
    // Every row starts from a new valid image, so changes do not add up, and goes through
    // fault_of(), which also compares the answer from a descriptor.
    for (const hostile &c : hostile_images) {
        SCOPED_TRACE(c.what);
        image_plan s = valid();
        c.change(s);
        auto file = s.bytes();
        if (c.poke) c.poke(file);
        const std::string what = fault_of(file);
        EXPECT_NE(what.find(c.fault), std::string::npos) << what;
    }
}

TEST(PeImage, TruncatedFilesGiveFaults)
{
    const auto file = valid().bytes();
    // Cuts on either side of the format's boundaries: the DOS header ends at 64, the optional
    // header starts at 0x58, the section table at 0x148, and the headers end at 0x400. At 0xbff
    // one byte of .reloc's padding is missing; that is a fault though its virtual size is 0x10, so
    // the raw size in the table is what the file must hold.
    const std::pair<size_t, const char *> cuts[] = {
        {0, "too small for a DOS header"},
        {63, "too small for a DOS header"},
        {0x40 + 3, "leaves no room"},
        {0x40 + 23, "leaves no room"},
        {0x58 + 1, "cut off"},
        {0x58 + 100, "cut off"},
        {0x148 + 60, "larger than the file"},
        {0x3ff, "larger than the file"},
        {0x400, "runs past the end of the file"},
        {0xbff, "section 4 (.reloc)'s raw data"},
    };
    for (auto [size, expected] : cuts) {
        SCOPED_TRACE(size);
        const std::string what = fault_of({file.begin(), file.begin() + size});
        EXPECT_NE(what.find(expected), std::string::npos) << what;
    }
}

// Relocations are checked where the image lies at its preferred base, though
// none is applied there.
TEST(PeImage, RelocationFaultsAreFoundAtThePreferredBaseToo)
{
    image_plan s = valid();
    s.sec(".reloc").put(reloc_rva + 10, 0x3008, 2);
    const auto file = s.bytes();
    auto m = map_image(file, ok(read_headers(file)), placement::preferred_or_anywhere);
    ASSERT_TRUE(std::holds_alternative<fault>(m));
    EXPECT_NE(std::get<fault>(m).what.find("type 3"), std::string::npos);
}

// Data directories past the sixteenth are ignored; none at all is an image
// without imports or relocations.
TEST(PeImage, DirectoryCountsAreTakenUpToSixteen)
{
    image_plan many = valid();
    // The optional header has room for 16, so the count must be capped before the check for room,
    // or this image would be refused.
    many.ndirs = 0xffffffff;
    EXPECT_EQ(fault_of(many.bytes()), "(no fault)");
    image_plan none = valid();
    // The directories are still in the file, so this shows that the count decides and not what the
    // rows hold.
    none.ndirs = 0;
    const auto file = none.bytes();
    const headers &h = ok(read_headers(file));
    EXPECT_EQ(h.relocations.size, 0u);
    EXPECT_EQ(h.imports.rva, 0u);
    EXPECT_FALSE(validate(file));
}

TEST(PeImage, ImageWithoutRelocationsNeedsItsBase)
{
    // Two ways to be fixed: the characteristics flag that says relocations are stripped, with the
    // directory still present, and no directory together with no dynamic base. The last test of
    // the file covers a missing directory with the dynamic base kept.
    for (auto strip :
         std::initializer_list<std::function<void(image_plan &)>>{[](image_plan &s) { s.characteristics |= 0x0001; },
                                                                  [](image_plan &s) {
                                                                      s.dirs[5] = {};
                                                                      s.dll_characteristics &= ~0x0040;
                                                                  }}) {
        image_plan s = valid();
        strip(s);
        const auto file = s.bytes();
        const headers &h = ok(read_headers(file));
        EXPECT_FALSE(h.relocatable);
        blocker taken(base); // under AddressSanitizer the base is in its shadow gap: taken already
        auto m = map_image(file, h, placement::preferred_or_anywhere);
        ASSERT_TRUE(std::holds_alternative<fault>(m));
        EXPECT_EQ(std::get<fault>(m).what, "preferred base 0x140000000 is taken and the image has no relocations");
        // Without relocations, placing it elsewhere is refused outright, whether the base is free
        // or not.
        EXPECT_TRUE(std::holds_alternative<fault>(map_image(file, h, placement::anywhere)));
        // The process that runs it may well have the base free.
        EXPECT_FALSE(validate(file));
    }
}

// ---- Reading the file --------------------------------------------------------

TEST(PeImageFile, ReadsAllWithoutMovingTheOffset)
{
    const auto file = valid().bytes();
    int fd = memfd_create("image", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, file.data(), file.size()), (ssize_t)file.size());
    // An offset that is neither the start nor the end: reading from the current position would
    // lose five bytes, and a moved offset would show below.
    ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
    auto got = read_file(fd);
    ASSERT_TRUE(std::holds_alternative<std::vector<unsigned char>>(got));
    EXPECT_EQ(std::get<std::vector<unsigned char>>(got), file);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5);

    // Extends the file without writing the data. This is the largest size accepted;
    // RefusesFilesTooLargeAndPipes takes one byte more.
    ASSERT_EQ(ftruncate(fd, (off_t)max_file_size), 0);
    got = read_file(fd);
    ASSERT_TRUE(std::holds_alternative<std::vector<unsigned char>>(got));
    EXPECT_EQ(std::get<std::vector<unsigned char>>(got).size(), max_file_size);
    close(fd);
}

// Read from its descriptor, section by section straight into place, an image
// lies as it does when mapped from its bytes, and is refused for the same
// faults.
TEST(PeImageFile, LoadsFromItsDescriptorAsFromItsBytes)
{
    // Checks with EXPECT because an ASSERT returns nothing and cannot stand in a function that
    // returns a value. The caller checks the descriptor and has to close it.
    auto in_memfd = [](const std::vector<unsigned char> &file) {
        int fd = memfd_create("image", MFD_CLOEXEC);
        EXPECT_EQ(write(fd, file.data(), file.size()), (ssize_t)file.size());
        return fd;
    };
    const auto file = valid().bytes();
    int fd = in_memfd(file);
    ASSERT_GE(fd, 0);
    auto from_fd = load_image(fd, placement::anywhere);
    // The fault is fetched just when the assertion fails, since gtest evaluates the streamed part
    // then; with a mapping in the variant, std::get would throw.
    ASSERT_TRUE(std::holds_alternative<mapping>(from_fd)) << std::get<fault>(from_fd).what;
    auto from_bytes = map_image(file, ok(read_headers(file)), placement::anywhere);
    const mapping &a = std::get<mapping>(from_fd), &b = std::get<mapping>(from_bytes);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_FALSE(validate(fd));
    EXPECT_EQ(a.imports().size(), b.imports().size());
    for (size_t i = 0; i < a.imports().size(); i++) {
        EXPECT_EQ(a.imports()[i].name, b.imports()[i].name);
        EXPECT_EQ(a.imports()[i].slot_rva, b.imports()[i].slot_rva);
    }
    // Whole pages, so the zeroed rest of the page is compared as well. .data is not, because its
    // relocated addresses depend on where each mapping lies.
    EXPECT_EQ(memcmp(a.base(), b.base(), 0x1000), 0) << "the headers differ";
    EXPECT_EQ(memcmp(a.base() + text_rva, b.base() + text_rva, 0x1000), 0) << "the code differs";
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), (off_t)file.size()) << "the descriptor's offset moved";
    close(fd);

    image_plan bad = valid();
    bad.subsystem = 2;
    fd = in_memfd(bad.bytes());
    auto refused = load_image(fd, placement::anywhere);
    ASSERT_TRUE(std::holds_alternative<fault>(refused));
    EXPECT_EQ(std::get<fault>(refused).what, fault_of(bad.bytes()));
    EXPECT_TRUE(validate(fd));
    close(fd);
}

// Sections whose raw data lies past the first page are read from the
// descriptor, runs of them together: whatever the gaps between them in the
// file and their order there, each lands where the same image's bytes put it.
TEST(PeImageFile, SectionsReadFromTheDescriptorLandAsFromTheBytes)
{
    const struct {
        const char *layout;
        uint32_t raw[4]; // .text, .data, .idata, .reloc
    } cases[] = {
        {"one after another, small gaps", {0x1000, 0x1200, 0x1400, 0x1600}},
        {"gaps wider than a padding", {0x1000, 0x2000, 0x2400, 0x3200}},
        {"out of the file's order", {0x1600, 0x1000, 0x1400, 0x1200}},
        {"the first in the first page", {0x800, 0x1000, 0x1200, 0x1400}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.layout);
        image_plan plan = valid();
        for (size_t i = 0; i < 4; i++) {
            // bytes() writes the raw data at the new offsets, so the file must reach the furthest
            // of them. The RVAs stay, and the mapped result must be the same for every layout.
            plan.sections[i].raw_offset = c.raw[i];
            plan.file_size = std::max<size_t>(plan.file_size, c.raw[i] + plan.sections[i].raw_size);
        }
        const auto file = plan.bytes();
        int fd = memfd_create("image", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, file.data(), file.size()), (ssize_t)file.size());
        auto from_fd = load_image(fd, placement::preferred_or_anywhere);
        // Closed before the mapping is looked at: the image must not need its descriptor any
        // longer.
        close(fd);
        ASSERT_TRUE(std::holds_alternative<mapping>(from_fd)) << std::get<fault>(from_fd).what;
        const mapping a = std::move(std::get<mapping>(from_fd));
        const mapping b = ok(map_image(file, ok(read_headers(file)), placement::anywhere));
        ASSERT_EQ(a.size(), b.size());
        // The two lie at different bases: .data's two relocated addresses differ.
        for (const auto &sec : plan.sections) {
            // .data is compared from 0x2010, after its two 8-byte addresses; the others from their
            // start. The comparison runs to the end of the page and so takes in the zeroed tail.
            const uint32_t from = sec.rva + (sec.name == ".data" ? 0x10 : 0);
            EXPECT_EQ(memcmp(a.base() + from, b.base() + from, sec.rva + 0x1000 - from), 0) << sec.name << " differs";
        }
        // Two mappings that are wrong in the same way would compare equal, so one known byte of
        // the code and one of KERNEL32's name are checked by value.
        EXPECT_EQ(a.base()[text_rva], 0x48) << "the code is not in place";
        EXPECT_EQ(a.base()[idata_rva + 0xe0], 'K') << "the import names are not in place";
    }
}

TEST(PeImageFile, RefusesFilesTooLargeAndPipes)
{
    int fd = memfd_create("image", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)max_file_size + 1), 0);
    auto got = read_file(fd);
    ASSERT_TRUE(std::holds_alternative<fault>(got));
    EXPECT_NE(std::get<fault>(got).what.find("larger than 256 MiB"), std::string::npos);
    close(fd);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The pipe is empty and its write end open, so a plain blocking read would wait for ever; the
    // refusal has to come without one.
    EXPECT_TRUE(std::holds_alternative<fault>(read_file(p[0])));
    close(p[0]);
    close(p[1]);
}

// ---- The fuzz target's seeds ----------------------------------------------------

// The seed corpus of fuzz_pe_image is what this builder writes: a valid image
// and variants reaching the relocation and import paths, and the hostile
// images that found faults: headers that pass the first page, a DLL name one
// bit from KERNEL32.dll, a fixed image without relocations, and files that
// are no runnable image though they begin with MZ. With PE_WRITE_CORPUS=1
// the test writes the files instead of comparing them.
TEST(PeImageCorpus, SeedsAreTheBuildersImages)
{
    image_plan stripped = valid();
    stripped.characteristics |= 0x0001;
    image_plan ordinal = valid();
    // The top bit of a lookup entry marks an import by ordinal, here number 3.
    ordinal.sec(".idata").put(u32_ilt, 0x8000000000000003, 8);
    image_plan no_lookup = valid();
    no_lookup.sec(".idata").put(k32_desc, 0, 4);
    // The same three changes as the row "section table past the first page" in hostile_images.
    image_plan past_first_page = valid();
    past_first_page.nsections = 96;
    past_first_page.size_of_headers = 0x1200;
    past_first_page.file_size = 0x2000;
    image_plan loose_dll = valid();
    // The literal is split after \x0e because a hex escape takes as many hex digits as follow, and
    // the d of "dll" is one. 0x0e is the dot, 0x2e, with one bit cleared.
    loose_dll.sec(".idata").put_text(k32_name,
                                     "KERNEL32\x0e"
                                     "dll");
    image_plan fixed = valid();
    fixed.image_base = 0x400000;
    fixed.characteristics |= 0x0001;
    fixed.dll_characteristics &= ~0x0040;
    fixed.dirs[5] = {};
    image_plan other_machine = valid();
    other_machine.machine = 0xaa64;
    image_plan lfanew_past_end = valid();
    // Beyond the 0xc00 bytes of the file, so bytes() drops the NT headers and the section table;
    // the DOS header and the sections' raw data remain.
    lfanew_past_end.lfanew = 0x10000;
    auto dos_header_only = valid().bytes();
    // Its e_lfanew is still 0x40, which is now exactly the end of the file.
    dos_header_only.resize(64);
    auto bad_signature = valid().bytes();
    // The third byte of the signature, which has to be zero.
    bad_signature[0x42] = 'X';
    const std::pair<const char *, std::vector<unsigned char>> seeds[] = {
        {"valid", valid().bytes()},
        {"stripped", stripped.bytes()},
        {"ordinal", ordinal.bytes()},
        {"no_lookup", no_lookup.bytes()},
        {"headers_past_first_page", past_first_page.bytes()},
        {"loose_dll_name", loose_dll.bytes()},
        {"fixed_base", fixed.bytes()},
        {"other_machine", other_machine.bytes()},
        {"lfanew_past_end", lfanew_past_end.bytes()},
        {"dos_header_only", dos_header_only},
        {"bad_signature", bad_signature},
    };
    const std::string dir = std::string(SOURCE_DIR) + "/tests/fuzz/corpus/pe_image/";
    // Being set is enough, whatever the value. A change to valid() or bytes() changes the seeds,
    // and this test fails until they are written again.
    const bool write_them = getenv("PE_WRITE_CORPUS") != nullptr;
    for (const auto &[name, bytes] : seeds) {
        SCOPED_TRACE(name);
        // The temporary stream is closed at the end of the statement, so the read below sees the
        // whole file, and a write that failed still shows as a difference.
        if (write_them)
            std::ofstream(dir + name, std::ios::binary)
                .write((const char *)bytes.data(), (std::streamsize)bytes.size());
        // A file that cannot be opened yields no bytes, which differs from any seed as none is
        // empty.
        std::ifstream in(dir + name, std::ios::binary);
        const std::vector<unsigned char> kept{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(kept, bytes) << "run with PE_WRITE_CORPUS=1 to write " << dir << name;
    }
}

// A linker leaves the relocation directory out when nothing needs a fixup; an
// image that declares a dynamic base may then lie anywhere as it is.
TEST(PeImage, ImageWithADynamicBaseAndNothingToFixLiesAnywhere)
{
    image_plan s = valid();
    // The dynamic base flag is left set, which makes this relocatable where
    // ImageWithoutRelocationsNeedsItsBase, clearing it too, gets a fixed image.
    s.dirs[5] = {};
    const auto file = s.bytes();
    const headers &h = ok(read_headers(file));
    EXPECT_TRUE(h.relocatable);
    blocker taken(base);
    auto m = map_image(file, h, placement::preferred_or_anywhere);
    ASSERT_TRUE(std::holds_alternative<mapping>(m)) << std::get<fault>(m).what;
    // The blocker, or whatever held the page before it, keeps the base from being used, so the
    // image must have been placed elsewhere without any fixups.
    EXPECT_FALSE(std::get<mapping>(m).at_preferred_base());
}
