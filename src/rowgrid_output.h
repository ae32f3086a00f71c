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
#include <utility>

namespace utf_output {

struct held_output {
    char bytes[64 * 1024];
    std::size_t used;
    std::FILE* target;
};
extern held_output held;

// Starts an output to target, with nothing held from an earlier one that a
// report cut short, and registers the flush with the reports.
void begin(std::FILE* target);
// Hands the held bytes to the target; a target that refuses them ends the
// process: a full disk would otherwise cut the output short under exit
// status 0, and on Windows, where no SIGPIPE stops a writer whose reader has
// gone, the walk would run on through every row of the table.
void flush_held_output();
// Flushes, then the target's own buffer, which may fail only now.
void end();

// Room for count bytes (at most the buffer's size) at the output's end; the
// writer that fills them hands their end to commit.
inline char* reserve(std::size_t count)
{
    if (sizeof held.bytes - held.used < count)
        flush_held_output();
    return held.bytes + held.used;
}

inline void commit(char* end) { held.used = static_cast<std::size_t>(end - held.bytes); }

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

// ---- Numbers ------------------------------------------------------------------
//
// The number writers take the same steps for every value of their type: no
// branch on the value's digits, which on a table's values a branch predictor
// would guess no better than chance. Their digits are made in 64-bit
// registers, several at a time.
//
// Room: each writer names its longest text, and the room that its caller
// reserves is that much; a writer never writes a byte past it. Past the end
// that it returns, within that room, it may leave bytes of no meaning, which
// the next text written there overwrites.
//
// A text of up to 8 characters is held in a 64-bit value with its character
// i in byte i, (text >> 8 * i) & 0xff, on hosts of either byte order;
// store_text writes it byte by byte, and compilers join those writes into one.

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
    store_text(out, text, std::make_index_sequence<count>{});
}

// The part [start, start + width) of a text of length characters of which
// only the last kept are written: the part's own kept characters, written
// where the first of them goes. Its bytes that are not the text's land
// where the parts after it, as wide or wider, are written over them, or past
// the text's end when it is the last part; a part dropped whole goes to out
// with any shift, the last part is never dropped whole.
template <unsigned start, unsigned width, unsigned length>
inline void put_text_part(char* out, std::uint64_t text, unsigned kept)
{
    static_assert((width & (width - 1)) == 0 && start + width <= length);
    constexpr unsigned after = length - start - width;
    if constexpr (after == 0) {
        const unsigned kept_here = kept < width ? kept : width;
        store_text<width>(out + (kept - kept_here), text >> (8 * (width - kept_here)));
    } else {
        // Kept of this part and the ones before it.
        const int ending_here = static_cast<int>(kept) - int{after};
        const int kept_here = ending_here < 0 ? 0 : ending_here < int{width} ? ending_here : int{width};
        const int at = ending_here > int{width} ? ending_here - int{width} : 0;
        const auto shift = static_cast<unsigned>(8 * (int{width} - kept_here)) & 63;
        store_text<width>(out + at, text >> shift);
    }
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

// Values below 10^8 into two 4-digit lanes, below 10^4 into two 2-digit
// lanes, below 100 into two digits.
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

// "%08u" of a value below 10^8, "%04u" below 10^4.
constexpr std::uint64_t eight_digits(std::uint32_t value) { return digits_of(pairs_of(quads_of(value))) + ascii_zeros; }
constexpr std::uint64_t four_digits(std::uint32_t value) { return digits_of(pairs_of(value)) + ascii_zeros; }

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

// The first two characters of a 32-bit value of ten digits, and the first
// one of a value of nine, its first value / 10^8: "%-2u", with the character
// after a single digit of no account.
inline constexpr auto leading_pair = [] {
    std::array<std::uint16_t, 100> pairs{};
    for (unsigned i = 0; i < 100; ++i)
        pairs[i] = static_cast<std::uint16_t>(i < 10 ? '0' + i : ('0' + i / 10) | ('0' + i % 10) << 8);
    return pairs;
}();

// "%u" of a 32-bit value: at most 10 characters. The text's first part is
// the value's first one or two digits where it has nine or ten, otherwise of
// no account; its last 8 digits are the second part, written with the first
// 8 - width dropped where it has fewer than 8.
inline char* put_unsigned_32(char* out, std::uint32_t value)
{
    const unsigned width = decimal_width_32(value);
    store_text<2>(out, leading_pair[value / 100000000]);
    put_text_part<2, 8, 10>(out, eight_digits(value % 100000000), width);
    return out + width;
}

// "%u" of a value below 10^8: at most 8 characters.
inline char* put_unsigned_below_10_8(char* out, std::uint32_t value)
{
    const unsigned width = decimal_width_32(value);
    put_text_part<0, 8, 8>(out, eight_digits(value), width);
    return out + width;
}

// "%" PRIu64: at most 20 characters.
inline char* put_unsigned(char* out, std::uint64_t value)
{
    const unsigned width = decimal_width(value);
    const std::uint64_t low_16 = value % 10000000000000000;
    const auto top = static_cast<std::uint32_t>(value / 10000000000000000);  // below 1845
    put_text_part<0, 4, 20>(out, four_digits(top), width);
    put_text_part<4, 8, 20>(out, eight_digits(static_cast<std::uint32_t>(low_16 / 100000000)), width);
    put_text_part<12, 8, 20>(out, eight_digits(static_cast<std::uint32_t>(low_16 % 100000000)), width);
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

// Reverses the order of the bytes.
constexpr std::uint64_t swap_bytes(std::uint64_t value)
{
    value = value >> 32 | value << 32;
    value = (value >> 16 & 0x0000ffff0000ffff) | (value & 0x0000ffff0000ffff) << 16;
    return (value >> 8 & 0x00ff00ff00ff00ff) | (value & 0x00ff00ff00ff00ff) << 8;
}

// "%08x": each nibble spread into a byte of its own, the first nibble's last,
// so the bytes' order is reversed; then a digit value d in each byte becomes
// '0' + d, plus 'a' - '0' - 10 where d + 6 carries into the byte's high nibble.
constexpr std::uint64_t hex_digits(std::uint32_t value)
{
    std::uint64_t nibbles = value;
    nibbles = (nibbles | nibbles << 16) & 0x0000ffff0000ffff;
    nibbles = (nibbles | nibbles << 8) & 0x00ff00ff00ff00ff;
    nibbles = (nibbles | nibbles << 4) & 0x0f0f0f0f0f0f0f0f;
    nibbles = swap_bytes(nibbles);
    const std::uint64_t letters = (nibbles + 0x0606060606060606) >> 4 & 0x0101010101010101;
    return nibbles + ascii_zeros + letters * ('a' - '0' - 10);
}

inline constexpr auto hex_pairs = [] {
    std::array<char, 512> pairs{};
    for (std::size_t i = 0; i < 256; ++i) {
        pairs[2 * i] = "0123456789abcdef"[i >> 4];
        pairs[2 * i + 1] = "0123456789abcdef"[i & 0x0f];
    }
    return pairs;
}();

// "%02x", from a table: a byte's text is a single load.
inline char* put_hex_byte(char* out, std::uint32_t byte)
{
    std::memcpy(out, &hex_pairs[2 * (byte & 0xff)], 2);
    return out + 2;
}

// "%08x"
inline char* put_hex_32(char* out, std::uint32_t value)
{
    store_text<8>(out, hex_digits(value));
    return out + 8;
}

// "%0*" PRIx64, with digits from 1 to 16: at most 16 characters.
inline char* put_hex(char* out, std::uint64_t value, int digits)
{
    const auto needed = static_cast<int>(std::bit_width(value | 1) + 3) / 4;
    const auto count = static_cast<unsigned>(needed > digits ? needed : digits);
    put_text_part<0, 8, 16>(out, hex_digits(static_cast<std::uint32_t>(value >> 32)), count);
    put_text_part<8, 8, 16>(out, hex_digits(static_cast<std::uint32_t>(value)), count);
    return out + count;
}

} // namespace utf_output

#endif
