// SPDX-License-Identifier: MIT
// The resource directory reader: from a module's resource directory to the
// text of one string of its string table, or to the data of a named resource.
//
// The tree is three levels deep: type, name, language. Each directory is 16
// bytes (characteristics, time stamp, version, then the counts of named and of
// id entries) followed by its entries, 8 bytes each: the name or id, and the
// offset of what the entry leads to, relative to the directory's start, with
// the high bit set when that is a subdirectory. The named entries come first;
// a name is the offset, with the high bit set, of a 16-bit count of UTF-16
// units followed by those units. A language entry leads to a
// data entry of 16 bytes: the RVA of the data, its size, its code page and a
// reserved word. A string table block of id B holds strings (B-1)*16 to
// (B-1)*16+15, each a 16-bit count of UTF-16 units followed by those units; a
// count of 0 is a string the table lacks.
//
// The bytes may come from a file anyone wrote: every offset, count and length
// is checked against the directory or the image before it is followed, with
// arithmetic wide enough not to wrap, and a tree that does not lead where it
// must gives nothing.
#include "resources.h"

#include "io.h"
#include "text.h"

#include <bit>
#include <utility>

namespace moss {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the text is read in place as the image's little-endian UTF-16");

constexpr uint32_t string_type = 6;
constexpr uint32_t lang_en_us = 0x409;
constexpr uint32_t lang_neutral = 0;
constexpr uint32_t subdirectory_bit = 0x80000000u;
constexpr uint64_t directory_header_size = 16;
constexpr uint64_t directory_entry_size = 8;
constexpr uint64_t data_entry_size = 16;
constexpr unsigned strings_per_block = 16;

resource_view program;


// The directory's bytes, once they are known to lie inside the image. Every
// offset of the tree is relative to its start.
class resource_tree {
public:
    resource_tree(const unsigned char *base, uint32_t size) : base_(base), size_(size) {}

    // The offset field of the id entry `id` of the directory at `offset`, or
    // nothing when the directory does not fit or holds no such entry.
    std::optional<uint32_t> entry_to(uint32_t offset, uint32_t id) const
    {
        auto entries = id_entries(offset);
        if (!entries) return std::nullopt;
        for (uint64_t at = entries->first; at < entries->second; at += directory_entry_size)
            if (le32(base_ + at) == id) return le32(base_ + at + 4);
        return std::nullopt;
    }

    // The offset field of the named entry `name` of the directory at
    // `offset`, its name compared without regard to ASCII case, or nothing
    // when the directory does not fit or holds no such entry.
    std::optional<uint32_t> entry_named(uint32_t offset, std::u16string_view name) const
    {
        if (!fits(offset, directory_header_size)) return std::nullopt;
        const uint64_t named = le16(base_ + offset + 12);
        const uint64_t first = offset + directory_header_size;
        if (!fits(first, named * directory_entry_size)) return std::nullopt;
        for (uint64_t at = first; at < first + named * directory_entry_size; at += directory_entry_size) {
            const uint32_t field = le32(base_ + at);
            if (!(field & subdirectory_bit)) continue;
            const uint32_t string = field & ~subdirectory_bit;
            if (!fits(string, 2) || le16(base_ + string) != name.size()) continue;
            if (!fits(string + 2ull, name.size() * 2ull)) continue;
            bool same = true;
            for (size_t k = 0; k < name.size() && same; k++)
                same = ascii_upper(le16(base_ + string + 2 + 2 * k)) == ascii_upper(name[k]);
            if (same) return le32(base_ + at + 4);
        }
        return std::nullopt;
    }

    // The language entry that the reader prefers: en-US, else neutral, else
    // the first id entry.
    std::optional<uint32_t> preferred_language(uint32_t offset) const
    {
        if (auto found = entry_to(offset, lang_en_us)) return found;
        if (auto found = entry_to(offset, lang_neutral)) return found;
        auto entries = id_entries(offset);
        if (!entries || entries->first == entries->second) return std::nullopt;
        return le32(base_ + entries->first + 4);
    }

    // The offset of the subdirectory that an entry's field names, when it
    // names one.
    static std::optional<uint32_t> subdirectory(std::optional<uint32_t> field)
    {
        if (!field || !(*field & subdirectory_bit)) return std::nullopt;
        return *field & ~subdirectory_bit;
    }

    // The data entry that a leaf entry's field names: the data's RVA and size.
    std::optional<std::pair<uint32_t, uint32_t>> data_entry(std::optional<uint32_t> field) const
    {
        if (!field || (*field & subdirectory_bit)) return std::nullopt;
        if (!fits(*field, data_entry_size)) return std::nullopt;
        return std::pair{le32(base_ + *field), le32(base_ + *field + 4)};
    }

private:
    bool fits(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }

    // The byte range of the id entries of the directory at `offset`, which
    // follow its named entries, when the header and all its entries fit.
    std::optional<std::pair<uint64_t, uint64_t>> id_entries(uint32_t offset) const
    {
        if (!fits(offset, directory_header_size)) return std::nullopt;
        const uint64_t named = le16(base_ + offset + 12), ids = le16(base_ + offset + 14);
        const uint64_t first = offset + directory_header_size + named * directory_entry_size;
        if (!fits(offset + directory_header_size, (named + ids) * directory_entry_size)) return std::nullopt;
        return std::pair{first, first + ids * directory_entry_size};
    }

    const unsigned char *base_;
    uint32_t size_;
};

} // namespace

void set_program_resources(const resource_view &view) { program = view; }

const resource_view &program_resources() { return program; }

namespace {

// The data of the resource of type `type` that `name_entry` finds in the
// type's directory, in its preferred language: its bytes, inside the image.
template <class NameEntry>
std::optional<std::basic_string_view<unsigned char>> find_data(const resource_view &view, uint32_t type,
                                                               NameEntry name_entry)
{
    if (!view.image) return std::nullopt;
    if (view.directory_rva > view.image_size || view.directory_size > view.image_size - view.directory_rva)
        return std::nullopt;
    const resource_tree tree(view.image + view.directory_rva, view.directory_size);

    // Type, then name, then language: a fixed walk of three levels, each of
    // which must be what its level is (a subdirectory, then a leaf), so that a
    // tree whose entries loop back ends at the language level at the latest.
    const auto names = resource_tree::subdirectory(tree.entry_to(0, type));
    if (!names) return std::nullopt;
    const auto languages = resource_tree::subdirectory(name_entry(tree, *names));
    if (!languages) return std::nullopt;
    const auto data = tree.data_entry(tree.preferred_language(*languages));
    if (!data) return std::nullopt;
    const auto [rva, size] = *data;
    if (rva > view.image_size || size > view.image_size - rva) return std::nullopt;
    return std::basic_string_view<unsigned char>(view.image + rva, size);
}

} // namespace

std::optional<std::basic_string_view<unsigned char>> find_named(const resource_view &view, uint32_t type,
                                                                std::u16string_view name)
{
    return find_data(view, type,
                     [name](const resource_tree &tree, uint32_t names) { return tree.entry_named(names, name); });
}

std::optional<std::u16string_view> find_string(const resource_view &view, unsigned id)
{
    if (id > 0xffff) return std::nullopt;
    const auto data = find_data(view, string_type, [id](const resource_tree &tree, uint32_t names) {
        return tree.entry_to(names, id / strings_per_block + 1);
    });
    if (!data) return std::nullopt;
    const unsigned char *block = data->data();
    const uint64_t size = data->size();
    if ((size_t)(block - view.image) % alignof(char16_t) != 0) return std::nullopt;
    if (reinterpret_cast<uintptr_t>(block) % alignof(char16_t) != 0) return std::nullopt;

    // Past the strings before this one, each a count and its units, all
    // inside the data entry's size.
    uint64_t at = 0;
    for (unsigned index = 0;; index++) {
        if (size - at < 2) return std::nullopt;
        const uint64_t length = le16(block + at);
        at += 2;
        if (length * 2 > size - at) return std::nullopt;
        if (index == id % strings_per_block) {
            if (length == 0) return std::nullopt;
            return std::u16string_view(reinterpret_cast<const char16_t *>(block + at), length);
        }
        at += length * 2;
    }
}

} // namespace moss
