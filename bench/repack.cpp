// repack pack DIR FILE | repack check FILE: the library's packing of
// DIR/table.json into FILE, and its layout check of the table at the start
// of FILE, for bench/run.sh to time and measure until the tool itself
// offers both (utf_forms extracts).
#include "rowgrid.h"
#include "util.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "pack") == 0) {
        pack_utf(argv[2], argv[3]);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "check") == 0) {
        std::FILE* stream = std::fopen(argv[2], "rb");
        if (stream == nullptr)
            die_errno("fopen");
        return check_utf(stream, 0, stdout) == 0 ? 0 : 1;
    }
    std::fputs("usage: repack pack DIR FILE | repack check FILE\n", stderr);
    return 2;
}
