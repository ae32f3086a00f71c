// The rowlens binary, run as a user runs it, on small tables from the
// builder: standard output compared exactly, standard error by pattern, and
// the exit status. The tool writes both streams in binary mode on Windows as
// well (use_binary_standard_streams), so the same bytes are expected on every
// platform, lines ending in "\n"; only the C runtime's error texts differ,
// and the patterns leave them open where they do.
#include "cli_support.h"
#include "platform.h"
#include "rowgrid.h"
#include "run_tool.h"
#include "sample_tables.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using rowlens_platform::tell_position;

namespace {

using namespace cli_support;

// ---- Listings -----------------------------------------------------------------
//
// The listing's formats are ListingFormat's, in-process; here only what the
// process shows: what reaches standard output before a report, a listing
// larger than a pipe holds, and the order of the two streams.

TEST_F(Cli, ValueReadPastTheEndComesAfterTheSecondKindMark)
{
    // The rows lie past the end of the file; codes 1, 3 and 5 write their
    // mark before the value is read.
    table second("Second");
    second.column(0x55, "delta").row({number(1)});
    bytes input = bytes_of(second);
    poke_32(input, at_rows_offset, 0x1000);
    expect_report(run({fixture("second.utf", input)}),
                  "{\n"
                  "  Second[0] = {\n"
                  "    00000000 55 delta = type 2 ",
                  R"(^util:[0-9]+:get_32_be:fread: unexpected EOF\n$)");
}

std::string long_row_listing(int rows, int i)
{
    return "  Big[" + std::to_string(i) + "] = {\n" +
           "    00000000 52 id = " + std::to_string(i) + "\n" +
           "    00000002 5a " + std::string(45, 'n') + " = \"r" + std::to_string(i) + "\"\n" +
           "    00000006 50 " + std::string(46, 'm') + " = " + std::to_string(i % 256) + "\n" +
           "    00000007 5a " + std::string(61, 'k') + " = \"" + (i == rows / 2 ? std::string(70000, 'x') : "") +
           "\"\n" + "  }\n";
}

TEST_F(Cli, ListsLongNamesLongTextsAndLongListings)
{
    const int rows = 2000;
    std::string listing = "{\n";
    for (int i = 0; i < rows; ++i)
        listing += long_row_listing(rows, i);
    listing += "}\n";
    expect_listing(run({fixture("long.utf", bytes_of(long_table(rows)))}), listing);
}

TEST_F(Cli, ReportAfterALongListingComesAfterAllOfIt)
{
    // The last row's text lies beyond the string table: everything before
    // its column head is listed first, on the one stream.
    const int rows = 2000;
    bytes input = bytes_of(long_table(rows));
    const std::size_t last_row = 8 + header_field(input, at_rows_offset) + std::size_t{11} * (rows - 1);
    poke_32(input, last_row + 2, 0x7fffffff);
    std::string listed = banner + "{\n";
    for (int i = 0; i < rows - 1; ++i)
        listed += long_row_listing(rows, i);
    listed += "  Big[1999] = {\n    00000000 52 id = 1999\n    00000002 5a " + std::string(45, 'n') + " = ";
    const tool_run merged = run_rowlens_merged({fixture("late.utf", input)}, scratch);
    ASSERT_GE(merged.out.size(), listed.size());
    EXPECT_TRUE(merged.out.compare(0, listed.size(), listed) == 0);
    EXPECT_TRUE(text_matches(merged.out.substr(listed.size()),
                             R"(^rowgrid:[0-9]+:analyze_utf: string offset beyond the string table\n$)"));
    EXPECT_EQ(merged.status, 1);
}

// ---- The command line -----------------------------------------------------------

// The usage report, whose second line says what is wrong: the hint as a
// literal text within the pattern.
std::string usage_report(const std::string& hint)
{
    std::string literal;
    for (const char c : hint) {
        if (std::strchr(R"(\^$.|?*+()[]{})", c) != nullptr)
            literal += '\\';
        literal += c;
    }
    return R"(^rowlens:[0-9]+:main: Incorrect program usage\nrowlens: )" + literal +
           R"(; try 'rowlens --help'\n\nusage: rowlens \[options\] file \[offset\]\n$)";
}

const std::string several_files = "several files are read by --scan and --check only";

TEST_F(Cli, WrongCommandLinesGiveTheBannerAndTheUsageWithWhatIsWrong)
{
    const std::string path = fixture("items.utf", bytes_of(items_table()));
    struct usage_case {
        std::vector<std::string> args;
        std::string hint;
    };
    const std::string out = scratch + "/out";
    for (const usage_case& c : std::vector<usage_case>{
             {{}, "FILE is missing"},
             {{"--summary"}, "FILE is missing"},
             {{"--bogus", path}, "unknown option '--bogus'"},
             {{"--bogus=1", path}, "unknown option '--bogus'"},
             {{path, "-x"}, "unknown option '-x'"},
             {{path, "--s"}, "ambiguous option '--s'"},  // the start of --summary and of --scan
             {{path, "--jsonx"}, "unknown option '--jsonx'"},
             {{path, "--summary=yes"}, "--summary takes no argument"},
             {{"---", path}, "unknown option '---'"},
             {{"--scan", "--json", "--extract", out, path}, "--scan --extract does not take --json"},
             {{"--summary", "--scan", path}, "--summary and --scan: one mode at a time"},
             {{"--check", "--find", "x", path}, "--check and --find: one mode at a time"},
             {{"--rows", "0:1", "--summary", path}, "--summary does not take --rows"},
             {{path, "--rows"}, "--rows needs FIRST:COUNT"},
             {{path, "--extract"}, "--extract needs DIR"},
             {{path, "--rows", "1:x"}, "--rows 1:x: \"x\" is not a number"},
             {{path, "--rows=x:1"}, "--rows x:1: \"x\" is not a number"},
             {{"--force", path}, "the listing does not take --force"},
             {{"--extract", out}, "FILE is missing"},
             {{"--json", "--extract", out, path}, "--extract does not take --json"},
             {{"--pack", out}, "FILE is missing"},
             {{"--append", "--extract", out, path}, "--extract does not take --append"},
             {{"--check", "--force", path}, "--check does not take --force"},
             {{"--check", "--pack", out, path}, "--check and --pack: one mode at a time"},
             {{"--check", "--rows", "0:1", path}, "--check does not take --rows"},
             {{"--key", "id", path}, "the listing does not take --key"},
             {{"--output", out, path}, "the listing does not take --output"},
             {{"--csv", "--json", path}, "--json and --csv: one form at a time"},
             {{"--csv", "--scan", path}, "--scan does not take --csv"},
             {{"--tsv", "--summary", path}, "--summary does not take --tsv"},
             {{"--columns", "id", path}, "--columns goes with --csv, --tsv or --json"},
             {{"--columns", "id", "--json", "--scan", path}, "--scan does not take --columns"},
             {{"--nested", path}, "the listing does not take --nested"},
             {{"--safe", path}, "--safe goes with --csv or --tsv"},
             {{"--safe", "--json", path}, "--safe goes with --csv or --tsv"},
             {{"--find", "a", "--number", "1", path}, "--find and --number: one search at a time"},
             {{"--diff", path}, "--diff compares two files, A and B"},
             {{"--diff", path, "0", path, "0", path}, "--diff compares A [OFFSET_A] B [OFFSET_B]"},
             {{"--table", "Items", path, "0"}, "--table PATH stands in place of OFFSET"},
             {{"--table", "Items", "--table", "Items", path}, "--table is given once"},
             {{path, "0", "1"}, several_files},  // FILE OFFSET and one operand more
             {{"--lines", path}, "--lines goes with --json"},  // of the rows
             {{"--lines", "--csv", path}, "--lines goes with --json"},
             {{"--lines", "--json", "--summary", path}, "--summary does not take --lines"},
             {{"--lines", "--json", "--check", path}, "--check does not take --lines"},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const tool_run refused = run(c.args);
        // --diff and --find end every report with their own status of trouble.
        const bool own_status = std::ranges::any_of(c.args, [](const std::string& arg) {
            return arg == "--diff" || arg == "--find";
        });
        EXPECT_EQ(refused.out, banner);
        EXPECT_TRUE(text_matches(refused.err, usage_report(c.hint)));
        EXPECT_EQ(refused.status, own_status ? 2 : 1);
    }
}

TEST_F(Cli, OffsetsAreParsedInBaseZero)
{
    // 32 bytes that are not a table, then the Items table at 0x20.
    bytes input(32, 0xee);
    const bytes items = bytes_of(items_table());
    input.insert(input.end(), items.begin(), items.end());
    const std::string path = fixture("at32.utf", input);
    for (const char* offset : {"0x20", "040", "32", "+32", " 0X20"}) {
        SCOPED_TRACE(offset);
        expect_listing(run({path, offset}), items_listing);
    }
    // No offset, and an empty one, mean position 0.
    for (const std::vector<std::string>& args : {std::vector<std::string>{path}, std::vector<std::string>{path, ""}})
        expect_listing(run(args), "{\n  not a @UTF table at 00000000\n}\n");
}

TEST_F(Cli, BadOffsetsEndBeforeTheFileIsOpened)
{
    // The file does not exist: the offset's report comes first.
    const std::string missing = scratch + "/missing.utf";
    const std::string bad_format = R"(^util:[0-9]+:read_long64: bad number format\n$)";
    for (const char* offset : {"0x20z", "32 ", "08", "-", "twelve"}) {
        SCOPED_TRACE(offset);
        expect_report(run({missing, offset}), "", bad_format);
    }
    expect_report(run({missing, "9223372036854775808"}), "", R"(^util:[0-9]+:read_long64:strtoll: [^\n]+\n$)");
    for (const char* offset : {"-1", "-0x10", " -5", "-9223372036854775808"}) {
        SCOPED_TRACE(offset);
        expect_report(run({missing, offset}), "", R"(^rowlens:[0-9]+:main: negative offset\n$)");
    }
}

TEST_F(Cli, ReachesATablePastTwoAndFourGiB)
{
    // Sparse files: the Items table after a hole of 2.25 GiB, and after one of 4 GiB and more.
    for (const file_position at : {file_position{0x90000000}, file_position{0x100000010}}) {
        SCOPED_TRACE(at);
        const std::string path = scratch + "/far.utf";
        std::FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        items_table().write(out, at);
        ASSERT_EQ(std::fclose(out), 0);
        char hex[32];
        std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(at));
        expect_listing(run({path, hex}), items_listing);
        expect_listing(run({path, std::to_string(at)}), items_listing);
        std::filesystem::remove(path);
    }
}

TEST_F(Cli, MissingFileIsReportedWithTheSystemsText)
{
    const char* const report = R"(^rowlens:[0-9]+:main:fopen: No such file or directory\n$)";
    expect_report(run({scratch + "/missing.utf"}), "", report);
    // The modes that take several files too: one file alone is the same
    // report, after the banner where the mode writes one (no JSON left open).
    for (const char* mode : {"--check", "--scan"})
        for (const bool json : {false, true}) {
            std::vector<std::string> args{mode};
            if (json)
                args.emplace_back("--json");
            args.push_back(scratch + "/missing.utf");
            const tool_run missing = run(args);
            EXPECT_EQ(missing.out, std::string(mode) == "--scan" && !json ? banner : "") << mode;
            EXPECT_TRUE(text_matches(missing.err, report)) << missing.err;
            EXPECT_EQ(missing.status, 1);
        }
}

TEST_F(Cli, OffsetsOutsideTheFileEndInTheMagicsRead)
{
    const std::string path = fixture("items.utf", bytes_of(items_table()));
    // Past what the file system lets a file grow to, up to the largest offset, as well.
    for (const char* offset : {"82", "81", "0x1000", "0x100000000000", "0x7fffffffffffffff"}) {
        SCOPED_TRACE(offset);
        expect_report(run({path, offset}), "{\n", R"(^util:[0-9]+:get_bytes:fread: unexpected EOF\n$)");
    }
    // Every mode that reads a table there says what it says of the first position past the end.
    for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{
             {"--json"}, {"--summary"}, {"--check"}, {"--extract", scratch + "/out"}}) {
        SCOPED_TRACE(mode[0]);
        std::vector<std::string> args = mode;
        args.push_back(path);
        args.push_back("82");
        const tool_run near = run(args);
        args.back() = "9223372036854775807";
        const tool_run far = run(args);
        EXPECT_EQ(near.status, 1);
        EXPECT_EQ(far.status, near.status);
        EXPECT_EQ(std::regex_replace(far.out, std::regex("7fffffffffffffff"), "00000052"), near.out);
        EXPECT_EQ(far.err, near.err);
    }
}

TEST_F(Cli, TruncatedFilesEndInTheReadThatMeetsTheEnd)
{
    struct cut {
        std::size_t length;
        const char* report;
    };
    for (const cut c : {cut{81, R"(^util:[0-9]+:get_bytes:fread: unexpected EOF\n$)"},   // in the string table
                        cut{33, R"(^util:[0-9]+:get_32_be:fread: unexpected EOF\n$)"},   // in a column's name offset
                        cut{30, R"(^util:[0-9]+:get_32_be:fread: unexpected EOF\n$)"},   // in the row count
                        cut{25, R"(^util:[0-9]+:get_16_be:fread: unexpected EOF\n$)"}}) { // in the column count
        SCOPED_TRACE(c.length);
        bytes items = bytes_of(items_table());
        items.resize(c.length);
        expect_report(run({fixture("cut.utf", items)}), "{\n", c.report);
    }
}

TEST_F(Cli, ReportComesAfterWhatWasListedOnOneStream)
{
    // A row width one short of the columns: the whole row is listed, then
    // the report follows it on the same stream.
    bytes items = bytes_of(items_table());
    poke_16(items, at_row_width, 5);
    const tool_run merged = run_rowlens_merged({fixture("narrow.utf", items)}, scratch);
    const std::string listed = banner +
                               "{\n"
                               "  Items[0] = {\n"
                               "    00000000 52 id = 1\n"
                               "    00000002 5a label = \"first\"\n"
                               "  }\n";
    ASSERT_GE(merged.out.size(), listed.size());
    EXPECT_EQ(merged.out.substr(0, listed.size()), listed);
    EXPECT_TRUE(text_matches(merged.out.substr(listed.size()),
                             R"(^rowgrid:[0-9]+:analyze_utf: column widths do not add up to row width\n$)"));
    EXPECT_EQ(merged.status, 1);
}

// ---- Options and operands ---------------------------------------------------------

// The header summary of the Items table at 0.
const std::string items_summary = "table: Items\n"
                                  "at offset           0x00000000 (size 0x0000004a)\n"
                                  "schema offset       0x00000018 (size 0x0000000a)\n"
                                  "rows offset         0x00000022 (size 0x0000000c)\n"
                                  "string table offset 0x0000002e (size 0x0000001c)\n"
                                  "data offset         0x0000004a (0x00000000)\n"
                                  "columns:            2\n"
                                  "rows:               2\n"
                                  "row width:          0x6 bytes\n";

struct option_case {
    std::vector<std::string> options;
    std::string output;  // the whole of standard output
};

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

TEST_F(Cli, OptionsStandBeforeOrAfterTheOperands)
{
    const std::string path = fixture("items.utf", bytes_of(items_table()));
    const std::string second_row = "{\n"
                                   "  Items[1] = {\n"
                                   "    00000000 52 id = 2\n"
                                   "    00000002 5a label = \"second\"\n"
                                   "  }\n"
                                   "}\n";
    // The JSON form as the library writes it.
    auto json_of = [&path](std::uint64_t first, std::uint64_t count, bool range) {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        std::FILE* out = test_support::stream_of({});
        if (range)
            write_utf_json_rows(in, 0, first, count, out);
        else
            write_utf_json(in, 0, out);
        std::fclose(in);
        std::string text(static_cast<std::size_t>(tell_position(out)), '\0');
        std::rewind(out);
        EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
        std::fclose(out);
        return text;
    };
    const std::string extracted = scratch + "/extracted";
    const std::vector<option_case> cases = {
        {{}, banner + items_listing},
        {{"--json"}, json_of(0, 0, false)},
        {{"--json", "--rows", "1:1"}, json_of(1, 1, true)},
        {{"--scan", "--json"},
         "[{\"file\":" + nlohmann::json(path).dump() + ",\"offset\":0,\"name\":\"Items\",\"path\":\"Items#1\",\"rows\":2,\"columns\":2,\"size\":74,\"extent\":82,\"depth\":0,"
         "\"parent\":null}]\n"},
        {{"--extract", extracted, "--force"}, banner},
        {{"--scan", "--extract", extracted + "-all", "--force"}, banner},
        {{"--extract", extracted + "-all", "--force", "--scan"}, banner},
        {{"--sum"}, banner + items_summary},  // the start of one option's name stands for it
        {{"--js", "--ro=1:1"}, json_of(1, 1, true)},
        {{"--summary"}, banner + items_summary},
        {{"--rows", "1:1"}, banner + second_row},
        {{"--rows=1:5"}, banner + second_row},
        {{"--rows", "0:0"}, banner + "{\n}\n"},
        {{"--scan"}, banner + "0x00000000 Items rows 2 columns 2 size 0x0000004a extent 0x00000052 path Items#1\n"},
    };
    for (const option_case& c : cases) {
        for (const std::vector<std::string>& args :
             {joined(c.options, {path}), joined({path}, c.options), joined(c.options, {"--", path})}) {
            SCOPED_TRACE(testing::PrintToString(args));
            const tool_run result = run(args);
            EXPECT_EQ(result.out, c.output);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
        }
    }
    const nlohmann::json document = nlohmann::json::parse(test_support::read_text(extracted + "/table.json"));
    EXPECT_EQ(document.at("name"), "Items");
    const nlohmann::json list = nlohmann::json::parse(test_support::read_text(extracted + "-all/scan.json"));
    EXPECT_EQ(list.at("tables").at(0).at("folder"), "0x00000000-Items");
    EXPECT_TRUE(std::filesystem::exists(extracted + "-all/0x00000000-Items/table.json"));
}

// The working directory for the length of a test, so that an operand can
// begin with "-".
struct working_directory {
    std::filesystem::path before = std::filesystem::current_path();
    explicit working_directory(const std::string& path) { std::filesystem::current_path(path); }
    ~working_directory() { std::filesystem::current_path(before); }
    working_directory(const working_directory&) = delete;
    working_directory& operator=(const working_directory&) = delete;
};

TEST_F(Cli, BadRowRangesAreReportedAfterTheBanner)
{
    const std::string path = fixture("items.utf", bytes_of(items_table()));
    struct range_case {
        const char* range;
        const char* report;
    };
    for (const range_case c : {range_case{"1", R"(^rowlens:[0-9]+:main: rows are FIRST:COUNT\n$)"},
                               range_case{"-1:2", R"(^rowlens:[0-9]+:main: negative row number or count\n$)"},
                               range_case{"0:-2", R"(^rowlens:[0-9]+:main: negative row number or count\n$)"}}) {
        SCOPED_TRACE(c.range);
        expect_report(run({path, "--rows", c.range}), "", c.report);
    }
    // A range past the end of the two rows lists none of them, as one of the
    // rows there does, and a line on standard error after it says why; the
    // end itself with COUNT 0 asks for nothing.
    struct past_case {
        std::vector<std::string> args;
        std::string out;
        std::string told;
    };
    for (const past_case& c : std::vector<past_case>{
             {{"--rows", "2:1"}, banner + "{\n}\n", "rowlens: --rows 2:1: the table has 2 rows\n"},
             {{"--rows", "3:0"}, banner + "{\n}\n", "rowlens: --rows 3:0: the table has 2 rows\n"},
             {{"--rows", "2:0"}, banner + "{\n}\n", ""},
             {{"--rows", "5:1", "--csv"}, "id,label\r\n", "rowlens: --rows 5:1: the table has 2 rows\n"},
             {{"--rows", "1:5", "--csv"}, "id,label\r\n2,second\r\n", ""},  // across the end: the rows there
         }) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        args.push_back(path);
        const tool_run listed = run(args);
        EXPECT_EQ(listed.out, c.out);
        EXPECT_EQ(listed.err, c.told);
        EXPECT_EQ(listed.status, 0);
    }
    const tool_run json = run({"--json", "--rows", "4:2", path});
    EXPECT_EQ(json.out, run({"--json", "--rows", "2:0", path}).out);
    EXPECT_EQ(json.err, "rowlens: --rows 4:2: the table has 2 rows\n");
    // A table cut short is reported where the listing meets the cut, after
    // what it wrote before it, with --rows as without.
    bytes cut = bytes_of(items_table());
    cut.resize(40);
    const std::string cut_path = fixture("cut.utf", cut);
    const tool_run whole = run({cut_path});
    ASSERT_EQ(whole.status, 1);
    EXPECT_EQ(whole.out, banner + "{\n");
    for (const char* form : {"--json", "--csv"}) {
        SCOPED_TRACE(form);
        const tool_run formed = run({cut_path, form});
        const tool_run ranged = run({cut_path, form, "--rows", "5:1"});
        EXPECT_EQ(ranged.out, formed.out);
        EXPECT_EQ(ranged.err, formed.err);
        EXPECT_EQ(ranged.status, 1);
    }
    const tool_run ranged = run({cut_path, "--rows", "5:1"});
    EXPECT_EQ(ranged.out, whole.out);
    EXPECT_EQ(ranged.err, whole.err);
}

TEST_F(Cli, DoubleDashEndsTheOptions)
{
    fixture("-items.utf", bytes_of(items_table()));
    const working_directory here(scratch);
    expect_report(run({"-items.utf"}), "", usage_report("unknown option '-i'"));
    expect_listing(run({"--", "-items.utf"}), items_listing);
    expect_listing(run({"--", "-items.utf", "0"}), items_listing);
    const tool_run summary = run({"--summary", "--", "-items.utf"});
    EXPECT_EQ(summary.out, banner + items_summary);
    EXPECT_EQ(summary.status, 0);
    // After "--" an option is an operand: here a second offset too many.
    expect_report(run({"--", "-items.utf", "0", "--summary"}), "", usage_report(several_files));
}

// --scan takes no OFFSET: a second operand that reads as a number is a file.
TEST_F(Cli, ScanReadsEveryOperandAsAFile)
{
    const std::string items = fixture("items.utf", bytes_of(items_table()));
    const working_directory here(scratch);
    const tool_run scan = run({"--scan", "items.utf", "0"});
    EXPECT_EQ(scan.out, banner + "items.utf: 0x00000000 Items rows 2 columns 2 size 0x0000004a extent 0x00000052 "
                                 "path Items#1\n0: cannot be read: fopen: " + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(scan.status, 1);
}

// The option names in a text: "-h" and "--name" where they stand as words.
std::set<std::string> option_names(const std::string& text)
{
    std::set<std::string> names;
    const std::regex option(R"((^|[\s,\[])(-h|--[a-z][a-z-]*))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        names.insert((*it)[2].str());
    return names;
}

TEST_F(Cli, HelpIsOnStandardOutputWithoutTheBannerAndAgreesWithTheManPage)
{
    const tool_run help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("usage: rowlens [options] FILE [OFFSET]\n")) << help.out;
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    // -h, and --help anywhere before a fault of the command line, print the same.
    const std::string path = fixture("items.utf", bytes_of(items_table()));
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-h"}, {path, "--help"}, {"--summary", "--help", "--bogus"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const tool_run again = run(args);
        EXPECT_EQ(again.out, help.out);
        EXPECT_EQ(again.status, 0);
    }
    // The man page's section of options names the same ones, its dashes escaped.
    std::string man = test_support::read_text(ROWLENS_MAN_PAGE);
    const std::size_t section = man.find("\n.SH OPTIONS\n");
    ASSERT_NE(section, std::string::npos);
    man = man.substr(section, man.find("\n.SH ", section + 1) - section);
    man = std::regex_replace(man, std::regex(R"(\\-)"), "-");
    man = std::regex_replace(man, std::regex(R"(\\f[BIRP])"), "");
    const std::set<std::string> in_help = option_names(help.out);
    EXPECT_TRUE(in_help.contains("--help") && in_help.contains("-h") && in_help.contains("--version"));
    EXPECT_EQ(option_names(man), in_help);
}

TEST_F(Cli, VersionIsTheBannersLineAndTheProjectsVersion)
{
    const tool_run version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out + "\n", banner);
    const std::string project = ROWLENS_PROJECT_VERSION;
    const std::string major_minor = project.substr(0, project.find('.', project.find('.') + 1));
    EXPECT_TRUE(version.out.starts_with("rowlens " + major_minor + " ")) << project;
}

// The library tells at run time the version that the tool it was built
// with prints, and the headers that this test was compiled against name.
TEST_F(Cli, TheLibrarysVersionIsTheTools)
{
    const tool_run version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("rowlens ") + rowlens_version() + "\n");
    EXPECT_STREQ(rowlens_version(), ROWLENS_VERSION_TEXT);
}

TEST_F(Cli, EveryModeReportsAStandardOutputThatRefusesItsWrites)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    const std::string path = fixture("items.utf", bytes_of(items_table()));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"--version"}, {path}, {"--json", path}, {"--summary", path}, {"--check", path}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const tool_run full = run_rowlens_into(args, "/dev/full", scratch);
        EXPECT_TRUE(text_matches(full.err, R"(^[a-z_]+:[0-9]+:[a-z_]+:f(write|flush): .*\n$)"));
        EXPECT_EQ(full.status, 1);
    }
}

TEST_F(Cli, ReadsStandardInputFromAPipeOrAFile)
{
    const bytes items = bytes_of(items_table());
    const std::string path = fixture("items.utf", items);
    const std::string piped(items.begin(), items.end());
    expect_listing(run_rowlens_with_input_file({"-"}, path, scratch), items_listing);
    expect_listing(run_rowlens_fed({"-"}, piped, scratch), items_listing);
    expect_listing(run_rowlens_fed({"-", "0x20"}, std::string(32, '\xee') + piped, scratch), items_listing);
    // Every mode reads it: a few of them, from a pipe.
    for (const option_case& c : std::vector<option_case>{
             {{"--summary", "-"}, banner + items_summary},
             {{"-", "--scan"}, banner + "0x00000000 Items rows 2 columns 2 size 0x0000004a extent 0x00000052 path Items#1\n"},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        const tool_run result = run_rowlens_fed(c.options, piped, scratch);
        EXPECT_EQ(result.out, c.output);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    const tool_run json = run_rowlens_fed({"--json", "--rows", "1:1", "-"}, piped, scratch);
    EXPECT_EQ(json.status, 0);
    const nlohmann::json document = nlohmann::json::parse(json.out);
    EXPECT_EQ(document.at("first_row"), 1);
    EXPECT_EQ(document.at("rows"), nlohmann::json::parse(R"([{"id": 2, "label": "second"}])"));
    // More than the copy's chunk, and nothing at all.
    const int rows = 2000;
    const bytes big = bytes_of(long_table(rows));
    std::string listing = "{\n";
    for (int i = 0; i < rows; ++i)
        listing += long_row_listing(rows, i);
    expect_listing(run_rowlens_fed({"-"}, std::string(big.begin(), big.end()), scratch), listing + "}\n");
    expect_report(run_rowlens_fed({"-"}, "", scratch), "{\n", R"(^util:[0-9]+:get_bytes:fread: unexpected EOF\n$)");
}

// ---- Texts on a terminal --------------------------------------------------------

// A name and texts that a terminal would obey: an OSC title, a screen clear,
// a line break, a tab, a backslash, DEL and C1 CSI in UTF-8, beside a UTF-8
// letter that is shown as it is.
table control_table()
{
    table t("T\x1b]0;x\x07");
    t.column(0x5a, "te\txt");
    t.row({text("a\x1b[2Jb\nc\\d\x7f\xc2\x9b\xc3\xa9\xe2\x80\xae\x9b")});
    return t;
}

TEST_F(Cli, ControlBytesAreEscapedOnATerminalAndExactElsewhere)
{
    const bytes input = bytes_of(control_table());
    const std::string path = fixture("controls.utf", input);
    const std::string raw = "{\n"
                            "  T\x1b]0;x\x07[0] = {\n"
                            "    00000000 5a te\txt = \"a\x1b[2Jb\nc\\d\x7f\xc2\x9b\xc3\xa9\xe2\x80\xae\x9b\"\n"
                            "  }\n"
                            "}\n";
    const std::string escaped = "{\n"
                                "  T\\x1b]0;x\\x07[0] = {\n"
                                "    00000000 5a te\\txt = \"a\\x1b[2Jb\\nc\\\\d\\x7f\\xc2\\x9b\xc3\xa9\\xe2\\x80\\xae\\x9b\"\n"
                                "  }\n"
                                "}\n";
    expect_listing(run({path}), raw);
    expect_listing(run_rowlens_into_pipe({path}, scratch), raw);
    char tail[64];
    const auto size = static_cast<unsigned>(header_field(input, at_table_size));
    std::snprintf(tail, sizeof tail, " rows 1 columns 1 size 0x%08x extent 0x%08x path ", size, size + 8);
    expect_listing(run_rowlens_into_pipe({"--scan", path}, scratch),
                   "0x00000000 T\x1b]0;x\x07" + std::string(tail) + "T\x1b]0;x\x07#1\n");
#ifndef _WIN32
    expect_listing(run_rowlens_on_terminal({path}, scratch), escaped);
    expect_listing(run_rowlens_on_terminal({"--scan", path}, scratch),
                   "0x00000000 T\\x1b]0;x\\x07" + std::string(tail) + "T\\x1b]0;x\\x07#1\n");
    // The summary's name as well; a pipe gets it as it is.
    const std::string summary = run_rowlens_on_terminal({"--summary", path}, scratch).out;
    EXPECT_TRUE(summary.starts_with(banner + "table: T\\x1b]0;x\\x07\n")) << summary;
#endif
    EXPECT_TRUE(run_rowlens_into_pipe({"--summary", path}, scratch).out.starts_with(banner + "table: T\x1b]0;x\x07\n"));
}

// The JSON form, CSV and TSV on a terminal: each piece of a text that the
// listing escapes there stands escaped in them too (JSON's own escapes for
// the controls, \u escapes for the bidirectional controls, the listing's
// escapes in CSV and TSV), in the table's name, a column's name (a row key)
// and a text cell; to a pipe each keeps the bytes that it writes to a file
// (where JSON escapes the controls, but not the bidirectional ones).
TEST_F(Cli, TheRowFormsEscapeOnATerminalWhatTheListingEscapes)
{
    const struct {
        const char* what;
        std::string piece;
        const char* json;  // as the JSON form writes it on a terminal
        const char* listed;  // as the listing, CSV and TSV show it there
        bool bidi;  // escaped by the JSON form on a terminal only
    } pieces[] = {
        {"an OSC title", "\x1b]0;x\x07", "\\u001b]0;x\\u0007", "\\x1b]0;x\\x07", false},
        {"DEL", "\x7f", "\\u007f", "\\x7f", false},
        {"CSI as UTF-8", "\xc2\x9b", "\\u009b", "\\xc2\\x9b", false},
        {"a right-to-left override", "\xe2\x80\xae", "\\u202e", "\\xe2\\x80\\xae", true},
        {"a left-to-right embedding", "\xe2\x80\xaa", "\\u202a", "\\xe2\\x80\\xaa", true},
        {"a pop directional isolate", "\xe2\x81\xa9", "\\u2069", "\\xe2\\x81\\xa9", true},
    };
    for (const auto& piece : pieces) {
        SCOPED_TRACE(piece.what);
        table t("T" + piece.piece);
        t.column(0x5a, "c" + piece.piece).row({text("v" + piece.piece + "\xc3\xa9")});
        const std::string path = fixture("pieces.utf", bytes_of(t));
        const struct {
            const char* form;
            std::vector<std::string> shown;  // on a terminal
        } forms[] = {
            {"--json", {std::string("\"name\":\"T") + piece.json + "\"", std::string("\"c") + piece.json + "\":\"v" + piece.json + "\xc3\xa9\""}},
            {"--csv", {std::string("c") + piece.listed + "\r\nv" + piece.listed + "\xc3\xa9\r\n"}},
            {"--tsv", {std::string("c") + piece.listed + "\nv" + piece.listed + "\xc3\xa9\n"}},
        };
        for (const auto& form : forms) {
            SCOPED_TRACE(form.form);
            const tool_run to_file = run({form.form, path});
            ASSERT_EQ(to_file.status, 0) << to_file.err;
            const bool json_escapes = std::string(form.form) == "--json" && !piece.bidi;
            EXPECT_EQ(to_file.out.find(piece.piece) == std::string::npos, json_escapes) << to_file.out;
            EXPECT_EQ(run_rowlens_into_pipe({form.form, path}, scratch).out, to_file.out);
#ifndef _WIN32
            const tool_run shown = run_rowlens_on_terminal({form.form, path}, scratch);
            EXPECT_EQ(shown.status, 0);
            EXPECT_EQ(shown.out.find(piece.piece), std::string::npos) << shown.out;
            for (const std::string& text : form.shown)
                EXPECT_NE(shown.out.find(text), std::string::npos) << text << "\n" << shown.out;
#endif
        }
    }
}

// ---- The samples ------------------------------------------------------------------

TEST_F(Cli, ListsEverySampleAsCommitted)
{
    int samples = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ROWLENS_SAMPLES)) {
        if (entry.path().extension() != ".utf")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::filesystem::path expected = entry.path();
        expected.replace_extension(".txt");
        ASSERT_TRUE(std::filesystem::exists(expected));
        const tool_run listed = run({entry.path().string()});
        EXPECT_EQ(listed.out, test_support::read_text(expected.string()));
        EXPECT_EQ(listed.err, "");
        EXPECT_EQ(listed.status, 0);
        ++samples;
    }
    EXPECT_EQ(samples, static_cast<int>(sample_tables().size()));
}

TEST(Samples, CommittedFilesAreWhatTheGeneratorWrites)
{
    for (const sample_table& sample : sample_tables()) {
        SCOPED_TRACE(sample.file_name);
        const std::string committed = test_support::read_text(std::string(ROWLENS_SAMPLES) + "/" + sample.file_name);
        const bytes generated = bytes_of(sample.table);
        EXPECT_EQ(bytes(committed.begin(), committed.end()), generated);
    }
}

// ---- Comparing two tables -------------------------------------------------------
//
// --diff as a user and git run it: its operands, its exit status (0 the
// same, 1 different, 2 trouble), and the external diff driver of the
// README's recipe in a git repository of its own.

bytes labelled_items(const std::string& second_label)
{
    table t("Items");
    t.column(0x52, "id").column(0x5a, "label");
    t.row({number(1), utf_builder::text("first")}).row({number(2), utf_builder::text(second_label)});
    return bytes_of(t);
}

TEST_F(Cli, DiffStatusTellsSameDifferentAndTrouble)
{
    const std::string a = fixture("a.utf", labelled_items("second"));
    const std::string b = fixture("b.utf", labelled_items("zweite"));
    const tool_run same = run({"--diff", a, a});
    EXPECT_EQ(same.out, "");
    EXPECT_EQ(same.status, 0);
    const tool_run different = run({"--diff", a, b});
    EXPECT_EQ(different.status, 1);
    EXPECT_NE(different.out.find("~Items[1].label: \"second\" -> \"zweite\"\n"), std::string::npos) << different.out;
    EXPECT_EQ(different.err, "");

    const tool_run missing = run({"--diff", a, scratch + "/none.utf"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(text_matches(missing.err, "rowlens:[0-9]+:main:fopen: .*\n"));
    bytes cut = labelled_items("second");
    cut.resize(cut.size() - 8);
    const tool_run malformed = run({"--diff", a, fixture("cut.utf", cut)});
    EXPECT_EQ(malformed.status, 2);
    EXPECT_TRUE(text_matches(malformed.err, ".*unexpected EOF\n")) << malformed.err;
    EXPECT_EQ(run({"--diff", a}).status, 2);
    EXPECT_EQ(run({"--diff", a, "0", b, "0", "0"}).status, 2);
    EXPECT_EQ(run({"--key", "id", a}).status, 1);  // --key is --diff's alone
}

// A [OFFSET_A] B [OFFSET_B]: of three operands, the second is an offset when
// it begins with a digit.
TEST_F(Cli, DiffOffsetsOfEitherSide)
{
    bytes shifted(16, 0);
    const bytes table_bytes = labelled_items("second");
    shifted.insert(shifted.end(), table_bytes.begin(), table_bytes.end());
    const std::string plain = fixture("plain.utf", table_bytes);
    const std::string at_16 = fixture("at16.utf", shifted);
    EXPECT_EQ(run({"--diff", at_16, "16", plain}).status, 0);
    EXPECT_EQ(run({"--diff", plain, at_16, "0x10"}).status, 0);
    EXPECT_EQ(run({"--diff", at_16, "16", at_16, "16"}).status, 0);
    const tool_run missing = run({"--diff", plain, at_16});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("-Items: table Items, 2 rows, 2 columns\n"), std::string::npos) << missing.out;
}

TEST_F(Cli, DiffJsonDocumentAndKey)
{
    const std::string a = fixture("a.utf", labelled_items("second"));
    const std::string b = fixture("b.utf", labelled_items("zweite"));
    const tool_run run_json = run({"--diff", "--json", "--key", "id", a, b});
    EXPECT_EQ(run_json.status, 1);
    const nlohmann::json document = nlohmann::json::parse(run_json.out);
    EXPECT_EQ(document.at("key"), nlohmann::json::array({"id"}));
    ASSERT_EQ(document.at("changes").size(), 1u);
    EXPECT_EQ(document.at("changes")[0].at("path"), "Items[1 id=2].label");
    EXPECT_EQ(document.at("changes")[0].at("at")[0].at("key"), nlohmann::json({{"id", 2}}));
}

#ifndef _WIN32
// The README's recipe: .gitattributes names the driver, whose command runs
// the comparison on the two versions that git hands it; its textconv
// alternative gives a line diff of the two listings.
TEST_F(Cli, DiffGitExternalDiffDriver)
{
    if (std::system("git --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "no git";
    const std::string repo = scratch + "/repo";
    std::filesystem::create_directories(repo);
    write_file(repo + "/items.utf", labelled_items("second"));
    const std::string tool_dir = std::filesystem::path(ROWLENS_BINARY).parent_path().string();
    const std::string git = "cd '" + repo + "' && PATH='" + tool_dir + "':\"$PATH\" HOME='" + repo +
                            "' TMPDIR='" + scratch + "' GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@t ";
    const std::string set_up =
        git + "init -q . && echo '*.utf diff=rowlens' > .gitattributes && " + git +
        "config diff.rowlens.command 'f() { rowlens --diff \"$2\" \"$5\"; [ $? -lt 2 ]; }; f' && " + git +
        "add . && " + git + "commit -q -m first";
    ASSERT_EQ(std::system(set_up.c_str()), 0);
    write_file(repo + "/items.utf", labelled_items("zweite"));
    const std::string shown = repo + "/../git-diff.txt";
    ASSERT_EQ(std::system((git + "diff > '" + shown + "'").c_str()), 0);
    const std::string text = test_support::read_text(shown);
    EXPECT_NE(text.find("+++ items.utf\n"), std::string::npos) << text;
    EXPECT_NE(text.find("~Items[1].label: \"second\" -> \"zweite\"\n"), std::string::npos) << text;

    ASSERT_EQ(std::system((git + "config diff.rowlens.textconv rowlens && " + git + "diff --no-ext-diff > '" + shown + "'").c_str()),
              0);
    const std::string lines = test_support::read_text(shown);
    std::string removed, added;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("-") && !line.starts_with("---"))
            removed += line + "\n";
        if (line.starts_with("+") && !line.starts_with("+++"))
            added += line + "\n";
    }
    EXPECT_NE(removed.find("second"), std::string::npos) << lines;
    EXPECT_NE(added.find("zweite"), std::string::npos) << lines;
    EXPECT_EQ(removed.find("first"), std::string::npos) << lines;
}
#endif

// ---- JSON for the summary and the check, several files ----------------------------

// Items with the text offset of row 1 beyond the string table, at byte 0x32.
bytes broken_items()
{
    bytes table = bytes_of(items_table());
    poke_32(table, 0x32, 0x100);
    return table;
}

// --json --lines: the table's fields and columns, then a row a line, with
// the row keys and values of the JSON document, --columns and --rows taken.
TEST_F(Cli, JsonLinesOfTheRows)
{
    const std::string path = fixture("items.utf", bytes_of(items_table()));
    const tool_run lines = run({"--json", "--lines", path});
    ASSERT_EQ(lines.status, 0) << lines.err;
    EXPECT_EQ(lines.out,
              "{\"offset\":0,\"name\":\"Items\",\"size\":74,\"rows_offset\":34,\"string_table_offset\":46,"
              "\"data_offset\":74,\"row_width\":6,\"row_count\":2,\"columns\":[{\"name\":\"id\",\"type\":82,"
              "\"storage\":\"per-row\",\"code\":2,\"row_offset\":0},{\"name\":\"label\",\"type\":90,"
              "\"storage\":\"per-row\",\"code\":10,\"row_offset\":2}]}\n"
              "{\"id\":1,\"label\":\"first\"}\n"
              "{\"id\":2,\"label\":\"second\"}\n");
    const tool_run chosen = run({"--json", "--lines", "--columns", "label", "--rows", "1:1", path});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_TRUE(test_support::text_matches(chosen.out, "\\{.*\"first_row\":1,.*\\}\n\\{\"label\":\"second\"\\}\n"))
        << chosen.out;
}

TEST_F(Cli, SummaryAndCheckAsJson)
{
    const std::string bank = std::string(ROWLENS_SAMPLES) + "/soundbank.utf";
    const tool_run summary = run({"--summary", "--json", bank});
    ASSERT_EQ(summary.status, 0) << summary.err;
    const nlohmann::json tables = nlohmann::json::parse(summary.out);
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0]["name"], "SoundBank");
    EXPECT_EQ(tables[0]["depth"], 0);
    EXPECT_EQ(tables[0]["offset"], 0);
    EXPECT_EQ(tables[0]["columns"], 12);
    EXPECT_EQ(tables[1]["name"], "Tracks");
    EXPECT_EQ(tables[1]["depth"], 1);
    EXPECT_EQ(tables[1]["offset"], 0x165);  // as the text summary and the scan place it
    EXPECT_EQ(tables[1]["rows"], 2);
    // Each size as the text summary gives it: the next region's offset less this one's.
    for (const nlohmann::json& t : tables) {
        EXPECT_EQ(t["schema_size"], t["rows_offset"].get<int>() - t["schema_offset"].get<int>());
        EXPECT_EQ(t["data_size"], t["size"].get<int>() - t["data_offset"].get<int>());
    }

    bytes header_fault = bytes_of(items_table());
    poke_32(header_fault, at_string_table_offset, 0x9999);
    table outside("Cells");
    outside.column(0x5b, "blob");
    outside.row({data_at(0x100, 4)});
    struct check_case {
        bytes table;
        nlohmann::json problem;
    };
    const std::vector<check_case> cases = {
        {broken_items(),
         {{"table", 0}, {"row", 1}, {"column", 1}, {"column_name", "label"}, {"field", "string_offset"}, {"byte", 0x32},
          {"text", "the text offset 0x00000100 lies beyond the string table (size 0x0000001c)"}}},
        {header_fault,
         {{"table", 0}, {"row", nullptr}, {"column", nullptr}, {"field", "string_table_offset"}, {"byte", 12}}},
        {bytes_of(outside),
         {{"table", 0}, {"row", 0}, {"column", 0}, {"column_name", "blob"}, {"field", "data_offset"},
          {"byte", 32 + outside.schema_size()}}},
    };
    for (const check_case& c : cases) {
        const std::string path = fixture("broken.utf", c.table);
        const tool_run check = run({"--check", "--json", path});
        EXPECT_EQ(check.status, 1);
        const nlohmann::json result = nlohmann::json::parse(check.out);
        EXPECT_EQ(result["file"], path);
        EXPECT_EQ(result["count"], 1);
        ASSERT_EQ(result["problems"].size(), 1u) << check.out;
        for (const auto& [key, value] : c.problem.items())
            EXPECT_EQ(result["problems"][0][key], value) << key;
    }
    const tool_run sound = run({"--check", "--json", bank});
    EXPECT_EQ(sound.status, 0);
    EXPECT_EQ(sound.out, "{\"file\":" + nlohmann::json(bank).dump() + ",\"offset\":0,\"problems\":[],\"count\":0}\n");
}

TEST_F(Cli, ScanAndCheckTakeSeveralFilesOneOfThemMissing)
{
    const std::string items = fixture("items.utf", bytes_of(items_table()));
    const std::string broken = fixture("broken.utf", broken_items());
    const std::string missing = scratch + "/missing.utf";

    // Paths as patterns: a Windows path's backslashes and drive colon match themselves.
    const auto literal = [](const std::string& text) {
        std::string pattern;
        for (const char c : text)
            pattern += std::string(std::strchr("\\^$.|?*+()[]{}", c) != nullptr ? "\\" : "") + c;
        return pattern;
    };
    const tool_run check = run({"--check", items, broken, missing});
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(text_matches(check.out, "^" + literal(items) + ": ok\n" + literal(broken) +
                                        ": table at 0x00000000, row 1, column 1 \"label\", byte 0x00000032: the text "
                                        "offset [^\n]*\n" +
                                        literal(missing) + ": cannot be read: fopen: [^\n]+\n$"));
    const tool_run sound = run({"--check", items, items});
    EXPECT_EQ(sound.out, items + ": ok\n" + items + ": ok\n");
    EXPECT_EQ(sound.status, 0);
    // Two operands are a file and an offset where the second reads as one.
    EXPECT_EQ(run({"--check", items, "0x0"}).out, "ok\n");

    const tool_run json_check = run({"--check", "--json", missing, broken});
    EXPECT_EQ(json_check.status, 1);
    std::vector<nlohmann::json> results;
    for (std::size_t at = 0, end = 0; (end = json_check.out.find('\n', at)) != std::string::npos; at = end + 1)
        results.push_back(nlohmann::json::parse(json_check.out.substr(at, end - at)));
    ASSERT_EQ(results.size(), 2u) << json_check.out;
    EXPECT_EQ(results[0]["file"], missing);
    EXPECT_TRUE(text_matches(results[0]["error"].get<std::string>(), "^fopen: .+$"));
    EXPECT_EQ(results[1]["file"], broken);
    EXPECT_EQ(results[1]["count"], 1);

    const tool_run scan = run({"--scan", "--json", items, missing, broken});
    EXPECT_EQ(scan.status, 1);
    const nlohmann::json found = nlohmann::json::parse(scan.out);
    // The listing refuses the broken table, so the scan finds none in it.
    ASSERT_EQ(found.size(), 2u) << scan.out;
    EXPECT_EQ(found[0]["file"], items);
    EXPECT_EQ(found[0]["name"], "Items");
    EXPECT_EQ(found[1]["file"], missing);
    EXPECT_TRUE(found[1].contains("error"));

    const tool_run lines = run({"--scan", items, items});
    EXPECT_EQ(lines.out, banner + items + ": 0x00000000 Items rows 2 columns 2 size 0x0000004a extent 0x00000052 path Items#1\n" + items +
                             ": 0x00000000 Items rows 2 columns 2 size 0x0000004a extent 0x00000052 path Items#1\n");
    EXPECT_EQ(lines.status, 0);

    // The other modes read one file and refuse more by name.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {items, "0", items},
             {"--summary", items, items, items},
             {"--json", items, "0", items},
             {"--csv", items, items, items},
             {"--pack", scratch + "/out", items, "0", "1"},  // one offset at most
         }) {
        SCOPED_TRACE(testing::PrintToString(args));
        const tool_run refused = run(args);
        EXPECT_TRUE(text_matches(refused.err, usage_report(several_files)));
        EXPECT_EQ(refused.status, 1);
    }
}

// --apply into a new file, or back into FILE at its offset; with a
// conflict, status 1 and FILE untouched unless conflicts are skipped.
TEST_F(Cli, DiffAppliedByTheTool)
{
    const std::string a = fixture("a.utf", labelled_items("second"));
    const std::string b = fixture("b.utf", labelled_items("zweite"));
    const std::string patch = scratch + "/patch.json";
    ASSERT_TRUE(write_file(patch, bytes_of_text(run({"--diff", "--json", "--key", "id", a, b}).out)));

    const tool_run into_new = run({"--apply", patch, "--output", scratch + "/new.utf", a});
    EXPECT_EQ(into_new.status, 0) << into_new.err;
    EXPECT_EQ(into_new.out, "1 changes applied, 0 skipped: " + scratch + "/new.utf\n");
    EXPECT_EQ(run({"--diff", b, scratch + "/new.utf"}).status, 0);

    const std::string copy = fixture("copy.utf", labelled_items("second"));
    EXPECT_EQ(run({"--apply", patch, copy}).status, 0);
    EXPECT_EQ(run({"--diff", b, copy}).status, 0);

    const std::string other = fixture("other.utf", labelled_items("other"));
    const tool_run refused = run({"--apply", patch, other});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(text_matches(refused.err, "conflict: Items\\[1 id=2\\]\\.label: the value there is \"other\", not \"second\"\n"
                                          "rowlens:[0-9]+:main: 1 conflicts: nothing written\n"))
        << refused.err;
    const bytes other_bytes = labelled_items("other");
    EXPECT_EQ(test_support::read_text(other), std::string(other_bytes.begin(), other_bytes.end()));
    const tool_run skipped = run({"--apply", patch, "--skip-conflicts", other});
    EXPECT_EQ(skipped.status, 0);
    EXPECT_EQ(skipped.out, "0 changes applied, 1 skipped: " + other + "\n");

    bytes inside(16, 0);
    const bytes table_bytes = labelled_items("second");
    inside.insert(inside.end(), table_bytes.begin(), table_bytes.end());
    const std::string inside_path = fixture("inside.utf", inside);
    const tool_run written_back = run({"--apply", patch, inside_path, "16"});
    EXPECT_EQ(written_back.status, 0) << written_back.err;
    EXPECT_EQ(run({"--diff", inside_path, "16", b}).status, 0);
    EXPECT_EQ(test_support::read_text(inside_path).substr(0, 16), std::string(16, '\0'));
}

} // namespace
