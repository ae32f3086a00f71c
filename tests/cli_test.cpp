// The rowlens binary, run as a user runs it, on small tables from the
// builder: standard output compared exactly, standard error by pattern, and
// the exit status. The tool writes both streams in binary mode on Windows as
// well (use_binary_standard_streams), so the same bytes are expected on every
// platform, lines ending in "\n"; only the C runtime's error texts differ,
// and the patterns leave them open where they do.
#include "run_tool.h"
#include "sample_tables.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace utf_builder;
using test_support::text_matches;
using bytes = std::vector<std::uint8_t>;

const std::string banner = "rowlens 0.7 beta 3\n\n";

// A directory of the running test's own, so that tests can run in parallel.
std::string scratch_directory()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    const std::filesystem::path directory = std::filesystem::path(ROWLENS_SCRATCH) / name;
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    return directory.string();
}

class Cli : public testing::Test {
protected:
    std::string scratch = scratch_directory();

    // Writes a fixture into the scratch directory and returns its path.
    std::string fixture(const std::string& name, const bytes& content) const
    {
        const std::string path = scratch + "/" + name;
        EXPECT_TRUE(write_file(path, content)) << path;
        return path;
    }

    tool_run run(const std::vector<std::string>& args) const { return run_rowlens(args, scratch); }
};


void expect_listing(const tool_run& run, const std::string& listing)
{
    EXPECT_EQ(run.out, banner + listing);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

void expect_report(const tool_run& run, const std::string& listed, const std::string& report)
{
    EXPECT_EQ(run.out, banner + listed);
    EXPECT_TRUE(text_matches(run.err, report));
    EXPECT_EQ(run.status, 1);
}

std::uint32_t header_field(const bytes& table_bytes, std::size_t at)
{
    return std::uint32_t{table_bytes.at(at)} << 24 | std::uint32_t{table_bytes.at(at + 1)} << 16 |
           std::uint32_t{table_bytes.at(at + 2)} << 8 | table_bytes.at(at + 3);
}

// ---- Listings -----------------------------------------------------------------

TEST_F(Cli, ListsTheItemsTable)
{
    expect_listing(run({fixture("items.utf", bytes_of(items_table()))}), items_listing);
}

// A column of each kind after a 2-byte one, in a table at 0 whose data area
// begins at 0x52 (data offset 0x4a): the table's name is padded to make it so.
struct kind_case {
    std::uint8_t type;
    const char* name;
    std::optional<cell> constant;
    std::optional<cell> per_row;
    std::string lines;  // the column's lines, as listed
};

TEST_F(Cli, ListsColumnsOfEveryOtherKind)
{
    const std::vector<kind_case> cases = {
        {0x30, "flag", number(7), std::nullopt, "    00000002 30 flag = constant 7\n"},
        {0x1a, "note", std::nullopt, std::nullopt, "    00000002 1a note = UNDEFINED\n"},
        {0x55, "delta", std::nullopt, number(0xffffffff), "    00000002 55 delta = type 2 -1\n"},
        {0x56, "total", std::nullopt, number(32), "    00000002 56 total = 0x20\n"},
        {0x58, "ratio", std::nullopt, real(1.5f), "    00000002 58 ratio = 1.500000\n"},
        {0x5b, "blob", std::nullopt, data(bytes(16, 0x5a)),
         "    00000002 5b blob = [0x00000000] (size 0x00000010)\n"
         "    {\n"
         "      not a @UTF table at 00000052\n"
         "    }\n"},
    };
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto build = [&c](const std::string& table_name) {
            table kinds(table_name);
            kinds.column(0x52, "id");
            if (c.constant)
                kinds.constant(c.type, c.name, *c.constant);
            else
                kinds.column(c.type, c.name);
            std::vector<cell> cells = {number(1)};
            if (c.per_row)
                cells.push_back(*c.per_row);
            kinds.row(cells);
            return bytes_of(kinds);
        };
        std::string table_name = "Kinds";
        while (header_field(build(table_name), at_data_offset) < 0x4a)
            table_name += '_';
        const bytes input = build(table_name);
        ASSERT_EQ(header_field(input, at_data_offset), 0x4au);
        expect_listing(run({fixture("kinds.utf", input)}),
                       "{\n  " + table_name + "[0] = {\n    00000000 52 id = 1\n" + c.lines + "  }\n}\n");
    }
}

TEST_F(Cli, ListsADataCellThatIsNotATableAndOneOfSizeZero)
{
    // Cells are tried as tables only when they are not empty.
    table blocks("SoundBlocks");
    blocks.column(0x52, "id").column(0x5b, "blob");
    blocks.row({number(1), data(bytes(16, 0))}).row({number(2), data_at(0, 0)});
    const bytes input = bytes_of(blocks);
    ASSERT_EQ(header_field(input, at_data_offset), 0x4au);
    expect_listing(run({fixture("blocks.utf", input)}),
                   "{\n"
                   "  SoundBlocks[0] = {\n"
                   "    00000000 52 id = 1\n"
                   "    00000002 5b blob = [0x00000000] (size 0x00000010)\n"
                   "    {\n"
                   "      not a @UTF table at 00000052\n"
                   "    }\n"
                   "  }\n"
                   "  SoundBlocks[1] = {\n"
                   "    00000000 52 id = 2\n"
                   "    00000002 5b blob = [0x00000000] (size 0x00000000)\n"
                   "  }\n"
                   "}\n");
}

TEST_F(Cli, FormatsEveryTypeCode)
{
    table values("Values");
    values.column(0x50, "u8").column(0x51, "u8b").column(0x52, "u16").column(0x53, "u16b");
    values.column(0x54, "s32").column(0x55, "s32b").column(0x56, "u64").column(0x58, "f32").column(0x5a, "text");
    values.row({number(0), number(0), number(0), number(0), number(0), number(0), number(0), real(0.0f),
                text("")});
    values.row({number(255), number(128), number(65535), number(32768), number(0xffffffff),
                number(0x80000000), number(0xffffffffffffffff), real(-0.25f), text("a \"quoted\" word")});
    values.row({number(1), number(2), number(0x1234), number(7), number(0x7fffffff), number(42),
                number(0xdeadbeefcafef00d), real(3.14159265f), text("x")});
    values.row({number(0x7f), number(1), number(1), number(1), number(0x80000000), number(0xffffff85),
                number(0x100000000), real(1e10f), text("last")});
    expect_listing(run({fixture("values.utf", bytes_of(values))}),
                   "{\n"
                   "  Values[0] = {\n"
                   "    00000000 50 u8 = 0\n"
                   "    00000001 51 u8b = type 2 0\n"
                   "    00000002 52 u16 = 0\n"
                   "    00000004 53 u16b = type 2 0\n"
                   "    00000006 54 s32 = 0\n"
                   "    0000000a 55 s32b = type 2 0\n"
                   "    0000000e 56 u64 = 0x0\n"
                   "    00000016 58 f32 = 0.000000\n"
                   "    0000001a 5a text = \"\"\n"
                   "  }\n"
                   "  Values[1] = {\n"
                   "    00000000 50 u8 = 255\n"
                   "    00000001 51 u8b = type 2 128\n"
                   "    00000002 52 u16 = 65535\n"
                   "    00000004 53 u16b = type 2 32768\n"
                   "    00000006 54 s32 = -1\n"
                   "    0000000a 55 s32b = type 2 -2147483648\n"
                   "    0000000e 56 u64 = 0xffffffffffffffff\n"
                   "    00000016 58 f32 = -0.250000\n"
                   "    0000001a 5a text = \"a \"quoted\" word\"\n"
                   "  }\n"
                   "  Values[2] = {\n"
                   "    00000000 50 u8 = 1\n"
                   "    00000001 51 u8b = type 2 2\n"
                   "    00000002 52 u16 = 4660\n"
                   "    00000004 53 u16b = type 2 7\n"
                   "    00000006 54 s32 = 2147483647\n"
                   "    0000000a 55 s32b = type 2 42\n"
                   "    0000000e 56 u64 = 0xdeadbeefcafef00d\n"
                   "    00000016 58 f32 = 3.141593\n"
                   "    0000001a 5a text = \"x\"\n"
                   "  }\n"
                   "  Values[3] = {\n"
                   "    00000000 50 u8 = 127\n"
                   "    00000001 51 u8b = type 2 1\n"
                   "    00000002 52 u16 = 1\n"
                   "    00000004 53 u16b = type 2 1\n"
                   "    00000006 54 s32 = -2147483648\n"
                   "    0000000a 55 s32b = type 2 -123\n"
                   "    0000000e 56 u64 = 0x100000000\n"
                   "    00000016 58 f32 = 10000000000.000000\n"
                   "    0000001a 5a text = \"last\"\n"
                   "  }\n"
                   "}\n");
}

TEST_F(Cli, ListsConstantsAndUndefinedColumnsAtTheRunningOffset)
{
    // Constants and undefined columns take no room: before the first
    // per-row column they stand at 00000000, after it at its width.
    table voice("Voice");
    voice.constant(0x30, "channels", number(2))
        .constant(0x3a, "codec", text("adx"))
        .column(0x12, "reserved")
        .column(0x54, "samples")
        .constant(0x36, "rate", number(48000))
        .column(0x1b, "extra")
        .constant(0x3b, "none", data_at(0, 0));
    voice.row({number(1024)}).row({number(0xfffffc00)});
    expect_listing(run({fixture("voice.utf", bytes_of(voice))}),
                   "{\n"
                   "  Voice[0] = {\n"
                   "    00000000 30 channels = constant 2\n"
                   "    00000000 3a codec = constant \"adx\"\n"
                   "    00000000 12 reserved = UNDEFINED\n"
                   "    00000000 54 samples = 1024\n"
                   "    00000004 36 rate = constant 0xbb80\n"
                   "    00000004 1b extra = UNDEFINED\n"
                   "    00000004 3b none = constant [0x00000000] (size 0x00000000)\n"
                   "  }\n"
                   "  Voice[1] = {\n"
                   "    00000000 30 channels = constant 2\n"
                   "    00000000 3a codec = constant \"adx\"\n"
                   "    00000000 12 reserved = UNDEFINED\n"
                   "    00000000 54 samples = -1024\n"
                   "    00000004 36 rate = constant 0xbb80\n"
                   "    00000004 1b extra = UNDEFINED\n"
                   "    00000004 3b none = constant [0x00000000] (size 0x00000000)\n"
                   "  }\n"
                   "}\n");
}

TEST_F(Cli, ListsNestedTablesInPlaceFourSpacesDeeper)
{
    table tracks("Tracks");
    tracks.column(0x50, "channel").row({number(0)}).row({number(1)});
    table cues("Cues");
    cues.column(0x5a, "name").column(0x5b, "tracks");
    cues.row({text("intro"), data(tracks)});
    table bank("Bank");
    bank.column(0x52, "id").column(0x5b, "cues").column(0x50, "after");
    bank.row({number(9), data(cues), number(3)});
    const bytes input = bytes_of(bank);
    // Where each table's data area begins, for the offsets of its cells.
    EXPECT_EQ(header_field(input, at_data_offset) + 8, 0x4du);
    expect_listing(run({fixture("bank.utf", input)}),
                   "{\n"
                   "  Bank[0] = {\n"
                   "    00000000 52 id = 9\n"
                   "    00000002 5b cues = [0x00000000] (size 0x00000083)\n"
                   "    {\n"
                   "      Cues[0] = {\n"
                   "        00000000 5a name = \"intro\"\n"
                   "        00000004 5b tracks = [0x00000000] (size 0x00000036)\n"
                   "        {\n"
                   "          Tracks[0] = {\n"
                   "            00000000 50 channel = 0\n"
                   "          }\n"
                   "          Tracks[1] = {\n"
                   "            00000000 50 channel = 1\n"
                   "          }\n"
                   "        }\n"
                   "      }\n"
                   "    }\n"
                   "    0000000a 50 after = 3\n"
                   "  }\n"
                   "}\n");
}

TEST_F(Cli, ListsAConstantDataCellsTableUnderEveryRow)
{
    table inner("Inner");
    inner.column(0x50, "x").row({number(5)});
    table outer("Outer");
    outer.constant(0x3b, "shared", data(inner)).column(0x50, "n");
    outer.row({number(0)}).row({number(1)});
    std::string rows;
    for (const char* n : {"0", "1"})
        rows += std::string("  Outer[") + n +
                "] = {\n"
                "    00000000 3b shared = constant [0x00000000] (size 0x0000002e)\n"
                "    {\n"
                "      Inner[0] = {\n"
                "        00000000 50 x = 5\n"
                "      }\n"
                "    }\n"
                "    00000000 50 n = " + n + "\n"
                "  }\n";
    expect_listing(run({fixture("outer.utf", bytes_of(outer))}), "{\n" + rows + "}\n");
}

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

// Long enough to pass every buffer of the listing: column names on both
// sides of 64 bytes of line head, a text of more than 64 KiB, and a listing
// of some hundred KiB.
table long_table(int rows)
{
    table big("Big");
    big.column(0x52, "id")
        .column(0x5a, std::string(45, 'n'))
        .column(0x50, std::string(46, 'm'))
        .column(0x5a, std::string(61, 'k'));
    for (int i = 0; i < rows; ++i)
        big.row({number(static_cast<std::uint64_t>(i)), text("r" + std::to_string(i)),
                 number(static_cast<std::uint64_t>(i % 256)), text(i == rows / 2 ? std::string(70000, 'x') : "")});
    return big;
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

TEST_F(Cli, WrongArgumentCountsGiveTheBannerAndTheUsage)
{
    const std::string usage =
        R"(^rowlens:[0-9]+:main: Incorrect program usage\n\nusage: rowgrid file \[offset\]\n$)";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"a.utf", "0", "extra"}}) {
        SCOPED_TRACE(args.size());
        expect_report(run(args), "", usage);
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
    const std::string bad_format = R"(^util:[0-9]+:read_long: bad number format\n$)";
    for (const char* offset : {"0x20z", "32 ", "08", "-", "twelve"}) {
        SCOPED_TRACE(offset);
        expect_report(run({missing, offset}), "", bad_format);
    }
    expect_report(run({missing, "4294967296"}), "", R"(^util:[0-9]+:read_long:strtol: [^\n]+\n$)");
}

TEST_F(Cli, MissingFileIsReportedWithTheSystemsText)
{
    expect_report(run({scratch + "/missing.utf"}), "",
                  R"(^rowlens:[0-9]+:main:fopen: No such file or directory\n$)");
}

TEST_F(Cli, OffsetsOutsideTheFileEndInTheMagicsRead)
{
    const std::string path = fixture("items.utf", bytes_of(items_table()));
    for (const char* offset : {"82", "81", "0x1000"}) {
        SCOPED_TRACE(offset);
        expect_report(run({path, offset}), "{\n", R"(^util:[0-9]+:get_bytes:fread: unexpected EOF\n$)");
    }
    expect_report(run({path, "-1"}), "{\n", R"(^util:[0-9]+:get_bytes_seek:fseek: Invalid argument\n$)");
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

} // namespace
