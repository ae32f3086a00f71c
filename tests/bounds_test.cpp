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

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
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

// Limits for the child, in KiB and seconds of processor time; 0 leaves one
// as it is.
struct limits {
    long stack_kib = 0;
    long address_space_kib = 0;
    long cpu_seconds = 0;
};

// Sets one limit of this process and gives back the old one; the child
// inherits it at its spawn and the test restores it at once.
rlimit set_limit(int resource, long kib)
{
    rlimit old{};
    getrlimit(resource, &old);
    if (kib != 0) {
        rlimit limit = old;
        limit.rlim_cur = static_cast<rlim_t>(kib) * (resource == RLIMIT_CPU ? 1 : 1024);
        setrlimit(resource, &limit);
    }
    return old;
}

std::string content_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs rowlens (or another program of the file's name) on the file, after
// the options, through peak_memory; standard output to the null device
// where the output is of no interest and may be large.
run_result run_tool(const std::string& file, limits limit = {}, const char* program = ROWLENS_BINARY,
                    const std::vector<std::string>& options = {}, bool discard_output = false)
{
    const std::string output_path = discard_output ? std::string("/dev/null") : file + ".out";
    const std::string error_path = file + ".err";
    const std::string peak_path = file + ".peak";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const rlimit old_stack = set_limit(RLIMIT_STACK, limit.stack_kib);
    const rlimit old_address_space = set_limit(RLIMIT_AS, limit.address_space_kib);
    const rlimit old_cpu = set_limit(RLIMIT_CPU, limit.cpu_seconds);
    std::vector<std::string> args = {PEAK_MEMORY_BINARY, peak_path, program};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    setrlimit(RLIMIT_CPU, &old_cpu);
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
    if (!discard_output)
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

// A document whose unread member nests two million arrays deep: the reader
// passes over a value that it does not read by a count, and holds a byte a
// level for the open containers, so it refuses one nested past its limit
// at the level where it does, with the place, within four times the
// document's size over a plain pack (the fuzz target holds the document in
// memory). One nested just within the limit packs.
TEST(Bounds, ADeepValueThatThePackerDoesNotReadCostsNoFrames)
{
    const std::string plain = R"({"name": "T", "columns": [], "rows": []})";
    const long baseline =
        run_tool(write_temp("pack_plain.json", bytes(plain.begin(), plain.end())).path, {}, PACK_BINARY).peak_kib;
    ASSERT_GT(baseline, 0);
    const auto nested = [](std::size_t depth) {
        return R"({"name": "T", "unread": )" + std::string(depth, '[') + std::string(depth, ']') +
               R"(, "columns": [], "rows": []})";
    };
    const std::string deep = nested(2000000);
    const run_result run = run_tool(write_temp("pack_deep.json", bytes(deep.begin(), deep.end())).path, {}, PACK_BINARY);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(is_report(run.error, "rowgrid:[0-9]+:pack_utf: [^ ]*: line 1, column 1049: arrays and objects nested "
                                     "more than 1024 deep\n"))
        << run.error;
    EXPECT_LT(run.peak_kib - baseline, static_cast<long>(5 * deep.size() / 1024)) << "baseline " << baseline << " KiB";
    const std::string within = nested(1023);
    const run_result packed =
        run_tool(write_temp("pack_within.json", bytes(within.begin(), within.end())).path, {}, PACK_BINARY);
    EXPECT_EQ(packed.status, 0) << packed.error;
}

// ---- Files that claim far more work than their bytes ------------------------

// A table whose constant data cell holds inner, and whose rows' cells name
// the same bytes again: each level of a chain of these walks its child twice
// in each row, with the constant and the cell again: the listing of 22
// levels of two kilobytes would list 4^22 leaves.
table sharing(const table& inner, int rows)
{
    const auto size = static_cast<std::uint32_t>(bytes_of(inner).size());
    table t("Level");
    t.constant(0x3b, "shared", data(inner)).column(0x5b, "again");
    for (int i = 0; i < rows; ++i)
        t.row({data_at(0, size)});  // the constant's cell is the data area's first
    return t;
}

bytes shared_levels(int levels)
{
    table t("Leaf");
    t.column(0x50, "v").row({number(1)});
    for (int i = 0; i < levels; ++i)
        t = sharing(t, 2);
    return bytes_of(t);
}

// Rows without a width: the header claims 2^32 - 1 of them, each with a
// constant data cell whose table has a cell of its own.
bytes billion_rows()
{
    table inner("Inner");
    inner.column(0x5b, "blob").row({data(bytes{'x', 'y', 'z'})});
    table t("Many");
    t.constant(0x3b, "c", data(inner));
    bytes content = bytes_of(t);
    poke_32(content, at_rows, 0xffffffff);
    return content;
}

// A header at `at` without columns that claims a string table from its
// schema's end to `end`, its name at name_offset and `rows` rows without a
// width.
void put_fake_header(bytes& content, std::uint32_t at, std::uint32_t end, std::uint32_t name_offset,
                     std::uint32_t rows)
{
    const std::uint32_t claimed = end - at - 8;
    const std::uint32_t fields[] = {claimed, 24, 24, claimed, name_offset, 0, rows};  // columns and width 0
    std::copy_n("@UTF", 4, content.begin() + at);
    for (std::size_t i = 0; i < std::size(fields); ++i)
        poke_32(content, at + 4 + 4 * i, fields[i]);
}

// One fake header every 100 bytes of an area of `size` bytes, each claiming
// a string table that runs to the end of the area and no rows; a table whose
// rows' cells hold each of them in a cell that ends with the area: the
// string tables overlap, and together they are quadratic in the area's size.
bytes overlapping_tables(std::uint32_t size)
{
    bytes area(size);
    table t("Top");
    t.constant(0x3b, "area", data(bytes(size))).column(0x5b, "c");
    for (std::uint32_t at = 0; at + 32 <= size; at += 100) {
        put_fake_header(area, at, size, 0, 0);
        t.row({data_at(at, size - at)});
    }
    bytes content = bytes_of(t);
    std::copy(area.begin(), area.end(), content.end() - size);
    return content;
}

// A fake header every 100 bytes, each claiming a string table to the end of
// the file and one row whose table name lies beyond it: no table at all, but
// each candidate of the scan must be turned down.
bytes fake_headers(std::uint32_t size)
{
    bytes content(size);
    for (std::uint32_t at = 0; at + 32 <= size; at += 100)
        put_fake_header(content, at, size, 0xfffffff0, 1);
    return content;
}

const char* const expansion_report =
    "rowgrid:[0-9]+:analyze_utf: the table repeats its bytes far beyond the file's size, .*\n";

// Each fixture took minutes or more in some mode (the shared levels and the
// billion rows without end, the overlapping tables a minute to check and to
// summarize, the fake headers 54 s to scan at 16 MB). Now every mode ends by
// itself, well within a processor limit of a minute, and within 16 MiB of a
// plain run (in the plain build: AddressSanitizer keeps up to 256 MiB of
// freed blocks in quarantine, and the walks that the guard ends free a
// string table copy for each table): with its result, or, where the output
// must repeat a table for each cell that names it (the comparison of the file
// with itself too), with the expansion guard's report. Where the fixture is
// sound the listing's own report stands.
TEST(Bounds, FilesThatClaimFarMoreWorkThanTheirBytesEndSoon)
{
    const long baseline = baseline_kib();
    const long allowance_kib = 16 * 1024;
    const struct {
        const char* name;
        bytes content;
        const char* repeated;  // the report of the listing, the JSON form, extraction and the comparison
        const char* summarized;  // the summary's report, or null for none
        const char* checked;   // the check's output
    } fixtures[] = {
        {"shared_levels", shared_levels(22), expansion_report, nullptr, "ok\n"},
        {"billion_rows", billion_rows(), expansion_report, nullptr, "ok\n"},
        {"overlapping", overlapping_tables(4000000), expansion_report, nullptr, "ok\n"},
        {"fake_headers", fake_headers(8000000), "rowgrid:[0-9]+:analyze_utf: string offset beyond the string table\n",
         "rowgrid:[0-9]+:(query_utf_summary|analyze_utf): string offset beyond the string table\n",
         "table at 0x00000000, byte 0x00000014: the table name offset 0xfffffff0 lies beyond .*\n"},
    };
    const std::string folder = temp_path("extracted");
    const struct {
        std::vector<std::string> options;
        bool repeats;
    } modes[] = {{{}, true}, {{"--json"}, true}, {{"--csv"}, true}, {{"--extract", folder}, true},
                 {{"--diff"}, true}, {{"--summary"}, false}, {{"--summary", "--json"}, false}, {{"--scan"}, false},
                 {{"--check"}, false}};
    const auto expect_end = [](const run_result& run, const char* report, int failed = 1) {
        if (report == nullptr) {
            EXPECT_EQ(run.status, 0) << run.error;
            EXPECT_EQ(run.error, "");
        } else {
            EXPECT_EQ(run.status, failed);
            EXPECT_TRUE(is_report(run.error, report)) << run.error;
        }
    };
    for (const auto& fixture : fixtures) {
        const scratch_file file = write_temp(std::string(fixture.name) + ".utf", fixture.content);
        for (const auto& mode : modes) {
            std::string options;
            for (const std::string& option : mode.options)
                options += " " + option;
            SCOPED_TRACE(fixture.name + options);
            std::filesystem::remove_all(folder);
            const bool checks = !mode.options.empty() && mode.options[0] == "--check";
            // The comparison of the file with itself, whose status after a report is 2.
            const bool compares = !mode.options.empty() && mode.options[0] == "--diff";
            std::vector<std::string> arguments = mode.options;
            if (compares)
                arguments.push_back(file.path);
            const run_result run = run_tool(file.path, {.cpu_seconds = 60}, ROWLENS_BINARY, arguments, !checks);
            std::filesystem::remove_all(folder);
            if (limits_address_space) {
                EXPECT_LT(run.peak_kib - baseline, allowance_kib);
            }
            if (checks) {
                EXPECT_TRUE(std::regex_match(run.output, std::regex(fixture.checked))) << run.output;
                EXPECT_EQ(run.status, std::string(fixture.checked) == "ok\n" ? 0 : 1);
            } else if (mode.repeats) {
                expect_end(run, fixture.repeated, compares ? 2 : 1);
            } else {
                expect_end(run, mode.options[0] == "--summary" ? fixture.summarized : nullptr);
            }
        }
    }
}

// One fake header in a sparse file of 2 GiB, its string table the rest of
// the file and its one row's table name beyond it: no mode reads a text of
// it, the outputs since the row fails before any is shown, so none needs the
// 2 GiB that they held (the listing, the JSON form and extraction took 2-6 s
// to read them). The summary and the outputs report the name, the scan finds
// no table.
TEST(Bounds, AStringTableOfGigabytesThatNothingShowsCostsNoMemory)
{
    const long baseline = baseline_kib();
    const std::uint32_t size = 0x80000000;
    bytes header(32);
    put_fake_header(header, 0, size, 0xfffffff0, 1);
    const scratch_file file = write_temp("sparse.utf", header);
    std::filesystem::resize_file(file.path, size);
    const std::string folder = temp_path("sparse_extracted");
    const char* const name_beyond = "rowgrid:[0-9]+:(query_utf_summary|analyze_utf): string offset beyond the string table\n";
    const struct {
        std::vector<std::string> options;
        const char* report;  // null: status 0
    } modes[] = {{{}, name_beyond},          {{"--json"}, name_beyond}, {{"--csv"}, name_beyond},
                 {{"--extract", folder}, name_beyond}, {{"--summary"}, name_beyond}, {{"--scan"}, nullptr},
                 {{"--check"}, nullptr}};
    for (const auto& mode : modes) {
        const std::string first = mode.options.empty() ? "the listing" : mode.options[0];
        SCOPED_TRACE(first);
        const run_result run = run_tool(file.path, {.cpu_seconds = 60}, ROWLENS_BINARY, mode.options, true);
        std::filesystem::remove_all(folder);
        if (first == "--check") {
            EXPECT_EQ(run.status, 1) << run.error;  // the problems found, on standard output
        } else if (mode.report == nullptr) {
            EXPECT_EQ(run.status, 0) << run.error;
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(is_report(run.error, mode.report)) << run.error;
        }
        if (limits_address_space) {
            EXPECT_LT(run.peak_kib - baseline, 16 * 1024);
        }
    }
}

// Two tables matched by index are walked side by side a row at a time: the
// comparison of two of 400,000 rows, each with a changed cell near its end,
// needs no more memory than of two of 1,000 (the files are 3 MiB each).
TEST(Bounds, AnIndexMatchedDiffHoldsNoRows)
{
    const auto numbers = [](std::uint32_t rows, std::uint32_t changed) {
        table t("Numbers");
        t.column(0x52, "id").column(0x56, "value");
        for (std::uint32_t r = 0; r < rows; ++r)
            t.row({number(r), number(r == changed ? 7 : r)});
        return bytes_of(t);
    };
    const auto peak_of = [&](std::uint32_t rows) {
        const scratch_file old_file = write_temp("diff_old.utf", numbers(rows, UINT32_MAX));
        const scratch_file new_file = write_temp("diff_new.utf", numbers(rows, rows - 2));
        const run_result run = run_tool(new_file.path, {}, ROWLENS_BINARY, {"--diff", old_file.path});
        EXPECT_EQ(run.status, 1) << run.error;
        EXPECT_NE(run.output.find("Numbers[" + std::to_string(rows - 2) + "].value"), std::string::npos) << run.output;
        return run.peak_kib;
    };
    const long small = peak_of(1000);
    const long large = peak_of(400000);
    ASSERT_GT(small, 0);
    EXPECT_LT(large - small, 1024) << "1,000 rows: " << small << " KiB, 400,000 rows: " << large << " KiB";
}

// The guard's limit lifted: a table of 11 shared levels, whose leaf the
// listing lists four million times, lists to its end.
TEST(Bounds, TheExpansionLimitIsLiftedOnRequest)
{
    const scratch_file file = write_temp("shared_levels.utf", shared_levels(11));
    const run_result guarded = run_tool(file.path, {}, ROWLENS_BINARY, {}, true);
    EXPECT_EQ(guarded.status, 1);
    EXPECT_TRUE(is_report(guarded.error, expansion_report)) << guarded.error;
    const run_result lifted = run_tool(file.path, {}, ROWLENS_BINARY, {"--no-expansion-limit"}, true);
    EXPECT_EQ(lifted.status, 0) << lifted.error;
    EXPECT_EQ(lifted.error, "");
}

// The comparison repeats a shared table for each cell that names it, as the
// listing does: two copies of 22 shared levels end with the guard's report
// and status 2, well within a minute of processor time and 16 MiB of a plain
// run (without the guard, 4^22 leaves each side). 10 levels already pass the
// limit (0.15 s); lifted, they compare to their end (0.2 s): the same.
TEST(Bounds, TheComparisonOfSharedTablesEndsWithTheGuard)
{
    const long baseline = baseline_kib();
    for (const int levels : {22, 10}) {
        SCOPED_TRACE(std::to_string(levels) + " levels");
        const scratch_file old_file = write_temp("diff_shared_old.utf", shared_levels(levels));
        const scratch_file new_file = write_temp("diff_shared_new.utf", shared_levels(levels));
        const run_result guarded =
            run_tool(new_file.path, {.cpu_seconds = 60}, ROWLENS_BINARY, {"--diff", old_file.path}, true);
        EXPECT_EQ(guarded.status, 2);
        EXPECT_TRUE(is_report(guarded.error, expansion_report)) << guarded.error;
        if (limits_address_space) {
            EXPECT_LT(guarded.peak_kib - baseline, 16 * 1024);
        }
        if (levels > 10)
            continue;
        const run_result lifted =
            run_tool(new_file.path, {}, ROWLENS_BINARY, {"--no-expansion-limit", "--diff", old_file.path}, true);
        EXPECT_EQ(lifted.status, 0) << lifted.error;
        EXPECT_EQ(lifted.error, "");
    }
}

// A table of ids and texts, and the same with every text changed.
bytes texts_table(std::uint32_t rows, const char* prefix)
{
    table t("T");
    t.column(0x54, "id").column(0x5a, "s");
    for (std::uint32_t r = 0; r < rows; ++r)
        t.row({number(r), text(prefix + std::to_string(r))});
    return bytes_of(t);
}

// The comparison's document of every text changed in 32,000 rows matched by
// key, applied: each row is found through an index of the keys built once
// (0.2 s, where a search of the rows for each change took 40 s).
TEST(Bounds, AKeyedApplicationFindsEachRowAtOnce)
{
    const std::uint32_t rows = 32000;
    const scratch_file old_file = write_temp("apply_old.utf", texts_table(rows, "v"));
    const scratch_file new_file = write_temp("apply_new.utf", texts_table(rows, "w"));
    const run_result compared = run_tool(new_file.path, {}, ROWLENS_BINARY, {"--diff", "--json", "--key", "id", old_file.path});
    ASSERT_EQ(compared.status, 1) << compared.error;
    const scratch_file patch = write_temp("apply_patch.json", bytes(compared.output.begin(), compared.output.end()));
    const std::string output = temp_path("apply_out.utf");
    const limits bounded{.address_space_kib = limits_address_space ? 512 * 1024 : 0, .cpu_seconds = 10};
    const run_result applied = run_tool(old_file.path, bounded, ROWLENS_BINARY, {"--apply", patch.path, "--output", output});
    EXPECT_EQ(applied.status, 0) << applied.error;
    EXPECT_EQ(applied.output, std::to_string(rows) + " changes applied, 0 skipped: " + output + "\n");
    EXPECT_EQ(content_of(output), content_of(new_file.path));
    std::remove(output.c_str());
}

// A document is held in little more than its own size, whatever it holds:
// many changes (every one a conflict), a member that nothing reads of many
// small values, or one data cell's bytes in hex (3.7 GB for 100 MB of small
// values, when the document was read whole into a tree of values).
TEST(Bounds, ADocumentIsHeldInLittleMoreThanItsSize)
{
    constexpr std::size_t size = 24u << 20;
    const auto many = [] {
        const std::string change = R"({"path":"T[9].s","kind":"cell_changed","at":[{"table":"T","row":99999999,)"
                                   R"("new_row":9,"column":"s"}],"old":"x","new":"y"})";
        std::string text = R"({"changes":[)" + change;
        while (text.size() < size)
            text += "," + change;
        return text + "]}";
    };
    const auto unread = [] {
        std::string text = R"({"changes":[],"unread":[{})";
        while (text.size() < size)
            text += ",{}";
        return text + "]}";
    };
    const auto hex = [] {
        return R"({"changes":[{"path":"T[0].s","kind":"data_changed","at":[{"table":"T","row":0,"column":"s"}],)"
               R"("old":{"size":5},"new":{"size":)" + std::to_string(size / 2) + R"(,"bytes":")" + std::string(size, 'a') +
               R"("}}]})";
    };
    const scratch_file table_file = write_temp("held.utf", texts_table(10, "v"));
    const long baseline = baseline_kib();
    const struct {
        const char* name;
        std::function<std::string()> document;
        int status;
    } documents[] = {{"many", many, 1}, {"unread", unread, 0}, {"hex", hex, 1}};
    for (const auto& d : documents) {
        SCOPED_TRACE(d.name);
        // Made and written before the run, so that the limit is not this process's.
        std::size_t document_size = 0;
        const scratch_file patch = [&] {
            const std::string text = d.document();
            document_size = text.size();
            return write_temp("held.json", bytes(text.begin(), text.end()));
        }();
        const std::string output = temp_path("held_out.utf");
        const long allowance_kib = static_cast<long>(4 * document_size / 1024);
        const limits bounded{.address_space_kib = limits_address_space ? baseline + allowance_kib + 64 * 1024 : 0,
                             .cpu_seconds = 30};
        const run_result run = run_tool(table_file.path, bounded, ROWLENS_BINARY, {"--apply", patch.path, "--output", output}, true);
        EXPECT_EQ(run.status, d.status) << run.error.substr(0, 200);
        if (limits_address_space) {
            EXPECT_LT(run.peak_kib - baseline, allowance_kib) << "a document of " << document_size / 1024 << " KiB";
        }
        std::remove(output.c_str());
    }
}

} // namespace

namespace {

// A table of `cells` rows whose data cells all name one table without
// columns that claims 2^32 - 1 rows without a width: 8 KB for a thousand.
bytes cells_of_empty_rows(int cells)
{
    table empty("Empty");
    const auto size = static_cast<std::uint32_t>(bytes_of(empty).size());
    table holder("Holder");
    holder.column(0x5b, "cell").row({data(empty)});  // the data area's first cell
    for (int i = 1; i < cells; ++i)
        holder.row({data_at(0, size)});
    bytes content = bytes_of(holder);
    poke_32(content, tables_in(content).back() + at_rows, 0xffffffff);
    return content;
}

// A table of `cells` rows whose data cells all name one table of 65,535
// columns.
bytes cells_of_a_wide_table(int cells)
{
    table wide("Wide");
    std::vector<cell> values;
    for (int c = 0; c < 65535; ++c) {
        wide.column(0x50, "c" + std::to_string(c));
        values.push_back(number(static_cast<std::uint64_t>(c & 255)));
    }
    wide.row(values);
    const auto size = static_cast<std::uint32_t>(bytes_of(wide).size());
    table top("Top");
    top.column(0x5b, "cell").row({data(wide)});
    for (int i = 1; i < cells; ++i)
        top.row({data_at(0, size)});
    return bytes_of(top);
}

} // namespace

// The annotated dump walks the rows as the listing does, and stops where
// the listing does: one cell of 2^32 - 1 rows without a width took 27 s,
// a thousand of them hours; with or without --nested, the dump is written
// and the guard's report ends it at once, well within a processor limit of
// 10 s and 16 MiB of a plain run.
TEST(Bounds, TheAnnotatedDumpOfRowsWithoutAWidthEndsWithTheGuard)
{
    const long baseline = baseline_kib();
    const char* const stopped = "rowgrid:[0-9]+:annotate_utf: the walk stopped: rowgrid:[0-9]+:analyze_utf: the "
                                "table repeats its bytes far beyond the file's size, .*\n";
    for (const int cells : {1, 1000}) {
        const scratch_file file = write_temp("annotate_empty_rows.utf", cells_of_empty_rows(cells));
        for (const bool nested : {false, true}) {
            SCOPED_TRACE(std::to_string(cells) + (nested ? " cells, --nested" : " cells"));
            std::vector<std::string> options = {"--annotate"};
            if (nested)
                options.push_back("--nested");
            const run_result run = run_tool(file.path, {.cpu_seconds = 10}, ROWLENS_BINARY, options);
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(is_report(run.error, stopped)) << run.error;
            // Every byte's line is there, the last one with the nested table's name.
            EXPECT_NE(run.output.find(".Empty."), std::string::npos) << run.output.substr(0, 2000);
            if (limits_address_space) {
                EXPECT_LT(run.peak_kib - baseline, 16 * 1024);
            }
        }
    }
}

// Columns are matched by their keys through an index, and the keys of a
// table that many cells name are made once: a table of 65,535 columns
// compared with itself took 5.8 s, and 40 cells that name one such table
// 40 times that; now both compare, the same, within a processor limit of
// 20 s (0.06 s and 0.2 s are measured).
TEST(Bounds, TheComparisonMatchesManyColumnsInLinearTime)
{
    const long baseline = baseline_kib();
    for (const int cells : {1, 40}) {
        SCOPED_TRACE(std::to_string(cells) + " cells");
        const scratch_file file = write_temp("diff_wide.utf", cells_of_a_wide_table(cells));
        const run_result run =
            run_tool(file.path, {.cpu_seconds = 20}, ROWLENS_BINARY, {"--diff", "--json", file.path});
        EXPECT_EQ(run.status, 0) << run.error;
        EXPECT_EQ(run.error, "");
        if (limits_address_space) {
            EXPECT_LT(run.peak_kib - baseline, 64 * 1024);
        }
    }
}
