// The rows as CSV and TSV, cell by cell over a table of every code, odd
// texts and nested tables; and the columns that --columns chooses, in CSV,
// TSV and the JSON form alike.
#include "rowgrid.h"
#include "sample_tables.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace utf_builder;
using bytes = std::vector<std::uint8_t>;

using rows_outcome = test_support::written;

// Builds tables in memory, has write_utf_rows turn them into CSV, TSV or JSON, and compares the
// whole output with text assembled here. A table's bytes and a request go through rows_of, which
// hands both streams to write_caught and gets back the output together with an optional report.
// The expected cells come from every_code_rows, whose rows follow every_code_table row for row and
// column for column, so a change to that table has to be made here too. Later tests cover key
// naming, column choice, row ranges and the reports that end a run.
rows_outcome rows_of(const bytes& input, const utf_rows_request& request, file_position offset = 0)
{
    return test_support::write_caught(
        input, [&](std::FILE* in, std::FILE* out) { write_utf_rows(in, offset, request, out); });
}

// Leaves the row range at the request's defaults, which write the whole table. An empty column
// list stands for all columns in table order, as the tests without a choice expect.
utf_rows_request request_of(utf_rows_form form, std::vector<std::string> columns = {})
{
    utf_rows_request request;
    request.form = form;
    request.columns = std::move(columns);
    return request;
}

// Puts the separator before each cell but the first and the line end after the last, so {"a", "b"}
// with a comma gives a,b and the line end. Cells are taken as they are: quoting and escaping must
// already be in them.
std::string joined(const std::vector<std::string>& cells, char separator, const char* line_end)
{
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i)
        line += (i != 0 ? std::string(1, separator) : "") + cells[i];
    return line + line_end;
}

// Every row of every_code_table, cell by cell, as CSV and as TSV write it.
struct row_case {
    std::vector<std::string> csv;
    std::vector<std::string> tsv;
};

std::vector<row_case> every_code_rows()
{
    // The four raw bytes of row 1 are stored right behind the nested table of row 0, so the size
    // of that table is the offset in the expected cell "4@size". Taking it from the builder keeps
    // the text right if the nested table changes.
    const std::string inner_size = std::to_string(every_code_table().rows[0][9].table_inside->size());
    const std::string wide = "18446744073709551615";
    // u8, u8b, u16, u16b, s32, s32b, u64, f32 as the cells of row i, but for the float.
    const auto numbers = [&](int i, const std::string& f32) {
        // Even rows hold the extremes and odd rows the row number, the same split as in
        // every_code_table. Row 3 gives 3, 3, 3, 3, 2147483647, -1, 3 and then the float.
        const bool high = i % 2 == 0;
        const std::string n = std::to_string(i);
        return std::vector<std::string>{high ? "255" : n, n, high ? "65535" : n, n, high ? "-2147483648" : "2147483647",
                                        "-1", high ? wide : n, f32};
    };
    const auto row = [&](int i, const std::string& f32, const std::string& csv_text, const std::string& tsv_text,
                         const std::string& data) {
        // Only the text cell differs between the two forms. The eight numbers come first, so text
        // is cell 8, data 9, the two constants 10 and 11, and the undefined column an empty cell
        // 12.
        std::vector<std::string> csv = numbers(i, f32);
        std::vector<std::string> tsv = csv;
        csv.insert(csv.end(), {csv_text, data, "513", "fixed", ""});
        tsv.insert(tsv.end(), {tsv_text, data, "513", "fixed", ""});
        return row_case{csv, tsv};
    };
    // Row 1 shows the two rules side by side: CSV wraps the text in quotes, doubles the inner
    // quote and keeps the line feed and tab raw, while TSV escapes backslash, line feed and tab
    // and leaves the quote alone. Text that is not UTF-8 becomes a quoted {"bytes":"..."} object
    // with hex digits in CSV and \x escapes in TSV. A data cell with no table inside reads
    // size@offset, so an empty one is 0@0.
    return {
        row(0, "-0.0", "plain", "plain", "Inner (1 row)"),
        row(1, "1e-45", "\"quote \"\" backslash \\ line\nfeed\ttab\x01\"",
            "quote \" backslash \\\\ line\\nfeed\\ttab\x01", "4@" + inner_size),
        row(2, "inf", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "0@0"),
        row(3, "-inf", "\"{\"\"bytes\"\":\"\"fffe\"\"}\"", "\\xff\\xfe", "0@0"),
        row(4, "nan", "\"{\"\"bytes\"\":\"\"c0af\"\"}\"", "\\xc0\\xaf", "0@0"),
        row(5, "-nan", "\"{\"\"bytes\"\":\"\"eda080\"\"}\"", "\\xed\\xa0\\x80", "0@0"),
        row(6, "3.4028235e+38", "", "", "0@0"),
        row(7, "0.8", "\"{\"\"bytes\"\":\"\"f4908080\"\"}\"", "\\xf4\\x90\\x80\\x80", "0@0"),
        row(8, "1.0", "a\x7f", "a\x7f", "0@0"),
    };
}

// Shared by both headers, in table order. No key holds a comma, which lets the test below make the
// TSV header by swapping commas for tabs.
const char* const every_code_keys = "u8,u8b,u16,u16b,s32,s32b,u64,f32,text,data,const16,const_text,undefined";

TEST(Rows, EveryCodeAndOddTextInCsvAndTsv)
{
    const bytes table = bytes_of(every_code_table());
    std::string csv = every_code_keys + std::string("\r\n");
    std::string tsv = every_code_keys + std::string("\n");
    for (char& c : tsv)
        c = c == ',' ? '\t' : c;
    // CSV lines end in CR LF and TSV lines in LF alone; the pipe is binary-exact here, so a wrong
    // line end fails the comparison.
    for (const row_case& expected : every_code_rows()) {
        csv += joined(expected.csv, ',', "\r\n");
        tsv += joined(expected.tsv, '\t', "\n");
    }
    const rows_outcome as_csv = rows_of(table, request_of(utf_rows_form::csv));
    const rows_outcome as_tsv = rows_of(table, request_of(utf_rows_form::tsv));
    EXPECT_FALSE(as_csv.report.has_value());
    EXPECT_FALSE(as_tsv.report.has_value());
    EXPECT_EQ(as_csv.output, csv);
    EXPECT_EQ(as_tsv.output, tsv);
}

TEST(Rows, KeysNeedingQuotesAndTheNestedTablesNameKeepTheTextRules)
{
    table inner("In,ner");
    inner.column(0x50, "n");
    inner.row({number(1)});
    inner.row({number(2)});
    table t("Keys");
    // The second "a,b" repeats an earlier key and gets its column index added, a,b#1. The key of
    // column 3 is not UTF-8 and is replaced by #3 alone. CSV then quotes what holds a comma or a
    // quote, while TSV writes both characters plainly.
    t.column(0x50, "a,b").column(0x50, "a,b").column(0x50, "say \"hi\"").column(0x50, "\xff").column(0x5b, "d");
    t.row({number(1), number(2), number(3), number(4), data(inner)});
    const bytes input = bytes_of(t);
    EXPECT_EQ(rows_of(input, request_of(utf_rows_form::csv)).output,
              "\"a,b\",\"a,b#1\",\"say \"\"hi\"\"\",#3,d\r\n1,2,3,4,\"In,ner (2 rows)\"\r\n");
    EXPECT_EQ(rows_of(input, request_of(utf_rows_form::tsv)).output,
              "a,b\ta,b#1\tsay \"hi\"\t#3\td\n1\t2\t3\t4\tIn,ner (2 rows)\n");
}

// --safe: a text that begins as a spreadsheet's formula does gets a leading
// quote mark, in a cell, a row key and a nested table's name, inside CSV's
// quotes where the text needs them; numbers, negative ones too, and other
// texts keep their bytes, and so does every text without --safe.
TEST(Rows, SafeTextsThatASpreadsheetWouldRunAsFormulasGetAQuoteMark)
{
    const struct {
        std::string text;
        const char* csv;  // with --safe
        const char* tsv;
    } cases[] = {
        {"=1+1", "'=1+1", "'=1+1"},
        {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\"", "'=HYPERLINK(\"x\",\"y\")"},
        {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
        {"-2+3", "'-2+3", "'-2+3"},
        {"@SUM(1)", "'@SUM(1)", "'@SUM(1)"},
        {"\t=1", "'\t=1", "'\\t=1"},
        {"\r=1", "\"'\r=1\"", "'\\r=1"},
        {"a=1", "a=1", "a=1"},
        {" =1", " =1", " =1"},
        {"'=1", "'=1", "'=1"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        table t("T");
        t.column(0x5a, "s").column(0x54, "n").column(0x58, "f");
        t.row({text(c.text), number(static_cast<std::uint32_t>(-1)), real(-0.5f)});
        const bytes input = bytes_of(t);
        for (const bool tsv : {false, true}) {
            utf_rows_request request = request_of(tsv ? utf_rows_form::tsv : utf_rows_form::csv);
            const std::string plain = rows_of(input, request).output;
            request.safe = true;
            const std::string line_end = tsv ? "\n" : "\r\n";
            const std::string separator = tsv ? "\t" : ",";
            EXPECT_EQ(rows_of(input, request).output, "s" + separator + "n" + separator + "f" + line_end +
                                                          (tsv ? c.tsv : c.csv) + separator + "-1" + separator +
                                                          "-0.5" + line_end);
            // Without --safe, the text as ever: no quote mark but its own.
            EXPECT_EQ(std::count(plain.begin(), plain.end(), '\''), std::count(c.text.begin(), c.text.end(), '\''))
                << plain;
        }
    }

    // A row key and a nested table's name are texts too.
    table inner("=Inner");
    inner.column(0x50, "x").row({number(1)});
    table keys("K");
    keys.column(0x50, "-k").column(0x5b, "d").row({number(1), data(inner)});
    utf_rows_request safe = request_of(utf_rows_form::csv);
    safe.safe = true;
    EXPECT_EQ(rows_of(bytes_of(keys), safe).output, "'-k,d\r\n1,'=Inner (1 row)\r\n");
    EXPECT_EQ(rows_of(bytes_of(keys), request_of(utf_rows_form::csv)).output, "-k,d\r\n1,=Inner (1 row)\r\n");
}

TEST(Rows, ChosenColumnsComeInTheirOrderInEveryForm)
{
    const bytes table = bytes_of(every_code_table());
    const std::vector<std::string> chosen = {"data", "u8", "text", "undefined"};
    // The positions of the chosen keys in a full row, in the same order as chosen: data is cell 9,
    // u8 cell 0, text cell 8 and undefined cell 12. The two lists have to change together.
    const std::vector<std::size_t> at = {9, 0, 8, 12};
    std::string csv = "data,u8,text,undefined\r\n";
    std::string tsv = "data\tu8\ttext\tundefined\n";
    for (const row_case& row : every_code_rows()) {
        std::vector<std::string> csv_cells;
        std::vector<std::string> tsv_cells;
        for (std::size_t i : at) {
            csv_cells.push_back(row.csv[i]);
            tsv_cells.push_back(row.tsv[i]);
        }
        csv += joined(csv_cells, ',', "\r\n");
        tsv += joined(tsv_cells, '\t', "\n");
    }
    EXPECT_EQ(rows_of(table, request_of(utf_rows_form::csv, chosen)).output, csv);
    EXPECT_EQ(rows_of(table, request_of(utf_rows_form::tsv, chosen)).output, tsv);

    // JSON: each row holds the chosen keys only, in their order, with the
    // values (a nested table too) of the whole form.
    using ordered = nlohmann::ordered_json;
    // The unrestricted JSON form serves as the reference, so the values need not be spelled out
    // again. The ordered type keeps keys as they were inserted; the plain json type would sort
    // them and hide a wrong order.
    const ordered whole = ordered::parse(test_support::json_form_of(table));
    const rows_outcome json = rows_of(table, request_of(utf_rows_form::json, chosen));
    ASSERT_FALSE(json.report.has_value()) << *json.report;
    const ordered picked = ordered::parse(json.output);
    // Must hold before the loop, which indexes the picked rows by the row count of the whole form.
    ASSERT_EQ(picked["rows"].size(), whole["rows"].size());
    for (std::size_t r = 0; r < whole["rows"].size(); ++r) {
        // Filled in the order of chosen, so comparing the dumped texts checks key order as well as
        // values.
        ordered expected = ordered::object();
        for (const std::string& key : chosen)
            expected[key] = whole["rows"][r][key];
        EXPECT_EQ(picked["rows"][r].dump(), expected.dump());
    }
    // The choice narrows the rows only; the description of the columns stays complete.
    EXPECT_EQ(picked["columns"], whole["columns"]);
}

// JSON Lines: the document's own bytes, cut where its rows begin and between
// them: the table's object without its rows on the first line, then each
// row object on a line, nested tables inside their rows, for every table,
// chosen columns and a range of rows alike.
TEST(Rows, JsonLinesAreTheDocumentARowALine)
{
    table pooled("Pooled");
    pooled.column(0x5a, "s").column(0x52, "n");
    for (std::uint64_t i = 0; i < 40; ++i)
        pooled.row({text(i % 3 == 0 ? "plain" : i % 3 == 1 ? "quote \" é" : std::string(40, 'x')), number(i)});
    utf_rows_request range = request_of(utf_rows_form::json);
    range.first = 1;
    range.count = 2;
    range.range = true;
    const struct {
        bytes table;
        utf_rows_request request;
    } cases[] = {
        {bytes_of(every_code_table()), request_of(utf_rows_form::json)},
        {bytes_of(every_code_table()), request_of(utf_rows_form::json, {"data", "text"})},
        {bytes_of(every_code_table()), range},
        {bytes_of(pooled), request_of(utf_rows_form::json)},
        {bytes_of(items_table()), range},
    };
    for (const auto& c : cases) {
        const rows_outcome document = rows_of(c.table, c.request);
        utf_rows_request as_lines = c.request;
        as_lines.form = utf_rows_form::json_lines;
        const rows_outcome lines = rows_of(c.table, as_lines);
        ASSERT_FALSE(document.report.has_value()) << *document.report;
        ASSERT_FALSE(lines.report.has_value()) << *lines.report;
        std::vector<std::string> each;
        for (std::size_t start = 0, end = 0; start < lines.output.size(); start = end + 1) {
            end = lines.output.find('\n', start);
            ASSERT_NE(end, std::string::npos) << "the last line ends with a line feed";
            each.push_back(lines.output.substr(start, end - start));
        }
        ASSERT_FALSE(each.empty());
        ASSERT_EQ(each[0].back(), '}');
        std::string rebuilt = each[0].substr(0, each[0].size() - 1) + ",\"rows\":[";
        for (std::size_t i = 1; i < each.size(); ++i)
            rebuilt += (i != 1 ? "," : "") + each[i];
        EXPECT_EQ(rebuilt + "]}\n", document.output);
        EXPECT_EQ(each.size() - 1, nlohmann::json::parse(document.output)["rows"].size());
    }
}

// Rows that draw their texts from a small pool: each text is looked at the
// first time and copied after, and one that needs quotes, one longer than
// a copy of a fixed size and the empty one stay as the form writes them.
TEST(Rows, TextsFromAPoolAreWrittenAlikeInEveryRow)
{
    const std::vector<std::string> pool = {"plain", "with, comma", std::string(50, 'y'), "", "tab\there",
                                           "=formula"};
    const std::vector<std::string> as_csv = {"plain", "\"with, comma\"", std::string(50, 'y'), "", "tab\there",
                                             "=formula"};
    table t("Pool");
    t.column(0x5a, "s");
    std::string csv = "s\r\n";
    for (std::size_t i = 0; i < 60; ++i) {
        t.row({text(pool[i * 7 % pool.size()])});
        csv += as_csv[i * 7 % pool.size()] + "\r\n";
    }
    EXPECT_EQ(rows_of(bytes_of(t), request_of(utf_rows_form::csv)).output, csv);
    utf_rows_request safe = request_of(utf_rows_form::csv);
    safe.safe = true;
    std::string safe_csv = "s\r\n";
    for (std::size_t i = 0; i < 60; ++i)
        safe_csv += (i * 7 % pool.size() == 5 ? "'" : "") + as_csv[i * 7 % pool.size()] + "\r\n";
    EXPECT_EQ(rows_of(bytes_of(t), safe).output, safe_csv);
}

TEST(Rows, RangesEmptyTablesAndWhatIsNoTable)
{
    const bytes items = bytes_of(items_table());
    utf_rows_request second = request_of(utf_rows_form::csv, {"label"});
    // Rows count from 0 and the table has two, so a range of five from row 1 yields just the row
    // "second". A count past the end is cut short.
    second.first = 1;
    second.count = 5;
    EXPECT_EQ(rows_of(items, second).output, "label\r\nsecond\r\n");

    // With no rows the header line is still written, whereas input that holds no table gives no
    // output at all, not even a header.
    table empty("Empty");
    empty.column(0x50, "n");
    EXPECT_EQ(rows_of(bytes_of(empty), request_of(utf_rows_form::tsv)).output, "n\n");
    EXPECT_EQ(rows_of(bytes(64, 0), request_of(utf_rows_form::csv)).output, "");
}

TEST(Rows, UnknownOrTwiceChosenColumnsAreReportedBeforeAnyRow)
{
    const bytes items = bytes_of(items_table());
    // Both forms must refuse the choice with the same text, so the check cannot belong to one
    // writer alone.
    for (const utf_rows_form form : {utf_rows_form::csv, utf_rows_form::json}) {
        const rows_outcome missing = rows_of(items, request_of(form, {"id", "nope"}));
        ASSERT_TRUE(missing.report.has_value());
        EXPECT_TRUE(test_support::text_matches(*missing.report, "rowgrid:[0-9]+:write_utf_rows: the table has no column \"nope\"\n?"));
        EXPECT_EQ(missing.output.find("first"), std::string::npos);
        const rows_outcome twice = rows_of(items, request_of(form, {"id", "id"}));
        ASSERT_TRUE(twice.report.has_value());
        EXPECT_TRUE(test_support::text_matches(*twice.report, "rowgrid:[0-9]+:write_utf_rows: column \"id\" chosen twice\n?"));
    }
}

TEST(Rows, ATableTheListingRefusesEndsTheRowsWithItsReport)
{
    bytes items = bytes_of(items_table());
    // Changes the row width in the finished bytes to one that the id and label widths do not add
    // up to. The report then names analyze_utf, not write_utf_rows, because the table is refused
    // while its header is being read.
    poke_16(items, at_row_width, 5);
    const rows_outcome outcome = rows_of(items, request_of(utf_rows_form::csv));
    ASSERT_TRUE(outcome.report.has_value());
    EXPECT_TRUE(test_support::text_matches(*outcome.report, "rowgrid:[0-9]+:analyze_utf: column widths do not add up to row width\n?"));
}

} // namespace
