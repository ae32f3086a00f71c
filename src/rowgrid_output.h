// The reader's text output: a buffer of its own in front of the output
// stream, and the number writers that the listing and the JSON form share.
// They are written here rather than by printf, whose every call costs more
// than a whole listing line does.
//
// The buffer is handed to its stream when full, when an output ends, and
// before any report (util calls flush_held_output first), so that the output
// and the reports keep their order. Private to the library.
#ifndef ROWLENS_ROWGRID_OUTPUT_H
#define ROWLENS_ROWGRID_OUTPUT_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace utf_output {

struct held_output {
    char bytes[64 * 1024];
    std::size_t used;
    std::FILE* target;
    const char* owner;  // the library's function that writes the output, named when target refuses it
    // While set, the bytes from capture_from on are kept here instead of
    // reaching target, those before it being the target's: an output that
    // writes a row's cells in an order of its own holds each one there.
    std::string* capture;
    std::size_t capture_from;
    // The target is a terminal: the JSON form, CSV and TSV then escape what
    // it would obey, as the listing's escapes do; to a file or a pipe their
    // bytes are the table's.
    bool terminal;
};
extern held_output held;

// Starts an output to target for owner, the library's function that writes
// it, with nothing held from an earlier one that a report cut short, and
// registers the flush with the reports.
void begin(std::FILE* target, const char* owner);
// Hands the held bytes to the target; a target that refuses them ends the
// process under the owner's name: a full disk would otherwise cut the output short under exit
// status 0, and on Windows, where no SIGPIPE stops a writer whose reader has
// gone, the walk would run on through every row of the table.
void flush_held_output();
// Flushes, then the target's own buffer, which may fail only now.
void end();

// The bytes written from now on are kept in slot, or, for null, go to the
// target again; those written since the last call go to the slot that it named.
void capture_into(std::string* slot);

// Room for count bytes (at most the buffer's size) at the output's end; the
// writer that fills them hands their end to commit.
inline char* reserve(std::size_t count)
{
    if (sizeof held.bytes - held.used < count)
        flush_held_output();
    return held.bytes + held.used;
}

inline void commit(char* end) { held.used = static_cast<std::size_t>(end - held.bytes); }

// Where the next byte goes, in room that an earlier reserve made.
inline char* output_end() { return held.bytes + held.used; }

// Bytes longer than the room left: flushed first, and written past the
// buffer when longer than it.
void write_long_bytes(const char* bytes, std::size_t length);

// Bytes of any length.
inline void write_bytes(const char* bytes, std::size_t length)
{
    if (sizeof held.bytes - held.used < length) {
        write_long_bytes(bytes, length);
        return;
    }
    std::memcpy(held.bytes + held.used, bytes, length);
    held.used += length;
}

template <std::size_t size>
char* put_literal(char* out, const char (&text)[size])
{
    std::memcpy(out, text, size - 1);
    return out + size - 1;
}

template <std::size_t size>
void write_literal(const char (&text)[size])
{
    commit(put_literal(reserve(size - 1), text));
}

// A text that an output writes again and again (a line's head, a row key),
// made once and copied whole by a copy of a size known at compile time,
// whatever part of it the text takes. Texts too long for it are not kept.
struct kept_text {
    std::uint32_t length;  // 0: not kept
    char text[48];
};

// The kept text, in room reserved earlier.
inline void put_kept(const kept_text& kept)
{
    // Read before the copy, whose stores the compiler cannot tell apart from it.
    const std::uint32_t length = kept.length;
    std::memcpy(output_end(), kept.text, sizeof kept.text);
    held.used += length;
}

// The kept text, then room for room_after bytes.
inline void write_kept(const kept_text& kept, std::size_t room_after)
{
    reserve(sizeof kept.text + room_after);
    put_kept(kept);
}

// A text in quotes, copied by a copy of `readable` bytes, which its buffer
// holds from it on whatever its length (a text of a string table, whose copy
// has a slack after its last text): readable + 2 bytes of room.
template <std::size_t readable>
char* put_quoted_short(char* out, const char* text, std::size_t length)
{
    *out = '"';
    std::memcpy(out + 1, text, readable);
    out[1 + length] = '"';
    return out + length + 2;
}

// Keeps the spaces and the text after them, unless they do not fit.
inline void keep_text(kept_text& kept, std::uint64_t spaces, const char* text, std::size_t length)
{
    kept.length = 0;
    if (spaces + length > sizeof kept.text)
        return;
    std::memset(kept.text, ' ', static_cast<std::size_t>(spaces));
    std::memcpy(kept.text + spaces, text, length);
    kept.length = static_cast<std::uint32_t>(spaces + length);
}

// The texts of a string table held whole that an output copies as they are:
// rows draw their texts from a pool, so each is measured and looked at once,
// at its first row, and its length known from then on.
struct copied_texts {
    static constexpr std::uint8_t not_copied = 0xff;
    const char* base = nullptr;
    // At each offset: 0 for a text not met yet, the length + 1 of one that
    // is copied, or not_copied.
    std::vector<std::uint8_t> lengths;

    // For the table whose string table of size bytes is held at whole, or
    // none (null).
    void reset(const char* whole, std::size_t size)
    {
        base = whole;
        lengths.assign(whole != nullptr ? size : 0, 0);
    }

    // The length + 1 of text where copied(text, length) says it is copied
    // as it is, a length below not_copied - 1; not_copied otherwise.
    template <typename Copied>
    std::uint8_t length_after(const char* text, Copied copied)
    {
        const std::uintptr_t into = reinterpret_cast<std::uintptr_t>(text) - reinterpret_cast<std::uintptr_t>(base);
        std::uint8_t* const known = into < lengths.size() ? &lengths[into] : nullptr;
        if (known != nullptr && *known != 0)
            return *known;
        const std::size_t length = std::strlen(text);
        const std::uint8_t found = copied(text, length) ? static_cast<std::uint8_t>(length + 1) : not_copied;
        if (known != nullptr)
            *known = found;
        return found;
    }
};

// ---- Numbers ------------------------------------------------------------------
//
// The number writers take the same steps for every value of their type: no
// branch on the value's digits, which on a table's values a branch predictor
// would guess no better than chance. A value is moved to the front of a
// field of fixed width, by a power of ten or a shift, and the field's text is
// written whole, at places fixed in advance. Decimal digits are made in
// 64-bit registers, eight at a time; hex digits come from a table of pairs.
//
// Room: each writer names its longest text, and the room that its caller
// reserves is that much; a writer never writes a byte past it, nor before
// where it is told to write. Past the end that it returns, within that room,
// it may leave bytes of no meaning (the rest of its field), which the next
// text written there overwrites.
//
// A text of up to 8 characters is held in a 64-bit value with its character
// i in byte i, (text >> 8 * i) & 0xff, on hosts of either byte order. On a
// little-endian host that is the value's own order in memory, and its bytes
// are copied whole: compilers have been seen to take apart a store built of
// single bytes, when two of them meet, into a store of each byte.
template <std::size_t... at>
inline void store_text(char* out, std::uint64_t text, std::index_sequence<at...>)
{
    ((out[at] = static_cast<char>(text >> (8 * at) & 0xff)), ...);
}

// The first count characters of text, one store of 2, 4 or 8 bytes.
template <std::size_t count>
inline void store_text(char* out, std::uint64_t text)
{
    static_assert(count == 2 || count == 4 || count == 8);
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(out, &text, count);
    else
        store_text(out, text, std::make_index_sequence<count>{});
}

// One step of the decimal split, in every lane of the value at once: a lane
// of 2 * half bits holding n below base^2 becomes n / base in its low half
// and n % base in its high half, which follows it in the text. The quotient
// is a multiplication and a shift, exact for the lane's values (the tests
// try every one), and mask keeps it from the bits that the lanes above
// shift down.
template <unsigned half, std::uint64_t base, std::uint64_t factor, unsigned shift, std::uint64_t mask>
constexpr std::uint64_t split_lanes(std::uint64_t lanes)
{
    const std::uint64_t quotients = (lanes * factor >> shift) & mask;
    // quotients | (lanes - quotients * base) << half, with one multiplication
    return (lanes << half) - quotients * ((base << half) - 1);
}

// Values below 10^8 into two 4-digit lanes, these into two 2-digit lanes
// each, these into two digits each.
constexpr std::uint64_t quads_of(std::uint64_t value)
{
    return split_lanes<32, 10000, 3518437209, 45, 0xffffffff>(value);
}
constexpr std::uint64_t pairs_of(std::uint64_t quads)
{
    return split_lanes<16, 100, 5243, 19, 0x0000007f0000007f>(quads);
}
constexpr std::uint64_t digits_of(std::uint64_t pairs)
{
    return split_lanes<8, 10, 103, 10, 0x000f000f000f000f>(pairs);
}

inline constexpr std::uint64_t ascii_zeros = 0x3030303030303030;

// "%08u" of a value below 10^8.
constexpr std::uint64_t eight_digits(std::uint32_t value) { return digits_of(pairs_of(quads_of(value))) + ascii_zeros; }

// The count of decimal digits of a 32-bit value, 0 having one: value plus
// the entry of its binary width carries into bit 32 the width's fewest
// decimal digits, plus one where value reaches the next power of ten.
inline constexpr auto decimal_width_steps = [] {
    std::array<std::uint64_t, 32> steps{};
    for (unsigned bits = 0; bits < 32; ++bits) {
        std::uint64_t power = 10;
        std::uint64_t digits = 1;
        for (; power <= std::uint64_t{1} << bits; power *= 10)
            ++digits;
        steps[bits] = (digits << 32) + (power <= UINT32_MAX ? (std::uint64_t{1} << 32) - power : 0);
    }
    return steps;
}();

constexpr unsigned decimal_width_32(std::uint32_t value)
{
    const auto top_bit = static_cast<unsigned>(std::bit_width(value | 1)) - 1;
    return static_cast<unsigned>((value + decimal_width_steps[top_bit]) >> 32);
}

// The same for 64 bits, from the binary width to the decimal one, 1233 /
// 4096 being a little below log10(2): the guess is the width or one less.
inline constexpr auto powers_of_ten = [] {
    std::array<std::uint64_t, 20> powers{};
    std::uint64_t power = 1;
    for (std::uint64_t& entry : powers) {
        entry = power;
        power *= 10;  // past the last one, a product of no use
    }
    return powers;
}();

constexpr unsigned decimal_width(std::uint64_t value)
{
    const std::uint64_t nonzero = value | 1;
    const auto guess = static_cast<unsigned>(std::bit_width(nonzero)) * 1233 >> 12;
    return guess + (nonzero >= powers_of_ten[guess] ? 1 : 0);
}

// "%02u" of each value below 100.
inline constexpr auto two_digits = [] {
    std::array<std::uint16_t, 100> pairs{};
    for (unsigned i = 0; i < 100; ++i)
        pairs[i] = static_cast<std::uint16_t>(('0' + i / 10) | ('0' + i % 10) << 8);
    return pairs;
}();

// The powers of ten that move a value of a given count of digits to the
// front of a field of ten digits: its digits come first in the field's text,
// and zeros after them. None for no digits: the field is all zeros.
inline constexpr auto front_of_ten = [] {
    std::array<std::uint64_t, 11> factors{};
    std::uint64_t factor = 1;
    for (std::size_t width = 10; width > 0; --width, factor *= 10)
        factors[width] = factor;
    return factors;
}();

// The text of a field of ten digits, field below 10^10: 10 characters.
inline void put_ten_digits(char* out, std::uint64_t field)
{
    const std::uint64_t last_eight = eight_digits(static_cast<std::uint32_t>(field % 100000000));
    store_text<8>(out, two_digits[static_cast<std::size_t>(field / 100000000)] | last_eight << 16);
    store_text<2>(out + 8, last_eight >> 48);
}

// "%u\n" for every byte, each in four characters, whatever part of them the
// text takes.
inline constexpr auto byte_texts = [] {
    std::array<char, 4 * 256> texts{};
    for (std::size_t i = 0; i < 256; ++i) {
        char* text = &texts[4 * i];
        if (i >= 100)
            *text++ = static_cast<char>('0' + i / 100);
        if (i >= 10)
            *text++ = static_cast<char>('0' + i / 10 % 10);
        *text++ = static_cast<char>('0' + i % 10);
        *text = '\n';
    }
    return texts;
}();

// "%u" of a byte, a line feed after it: 4 bytes written. Its length by
// arithmetic, which compilers turn into no branch: value + 246 carries into
// bit 8 from 10 on, value + 156 from 100 on.
inline char* put_byte(char* out, std::uint8_t value)
{
    std::memcpy(out, &byte_texts[4 * std::size_t{value}], 4);
    return out + 1 + ((value + 246u) >> 8) + ((value + 156u) >> 8);
}

// "%u" of a 32-bit value: at most 10 characters, the text of its field.
inline char* put_unsigned_32(char* out, std::uint32_t value)
{
    const unsigned width = decimal_width_32(value);
    put_ten_digits(out, value * front_of_ten[width]);
    return out + width;
}

// "%u" of a value below 10^8: at most 8 characters, from a field of eight.
inline char* put_unsigned_below_10_8(char* out, std::uint32_t value)
{
    const unsigned width = decimal_width_32(value);
    store_text<8>(out, eight_digits(value * static_cast<std::uint32_t>(front_of_ten[width + 2])));
    return out + width;
}

// "%" PRIu64: at most 20 characters. Its first digits, value / 10^10, and
// its last ten are two fields: the first has the digits before the last
// ten, if any, the second the rest, where the first ends.
inline char* put_unsigned(char* out, std::uint64_t value)
{
    const unsigned width = decimal_width(value);
    const unsigned low_width = width < 10 ? width : 10;
    const unsigned high_width = width - low_width;
    put_ten_digits(out, value / 10000000000 * front_of_ten[high_width]);
    put_ten_digits(out + high_width, value % 10000000000 * front_of_ten[low_width]);
    return out + width;
}

// "%d" of a 32-bit value: at most 11 characters. The sign is written in
// any case, and the digits over it when there is none.
inline char* put_decimal_32(char* out, std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    const std::uint32_t negative = bits >> 31;
    *out = '-';
    return put_unsigned_32(out + negative, negative != 0 ? 0 - bits : bits);
}

// "%u" of a 32-bit value that ends just before end; returns where it begins.
// Up to 10 - its width bytes of no meaning are written from end on.
inline char* put_digits_before_32(char* end, std::uint32_t value)
{
    char* const start = end - decimal_width_32(value);
    put_unsigned_32(start, value);
    return start;
}

inline constexpr auto hex_pairs = [] {
    std::array<char, 512> pairs{};
    for (std::size_t i = 0; i < 256; ++i) {
        pairs[2 * i] = "0123456789abcdef"[i >> 4];
        pairs[2 * i + 1] = "0123456789abcdef"[i & 0x0f];
    }
    return pairs;
}();

// "%02x": a byte's text is a single load from the table.
inline char* put_hex_byte(char* out, std::uint32_t byte)
{
    std::memcpy(out, &hex_pairs[2 * (byte & 0xff)], 2);
    return out + 2;
}

// "%08x"
inline char* put_hex_32(char* out, std::uint32_t value)
{
    out = put_hex_byte(out, value >> 24);
    out = put_hex_byte(out, value >> 16);
    out = put_hex_byte(out, value >> 8);
    return put_hex_byte(out, value);
}

// "%0*" PRIx64, with digits from 1 to 16: at most 16 characters. The value
// is moved to the front of a field of 16 digits, whose text is written whole.
inline char* put_hex(char* out, std::uint64_t value, int digits)
{
    const auto needed = static_cast<int>(std::bit_width(value | 1) + 3) / 4;
    const auto count = static_cast<unsigned>(needed > digits ? needed : digits);
    const std::uint64_t field = value << (4 * (16 - count));
    put_hex_32(put_hex_32(out, static_cast<std::uint32_t>(field >> 32)), static_cast<std::uint32_t>(field));
    return out + count;
}

} // namespace utf_output

#endif
