// Linked into the listing fuzz target only. A few dozen bytes can describe
// a listing of astronomical length (four billion rows of width 0, or tables
// nested 64 deep whose every level lists the next one twice), and the tool
// must write all of it. The fuzzer has no use for more than the first part:
// standard output goes through a stream that counts what it is given and
// ends the run with status 2 once the cap is reached, before the tool's
// main starts.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr long long output_cap = 256 * 1024;
constexpr int status_capped = 2;

long long written = 0;

ssize_t write_capped(void*, const char* data, size_t size)
{
    written += static_cast<long long>(size);
    if (written > output_cap)
        _exit(status_capped);
    // Passed on, so that a run outside the fuzzer shows what it listed.
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(STDOUT_FILENO, data + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

[[gnu::constructor]] void cap_standard_output()
{
    cookie_io_functions_t functions{};
    functions.write = write_capped;
    std::FILE* capped = fopencookie(nullptr, "w", functions);
    if (capped == nullptr)
        std::abort();
    std::setvbuf(capped, nullptr, _IOFBF, 4096);
    stdout = capped;
}

} // namespace
