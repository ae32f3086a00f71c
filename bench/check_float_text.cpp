// check_float_text [THREADS [FIRST END]]: compares the web build's float text
// (rowlens_compat::float_to_chars in cmake/emscripten_compat.h, which stands
// in for std::to_chars where emscripten's C++ library lacks it) with this C++
// library's std::to_chars for every finite float bit pattern from FIRST up to
// END (default: all 2^32 of them), and prints the first differences. Exits 1
// if there is one. The whole range takes some minutes over THREADS (default 4).
#include "emscripten_compat.h"

#include "float_sweep.h"

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<std::uint64_t> differences{0};

void check_range(std::uint64_t first, std::uint64_t last)
{
    char mine[64];
    char theirs[64];
    for (std::uint64_t pattern = first; pattern < last; ++pattern) {
        const float number = std::bit_cast<float>(static_cast<std::uint32_t>(pattern));
        if (!std::isfinite(number))
            continue;
        const char* mine_end = rowlens_compat::float_to_chars(mine, mine + sizeof mine, number).ptr;
        const char* theirs_end = std::to_chars(theirs, theirs + sizeof theirs, number).ptr;
        const auto length = static_cast<std::size_t>(mine_end - mine);
        if (length != static_cast<std::size_t>(theirs_end - theirs) || std::memcmp(mine, theirs, length) != 0) {
            if (differences.fetch_add(1) < 20)
                std::printf("0x%08x: %.*s instead of %.*s\n", static_cast<unsigned>(pattern), static_cast<int>(length),
                            mine, static_cast<int>(theirs_end - theirs), theirs);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    return sweep_float_patterns(argc, argv, check_range, differences, "std::to_chars");
}
