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

// A text that an output writes again and again (a line's head, a row key),
// made once and copied whole by a copy of a size known at compile time,
// whatever part of it the text takes. Texts too long for it are not kept.
struct kept_text {
    std::uint32_t length;  // 0: not kept
    char text[48];
};

// The kept text, then room for room_after bytes.
inline void write_kept(const kept_text& kept, std::size_t room_after)
{
    // Read before the copy, whose stores the compiler cannot tell apart from it.
    const std::uint32_t length = kept.length;
    std::memcpy(reserve(sizeof kept.text + room_after), kept.text, sizeof kept.text);
    held.used += length;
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

inline constexpr auto hex_pairs = [] {
    std::array<char, 512> pairs{};
    for (std::size_t i = 0; i < 256; ++i) {
        pairs[2 * i] = "0123456789abcdef"[i >> 4];
        pairs[2 * i + 1] = "0123456789abcdef"[i & 0x0f];
    }
    return pairs;
}();

inline constexpr auto decimal_pairs = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// "%02x"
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

// "%0*" PRIx64, with digits from 1 to 16: at most 16 characters. The pairs
// of digits are written from the last one on, in a chain of steps that the
// count of pairs enters at its own: no loop to count down.
inline char* put_hex(char* out, std::uint64_t value, int digits)
{
    const int needed = (static_cast<int>(std::bit_width(value)) + 3) / 4;
    const int count = needed > digits ? needed : digits;
    char* at = out + count;
    const auto pair = [&at, &value] {
        at -= 2;
        std::memcpy(at, &hex_pairs[2 * (value & 0xff)], 2);
        value >>= 8;
    };
    switch (count / 2) {
    case 8: pair(); [[fallthrough]];
    case 7: pair(); [[fallthrough]];
    case 6: pair(); [[fallthrough]];
    case 5: pair(); [[fallthrough]];
    case 4: pair(); [[fallthrough]];
    case 3: pair(); [[fallthrough]];
    case 2: pair(); [[fallthrough]];
    case 1: pair(); [[fallthrough]];
    default: break;
    }
    if (at != out)
        *out = hex_pairs[2 * (value & 0x0f) + 1];
    return out + count;
}

// Writes the decimal digits of a 32-bit value so that they end just before
// end, and returns where they begin: four digits a step, each pair from the
// table.
inline char* put_digits_before_32(char* end, std::uint32_t value)
{
    while (value >= 10000) {
        const std::uint32_t low = value % 10000;
        value /= 10000;
        const std::uint32_t high_pair = low / 100;
        end -= 4;
        std::memcpy(end, &decimal_pairs[2 * high_pair], 2);
        std::memcpy(end + 2, &decimal_pairs[2 * (low - 100 * high_pair)], 2);
    }
    if (value >= 100) {
        const std::uint32_t high = value / 100;
        end -= 2;
        std::memcpy(end, &decimal_pairs[2 * (value - 100 * high)], 2);
        value = high;
    }
    if (value >= 10) {
        end -= 2;
        std::memcpy(end, &decimal_pairs[2 * value], 2);
    } else {
        *--end = static_cast<char>('0' + value);
    }
    return end;
}

// The same for any value.
inline char* put_digits_before(char* end, std::uint64_t value)
{
    // Most values fit 32 bits, whose division is the cheaper one.
    while (value > UINT32_MAX) {
        end -= 2;
        std::memcpy(end, &decimal_pairs[2 * (value % 100)], 2);
        value /= 100;
    }
    return put_digits_before_32(end, static_cast<std::uint32_t>(value));
}

// "%u" of a 32-bit value: at most 10 characters.
inline char* put_unsigned_32(char* out, std::uint32_t value)
{
    static constexpr std::uint32_t powers[] = {1,      10,      100,      1000,      10000,
                                               100000, 1000000, 10000000, 100000000, 1000000000};
    const int guess = static_cast<int>((std::bit_width(value | 1) * 1233) >> 12);
    char* const end = out + guess + ((value | 1) >= powers[guess] ? 1 : 0);
    put_digits_before_32(end, value);
    return end;
}

// "%" PRIu64: at most 20 characters.
inline char* put_unsigned(char* out, std::uint64_t magnitude)
{
    if (magnitude <= UINT32_MAX)
        return put_unsigned_32(out, static_cast<std::uint32_t>(magnitude));
    static constexpr std::uint64_t powers[] = {
        1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000, 10000000000,
        100000000000, 1000000000000, 10000000000000, 100000000000000, 1000000000000000,
        10000000000000000, 100000000000000000, 1000000000000000000, 10000000000000000000u};
    // From the binary width to the decimal one, 1233 / 4096 being about log10(2).
    const int guess = static_cast<int>((std::bit_width(magnitude | 1) * 1233) >> 12);
    char* const end = out + guess + ((magnitude | 1) >= powers[guess] ? 1 : 0);
    put_digits_before(end, magnitude);
    return end;
}

// "%d" of a 32-bit value: at most 11 characters.
inline char* put_decimal_32(char* out, std::int32_t value)
{
    auto magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0 - magnitude;
    }
    return put_unsigned_32(out, magnitude);
}

// "%d" and "%u": at most 20 characters.
inline char* put_decimal(char* out, std::int64_t value)
{
    std::uint64_t magnitude = static_cast<std::uint64_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0 - magnitude;
    }
    return put_unsigned(out, magnitude);
}

} // namespace utf_output

#endif
