// UTF-8 as the reader's outputs test it. Private to the library.
#ifndef ROWLENS_ROWGRID_TEXT_H
#define ROWLENS_ROWGRID_TEXT_H

#include <cstddef>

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

} // namespace utf_text

#endif
