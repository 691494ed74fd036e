// SPDX-License-Identifier: MIT
// DOS names to host names without regard to case (docs/host-layer.md, "DOS
// names to host names, case-insensitively"): the name as written first, then
// each missing component matched in its directory's listing.
#include <windows.h>

#include "../internal/text.h"
#include "../internal/paths.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace moss {

namespace {

// The entry of listing `l` that matches `name` case-insensitively: the name
// itself when it is there, else of several the first in byte order.
std::optional<std::string_view> best_entry(const dir_listing &l, std::string_view name)
{
    // Compared as equal_ignore_case of the two in UTF-16; two ASCII names
    // byte by byte, without converting them.
    // An ASCII name matches only an ASCII entry of its own length (no unit
    // outside ASCII folds into it), so other entries are passed over by their
    // length alone; the name is converted only when it is not ASCII.
    const bool name_ascii = is_ascii(name);
    const std::u16string wanted = name_ascii ? std::u16string() : utf8_to_utf16(name);
    std::optional<std::string_view> best;
    auto consider = [&](std::string_view entry) __attribute__((always_inline))
    {
        if (name_ascii && entry.size() != name.size()) return;
        if (entry == "." || entry == ".." || (best && *best == name)) return;
        if (entry == name) {
            best = entry; // the name as written wins
            return;
        }
        if (name_ascii) {
            for (size_t i = 0; i < entry.size(); i++)
                if ((unsigned char)entry[i] >= 0x80 ||
                    ascii_upper((unsigned char)entry[i]) != ascii_upper((unsigned char)name[i]))
                    return;
        } else if (!equal_ignore_case(utf8_to_utf16(entry), wanted))
            return;
        if (!best || entry < *best) best = entry;
    };
    // Nor can an entry whose first two bytes are other ASCII characters.
    if (name_ascii)
        l.each_starting(std::u16string(name.begin(), name.begin() + (ptrdiff_t)std::min<size_t>(name.size(), 2)),
                        consider);
    else
        l.each(consider);
    return best;
}

// The same in directory `dir`. `known`: a stat of `dir` just made.
std::optional<std::string> match_entry(const std::string &dir, std::string_view name,
                                       const struct stat *known = nullptr)
{
    std::shared_ptr<const dir_listing> l = read_listing(dir.empty() ? "/" : dir, known);
    if (!l) return std::nullopt;
    std::optional<std::string_view> best = best_entry(*l, name);
    if (!best) return std::nullopt;
    return std::string(*best);
}

void stat_path(const std::string &path, lookup_stat *seen)
{
    if (!seen) return;
    *seen = lookup_stat();
    if (::stat(path.c_str(), &seen->st) != 0) seen->err = errno;
}

// `exact`, a host path whose name is missing as written, with each component
// that is missing as written matched in its directory (best_entry); from the
// first component that has no match on, the rest stays as written. Mostly
// only the last one is missing: when its parent exists as written, the match
// starts there, on the parent's stat. `*seen` gets what a stat of the result
// gives; a component that is not there in any case fails the whole path as
// its own lookup failed, the components before it leading where they led.
std::string matched_host_path(const std::string &exact, const std::string &tail, lookup_stat *seen)
{
    std::vector<std::string_view> parts;
    each_segment(
        std::string_view(exact), [](char c) { return c == '/'; },
        [&](std::string_view seg) {
            if (!seg.empty()) parts.push_back(seg);
        });
    const std::string parent = exact.substr(0, exact.rfind('/'));
    struct stat pst;
    const bool from_parent = ::stat(parent.empty() ? "/" : parent.c_str(), &pst) == 0 && S_ISDIR(pst.st_mode);
    std::string cur = from_parent ? parent : std::string();
    size_t k = from_parent ? parts.size() - 1 : 0;
    int missing = ENOENT;
    for (; k < parts.size(); k++) {
        const bool at_parent = from_parent && k + 1 == parts.size();
        std::string cand = cur + "/" + std::string(parts[k]);
        struct stat lst;
        if (!at_parent && ::lstat(cand.c_str(), &lst) == 0) {
            cur = std::move(cand);
            continue;
        }
        if (!at_parent) missing = errno;
        std::optional<std::string> m = match_entry(cur, parts[k], at_parent ? &pst : nullptr);
        if (!m) break;
        cur += "/" + *m;
    }
    const bool unmatched = k < parts.size();
    // With ENOENT, the directories before the component exist.
    const bool in_directory = missing == ENOENT && k + 1 == parts.size();
    for (; k < parts.size(); k++) (cur += "/") += parts[k];
    if (unmatched && seen)
        *seen = lookup_stat{missing, {}, in_directory};
    else
        stat_path(cur + tail, seen);
    return cur + tail;
}

} // namespace

std::optional<std::string> host_path(std::u16string_view dos, DWORD *error, lookup_stat *seen)
{
    bool trailing_sep = false;
    std::optional<std::string> exact = exact_host_path(dos, error, &trailing_sep);
    if (!exact) return std::nullopt;
    if (*exact == "/") {
        stat_path("/", seen);
        return exact;
    }
    const std::string tail = trailing_sep ? "/" : "";
    // One stat of the name as written settles the common cases: it exists
    // (links followed), or it cannot be reached for another reason than a
    // missing name. The caller gets that stat and need not make its own.
    struct stat st;
    if (::stat(exact->c_str(), &st) == 0) {
        if (seen) *seen = lookup_stat{0, st, false};
        return *exact + tail;
    }
    if (errno != ENOENT) {
        if (seen) *seen = lookup_stat{errno, {}, false};
        return *exact + tail;
    }
    return matched_host_path(*exact, tail, seen);
}

} // namespace moss
