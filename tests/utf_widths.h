// The width of a value of each type code, written independently of the
// reader's own table, so that the tests' table builder and the fuzz targets
// that read tables on their own cannot share a mistake with it.
#ifndef ROWLENS_TESTS_UTF_WIDTHS_H
#define ROWLENS_TESTS_UTF_WIDTHS_H

#include <cstdint>

inline std::uint32_t width_of_code(std::uint8_t type)
{
    switch (type & 0x0f) {
    case 0: case 1: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 8: case 10: return 4;
    case 6: case 11: return 8;
    default: return 0;
    }
}

#endif
