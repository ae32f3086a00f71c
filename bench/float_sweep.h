// The driver shared by the programs that check a float format against a
// reference for every 32-bit pattern:
//
//   PROGRAM [THREADS [FIRST END]]
//
// check_range(first, last) checks the patterns [first, last) and counts what
// differs in differences; the sweep spreads FIRST up to END (default: all
// 2^32 patterns) over THREADS (default 4), prints the count, and is the
// program's exit status: 1 if anything differed.
#ifndef ROWLENS_BENCH_FLOAT_SWEEP_H
#define ROWLENS_BENCH_FLOAT_SWEEP_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

inline int sweep_float_patterns(int argc, char** argv, void (*check_range)(std::uint64_t, std::uint64_t),
                                const std::atomic<std::uint64_t>& differences, const char* reference)
{
    const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 4;
    const std::uint64_t first = argc > 3 ? std::strtoull(argv[2], nullptr, 0) : 0;
    const std::uint64_t end = argc > 3 ? std::strtoull(argv[3], nullptr, 0) : std::uint64_t{1} << 32;
    const std::uint64_t patterns = end - first;
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back(check_range, first + patterns * i / threads, first + patterns * (i + 1) / threads);
    for (std::thread& worker : workers)
        worker.join();
    std::printf("%llu of %llu float patterns differ from %s\n", static_cast<unsigned long long>(differences.load()),
                static_cast<unsigned long long>(patterns), reference);
    return differences.load() == 0 ? 0 : 1;
}

#endif
