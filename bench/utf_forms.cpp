// utf_forms json FILE [OFFSET]: the JSON form of the table at OFFSET on
// standard output (write_utf_json).
// utf_forms extract DIR FILE [OFFSET]: extracts the table into DIR
// (extract_utf, DIR made fresh or refused as the library decides).
// For the benchmark and bench/compare.sh, until the tool itself offers both.
#include "platform.h"
#include "rowgrid.h"
#include "util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using rowlens_platform::use_binary_standard_streams;

int main(int argc, char** argv)
{
    use_binary_standard_streams();
    const bool json = argc >= 3 && argc <= 4 && std::strcmp(argv[1], "json") == 0;
    const bool extract = argc >= 4 && argc <= 5 && std::strcmp(argv[1], "extract") == 0;
    if (!json && !extract) {
        std::fputs("usage: utf_forms json FILE [OFFSET] | utf_forms extract DIR FILE [OFFSET]\n", stderr);
        return 2;
    }
    const int file = json ? 2 : 3;
    const file_position offset = argc == file + 2 ? read_long(argv[file + 1]) : 0;
    std::FILE* stream = std::fopen(argv[file], "rb");
    if (stream == nullptr)
        die_errno("fopen");
    if (json)
        write_utf_json(stream, offset, stdout);
    else
        extract_utf(stream, offset, argv[2], false);
    std::exit(0);
}
