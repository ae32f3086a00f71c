// The layout check: each kind of problem on a builder table with poked
// bytes, with its table, row, column and byte; every problem of a table, a
// flood cut short, and nested tables checked in their cells.
#include "rowgrid.h"
#include "sample_tables.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace utf_builder;
using test_support::stream_of;
using test_support::text_matches;
using bytes = std::vector<std::uint8_t>;

struct check_run {
    std::uint64_t problems;
    std::string lines;
};

check_run check(const bytes& input, file_position offset = 0)
{
    std::FILE* stream = stream_of(input);
    std::FILE* out = temporary_stream();
    check_run run{check_utf(stream, offset, out), {}};
    std::rewind(out);
    std::string text(1 << 20, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    std::fclose(stream);
    run.lines = text;
    return run;
}

// The Items table: header, schema 32..41 (id at 32, label at 37), rows at 42
// and 48 (label cells at 44 and 50), string table 54..81
// ("Items\0id\0label\0first\0second\0"), no data; table size 74.
struct poke {
    std::size_t at;
    bytes value;
};

bytes be32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

struct check_case {
    const char* what;
    std::vector<poke> pokes;
    std::size_t cut;     // the file's length afterwards; 0: as it is
    std::string lines;   // a pattern for the whole output
};

TEST(Check, EachKindOfProblemWithItsPlace)
{
    const std::string t = "table at 0x00000000, ";
    const std::vector<check_case> cases = {
        {"a sound table", {}, 0, "ok\n"},
        {"no magic", {{0, {'X'}}}, 0, t + "byte 0x00000000: no @UTF table: the bytes there are not \"@UTF\"\n"},
        {"a header cut short", {}, 20, t + "byte 0x00000000: the 32-byte header runs past the file's end\n"},
        {"a header cut short in its magic", {}, 3, t + "byte 0x00000000: the 32-byte header runs past the file's end\n"},
        {"a header cut short after a byte", {}, 1, t + "byte 0x00000000: the 32-byte header runs past the file's end\n"},
        {"a file of 2 bytes that are no magic", {{1, {'X'}}}, 2,
         t + "byte 0x00000000: no @UTF table: the bytes there are not \"@UTF\"\n"},
        {"a table size past the file", {{at_table_size, be32(0x1000)}}, 0,
         t + "byte 0x00000004: the table size 0x00001000 runs past the file's end \\(0x0000004a bytes .*\\)\n"},
        {"a table size before the data area", {{at_table_size, be32(70)}}, 0,
         t + "byte 0x00000004: the table size 0x00000046 ends before the data area's offset 0x0000004a\n"},
        {"rows inside the schema", {{at_rows_offset, be32(30)}}, 0,
         t + "byte 0x00000008: the rows offset 0x0000001e lies before the end of the schema \\(0x00000022\\)\n"},
        {"a data area inside the string table", {{at_data_offset, be32(40)}}, 0,
         t + "byte 0x00000010: the data area offset 0x00000028 lies before the string table offset "
             "\\(0x0000002e\\)\n"},
        {"rows past the table's end", {{at_rows_offset, be32(0x01000022)}}, 0,
         t + "byte 0x00000008: the rows offset 0x01000022 lies beyond the table's end \\(0x0000004a\\)\n"},
        {"more rows than the rows region holds", {{at_rows, be32(3)}}, 0,
         t + "byte 0x0000001c: 3 rows of 6 bytes \\(0x00000012\\) do not fit the rows region \\(0x0000000c bytes\\)\n"},
        {"widths that do not add up", {{at_row_width, {0, 5}}}, 0,
         t + "byte 0x0000001a: the per-row columns' widths add up to 6 bytes, the row width is 5\n"},
        {"an unknown storage class", {{37, {0x2a}}}, 0,
         t + "column 1 \"label\", byte 0x00000025: storage class 2 is none of 1 \\(undefined\\), 3 \\(constant\\), "
             "5 \\(per-row\\)\n"},
        {"an unknown type code", {{32, {0x57}}}, 0,
         t + "column 0 \"id\", byte 0x00000020: type code 7 is none that the format has\n"},
        {"a table name past the string table", {{at_name_offset, be32(0x50)}}, 0,
         t + "byte 0x00000014: the table name offset 0x00000050 lies beyond the string table \\(size 0x0000001c\\)\n"},
        {"a column name past the string table", {{38, be32(28)}}, 0,
         t + "column 1, byte 0x00000026: the column name offset 0x0000001c lies beyond the string table "
             "\\(size 0x0000001c\\)\n"},
        {"a string cell past the string table", {{50, be32(0x100)}}, 0,
         t + "row 1, column 1 \"label\", byte 0x00000032: the text offset 0x00000100 lies beyond the string table "
             "\\(size 0x0000001c\\)\n"},
        {"a text without its zero byte", {{81, {'x'}}}, 0,
         t + "row 1, column 1 \"label\", byte 0x00000032: the text at string offset 0x00000015 has no terminating "
             "zero byte in the string table\n"},
        {"every problem of a table", {{at_name_offset, be32(0x50)}, {44, be32(0x60)}, {50, be32(0x70)}}, 0,
         t + "byte 0x00000014: the table name offset 0x00000050 .*\n" + t +
             "row 0, column 1 \"label\", byte 0x0000002c: the text offset 0x00000060 .*\n" + t +
             "row 1, column 1 \"label\", byte 0x00000032: the text offset 0x00000070 .*\n"},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.what);
        bytes input = bytes_of(items_table());
        for (const poke& p : c.pokes)
            std::copy(p.value.begin(), p.value.end(), input.begin() + static_cast<std::ptrdiff_t>(p.at));
        if (c.cut != 0)
            input.resize(c.cut);
        const check_run run = check(input);
        EXPECT_TRUE(text_matches(run.lines, c.lines));
        EXPECT_EQ(run.problems, c.lines == "ok\n" ? 0u : static_cast<std::uint64_t>(std::count(
                                                              c.lines.begin(), c.lines.end(), '\n')));
    }
}

TEST(Check, AnOffsetOutsideTheFileHoldsNoTable)
{
    const check_run run = check(bytes_of(items_table()), 200);
    EXPECT_EQ(run.problems, 1u);
    EXPECT_EQ(run.lines, "table at 0x000000c8, byte 0x000000c8: no @UTF table: the offset lies beyond the file's end\n");
}

// The Outer table holds Inner in the data cell of its one row: Outer's cell
// lies at 37 (offset, then size), its data area and Inner begin at 57.
table outer_with(const table& inner)
{
    table outer("Outer");
    outer.column(0x5b, "child").row({data(inner)});
    return outer;
}

TEST(Check, DataCellsAndTheTablesInThem)
{
    table inner("Inner");
    inner.column(0x5a, "s").row({text("v")});
    const bytes sound = bytes_of(outer_with(inner));
    EXPECT_EQ(check(sound).lines, "ok\n");
    const auto inner_size = static_cast<std::uint32_t>(bytes_of(inner).size());

    bytes outside = sound;
    poke_32(outside, 37, 0x10);
    EXPECT_TRUE(text_matches(check(outside).lines,
                             "table at 0x00000000, row 0, column 0 \"child\", byte 0x00000025: data cell at 0x00000010 "
                             "of size 0x[0-9a-f]{8} lies outside the data area \\(size 0x[0-9a-f]{8}\\)\n"));

    // The inner table's own problems, at its own position.
    bytes past_its_cell = sound;
    poke_32(past_its_cell, 57 + at_table_size, inner_size);
    EXPECT_TRUE(text_matches(check(past_its_cell).lines,
                             "table at 0x00000039, byte 0x0000003d: the table size 0x[0-9a-f]{8} runs past the end of "
                             "its data cell .*\n"));
    bytes bad_inner_text = sound;
    poke_32(bad_inner_text, static_cast<std::size_t>(57 + 32 + 5 + 0), 0x40);
    EXPECT_TRUE(text_matches(check(bad_inner_text).lines,
                             "table at 0x00000039, row 0, column 0 \"s\", byte 0x0000005e: the text offset 0x00000040 "
                             "lies beyond the string table .*\n"));
}

TEST(Check, ATableNestedBeyondTheListingsDepthIsAProblem)
{
    EXPECT_EQ(check(bytes_of(nested_chain(64))).lines, "ok\n");
    const check_run run = check(bytes_of(nested_chain(65)));
    EXPECT_EQ(run.problems, 1u);
    EXPECT_TRUE(text_matches(run.lines, "table at 0x[0-9a-f]{8}, row 0, column 0 \"inner\", byte 0x[0-9a-f]{8}: the "
                                        "table in this data cell is nested more than 64 deep, .*\n"));
}

// Two cells that hold one table: it is checked, and its problem told, once.
TEST(Check, ATableInTwoCellsIsCheckedOnce)
{
    table inner("Inner");
    inner.column(0x5a, "s").row({text("v")});
    table outer("Outer");
    outer.column(0x5b, "child").row({data(inner)}).row({data(inner)});
    bytes input = bytes_of(outer);
    // Outer: rows at 37 and 45; the second cell made the first's.
    poke_32(input, 45, 0);
    const std::size_t inner_at = input.size() - 2 * bytes_of(inner).size();
    poke_32(input, inner_at + 32 + 5, 0x40);  // the inner row's text
    const check_run run = check(input);
    EXPECT_EQ(run.problems, 1u) << run.lines;
}

TEST(Check, AFloodOfProblemsIsCutShortAndCounted)
{
    table t("Many");
    t.column(0x5a, "s");
    for (int i = 0; i < 150; ++i)
        t.row({text("v")});
    bytes input = bytes_of(t);
    const std::size_t rows_at = 32 + 5;
    for (std::size_t row = 0; row < 150; ++row)
        poke_32(input, rows_at + 4 * row, 0x1000);
    const check_run run = check(input);
    EXPECT_EQ(run.problems, 150u);
    // Line by line: one pattern over the whole text would take std::regex's
    // recursion deeper than a Windows stack goes.
    std::vector<std::string> lines;
    for (std::size_t start = 0, end = 0; start < run.lines.size(); start = end + 1) {
        end = run.lines.find('\n', start);
        lines.push_back(run.lines.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 101u);
    for (std::size_t row = 0; row < 100; ++row)
        EXPECT_TRUE(text_matches(lines[row], "table at 0x00000000, row " + std::to_string(row) +
                                                 ", column 0 \"s\", byte 0x[0-9a-f]{8}: the text offset 0x00001000 .*"));
    EXPECT_EQ(lines[100], "and 50 more problems");
}

// Rows wider than a word, many times more of them than one read of rows
// holds: each fault is told at its own row and byte, at the first and last
// rows and on both sides of the places where one read ends and the next begins.
TEST(Check, FaultsAreFoundInEveryRowOfALongTable)
{
    table inner("Inner");
    inner.column(0x50, "n").row({number(1)});
    table t("Long");
    t.column(0x50, "flag").column(0x5a, "s").column(0x5b, "d");
    constexpr std::size_t rows = 20000;
    for (std::size_t row = 0; row < rows; ++row)
        t.row({number(row & 0xff), text("v"), row % 1000 == 7 ? data(inner) : data_at(0, 0)});
    bytes input = bytes_of(t);
    constexpr std::size_t rows_at = at_schema + 3 * 5;
    constexpr std::size_t width = 1 + 4 + 8;
    const std::vector<std::size_t> bad_texts = {0, 5040, 5041, 5042, 10081, 10082, 15123, rows - 1};
    const std::vector<std::size_t> bad_cells = {1, 5039, 5043, 10080, 10083, rows - 2};
    for (const std::size_t row : bad_texts)
        poke_32(input, rows_at + row * width + 1, 0x100000);
    for (const std::size_t row : bad_cells) {
        poke_32(input, rows_at + row * width + 5, 0x100000);
        poke_32(input, rows_at + row * width + 9, 4);
    }
    const check_run run = check(input);
    std::vector<std::string> expected;
    for (std::size_t row = 0; row < rows; ++row) {
        const auto in_bad = [row](const std::vector<std::size_t>& list) {
            return std::find(list.begin(), list.end(), row) != list.end();
        };
        char byte[16];
        if (in_bad(bad_texts)) {
            std::snprintf(byte, sizeof byte, "%08zx", rows_at + row * width + 1);
            expected.push_back("table at 0x00000000, row " + std::to_string(row) + ", column 1 \"s\", byte 0x" + byte +
                               ": the text offset 0x00100000 lies beyond the string table \\(size 0x[0-9a-f]{8}\\)");
        }
        if (in_bad(bad_cells)) {
            std::snprintf(byte, sizeof byte, "%08zx", rows_at + row * width + 5);
            expected.push_back("table at 0x00000000, row " + std::to_string(row) + ", column 2 \"d\", byte 0x" + byte +
                               ": data cell at 0x00100000 of size 0x00000004 lies outside the data area .*");
        }
    }
    EXPECT_EQ(run.problems, expected.size());
    std::vector<std::string> lines;
    for (std::size_t start = 0, end = 0; start < run.lines.size(); start = end + 1) {
        end = run.lines.find('\n', start);
        lines.push_back(run.lines.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(text_matches(lines[i], expected[i])) << lines[i];
}

// Names from a hostile file reach the terminal only as escapes.
TEST(Check, NamesAreShownEscapedAndCut)
{
    table t("T");
    t.column(0x5a, std::string("bell\x07\x1b[2J") + std::string(100, 'n'));
    t.row({text("v")});
    bytes input = bytes_of(t);
    poke_32(input, 37, 0x1000);
    EXPECT_TRUE(text_matches(check(input).lines,
                             "table at 0x00000000, row 0, column 0 \"bell\\\\x07\\\\x1b\\[2Jn{55}\\.\\.\\.\", .*\n"));
}

// A table reached by two paths, directly and through a chain of 62 tables:
// the listing follows the deeper path past the depth limit and refuses it,
// and so does the check, from that path, once.
TEST(Check, ATableIsCheckedAtTheDeepestDepthThatReachesIt)
{
    table z("Z");
    z.column(0x50, "v").row({number(1)});
    table y("Y");
    y.column(0x5b, "c").row({data(z)});
    table x("X");
    x.column(0x5b, "c").row({data(y)});
    table chain = x;
    for (int i = 0; i < 62; ++i) {
        table outer("C");
        outer.column(0x5b, "c").row({data(chain)});
        chain = outer;
    }
    const bytes chain_bytes = bytes_of(chain);
    const bytes x_bytes = bytes_of(x);
    const auto x_at = static_cast<std::uint32_t>(
        std::search(chain_bytes.begin(), chain_bytes.end(), x_bytes.begin(), x_bytes.end()) - chain_bytes.begin());
    for (const bool direct_first : {true, false}) {
        SCOPED_TRACE(direct_first ? "the direct path first" : "the chain first");
        table top("Top");
        top.column(0x5b, "a").column(0x5b, "b");
        // The chain's bytes are the data area's first: X lies inside them.
        if (direct_first)
            top.row({data_at(x_at, static_cast<std::uint32_t>(x_bytes.size())), data(chain)});
        else
            top.row({data(chain), data_at(x_at, static_cast<std::uint32_t>(x_bytes.size()))});
        const check_run run = check(bytes_of(top));
        EXPECT_EQ(run.problems, 1u) << run.lines;
        EXPECT_TRUE(text_matches(run.lines, "table at 0x[0-9a-f]{8}, row 0, column 0 \"c\", byte 0x[0-9a-f]{8}: the "
                                            "table in this data cell is nested more than 64 deep, .*\n"));
    }
}

// Two cells hold one table, one of them too small for it: whichever comes
// first, the small one is told, once.
TEST(Check, ATableIsCheckedAgainstTheSmallestCellThatHoldsIt)
{
    table x("X");
    x.column(0x50, "v").row({number(1)});
    const auto size = static_cast<std::uint32_t>(bytes_of(x).size());
    for (const bool small_first : {true, false}) {
        SCOPED_TRACE(small_first ? "the small cell first" : "the small cell last");
        table top("Top");
        top.constant(0x3b, "x", data(x)).column(0x5b, "a").column(0x5b, "b");
        const cell whole = data_at(0, size);  // the constant's cell is the data area's first
        const cell small = data_at(0, 10);
        const cell header_only = data_at(0, 32);
        top.row(small_first ? std::vector<cell>{small, whole} : std::vector<cell>{whole, header_only});
        top.row({header_only, small});
        const check_run run = check(bytes_of(top));
        EXPECT_EQ(run.problems, 1u) << run.lines;
        EXPECT_TRUE(text_matches(run.lines, small_first ? "table at 0x[0-9a-f]{8}, byte 0x[0-9a-f]{8}: the 32-byte header "
                                                          "runs past the end of its data cell\n"
                                                        : "table at 0x[0-9a-f]{8}, byte 0x[0-9a-f]{8}: the table size "
                                                          "0x[0-9a-f]{8} runs past the end of its data cell .*\n"));
    }
}

// Whatever the listing refuses, the check finds a problem in: over the
// tests' tables, the fuzz seeds, and thousands of mutants of both, the bytes
// and the header's fields poked, the file cut short. The listing is taken as
// its JSON form, the same walk with the same reports, sent nowhere; its
// expansion guard is no fault of the layout.
TEST(Check, NoTableThatTheListingRefusesPassesTheCheck)
{
    std::vector<bytes> inputs;
    for (const sample_table& sample : sample_tables())
        inputs.push_back(bytes_of(sample.table));
    inputs.push_back(bytes_of(nested_chain(3)));
    for (const auto& entry : std::filesystem::directory_iterator(ROWLENS_SEEDS)) {
        const std::string content = test_support::read_text(entry.path().string());
        inputs.emplace_back(content.begin(), content.end());
    }
    ASSERT_GE(inputs.size(), 20u);
    std::mt19937 random(19);
    const auto pick = [&](std::size_t bound) { return static_cast<std::size_t>(random() % bound); };
    std::size_t refused = 0;
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        for (int mutant = 0; mutant < 150; ++mutant) {
            bytes input = inputs[index];
            for (std::size_t pokes = 1 + pick(3); pokes > 0 && input.size() >= 4; --pokes) {
                const std::size_t at = pick(input.size() - 3);
                const auto size = static_cast<std::uint32_t>(input.size());
                const std::uint32_t values[] = {0, 1, 4, 0xff, 0xffff, 0xffffffff, size, size - 8,
                                                static_cast<std::uint32_t>(random())};
                switch (pick(4)) {
                case 0: input[at] = static_cast<std::uint8_t>(random()); break;
                case 1: poke_32(input, at, values[pick(std::size(values))]); break;
                case 2: poke_16(input, at, static_cast<std::uint16_t>(values[pick(std::size(values))])); break;
                default: input.resize(at + 4);
                }
            }
            std::string report;
            {
                const test_support::handler_scope catching;
                std::FILE* stream = stream_of(input);
                std::FILE* out = std::fopen(test_support::null_device, "wb");
                try {
                    write_utf_json(stream, 0, out);
                } catch (const test_support::caught_report& caught) {
                    report = caught.text;
                }
                std::fclose(out);
                std::fclose(stream);
            }
            if (report.empty() || report.find("expansion bomb") != std::string::npos)
                continue;
            ++refused;
            const check_run run = check(input);
            EXPECT_NE(run.problems, 0u) << "input " << index << ", mutant " << mutant << ": the listing says "
                                        << report << run.lines;
        }
    }
    EXPECT_GT(refused, 1000u);
}

} // namespace
