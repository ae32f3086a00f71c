// lookup_cell FILE ROW COLUMN: looks up one cell of the table at the start of
// FILE and prints its type code and its value's 64 bits in hexadecimal.
#include "rowgrid.h"
#include "util.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: lookup_cell FILE ROW COLUMN\n", stderr);
        return 2;
    }
    std::FILE* stream = std::fopen(argv[1], "rb");
    if (stream == nullptr)
        die_errno("fopen");
    const utf_walk_result result = query_utf_cell(stream, 0, read_long(argv[2]), argv[3]);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &result.value, sizeof bits);
    std::printf("type %d value 0x%016" PRIx64 "\n", result.type, bits);
    return 0;
}
