// The annotated dump of small tables: each line's offset, bytes and labels,
// the nested tables' labels as asked, and the line of a fault marked.
#include "rowgrid.h"
#include "sample_tables.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace utf_builder;
using bytes = std::vector<std::uint8_t>;

// One annotated dump, split for the tests. The lines are kept even when a report is set, since a
// walk that stops still leaves a dump to check.
struct dump {
    std::vector<std::string> lines;
    std::optional<std::string> report;
};

dump dump_of(const bytes& input, utf_annotate_request request = {}, file_position offset = 0)
{
    // The lambda binds the offset and the request, so that write_caught needs to supply only the
    // two streams.
    const test_support::written annotated = test_support::write_caught(
        input, [&](std::FILE* in, std::FILE* out) { annotate_utf(in, offset, request, out); });
    dump result;
    result.report = annotated.report;
    std::istringstream lines(annotated.output);
    // getline drops each newline, so the final one adds no empty entry and lines.size() is the
    // number of lines written.
    for (std::string line; std::getline(lines, line);)
        result.lines.push_back(line);
    return result;
}

// The labels of a line: what follows its hex and ASCII columns.
std::string labels_of(const std::string& line) { return line.size() > 72 ? line.substr(72) : ""; }

TEST(Annotate, TheItemsTableLineByLine)
{
    const dump d = dump_of(bytes_of(items_table()));
    ASSERT_FALSE(d.report.has_value()) << *d.report;
    // 82 bytes: the magic, the table size and its 74 bytes.
    ASSERT_EQ(d.lines.size(), 6u);
    // The 72 columns are 3 for the fault marker, 10 for the offset and its colon, 39 for the hex
    // groups, 2 spaces, 16 of ASCII and 2 spaces.
    EXPECT_EQ(d.lines[0].substr(0, 72),
              "   00000000: 4055 5446 0000 004a 0000 0022 0000 002e  @UTF...J...\"....  ");
    // The header's offsets count from byte 8, after the magic and the size: rows_offset 34 puts
    // row 0 at byte 42, and string_table_offset 46 puts the texts at byte 54.
    EXPECT_EQ(labels_of(d.lines[0]),
              "magic of table \"Items\"; table_size 74 (0x4a); rows_offset 34 (0x22); string_table_offset 46 (0x2e)");
    EXPECT_EQ(labels_of(d.lines[1]),
              "data_offset 74 (0x4a); name_offset 0 (0x0); columns 2 (0x2); row_width 6 (0x6); rows 2 (0x2)");
    EXPECT_EQ(labels_of(d.lines[2]),
              "column 0 \"id\": type 0x52 per-row u16, name_offset 6; column 1 \"label\": type 0x5a per-row string, "
              "name_offset 9; Items[0]; id = 1; label = \"first\"");
    // A label goes by its first byte alone: text 9 starts at 54 + 9 = 63, the last byte of this
    // line, though the rest of it stands on the next.
    EXPECT_EQ(labels_of(d.lines[3]), "Items[1]; id = 2; label = \"second\"; text 0 \"Items\"; text 6 \"id\"; text 9 \"label\"");
    EXPECT_EQ(labels_of(d.lines[4]), "text 15 \"first\"; text 21 \"second\"");
    // The last two bytes are the end of "second" and its terminator. Nothing starts here, so the
    // line has no labels.
    EXPECT_EQ(d.lines[5], "   00000050: 6400                                     d.              ");
}

// A table of many times the bytes that one read brings in: every line shows
// the bytes at its offset, and every row's label and its cells' come once,
// in the order of their bytes, where the strings and the data cells, which
// lie after the rows, come after all of them.
TEST(Annotate, ALongTableLineByLine)
{
    table inner("Inner");
    inner.column(0x50, "n").row({number(7)});
    table t("Long");
    t.column(0x50, "b").column(0x5a, "s").column(0x5b, "d");
    constexpr std::uint32_t rows = 16000;
    for (std::uint32_t row = 0; row < rows; ++row)
        t.row({number(row & 0xff), text(row % 2 == 0 ? "even" : "odd"), row % 4000 == 3 ? data(inner) : data_at(0, 0)});
    const bytes input = bytes_of(t);
    const dump d = dump_of(input);
    ASSERT_FALSE(d.report.has_value()) << *d.report;
    ASSERT_EQ(d.lines.size(), (input.size() + 15) / 16);
    std::string labels;
    for (std::size_t i = 0; i < d.lines.size(); ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "%08zx: ", 16 * i);
        std::string hex;
        for (std::size_t at = 16 * i; at < 16 * i + 16; ++at) {
            char pair[3] = "  ";
            if (at < input.size())
                std::snprintf(pair, sizeof pair, "%02x", input[at]);
            hex += pair;
            if (at % 2 == 1)
                hex += ' ';
        }
        ASSERT_EQ(d.lines[i].substr(0, 3 + 10 + 40), "   " + std::string(head) + hex) << "line " << i;
        const std::string line_labels = labels_of(d.lines[i]);
        if (!line_labels.empty())
            labels += (labels.empty() ? "" : "; ") + line_labels;
    }
    std::size_t at = 0;
    for (std::uint32_t row = 0; row < rows; ++row) {
        const std::string row_text = "Long[" + std::to_string(row) + "]; b = " + std::to_string(row & 0xff) +
                                     "; s = \"" + (row % 2 == 0 ? "even" : "odd") + "\"; d = ";
        at = labels.find(row_text, at);
        ASSERT_NE(at, std::string::npos) << "row " << row;
    }
    const std::size_t texts = labels.find("; text 0 \"Long\"", at);
    EXPECT_NE(texts, std::string::npos);
    const std::size_t cell = labels.find("data cell of Long[3].d, ", texts);
    EXPECT_NE(cell, std::string::npos);
    EXPECT_NE(labels.find("data cell of Long[12003].d, ", cell), std::string::npos);
}

TEST(Annotate, ConstantsDataCellsAndNestedTablesAsAsked)
{
    table inner("Inner");
    inner.column(0x50, "n");
    inner.row({number(7)});
    table t("Outer");
    t.constant(0x30, "flag", number(9)).column(0x58, "f").column(0x5b, "d").column(0x1a, "none");
    t.row({real(0.5f), data(inner)});
    // These four bytes do not start with a table's magic, so the label gives their size where the
    // cell above names a table.
    t.row({real(-1.0f), data(bytes{'R', 'I', 'F', 'F'})});
    const bytes table = bytes_of(t);

    const auto all = [](const dump& d) {
        std::string text;
        for (const std::string& line : d.lines)
            text += labels_of(line) + "\n";
        return text;
    };
    const std::string plain = all(dump_of(table));
    // Constant and undefined columns take an index too, which makes "none" column 3. The name
    // "flag" is at 6 because "Outer" and its terminator come first.
    for (const char* label : {"column 0 \"flag\": type 0x30 constant u8, name_offset 6", "constant flag = 9",
                              "column 3 \"none\": type 0x1a undefined", "f = 0.5", "f = -1.0", "Outer[1]",
                              "data cell of Outer[0].d, ", "holds table \"Inner\", 1 rows", "data cell of Outer[1].d, 4 bytes"})
        EXPECT_NE(plain.find(label), std::string::npos) << label << "\n" << plain;
    EXPECT_EQ(plain.find(">> "), std::string::npos) << plain;

    // The first field of the request asks for the nested tables' labels, the second for colour.
    const std::string nested = all(dump_of(table, {true, false}));
    for (const char* label : {">> magic of table \"Inner\"", ">> Inner[0]", ">> n = 7", ">> text 0 \"Inner\""})
        EXPECT_NE(nested.find(label), std::string::npos) << label << "\n" << nested;
}

// Rows worth several of the dump's stretches, with data cells among them: the
// dump is written as the walk goes, and every label still lands on the line
// that holds its first byte, in the order of the bytes.
TEST(Annotate, ALongTableIsWrittenAsItIsWalkedEachLabelOnItsLine)
{
    constexpr std::uint32_t rows = 20000;
    table t("Long");
    t.column(0x54, "id").column(0x5b, "blob");
    for (std::uint32_t r = 0; r < rows; ++r)
        t.row({number(r), r % 1000 == 7 ? data(bytes{'B', 'L', 'O', 'B'}) : data_at(0, 0)});
    const dump d = dump_of(bytes_of(t), {true, false});
    ASSERT_FALSE(d.report.has_value()) << *d.report;
    ASSERT_EQ(d.lines.size(), (t.size() + 15) / 16);

    const file_position rows_start = 32 + t.schema_size();  // the magic, the size and the header fields
    std::uint32_t next_row = 0;
    std::size_t data_cells = 0;
    std::size_t texts = 0;
    for (std::size_t i = 0; i < d.lines.size(); ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "%08zx: ", 16 * i);
        // The offset starts after the three marker columns. A line lost or written twice between
        // stretches would shift every later offset and stop the test here.
        ASSERT_EQ(d.lines[i].substr(3, 10), head) << i;
        const std::string labels = labels_of(d.lines[i]);
        // A line can hold the starts of several rows, so the search goes on behind each match.
        for (std::size_t at = labels.find("Long["); at != std::string::npos; at = labels.find("Long[", at + 1)) {
            // "Long[" also occurs in the label of a data cell, told apart by the 13 characters
            // before it. The test of at comes first because at - 13 would wrap around near the
            // start of the labels.
            if (at >= 13 && labels.compare(at - 13, 13, "data cell of ") == 0) {
                EXPECT_EQ(next_row, rows) << "a data cell before the last row, line " << i;
                ++data_cells;
                continue;
            }
            // The length takes in the closing bracket, so that row 1 is not matched by "Long[12]":
            // 5 characters, the digits and 1.
            EXPECT_EQ(labels.compare(at, 5 + std::to_string(next_row).size() + 1, "Long[" + std::to_string(next_row) + "]"), 0)
                << labels;
            // Dividing by 16 and multiplying again rounds down to the start of a line: a row at
            // byte 54 belongs to the line at 48.
            EXPECT_EQ(static_cast<file_position>(16 * i), (rows_start + file_position{next_row} * t.row_width()) / 16 * 16);
            ++next_row;
        }
        // The rows of this line are counted by now, so a text that shares the line with the last
        // row passes. texts counts lines, not labels.
        if (labels.find("text ") != std::string::npos) {
            EXPECT_EQ(next_row, rows) << "a text before the last row, line " << i;
            ++texts;
        }
    }
    EXPECT_EQ(next_row, rows);
    EXPECT_EQ(data_cells, rows / 1000);
    EXPECT_GT(texts, 0u);
}

// Every label that holds bytes of the file holds them as the listing shows
// them on a terminal, with or without colours and with --nested: the names of
// tables and columns in the schema, in each cell's label and in a data cell's,
// and the texts. No byte that a terminal would obey or that would reorder
// the line is left.
TEST(Annotate, EveryNameAndTextFromTheFileIsEscaped)
{
    const struct {
        const char* what;
        std::string bytes;
        const char* shown;
    } pieces[] = {
        {"an OSC title", "\x1b]0;T\x07", "\\x1b]0;T\\x07"},
        {"DEL", "\x7f", "\\x7f"},
        {"CSI as UTF-8", "\xc2\x9b", "\\xc2\\x9b"},
        {"a raw CSI byte", "\x9b", "\\x9b"},
        {"a right-to-left override", "\xe2\x80\xae", "\\xe2\\x80\\xae"},
        {"a first strong isolate", "\xe2\x81\xa8", "\\xe2\\x81\\xa8"},
        {"a line feed", "\n", "\\n"},
    };
    const auto raw = [](const std::string& line) {
        return line.find_first_of("\x1b\x07\x7f\n") != std::string::npos || line.find("\x9b") != std::string::npos ||
               line.find("\xe2\x80\xae") != std::string::npos || line.find("\xe2\x81\xa8") != std::string::npos;
    };
    for (const auto& piece : pieces) {
        SCOPED_TRACE(piece.what);
        table inner("in" + piece.bytes);
        inner.column(0x50, "n" + piece.bytes).row({number(7)});
        table t("T" + piece.bytes);
        t.column(0x5a, "col" + piece.bytes).column(0x5b, "d" + piece.bytes).constant(0x30, "k" + piece.bytes, number(1));
        t.row({text("val" + piece.bytes), data(inner)});
        const std::string shown = piece.shown;
        for (const bool colour : {false, true}) {
            const dump d = dump_of(bytes_of(t), {true, colour});
            ASSERT_FALSE(d.report.has_value()) << *d.report;
            std::string labels;
            for (const std::string& line : d.lines) {
                EXPECT_FALSE(raw(labels_of(line))) << line;
                labels += labels_of(line) + "\n";
            }
            for (const std::string& label :
                 {"column 0 \"col" + shown + "\"", "T" + shown + "[0]", "col" + shown + " = \"val" + shown + "\"",
                  "constant k" + shown + " = 1", "data cell of T" + shown + "[0].d" + shown + ", ",
                  "holds table \"in" + shown + "\"", ">> n" + shown + " = 7", ">> in" + shown + "[0]"})
                EXPECT_NE(labels.find(label), std::string::npos) << label << "\n" << labels;
        }
    }
}

TEST(Annotate, TheLineOfAFaultIsMarkedAndTheWalksReportFollows)
{
    bytes broken = bytes_of(items_table());
    poke_32(broken, 0x32, 0x100);  // row 1's text, beyond the string table
    for (const bool colour : {false, true}) {
        const dump d = dump_of(broken, {false, colour});
        ASSERT_EQ(d.lines.size(), 6u);
        const std::string arrow = colour ? "\x1b[1;31m-> \x1b[0m" : "-> ";
        for (std::size_t i = 0; i < d.lines.size(); ++i) {
            // rfind from position 0 can match only at the start of the line. The colour codes
            // lengthen the marker, so the checks below search the line and do not cut it at column
            // 72.
            const bool marked = d.lines[i].rfind(arrow, 0) == 0;
            EXPECT_EQ(marked, i == 3) << d.lines[i];
        }
        EXPECT_NE(d.lines[3].find("<- FAULT: the text offset 0x00000100 lies beyond the string table"), std::string::npos)
            << d.lines[3];
        // Labelled as far as the walk went: row 1's id, not its text.
        EXPECT_NE(d.lines[3].find("Items[1]; id = 2; text 0"), std::string::npos) << d.lines[3];
        ASSERT_TRUE(d.report.has_value());
        EXPECT_TRUE(test_support::text_matches(
            *d.report, "^rowgrid:[0-9]+:annotate_utf: the walk stopped: rowgrid:[0-9]+:analyze_utf: string offset "
                       "beyond the string table\n?$"));
    }
}

TEST(Annotate, AHostileHeaderGetsTheFilesBoundsAndNoTableIsSaid)
{
    bytes huge = bytes_of(items_table());
    poke_32(huge, at_table_size, 0xfffffff0);
    const dump d = dump_of(huge);
    EXPECT_EQ(d.lines.size(), 6u);  // the file's 82 bytes, not four gigabytes
    EXPECT_EQ(d.lines[0].rfind("-> ", 0), 0u) << d.lines[0];

    // Rows without a width: four billion of them pass the listing's expansion
    // guard, a hundred thousand do not but would make more labels than the
    // bytes could show. The labels stop, the dump does not.
    const struct {
        std::uint32_t rows;
        const char* report;
    } claims[] = {
        {0xffffffff, "^rowgrid:[0-9]+:annotate_utf: the walk stopped: rowgrid:[0-9]+:analyze_utf: the table repeats "
                     "its bytes far beyond the file's size, as an expansion bomb does.*$"},
        {100000, "^rowgrid:[0-9]+:annotate_utf: the walk stopped: annotate_utf: more labels than the dump's bytes "
                 "can hold.*$"},
    };
    for (const auto& claim : claims) {
        SCOPED_TRACE(claim.rows);
        table no_columns("Empty");
        no_columns.row({});
        bytes endless = bytes_of(no_columns);
        poke_32(endless, at_rows, claim.rows);
        const dump rows = dump_of(endless);
        ASSERT_TRUE(rows.report.has_value());
        EXPECT_TRUE(test_support::text_matches(*rows.report, claim.report)) << *rows.report;
        EXPECT_EQ(rows.lines.size(), (endless.size() + 15) / 16);
    }

    const dump none = dump_of(bytes(20, 'x'));
    ASSERT_FALSE(none.lines.empty());
    EXPECT_EQ(none.lines.back(), "no @UTF table at 0x0");
}

} // namespace
