// Rows written as CSV or TSV, edited as a spreadsheet edits and saves them,
// and read back into the table: the bytes that --pack makes of the same
// edit of table.json, and refusals that leave the file as it was.
#include "rowgrid.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace utf_builder;
using bytes = std::vector<std::uint8_t>;
using form = nlohmann::ordered_json;

// Per-row integers, texts, floats and tables; a constant text, a constant
// data cell and an undefined column.
bytes items(const std::vector<std::string>& labels = {"first", "second", "-third"})
{
    table inner("Inner");
    inner.column(0x50, "v").row({number(1)});
    table t("Items");
    t.column(0x54, "id").column(0x5a, "label").column(0x58, "ratio").constant(0x3a, "kind", text("fixed"));
    t.constant(0x3b, "blob", data(bytes{1, 2, 3})).column(0x12, "none").column(0x5b, "inner");
    for (std::size_t r = 0; r < labels.size(); ++r)
        t.row({number(r + 1), text(labels[r]), real(0.5f + static_cast<float>(r)), data(inner)});
    return bytes_of(t);
}

void write_bytes(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string text_of(const bytes& b) { return {b.begin(), b.end()}; }
bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::string rows_of(const bytes& table, utf_rows_form how, bool safe)
{
    utf_rows_request request;
    request.form = how;
    request.safe = safe;
    return test_support::write_caught(table, [&](std::FILE* in, std::FILE* out) { write_utf_rows(in, 0, request, out); })
        .output;
}

// Reads edited back into the table at the start of file, as the request
// asks; the report that ends it, if one does.
std::optional<std::string> apply(const std::string& edited, const std::string& file, const utf_csv_request& request,
                                 const char* csv_name = "edited.csv")
{
    const test_support::handler_scope catching;
    std::FILE* csv = test_support::stream_of(bytes_of(edited));
    std::FILE* stream = std::fopen(file.c_str(), "rb");
    try {
        apply_utf_csv(csv, csv_name, stream, file.c_str(), 0, request);
    } catch (const test_support::caught_report& report) {
        std::fclose(csv);
        return report.text;
    }
    std::fclose(csv);
    return std::nullopt;
}

// What --pack makes of the table's extraction once edit has changed its
// table.json, its recorded layout left out.
std::string packed_after(const bytes& original, const std::function<void(form&)>& edit)
{
    const test_support::scratch_folder dir;
    const test_support::handler_scope catching;
    std::FILE* stream = test_support::stream_of(original);
    extract_utf(stream, 0, dir.path.string().c_str(), false);
    std::fclose(stream);
    const std::string json_path = (dir.path / "table.json").string();
    form document = form::parse(test_support::read_text(json_path));
    test_support::drop_layouts(document);
    edit(document);
    std::ofstream(json_path, std::ios::binary) << document.dump();
    const std::string packed = (dir.path / "packed.utf").string();
    pack_utf(dir.path.string().c_str(), packed.c_str());
    return test_support::read_text(packed);
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

struct ApplyCsv : testing::Test {
    test_support::scratch_folder dir;
    std::string file;
    void SetUp() override
    {
        std::filesystem::create_directories(dir.path);
        file = (dir.path / "items.utf").string();
        write_bytes(file, text_of(items()));
    }
    std::string output() const { return (dir.path / "new.utf").string(); }
    // The edited rows applied into a new file: its bytes.
    std::string applied_into_output(const std::string& edited, utf_csv_request request) const
    {
        const std::string into = output();
        request.output = into.c_str();
        std::filesystem::remove(into);
        EXPECT_EQ(apply(edited, file, request), std::nullopt);
        return test_support::read_text(into);
    }
};

// The rows written, edited, read back: the bytes that --pack makes of the
// same edit made in table.json, by index, by key, into a new file or back
// into the file.
TEST_F(ApplyCsv, EditedRowsPackAsTheHandEditedForm)
{
    const std::string csv = rows_of(items(), utf_rows_form::csv, false);
    const std::string tsv = rows_of(items(), utf_rows_form::tsv, false);
    struct round_trip {
        const char* what;
        std::string edited;
        utf_csv_request request;
        std::function<void(form&)> by_hand;
    };
    utf_csv_request by_key;
    by_key.key = {"id"};
    utf_csv_request as_tsv;
    as_tsv.tsv = true;
    utf_csv_request safe;
    safe.safe = true;
    // Rows moved about and a label changed: found again by their ids.
    const std::string moved = replaced(csv, "1,first,", "1,premier,");
    const std::size_t first_row = moved.find("1,premier"), third_row = moved.find("3,-third");
    const std::string reordered = moved.substr(0, first_row) + moved.substr(third_row) +
                                  moved.substr(first_row, third_row - first_row);
    const std::vector<round_trip> cases = {
        {"an integer and a float by index", replaced(replaced(csv, "2,second,1.5", "42,second,0.25"), "3,-third", "3,\"a, \"\"quoted\"\" text\""),
         {}, [](form& f) {
             f["rows"][1]["id"] = 42;
             f["rows"][1]["ratio"] = 0.25;
             f["rows"][2]["label"] = "a, \"quoted\" text";
         }},
        {"rows in another order, by key", reordered, by_key, [](form& f) { f["rows"][0]["label"] = "premier"; }},
        {"a text of bytes that are not UTF-8", replaced(csv, ",second,", ",\"{\"\"bytes\"\":\"\"fe41\"\"}\","), {},
         [](form& f) { f["rows"][1]["label"] = {{"bytes", "fe41"}}; }},
        {"TSV's escapes", replaced(tsv, "\tsecond\t", "\ttab\\there\\\\\\xff\t"), as_tsv,
         [](form& f) { f["rows"][1]["label"] = {{"bytes", "7461620968657265" "5c" "ff"}}; }},
        {"a formula-like text after a \"'\"", replaced(csv, ",second,", ",'=1+1,"), safe,
         [](form& f) { f["rows"][1]["label"] = "=1+1"; }},
        {"a float written otherwise but equal, and nothing else", replaced(csv, ",1.5,", ",1.50,"), {}, [](form&) {}},
    };
    for (const round_trip& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(applied_into_output(c.edited, c.request), packed_after(items(), c.by_hand));
        EXPECT_EQ(test_support::read_text(file), text_of(items()));
    }

    // Back into the file: the table there is the same one.
    ASSERT_EQ(apply(replaced(csv, ",second,", ",zweite,"), file, {}), std::nullopt);
    EXPECT_EQ(test_support::json_form_of(bytes_of(test_support::read_text(file))),
              test_support::json_form_of(items({"first", "zweite", "-third"})));
}

// What a spreadsheet saves: a byte order mark, CR LF or LF, fields quoted or
// bare, an empty line last, a formula-like text after a "'" for --safe.
TEST_F(ApplyCsv, SpreadsheetFormsAreTaken)
{
    const std::string edited_rows =
        "1,first,0.5,fixed,3@0,,Inner (1 row)\n"
        "2,zweite,1.5,fixed,3@0,,Inner (1 row)\n"
        "3,-third,2.5,fixed,3@0,,Inner (1 row)\n";
    const std::string header = "id,label,ratio,kind,blob,none,inner\n";
    const auto crlf = [](std::string text) {
        for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
            text.insert(at, 1, '\r');
        return text;
    };
    utf_csv_request safe;
    safe.safe = true;
    struct saved {
        const char* what;
        std::string edited;
        utf_csv_request request;
    };
    const std::vector<saved> cases = {
        {"LF", header + edited_rows, {}},
        {"a byte order mark and CR LF", "\xef\xbb\xbf" + crlf(header + edited_rows), {}},
        {"quoted fields", "\"id\",\"label\",ratio,kind,blob,none,inner\n" + replaced(edited_rows, "2,zweite,1.5", "\"2\",\"zweite\",\"1.5\""), {}},
        {"an empty line last", crlf(header + edited_rows) + "\r\n", {}},
        {"--safe quotes", replaced(header + edited_rows, "3,-third", "3,'-third"), safe},
    };
    const std::string expected = packed_after(items(), [](form& f) { f["rows"][1]["label"] = "zweite"; });
    for (const saved& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(applied_into_output(c.edited, c.request), expected);
    }
}

// Each refusal names the place and leaves the file byte for byte as it was.
TEST_F(ApplyCsv, RefusalsLeaveTheFileAsItWas)
{
    const std::string csv = rows_of(items(), utf_rows_form::csv, false);
    utf_csv_request by_key;
    by_key.key = {"id"};
    utf_csv_request by_missing_key;
    by_missing_key.key = {"serial"};
    struct refused {
        const char* what;
        std::string edited;
        utf_csv_request request;
        const char* report;  // a pattern
    };
    const std::vector<refused> cases = {
        {"a changed data cell", replaced(csv, "2,second,1.5,fixed,3@0,,Inner (1 row)", "2,second,1.5,fixed,3@0,,Other (1 row)"), {},
         "row 1, column \"inner\": a data cell is left as it is"},
        {"a changed constant data cell", replaced(csv, "1,first,0.5,fixed,3@0", "1,first,0.5,fixed,4@0"), {},
         "row 0, column \"blob\": a data cell is left as it is"},
        {"a changed constant", replaced(csv, "2,second,1.5,fixed", "2,second,1.5,loose"), {},
         "row 1, column \"kind\": a constant is left as it is"},
        {"a value in an undefined column", replaced(csv, "3@0,,Inner (1 row)\r\n3", "3@0,x,Inner (1 row)\r\n3"), {},
         "row 1, column \"none\": an undefined column holds no value"},
        {"a text in an integer column", replaced(csv, "2,second", "two,second"), {}, "row 1, column \"id\": .*number.*"},
        {"an integer out of range", replaced(csv, "2,second", "2147483648,second"), {}, "row 1, column \"id\": out of range.*"},
        {"a text for a float", replaced(csv, ",1.5,", ",1.5x,"), {}, "row 1, column \"ratio\": a float must be.*"},
        {"a key that no row holds", replaced(csv, "2,second", "7,second"), by_key, "line 3: no row of the table holds its key"},
        {"a key column missing", csv, by_missing_key, "no key column \"serial\""},
        {"a row removed", replaced(csv, "2,second,1.5,fixed,3@0,,Inner (1 row)\r\n", ""), {},
         "holds 2 rows, the table 3: rows are neither added nor removed from a CSV"},
        {"a row added", csv + "4,fourth,3.5,fixed,3@0,,Inner (1 row)\r\n", {},
         "holds 4 rows, the table 3: rows are neither added nor removed from a CSV"},
        {"a column that the table lacks", replaced(csv, "id,", "serial,"), {}, "the table has no column \"serial\""},
        {"a quoted field not closed", replaced(csv, "2,second,", "2,\"second,"), {}, "line 3: a quoted field is not closed"},
        {"a line short of a field", replaced(csv, "2,second,1.5,", "2,second,"), {}, "line 3 holds 6 fields, the line of row keys 7"},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<std::string> report = apply(c.edited, file, c.request);
        ASSERT_TRUE(report.has_value());
        EXPECT_TRUE(test_support::text_matches(*report, std::string("rowgrid:[0-9]+:apply_utf_csv: edited\\.csv: ") + c.report));
        EXPECT_EQ(test_support::read_text(file), text_of(items()));
    }
}

} // namespace
