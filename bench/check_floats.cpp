// check_floats [THREADS [FIRST END]]: compares format_utf_float with the C
// library's "%f" for every float bit pattern from FIRST up to END (default:
// all 2^32 of them) and prints the first differences. Exits 1 if there is one.
// The whole range takes about an hour of CPU time, spread over THREADS
// (default 4).
#include "rowgrid.h"

#include "float_sweep.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<std::uint64_t> differences{0};

void check_range(std::uint64_t first, std::uint64_t last)
{
    char mine[utf_float_text_size];
    char theirs[64];
    for (std::uint64_t pattern = first; pattern < last; ++pattern) {
        const float number = std::bit_cast<float>(static_cast<std::uint32_t>(pattern));
        const std::size_t length = format_utf_float(number, mine);
        const int expected = std::snprintf(theirs, sizeof theirs, "%f", static_cast<double>(number));
        if (length != static_cast<std::size_t>(expected) || std::memcmp(mine, theirs, length) != 0) {
            if (differences.fetch_add(1) < 20)
                std::printf("0x%08x: %.*s instead of %s\n", static_cast<unsigned>(pattern),
                            static_cast<int>(length), mine, theirs);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    return sweep_float_patterns(argc, argv, check_range, differences, "\"%f\"");
}
