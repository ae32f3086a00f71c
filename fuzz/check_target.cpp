// Fuzz target for the layout check: every problem of the table at the start
// of the file and of the tables in its data cells, on standard output.
// Status 0 after the check, whatever it found; 1 from a fatal report (a read
// that the system refuses).
//
//   fuzz_check FILE
#include "rowgrid.h"
#include "util.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: fuzz_check FILE\n", stderr);
        return 2;
    }
    std::FILE* stream = std::fopen(argv[1], "rb");
    if (stream == nullptr)
        die_errno(argv[1]);
    check_utf(stream, 0, stdout);
    std::fclose(stream);
    return 0;
}
