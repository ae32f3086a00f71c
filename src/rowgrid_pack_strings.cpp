/*
 * Stores texts back to back as zero-terminated bytes and finds them again through an
 * open-addressed hash table of their offsets. Adding a text first looks it up, so that equal texts
 * share one offset, and appends bytes only for a new one. A slot holds the offset plus one, which
 * leaves zero to mark a free slot. A text must hold no zero byte, since reading it back stops at
 * the first.
 */
#include "rowgrid_pack_model.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace utf_pack {

namespace {

std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::string_view text_at(const std::string& bytes, std::uint32_t offset)
{
    const char* text = bytes.data() + offset;
    return {text, std::strlen(text)};
}

} // namespace

std::uint64_t string_table::find(std::string_view text) const
{
    if (slots.empty())
        return none;
    const std::size_t mask = slots.size() - 1;
    // The mask stands for a modulo, as the slot count is 64 doubled some number of times. The walk
    // ends because free slots always remain.
    for (std::size_t i = hash_of(text) & mask;; i = (i + 1) & mask) {
        if (slots[i] == 0)
            return none;
        if (text_at(bytes, slots[i] - 1) == text)
            return slots[i] - 1;
    }
}

std::uint32_t string_table::add(std::string_view text, const std::string& place)
{
    const std::uint64_t found = find(text);
    if (found != none)
        return static_cast<std::uint32_t>(found);
    // Tested before anything changes; it also keeps offset plus one within a slot's 32 bits.
    if (bytes.size() + text.size() + 1 > max_32)
        pack_fails(place, "the string table outgrows the format's 32-bit sizes");
    // At most half full, so that a text that is not there is told soon.
    if (2 * (count + 1) > slots.size()) {
        std::vector<std::uint32_t> grown(slots.empty() ? 64 : 2 * slots.size(), 0);
        const std::size_t mask = grown.size() - 1;
        for (const std::uint32_t slot : slots)
            if (slot != 0) {
                // The stored texts are all different, so moving them needs a free slot but no
                // comparison.
                std::size_t i = hash_of(text_at(bytes, slot - 1)) & mask;
                while (grown[i] != 0)
                    i = (i + 1) & mask;
                grown[i] = slot;
            }
        slots.swap(grown);
    }
    const auto offset = static_cast<std::uint32_t>(bytes.size());
    // Room for the text and its zero byte at once: a long text would else
    // take twice its size.
    const std::size_t needed = bytes.size() + text.size() + 1;
    if (needed > bytes.capacity())
        bytes.reserve(std::max(needed, 2 * bytes.capacity()));
    bytes.append(text);
    bytes.push_back('\0');
    const std::size_t mask = slots.size() - 1;
    std::size_t i = hash_of(text) & mask;
    while (slots[i] != 0)
        i = (i + 1) & mask;
    slots[i] = offset + 1;
    ++count;
    return offset;
}

} // namespace utf_pack
