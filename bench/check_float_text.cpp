// check_float_text [THREADS [FIRST END]]: compares the web build's float text
// (rowlens_compat::float_to_chars in cmake/emscripten_compat.h, which stands
// in for std::to_chars where emscripten's C++ library lacks it), and the JSON
// form's own shortest float text where it has one (put_shortest_float), with
// this C++ library's std::to_chars for every finite float bit pattern from
// FIRST up to END (default: all 2^32 of them), and prints the first
// differences, and the JSON form's whole float text (put_float_text) with
// the same text, ".0" after one that would read as an integer. Exits 1 if
// there is one. The whole range takes some minutes
// over THREADS (default 4).
#include "emscripten_compat.h"
#include "rowgrid_json.h"

#include "float_sweep.h"

#include <algorithm>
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
    char own[64];
    for (std::uint64_t pattern = first; pattern < last; ++pattern) {
        const float number = std::bit_cast<float>(static_cast<std::uint32_t>(pattern));
        if (!std::isfinite(number))
            continue;
        const char* mine_end = rowlens_compat::float_to_chars(mine, mine + sizeof mine, number).ptr;
        const char* theirs_end = std::to_chars(theirs, theirs + sizeof theirs, number).ptr;
        const auto expected = static_cast<std::size_t>(theirs_end - theirs);
        const auto differs = [&](const char* what, const char* text, const char* end) {
            const auto length = static_cast<std::size_t>(end - text);
            if (length == expected && std::memcmp(text, theirs, length) == 0)
                return;
            if (differences.fetch_add(1) < 20)
                std::printf("0x%08x: %s %.*s instead of %.*s\n", static_cast<unsigned>(pattern), what,
                            static_cast<int>(length), text, static_cast<int>(expected), theirs);
        };
        differs("web", mine, mine_end);
        if (const char* own_end = utf_json::put_shortest_float(own, number))
            differs("json", own, own_end);
        // The JSON form's whole text: the same, ".0" after one that would read as an integer.
        const char* text_end = utf_json::put_float_text(own, number);
        const bool integral = std::find_if(static_cast<const char*>(theirs), theirs_end, [](char c) { return c == '.' || c == 'e'; }) == theirs_end;
        const auto length = static_cast<std::size_t>(text_end - own);
        if (length != expected + (integral ? 2 : 0) || std::memcmp(own, theirs, expected) != 0 ||
            (integral && std::memcmp(own + expected, ".0", 2) != 0)) {
            if (differences.fetch_add(1) < 20)
                std::printf("0x%08x: json text %.*s for %.*s\n", static_cast<unsigned>(pattern),
                            static_cast<int>(length), own, static_cast<int>(expected), theirs);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    return sweep_float_patterns(argc, argv, check_range, differences, "std::to_chars");
}
