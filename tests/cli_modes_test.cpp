// The tool's modes beside the listing as a process: packing and the layout
// check, the scan and the header summary, on tables from the builder and
// files laid out around them.
#include "cli_support.h"
#include "platform.h"
#include "rowgrid.h"
#include "sample_tables.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <map>
#include <memory>
#include <string>
#include <vector>

using rowlens_platform::tell_position;

namespace {

using namespace cli_support;

// ---- Packing and the layout check ----------------------------------------------

TEST_F(Cli, PackPutsBackWhatExtractTookApartAndTheCheckPassesIt)
{
    const std::string sample = std::string(ROWLENS_SAMPLES) + "/soundbank.utf";
    const std::string dir = scratch + "/bank";
    const std::string packed = scratch + "/bank.utf";
    EXPECT_EQ(run({"--extract", dir, sample}).status, 0);
    const tool_run pack = run({"--pack", dir, packed});
    EXPECT_EQ(pack.out, banner);
    EXPECT_EQ(pack.err, "");
    EXPECT_EQ(pack.status, 0);
    EXPECT_EQ(test_support::read_text(packed), test_support::read_text(sample));
    const tool_run check = run({"--check", packed});
    EXPECT_EQ(check.out, "ok\n");
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(check.status, 0);
}

bytes read_bytes(const std::string& path) { return bytes_of_text(test_support::read_text(path)); }

// The tool's write-back: the offset forgotten is refused with the command
// to give, --force replaces the file whole, and --append prints where the
// table went.
TEST_F(Cli, PackIntoAnArchiveNamesTheOffsetAndAppendsOnRequest)
{
    bytes archive(0x100, 0xee);
    const bytes items = bytes_of(items_table());
    archive.insert(archive.end(), items.begin(), items.end());
    archive.resize(archive.size() + 0x10, 0xdd);
    const std::string file = fixture("archive.bin", archive);
    const std::string dir = scratch + "/items";
    ASSERT_EQ(run({"--extract", dir, file, "0x100"}).status, 0);
    expect_report(run({"--pack", dir, file}), "",
                  "^rowgrid:[0-9]+:pack_utf: .*archive\\.bin holds more than the table, which .*table\\.json records "
                  "at 0x100: to write \"Items\" back at 0x100: rowlens --pack .*items .*archive\\.bin 0x100 "
                  "\\(--force replaces .*archive\\.bin whole\\)\n$");
    EXPECT_EQ(read_bytes(file), archive);
    expect_report(run({"--pack", dir, "--append", file}), "",
                  "^rowlens:[0-9]+:main: --append writes a table back at an OFFSET of FILE\n$");

    // Grown past its place: refused, then written at the end.
    std::string document = test_support::read_text(dir + "/table.json");
    document.replace(document.find("\"second\""), 8, "\"a second of a longer text\"");
    ASSERT_TRUE(write_file(dir + "/table.json", bytes_of_text(document)));
    EXPECT_EQ(run({"--pack", dir, file, "0x100"}).status, 1);
    EXPECT_EQ(read_bytes(file), archive);
    const tool_run appended = run({"--pack", dir, "--append", file, "0x100"});
    EXPECT_EQ(appended.out, banner + "the table at 0x100 written at 0x800 of " + file +
                                ", the old one left as it was: the archive's own index must be pointed at 0x800\n");
    EXPECT_EQ(appended.status, 0);
    const bytes written = read_bytes(file);
    ASSERT_GT(written.size(), 0x800u);
    EXPECT_TRUE(std::equal(archive.begin(), archive.end(), written.begin()));
    EXPECT_TRUE(std::all_of(written.begin() + static_cast<std::ptrdiff_t>(archive.size()), written.begin() + 0x800,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(run({"--check", file, "0x800"}).out, "ok\n");

    // --force: the file replaced whole by the table.
    const tool_run forced = run({"--pack", dir, "--force", file});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(header_field(read_bytes(file), at_table_size) + 8, read_bytes(file).size());
}

TEST_F(Cli, CheckWritesEveryProblemAndEndsWithStatus1)
{
    bytes input = bytes_of(items_table());
    poke_16(input, at_row_width, 5);
    poke_32(input, at_name_offset, 0x50);
    const tool_run check = run({"--check", fixture("bad.utf", input)});
    EXPECT_TRUE(text_matches(check.out, "table at 0x00000000, byte 0x0000001a: the per-row columns' widths add up to "
                                        "6 bytes, the row width is 5\n"
                                        "table at 0x00000000, byte 0x00000014: the table name offset 0x00000050 .*\n"));
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(check.status, 1);

    // At an offset, and from standard input.
    bytes behind(32, 0xee);
    const bytes items = bytes_of(items_table());
    behind.insert(behind.end(), items.begin(), items.end());
    const std::string path = fixture("behind.utf", behind);
    EXPECT_EQ(run({"--check", path, "0x20"}).out, "ok\n");
    const tool_run at_zero = run({"--check", path});
    EXPECT_EQ(at_zero.out, "table at 0x00000000, byte 0x00000000: no @UTF table: the bytes there are not \"@UTF\"\n");
    EXPECT_EQ(at_zero.status, 1);
    const tool_run piped = run_rowlens_fed({"--check", "-"}, std::string(items.begin(), items.end()), scratch);
    EXPECT_EQ(piped.out, "ok\n");
    EXPECT_EQ(piped.status, 0);
}

TEST_F(Cli, PackReportsBadInputWithItsPlaceAndWritesNothing)
{
    const std::string dir = scratch + "/bad";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(write_file(dir + "/table.json", bytes_of_text(R"({"name": "T", "columns": [{"name": "n", "type": 80}],
                                                                   "rows": [{"n": 256}]})")));
    expect_report(run({"--pack", dir, scratch + "/t.utf"}), "",
                  R"(^rowgrid:[0-9]+:pack_utf: .*table\.json: rows\[0\]\.n: out of range for its type \(0 to 255\)\n$)");
    EXPECT_FALSE(std::filesystem::exists(scratch + "/t.utf"));
    expect_report(run({"--pack", dir, "-"}), "", R"(^rowlens:[0-9]+:main: --pack writes a file, not standard output\n$)");
}

// ---- The scan ------------------------------------------------------------------

// Positions of the magic in bytes, each with its table's own, from the table's position.
std::vector<std::size_t> magics_in(const bytes& content)
{
    std::vector<std::size_t> at;
    const std::string magic = "@UTF";
    for (auto it = std::search(content.begin(), content.end(), magic.begin(), magic.end()); it != content.end();
         it = std::search(it + 1, content.end(), magic.begin(), magic.end()))
        at.push_back(static_cast<std::size_t>(it - content.begin()));
    return at;
}

// The scan's lines, without the banner.
std::vector<std::string> scan_lines(const tool_run& scan)
{
    std::vector<std::string> lines;
    EXPECT_TRUE(scan.out.starts_with(banner));
    std::string rest = scan.out.substr(std::min(banner.size(), scan.out.size()));
    for (std::size_t end; (end = rest.find('\n')) != std::string::npos; rest.erase(0, end + 1))
        lines.push_back(rest.substr(0, end));
    EXPECT_EQ(rest, "");
    return lines;
}

std::string hex_position(std::uint64_t at, int digits = 8)
{
    char text[24];
    std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(at));
    return text;
}

// A position as the scan writes it, to be given back as an OFFSET.
std::string scan_position(std::uint64_t at, int digits = 8) { return "0x" + hex_position(at, digits); }

// The line of a table whose header the test built, not inside another.
std::string scan_line(std::uint64_t at, const table& t, const bytes& built, int digits = 8)
{
    char tail[80];
    const auto size = static_cast<unsigned>(header_field(built, at_table_size));
    std::snprintf(tail, sizeof tail, " rows %zu columns %zu size 0x%08x extent 0x%08x", t.rows.size(),
                  t.columns.size(), size, size + 8);
    return scan_position(at, digits) + " " + t.name + tail;
}

TEST_F(Cli, ScanFindsEveryTableAmongRandomBytesAndNoFakeMagic)
{
    std::mt19937 random(20261223);
    bytes container(256 * 1024);
    for (std::uint8_t& byte : container)
        byte = static_cast<std::uint8_t>(random());
    const std::vector<table> tables = {items_table(), bank_table(), nested_chain(3), long_table(40)};
    // Fakes: the magic alone, a header whose string table lies beyond the
    // end of the file, and a sound header whose row width the columns do not fill.
    bytes beyond = bytes_of(items_table());
    poke_32(beyond, at_data_offset, 0x7ffffff0);
    bytes narrow = bytes_of(items_table());
    poke_16(narrow, at_row_width, 5);
    const std::vector<bytes> fakes = {{'@', 'U', 'T', 'F'}, beyond, narrow, {'@', 'U', 'T', 'F', 0, 0, 0}};

    // Places in turn, at random gaps, each table and each fake twice.
    std::vector<std::string> expected;
    std::vector<std::size_t> real;
    std::size_t at = 0;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < tables.size() + fakes.size(); ++i) {
            at += 1 + random() % 8000;
            const bool is_table = i < tables.size();
            const bytes piece = is_table ? bytes_of(tables[i]) : fakes[i - tables.size()];
            ASSERT_LT(at + piece.size(), container.size());
            std::copy(piece.begin(), piece.end(), container.begin() + static_cast<std::ptrdiff_t>(at));
            if (is_table) {
                for (const std::size_t inside : magics_in(piece))
                    real.push_back(at + inside);
                expected.push_back(scan_line(at, tables[i], piece));
            }
            at += piece.size();
        }
    }
    const std::string path = fixture("container.bin", container);
    const std::vector<std::string> lines = scan_lines(run({"--scan", path}));
    std::vector<std::size_t> found;
    for (const std::string& line : lines)
        found.push_back(std::stoull(line.substr(0, line.find(' ')), nullptr, 16));
    EXPECT_EQ(found, real);
    // Each table's own line, as its header has it, then its path.
    for (const std::string& line : expected)
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& shown) { return shown.starts_with(line + " path "); }),
                  lines.end())
            << line;
    // The JSON form holds the same tables, in the same order.
    const tool_run json = run({path, "--json", "--scan"});
    EXPECT_EQ(json.status, 0);
    std::vector<std::string> from_json;
    // Each path: the name's occurrence in the file at depth 0, in its holder below it.
    std::map<std::string, int> in_file;
    std::map<std::pair<std::uint64_t, std::string>, int> in_holder;
    std::map<std::uint64_t, std::string> paths;
    for (const nlohmann::json& hit : nlohmann::json::parse(json.out)) {
        const std::string name = hit.at("name").get<std::string>();
        const int occurrence = ++in_file[name];
        const std::string expected_path =
            hit.at("depth") == 0 ? name + "#" + std::to_string(occurrence)
                                 : paths[hit.at("parent").get<std::uint64_t>()] + "/" + name + "#" +
                                       std::to_string(++in_holder[{hit.at("parent").get<std::uint64_t>(), name}]);
        EXPECT_EQ(hit.at("path"), expected_path);
        paths[hit.at("offset").get<std::uint64_t>()] = expected_path;
        char tail[80];
        std::snprintf(tail, sizeof tail, " rows %u columns %u size 0x%08x extent 0x%08x",
                      hit.at("rows").get<unsigned>(), hit.at("columns").get<unsigned>(),
                      hit.at("size").get<unsigned>(), hit.at("extent").get<unsigned>());
        std::string line =
            scan_position(hit.at("offset").get<std::uint64_t>()) + " " + hit.at("name").get<std::string>() + tail;
        if (hit.at("depth") != 0)
            line += " depth " + std::to_string(hit.at("depth").get<int>()) + " in " +
                    scan_position(hit.at("parent").get<std::uint64_t>());
        else
            EXPECT_TRUE(hit.at("parent").is_null());
        from_json.push_back(line + " path " + expected_path);
    }
    EXPECT_EQ(from_json, lines);
    // Every magic in the container: reported by the scan exactly when the listing takes it.
    for (const std::size_t magic : magics_in(container)) {
        SCOPED_TRACE(magic);
        const bool listed = run({path, std::to_string(magic)}).status == 0;
        EXPECT_EQ(listed, std::find(found.begin(), found.end(), magic) != found.end());
    }
}

// Whether the listing takes the table at the magic: it lists it, or only the
// expansion guard stops it, which refuses no table but the work of repeating
// it. Lifted, such a listing may go on for hours (a billion rows) and then
// meet a fault that the guard came first to (a table cut short), so where
// the guard stops it the summary judges: its walk makes the listing's checks
// and walks each table once. The listing goes to the null device: before the
// guard stops it, a bomb lists tens of megabytes.
bool listing_takes(const std::string& path, std::size_t magic, const std::string& scratch)
{
    const tool_run listed = run_rowlens_into({path, std::to_string(magic)}, test_support::null_device, scratch);
    if (listed.status == 0)
        return true;
    const bool guarded = listed.status == 1 && test_support::text_matches(listed.err, "^rowgrid:[0-9]+:analyze_utf: the table "
                                                                                      "repeats its bytes far beyond .*\n$");
    return guarded &&
           run_rowlens_into({"--summary", path, std::to_string(magic)}, test_support::null_device, scratch).status == 0;
}

TEST_F(Cli, ScanAgreesWithTheListingOnEverySeedAndSample)
{
    // Hostile headers, tables nested to the limit and beyond it, tables
    // whose rows the walk refuses, the inputs that campaigns kept: at each
    // magic, a table is reported exactly where the listing takes it. Of rows
    // without a width (four billion of them in many_rows.utf) the scan walks
    // the first; tables that many cells name, once.
    int magics = 0;
    for (const char* directory : {ROWLENS_SEEDS, ROWLENS_SAMPLES, ROWLENS_FINDINGS}) {
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            if (entry.path().extension() != ".utf")
                continue;
            const std::string path = entry.path().string();
            SCOPED_TRACE(path);
            const std::string content = test_support::read_text(path);
            const tool_run scan = run({"--scan", path});
            EXPECT_EQ(scan.status, 0);
            std::set<std::size_t> found;
            for (const std::string& line : scan_lines(scan))
                found.insert(std::stoull(line.substr(0, line.find(' ')), nullptr, 16));
            for (const std::size_t magic : magics_in(bytes(content.begin(), content.end()))) {
                SCOPED_TRACE(magic);
                EXPECT_EQ(listing_takes(path, magic, scratch), found.contains(magic));
                ++magics;
            }
        }
    }
    EXPECT_GT(magics, 65);  // nesting_at_the_limit alone holds 65 tables
}

TEST_F(Cli, ScanReachesTablesAcrossWindowsAndPastFourGiB)
{
    const std::string path = scratch + "/sparse.bin";
    const std::vector<file_position> places = {0xffffe, 0x1ffffb, 0x90000000, 0x100000010};
    {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        for (const file_position place : places)
            items_table().write(out, place);
        ASSERT_EQ(std::fclose(out), 0);
    }
    const bytes items = bytes_of(items_table());
    std::vector<std::string> expected;
    // Nine digits for every offset, the file's last position needing them.
    for (const file_position place : places)
        expected.push_back(scan_line(static_cast<std::uint64_t>(place), items_table(), items, 9) + " path Items#" +
                           std::to_string(expected.size() + 1));
    // A scan of some seconds, its standard error a file: no progress line there.
    const tool_run scan = run({"--scan", path});
    EXPECT_EQ(scan_lines(scan), expected);
    EXPECT_EQ(scan.err, "");
    EXPECT_EQ(scan.status, 0);
    std::filesystem::remove(path);
}

// What a stream holds, read from its start.
std::string stream_text(std::FILE* stream)
{
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream))
        text += static_cast<char>(c);
    return text;
}

// The progress line that a terminal shows: only once the scan has taken a
// second, at most ten times a second, and cleared before the next line of
// the scan, so that none of it stays among them.
TEST(ScanText, TheProgressLineStandsUntilTheNextLineOfTheScan)
{
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), std::fclose);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> progress(std::tmpfile(), std::fclose);
    ASSERT_TRUE(out != nullptr && progress != nullptr);
    utf_scan_text text;
    text.out = out.get();
    text.progress = progress.get();
    text.progress_wanted = true;
    show_utf_scan_progress(1 << 20, 4 << 20, &text);  // within the first second
    EXPECT_EQ(stream_text(progress.get()), "");
    text.started -= std::chrono::seconds(2);
    show_utf_scan_progress(3 << 20, 4 << 20, &text);
    show_utf_scan_progress(4 << 20, 4 << 20, &text);  // too soon after the last
    const std::string shown = "\rrowlens: scanned 3 of 4 MiB (75%)";
    EXPECT_EQ(stream_text(progress.get()), shown);
    utf_scan_hit hit{};
    hit.table.rows = 2;
    hit.table.columns = 2;
    hit.table.table_size = 0x4a;
    hit.name = "Items";
    hit.extent = 0x52;
    hit.parent = -1;
    hit.file_size = 0x52;
    hit.path = "Items#1";
    write_utf_scan_text(hit, &text);
    clear_utf_scan_progress(text);  // cleared already
    EXPECT_EQ(stream_text(progress.get()), shown + "\r" + std::string(shown.size() - 1, ' ') + "\r");
    EXPECT_EQ(stream_text(out.get()), "0x00000000 Items rows 2 columns 2 size 0x0000004a extent 0x00000052 path Items#1\n");
}

TEST_F(Cli, ScanOfFilesTooShortForAMagicFindsNothing)
{
    for (const bytes& content : {bytes{}, bytes{'@', 'U', 'T'}, bytes{'@', 'U', 'T', 'F'}}) {
        SCOPED_TRACE(content.size());
        expect_listing(run({"--scan", fixture("short.bin", content)}), "");
    }
}

TEST_F(Cli, SummaryWhereNoTableStartsIsAReport)
{
    expect_report(run({"--summary", fixture("zeros.bin", bytes(64, 0))}), "",
                  R"(^rowgrid[a-z_]*:[0-9]+:query_utf_nofail: didn't find valid @UTF table where one was expected\n$)");
}

TEST_F(Cli, SummaryIntroducesEachNestedTableByItsPosition)
{
    const bytes input = bytes_of(bank_table());
    const std::string path = fixture("bank.utf", input);
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    // Each table's nine lines, as the library's summary writes them.
    auto summary_of = [stream](file_position at, int indent) {
        char* strings = load_utf_string_table(stream, at);
        const utf_header_summary summary = query_utf_summary(stream, at, strings);
        std::FILE* out = test_support::stream_of({});
        print_utf_summary(out, &summary, indent);
        free_utf_string_table(strings);
        const auto size = static_cast<std::size_t>(tell_position(out));
        std::string text(size, '\0');
        std::rewind(out);
        EXPECT_EQ(std::fread(text.data(), 1, size, out), size);
        std::fclose(out);
        return text;
    };
    const std::vector<std::size_t> magics = magics_in(input);
    ASSERT_EQ(magics.size(), 3u);
    std::string expected = banner + summary_of(0, 0);
    for (std::size_t depth = 1; depth <= 2; ++depth)
        expected += "\nnested table at 0x" + hex_position(magics[depth]) + ", depth " + std::to_string(depth) +
                    ":\n" + summary_of(static_cast<file_position>(magics[depth]), 4 * static_cast<int>(depth));
    std::fclose(stream);
    EXPECT_NE(expected.find("table: Tracks"), std::string::npos);
    const tool_run summary = run({"--summary", path});
    EXPECT_EQ(summary.out, expected);
    EXPECT_EQ(summary.status, 0);
}

TEST_F(Cli, SummaryGivesPositionsPastFourGiBWhole)
{
    // The summary of the table at 0, with every position moved by `at`, is
    // that of the same table far into a sparse file.
    const std::string near = fixture("bank.utf", bytes_of(bank_table()));
    const file_position at = (file_position{5} << 30) + 12345;
    const std::string far = scratch + "/far.bin";
    {
        std::FILE* out = std::fopen(far.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        bank_table().write(out, at);
        ASSERT_EQ(std::fclose(out), 0);
    }
    const tool_run there = run({"--summary", near});
    ASSERT_EQ(there.status, 0);
    std::string expected;
    const std::regex position(R"((at offset {11}0x|nested table at 0x)([0-9a-f]+))");
    auto last = there.out.cbegin();
    for (auto it = std::sregex_iterator(there.out.begin(), there.out.end(), position); it != std::sregex_iterator();
         ++it) {
        expected.append(last, (*it)[2].first);
        expected += hex_position(std::stoull((*it)[2].str(), nullptr, 16) + static_cast<std::uint64_t>(at));
        last = (*it)[2].second;
    }
    expected.append(last, there.out.cend());
    EXPECT_NE(expected.find("0x140003039"), std::string::npos);
    const tool_run summary = run({"--summary", far, "0x140003039"});
    EXPECT_EQ(summary.out, expected);
    EXPECT_EQ(summary.status, 0);
    std::filesystem::remove(far);
}

TEST_F(Cli, ScanNamesInJsonAreTextsOfTheJsonForm)
{
    // A name that is UTF-8 with control bytes and quotes, one that is not
    // UTF-8 (an overlong slash), and one beyond the string table of a table without rows.
    table quoted("a\"b\\c\x1b\xc3\xa9\x7f\xc2\x9b\xc2\xa0");
    quoted.column(0x50, "x").row({number(1)});
    table overlong("\xc0\xaf");
    overlong.column(0x50, "x").row({number(1)});
    table unnamed("Unnamed");
    unnamed.column(0x50, "x");
    bytes input = bytes_of(quoted);
    const bytes second = bytes_of(overlong);
    bytes third = bytes_of(unnamed);
    poke_32(third, at_name_offset, 0x1000);
    input.insert(input.end(), second.begin(), second.end());
    input.insert(input.end(), third.begin(), third.end());
    const tool_run scan = run({"--scan", "--json", fixture("names.utf", input)});
    EXPECT_EQ(scan.status, 0);
    const nlohmann::json hits = nlohmann::json::parse(scan.out);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].at("name"), "a\"b\\c\x1b\xc3\xa9\x7f\xc2\x9b\xc2\xa0");
    // The bytes that a terminal would obey stand escaped in the document.
    const std::string written = R"("name":"a\"b\\c\u001b)" "\xc3\xa9" R"(\u007f\u009b)" "\xc2\xa0\"";
    EXPECT_NE(scan.out.find(written), std::string::npos) << scan.out;
    EXPECT_EQ(hits[1].at("name"), nlohmann::json({{"bytes", "c0af"}}));
    EXPECT_TRUE(hits[2].at("name").is_null());
    EXPECT_EQ(hits[2].at("offset"), input.size() - third.size());
}

} // namespace
