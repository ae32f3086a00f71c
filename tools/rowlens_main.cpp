// The tool's main: the standard streams set up, then the command line's work.
#include "platform.h"
#include "rowlens.h"

#include <cstdio>

using rowlens_platform::use_binary_standard_streams;
using rowlens_platform::use_stream_without_locks;

int main(int argc, char** argv)
{
    use_binary_standard_streams();
    // The listing comes in blocks of 64 KiB; a larger buffer writes them in fewer system calls.
    static char output_buffer[256 * 1024];
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    use_stream_without_locks(stdout);
    return run_rowlens(argc, argv);
}
