// rowlens FILE [OFFSET]: lists the @UTF table at OFFSET of FILE.
#include "rowgrid.h"
#include "util.h"

#include <cstdio>
#include <cstdlib>

namespace {

void show_utf(std::FILE* stream, file_position offset)
{
    analyze_utf(stream, offset, 0, true, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    use_binary_standard_streams();
    // The listing comes in blocks of 64 KiB; a larger buffer writes them in fewer system calls.
    static char output_buffer[256 * 1024];
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    use_stream_without_locks(stdout);
    std::puts("rowlens 0.7 beta 3\n");
    if (argc < 2 || argc > 3)
        die_message("Incorrect program usage\n\nusage: rowgrid file [offset]");
    const file_position offset = argc == 3 ? read_long(argv[2]) : 0;

    std::FILE* stream = std::fopen(argv[1], "rb");
    if (stream == nullptr)
        die_errno("fopen");
    // Only to make sure that the file can be positioned.
    if (seek_position(stream, 0, SEEK_END) != 0)
        die_errno("fseek");
    if (tell_position(stream) == -1)
        die_errno("ftell");
    std::rewind(stream);
    use_stream_without_locks(stream);

    show_utf(stream, offset);
    std::exit(0);
}
