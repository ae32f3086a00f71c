// UTF-8 as the reader's outputs test it, and texts as a terminal is shown
// them. Private to the library.
#ifndef ROWLENS_ROWGRID_TEXT_H
#define ROWLENS_ROWGRID_TEXT_H

#include "rowgrid_output.h"

#include <cstddef>
#include <cstdint>

namespace utf_text {

// The length of the UTF-8 sequence (RFC 3629: no overlong forms, no
// surrogates, nothing beyond U+10FFFF) at the start of bytes, or 0.
inline std::size_t utf8_sequence(const unsigned char* bytes, std::size_t length)
{
    const unsigned char lead = bytes[0];
    if (lead < 0x80)
        return 1;
    struct form {
        unsigned char first, last, low, high;  // lead range, then the second byte's
        std::size_t size;
    };
    static constexpr form forms[] = {{0xc2, 0xdf, 0x80, 0xbf, 2}, {0xe0, 0xe0, 0xa0, 0xbf, 3},
                                     {0xe1, 0xec, 0x80, 0xbf, 3}, {0xed, 0xed, 0x80, 0x9f, 3},
                                     {0xee, 0xef, 0x80, 0xbf, 3}, {0xf0, 0xf0, 0x90, 0xbf, 4},
                                     {0xf1, 0xf3, 0x80, 0xbf, 4}, {0xf4, 0xf4, 0x80, 0x8f, 4}};
    for (const form& f : forms) {
        if (lead < f.first || lead > f.last)
            continue;
        if (length < f.size || bytes[1] < f.low || bytes[1] > f.high)
            return 0;
        for (std::size_t k = 2; k < f.size; ++k)
            if (bytes[k] < 0x80 || bytes[k] > 0xbf)
                return 0;
        return f.size;
    }
    return 0;
}

inline bool valid_utf8(const unsigned char* bytes, std::size_t length)
{
    for (std::size_t i = 0, size = 0; i < length; i += size)
        if ((size = utf8_sequence(bytes + i, length - i)) == 0)
            return false;
    return true;
}


// The code point of the UTF-8 sequence of width bytes (utf8_sequence's) at bytes.
inline std::uint32_t code_point(const unsigned char* bytes, std::size_t width)
{
    static constexpr unsigned char lead_bits[5] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    std::uint32_t point = bytes[0] & lead_bits[width];
    for (std::size_t k = 1; k < width; ++k)
        point = point << 6 | (bytes[k] & 0x3fu);
    return point;
}

// The bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069), which reorder what follows them on the line.
inline bool bidi_control(std::uint32_t point)
{
    return (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

// The characters that show nothing, or change how others show: the format
// characters (soft hyphen, the Arabic, Syriac and Mongolian marks, the zero
// widths, the bidirectional marks and controls, the word joiner and the
// invisible operators, the byte order mark, the interlinear annotations, the
// musical and shorthand format controls, the tags) and the line and paragraph
// separators.
inline bool invisible_character(std::uint32_t point)
{
    static constexpr std::uint32_t ranges[][2] = {
        {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
        {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},   {0x2028, 0x202e},
        {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
        {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
        {0xe0020, 0xe007f}};
    for (const auto& range : ranges)
        if (point >= range[0] && point <= range[1])
            return true;
    return false;
}

// The bytes that a terminal would obey rather than show, or that would
// make it show other text than the bytes hold: C0, DEL, the C1 range as
// UTF-8 encodes it (C2 80 to C2 9F) and as bare bytes outside any UTF-8
// character (an 8-bit terminal reads 9B as CSI), the bidirectional controls,
// and the backslash that the escapes begin with. Gives the count of bytes at
// `at` that form one piece, and whether the piece is shown escaped.
struct text_piece {
    std::size_t width;
    bool escaped;
};

inline text_piece piece_at(const unsigned char* bytes, std::size_t at, std::size_t length)
{
    const unsigned char byte = bytes[at];
    if (byte < 0x80)
        return {1, byte < 0x20 || byte == 0x7f || byte == '\\'};
    const std::size_t width = utf8_sequence(bytes + at, length - at);
    if (width == 0)
        return {1, byte <= 0x9f};
    const bool c1 = byte == 0xc2 && bytes[at + 1] <= 0x9f;
    return {width, c1 || (byte == 0xe2 && bidi_control(code_point(bytes + at, width)))};
}

inline bool has_escapes(const char* text, std::size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < length;) {
        // Printable ASCII, most of every text, without a look at UTF-8.
        if (bytes[i] >= 0x20 && bytes[i] < 0x7f && bytes[i] != '\\') {
            ++i;
            continue;
        }
        const text_piece piece = piece_at(bytes, i, length);
        if (piece.escaped)
            return true;
        i += piece.width;
    }
    return false;
}

// The piece at `at` as the listing shows it with escapes on: "\n", "\t",
// "\r", "\\" and "\xHH" for each escaped byte, at most 4 characters a byte;
// advances `at` past it.
inline char* put_shown_piece(char* out, const unsigned char* bytes, std::size_t& at, std::size_t length)
{
    using utf_output::put_hex_byte;
    using utf_output::put_literal;
    const text_piece piece = piece_at(bytes, at, length);
    for (const std::size_t end = at + piece.width; at < end; ++at) {
        const unsigned char byte = bytes[at];
        if (!piece.escaped) {
            *out++ = static_cast<char>(byte);
            continue;
        }
        switch (byte) {
        case '\n': out = put_literal(out, "\\n"); break;
        case '\t': out = put_literal(out, "\\t"); break;
        case '\r': out = put_literal(out, "\\r"); break;
        case '\\': out = put_literal(out, "\\\\"); break;
        default: out = put_hex_byte(put_literal(out, "\\x"), byte);
        }
    }
    return out;
}

// The most characters that put_shown_piece writes: a UTF-8 sequence of
// four bytes, each escaped.
inline constexpr std::size_t shown_piece_room = 16;

} // namespace utf_text

#endif
