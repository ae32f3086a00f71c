// lookup_cell FILE ROW COLUMN: looks up one cell of the table at the start of
// FILE and prints its type code and its value's 64 bits in hexadecimal.
#include "rowgrid.h"
#include "util.h"

#include <cinttypes>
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
    const utf_cell_key key{argv[3], read_long(argv[2])};
    const utf_walk_result result = analyze_utf(stream, 0, 0, false, &key);
    if (result.valid == 0 || result.found == 0) {
        std::fputs("lookup_cell: no such cell\n", stderr);
        return 1;
    }
    std::uint64_t bits = 0;
    std::memcpy(&bits, &result.value, sizeof bits);
    std::printf("type %d value 0x%016" PRIx64 "\n", result.type, bits);
    return 0;
}
