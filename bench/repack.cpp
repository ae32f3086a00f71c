// repack extract FILE DIR | repack pack DIR FILE | repack check FILE: the
// library's extraction, packing and layout check of the table at the start
// of FILE, for bench/run.sh to time and measure.
#include "rowgrid.h"
#include "util.h"

#include <cstdio>
#include <cstring>

namespace {

std::FILE* open_table(const char* path)
{
    std::FILE* stream = std::fopen(path, "rb");
    if (stream == nullptr)
        die_errno(path);
    return stream;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "extract") == 0) {
        extract_utf(open_table(argv[2]), 0, argv[3], false);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "pack") == 0) {
        pack_utf(argv[2], argv[3]);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "check") == 0)
        return check_utf(open_table(argv[2]), 0, stdout) == 0 ? 0 : 1;
    std::fputs("usage: repack extract FILE DIR | repack pack DIR FILE | repack check FILE\n", stderr);
    return 2;
}
