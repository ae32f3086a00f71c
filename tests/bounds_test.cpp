// Resource bounds of the real tool on hostile files: memory stays within a
// small constant of what the file holds, and nesting at the depth limit fits
// the stack. Each case runs rowlens as a child process, started by
// peak_memory, which reports the tool's peak resident size.
#include "utf_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace utf_builder;
using bytes = std::vector<std::uint8_t>;

struct run_result {
    int status = -1;      // exit status, or 128 + signal
    long peak_kib = 0;    // peak resident set size
    std::string output;   // standard output
    std::string error;    // standard error
};

// Unique to the process, since ctest runs the cases side by side.
std::string temp_path(const std::string& name)
{
    return testing::TempDir() + "bounds_" + std::to_string(getpid()) + "_" + name;
}

// Sanitizer runtimes reserve terabytes of address space, so only the plain
// build can run under an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool limits_address_space = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool limits_address_space = false;
#else
constexpr bool limits_address_space = true;
#endif
#else
constexpr bool limits_address_space = true;
#endif

// Limits for the child, in KiB; 0 leaves one as it is.
struct limits {
    long stack_kib = 0;
    long address_space_kib = 0;
};

// Sets one limit of this process and gives back the old one; the child
// inherits it at its spawn and the test restores it at once.
rlimit set_limit(int resource, long kib)
{
    rlimit old{};
    getrlimit(resource, &old);
    if (kib != 0) {
        rlimit limit = old;
        limit.rlim_cur = static_cast<rlim_t>(kib) * 1024;
        setrlimit(resource, &limit);
    }
    return old;
}

std::string content_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs rowlens (or another program of the file's name) on the file,
// through peak_memory.
run_result run_tool(const std::string& file, limits limit = {}, const char* program = ROWLENS_BINARY)
{
    const std::string output_path = file + ".out";
    const std::string error_path = file + ".err";
    const std::string peak_path = file + ".peak";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const rlimit old_stack = set_limit(RLIMIT_STACK, limit.stack_kib);
    const rlimit old_address_space = set_limit(RLIMIT_AS, limit.address_space_kib);
    std::string args[] = {PEAK_MEMORY_BINARY, peak_path, program, file};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
    setrlimit(RLIMIT_AS, &old_address_space);
    setrlimit(RLIMIT_STACK, &old_stack);
    posix_spawn_file_actions_destroy(&actions);
    run_result result;
    if (spawned != 0)
        return result;
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_kib = std::atol(content_of(peak_path).c_str());
    result.output = content_of(output_path);
    result.error = content_of(error_path);
    return result;
}

// The whole of standard error is the one report line.
bool is_report(const std::string& error, const char* pattern)
{
    return std::regex_match(error, std::regex(pattern));
}

// A file of the test's own, removed with what the tool wrote when the test
// is done.
struct scratch_file {
    std::string path;
    ~scratch_file()
    {
        for (const char* suffix : {"", ".out", ".err", ".peak"})
            std::remove((path + suffix).c_str());
    }
};

scratch_file write_temp(const std::string& name, const bytes& content)
{
    const std::string path = temp_path(name);
    EXPECT_TRUE(write_file(path, content)) << path;
    return scratch_file{path};
}

// Positions of every magic in the file, outermost table first.
std::vector<std::size_t> tables_in(const bytes& content)
{
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i + 4 <= content.size(); ++i)
        if (content[i] == '@' && content[i + 1] == 'U' && content[i + 2] == 'T' && content[i + 3] == 'F')
            found.push_back(i);
    return found;
}

const limits hostile_limits{.address_space_kib = limits_address_space ? 64 * 1024 : 0};

// What the tool needs on a table that holds nothing hostile.
long baseline_kib()
{
    table items("Items");
    items.column(0x52, "id").row({number(1)});
    return run_tool(write_temp("baseline.utf", bytes_of(items)).path).peak_kib;
}

// A header claiming a string table of nearly 4 GiB, alone and as the
// innermost of the deepest chain the tool accepts (every level of which
// holds its own copies while the next is read), must cost less than 2 MiB
// over a plain run (about 100 KiB are measured), and fit in 64 MiB of
// address space where that can be limited; the read meets the end of the
// file.
TEST(Bounds, HugeStringTableClaimsCostLittleMemory)
{
    const long baseline = baseline_kib();
    ASSERT_GT(baseline, 0);
    for (const int levels : {0, 64}) {
        bytes content = bytes_of(nested_chain(levels));
        const std::vector<std::size_t> tables = tables_in(content);
        ASSERT_EQ(tables.size(), static_cast<std::size_t>(levels) + 1);
        const std::size_t innermost = tables.back();
        poke_32(content, innermost + at_string_table_offset, 0);
        poke_32(content, innermost + at_data_offset, 0xfffffff0);
        const run_result run = run_tool(write_temp("huge_strings.utf", content).path, hostile_limits);
        EXPECT_EQ(run.status, 1) << levels << " levels below the outer table";
        EXPECT_TRUE(is_report(run.error, "util:[0-9]+:get_bytes:fread: unexpected EOF\n")) << run.error;
        EXPECT_LT(run.peak_kib - baseline, 2 * 1024) << levels << " levels below the outer table, baseline " << baseline << " KiB";
    }
}

// A column count of 65535 in a header of 32 bytes: the schema read ends at
// the end of the file, having allocated next to nothing.
TEST(Bounds, HugeColumnCountCostsLittleMemory)
{
    const long baseline = baseline_kib();
    bytes content = bytes_of(nested_chain(64));
    poke_16(content, tables_in(content).back() + at_columns, 0xffff);
    const run_result run = run_tool(write_temp("huge_columns.utf", content).path, hostile_limits);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(is_report(run.error, "util:[0-9]+:get_[a-z0-9_]+:fread: unexpected EOF\n")) << run.error;
    EXPECT_LT(run.peak_kib - baseline, 2 * 1024);
}

// A string table of a mebibyte grows past its first chunk and lists whole;
// the same table claiming nearly 4 GiB grows only as far as the file
// delivers: within three times the file's size and 2 MiB over a plain run
// (1.3 MiB are measured in the plain build, 3.2 under the sanitizers).
TEST(Bounds, StringTablesGrowAsTheirBytesArrive)
{
    const long baseline = baseline_kib();
    table big("Big");
    big.column(0x5a, "s");
    big.row({text(std::string(1 << 20, 'a'))}).row({text("after a mebibyte")});
    bytes content = bytes_of(big);
    const auto file_kib = static_cast<long>(content.size() / 1024);

    const run_result sound = run_tool(write_temp("big_strings.utf", content).path);
    EXPECT_EQ(sound.status, 0) << sound.error;
    EXPECT_NE(sound.output.find("    00000000 5a s = \"" + std::string(1 << 20, 'a') + "\"\n"), std::string::npos);
    EXPECT_NE(sound.output.find("    00000000 5a s = \"after a mebibyte\"\n"), std::string::npos);

    poke_32(content, at_data_offset, 0xfffffff0);
    const run_result hostile = run_tool(write_temp("big_claim.utf", content).path, hostile_limits);
    EXPECT_EQ(hostile.status, 1);
    EXPECT_TRUE(is_report(hostile.error, "util:[0-9]+:get_bytes:fread: unexpected EOF\n")) << hostile.error;
    EXPECT_LT(hostile.peak_kib - baseline, 3 * file_kib + 2 * 1024) << "file " << file_kib << " KiB";
}

// 65 tables, the outermost and 64 levels of nesting, list within 256 KiB of
// stack (a thirty-second of the usual 8 MiB; the plain build needs 52, of
// which a plain run takes 40, and 128 under AddressSanitizer); one level
// more is refused.
TEST(Bounds, NestingAtTheDepthLimitFitsASmallStack)
{
    const limits small_stack{.stack_kib = 256};
    const run_result deepest = run_tool(write_temp("deepest.utf", bytes_of(nested_chain(64))).path, small_stack);
    EXPECT_EQ(deepest.status, 0) << deepest.error;
    EXPECT_EQ(deepest.error, "");
    const run_result deeper = run_tool(write_temp("too_deep.utf", bytes_of(nested_chain(65))).path, small_stack);
    EXPECT_EQ(deeper.status, 1);
    EXPECT_TRUE(is_report(deeper.error, "rowgrid:[0-9]+:analyze_utf: tables nested too deeply\n")) << deeper.error;
}

// The layout check reads nothing that the file does not hold and keeps one
// table's columns at a time: claims of 4 GiB of strings and of 65535 columns,
// in the innermost of 65 tables, cost less than 1 MiB over a plain check
// (256 KiB are measured), 4 MiB under the sanitizers (2 MiB measured), and
// find their problems.
TEST(Bounds, TheCheckOnHostileClaimsCostsLittleMemory)
{
    const long allowance_kib = limits_address_space ? 1024 : 4 * 1024;
    table items("Items");
    items.column(0x52, "id").row({number(1)});
    const long baseline = run_tool(write_temp("check_baseline.utf", bytes_of(items)).path, {}, CHECK_BINARY).peak_kib;
    ASSERT_GT(baseline, 0);
    const struct {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        bool wide;
        const char* problem;
    } claims[] = {
        {"strings", at_data_offset, 0xfffffff0, true, "ends before the data area's offset 0xfffffff0"},
        {"columns", at_columns, 0xffff, false, " of 65535 runs past the table's end"},
    };
    for (const auto& claim : claims) {
        SCOPED_TRACE(claim.what);
        bytes content = bytes_of(nested_chain(64));
        const std::size_t innermost = tables_in(content).back();
        if (claim.wide)
            poke_32(content, innermost + claim.at, claim.value);
        else
            poke_16(content, innermost + claim.at, static_cast<std::uint16_t>(claim.value));
        const run_result run = run_tool(write_temp("check_claim.utf", content).path, hostile_limits, CHECK_BINARY);
        EXPECT_EQ(run.status, 0) << run.error;
        EXPECT_NE(run.output.find(claim.problem), std::string::npos) << run.output;
        EXPECT_LT(run.peak_kib - baseline, allowance_kib) << "baseline " << baseline << " KiB";
    }
}

// A thousand rows whose cells all hold one table: it is checked once.
TEST(Bounds, TheCheckReadsATableInManyCellsOnce)
{
    table inner("Inner");
    inner.column(0x5a, "s").row({text("v")});
    table outer("Outer");
    outer.column(0x5b, "child");
    for (int i = 0; i < 1000; ++i)
        outer.row({data(inner)});
    bytes content = bytes_of(outer);
    for (std::size_t row = 0; row < 1000; ++row)
        poke_32(content, 37 + 8 * row, 0);  // every cell the first one's
    poke_32(content, content.size() - 1000 * bytes_of(inner).size() + 37, 0x40);  // the inner text beyond
    const run_result run = run_tool(write_temp("check_shared.utf", content).path, {}, CHECK_BINARY);
    EXPECT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
}

// A document whose unread member nests two million arrays deep: the packer
// passes over it by a count, and packs within four times the document's
// size over a plain pack (the parser's own state: about its size in the
// plain build, three times under the sanitizers; a frame for each level
// would take a hundred times as much), beside the document itself, which
// the fuzz target holds in memory.
TEST(Bounds, ADeepValueThatThePackerDoesNotReadCostsNoFrames)
{
    const std::string plain = R"({"name": "T", "columns": [], "rows": []})";
    const long baseline =
        run_tool(write_temp("pack_plain.json", bytes(plain.begin(), plain.end())).path, {}, PACK_BINARY).peak_kib;
    ASSERT_GT(baseline, 0);
    const std::size_t depth = 2000000;
    const std::string deep = R"({"name": "T", "unread": )" + std::string(depth, '[') + std::string(depth, ']') +
                             R"(, "columns": [], "rows": []})";
    const run_result run = run_tool(write_temp("pack_deep.json", bytes(deep.begin(), deep.end())).path, {}, PACK_BINARY);
    EXPECT_EQ(run.status, 0) << run.error;
    EXPECT_LT(run.peak_kib - baseline, static_cast<long>(5 * deep.size() / 1024)) << "baseline " << baseline << " KiB";
}

} // namespace
