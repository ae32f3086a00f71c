// The JSON form, read back through a JSON parser of its own and compared
// with what the tables were built from; and the report handler, which lets a
// program read bad tables without ending.
#include "rowgrid.h"
#include "sample_tables.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace utf_builder;
using test_support::stream_of;
using bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;

using test_support::caught_report;
using test_support::handler_scope;
using test_support::throw_report;

// The JSON text of the table at offset, or the report that ended its walk.
using walk_outcome = test_support::written;

// Without a range the whole table is written. With one, the pair is the first row and the number
// of rows, not a first and a last row. A report raised on the way is kept in the outcome beside
// whatever text was written.
walk_outcome json_of(const bytes& input, file_position offset = 0,
                     std::optional<std::pair<std::uint64_t, std::uint64_t>> range = std::nullopt)
{
    return test_support::write_caught(input, [&](std::FILE* in, std::FILE* out) {
        if (range)
            write_utf_json_rows(in, offset, range->first, range->second, out);
        else
            write_utf_json(in, offset, out);
    });
}

json parsed(const bytes& input)
{
    // For tables that must read well: a report fails the test, and so does output that does not
    // end in a line break. The text itself is judged by json::parse, which throws on anything
    // malformed.
    const walk_outcome outcome = json_of(input);
    EXPECT_FALSE(outcome.report.has_value()) << *outcome.report;
    EXPECT_EQ(outcome.output.back(), '\n');
    return json::parse(outcome.output);
}

// Floats are compared by their bits, because == would take 0.0 and -0.0 for equal and would never
// find a NaN equal to itself.
std::uint32_t bits_of(float number) { return std::bit_cast<std::uint32_t>(number); }

// A JSON float value back to the float's bits.
std::uint32_t float_bits(const json& value)
{
    // JSON has no number for infinities and NaNs, so those come as strings; finite values take the
    // path at the end.
    if (value.is_string()) {
        const std::string name = value.get<std::string>();
        const float inf = std::numeric_limits<float>::infinity();
        if (name == "inf") return bits_of(inf);
        if (name == "-inf") return bits_of(-inf);
        // The text keeps a NaN's sign but not its payload, so each sign maps to one quiet pattern.
        // A cell compared through this function must hold just that pattern if it is a NaN.
        if (name == "nan") return 0x7fc00000u;
        if (name == "-nan") return 0xffc00000u;
        ADD_FAILURE() << "not a float: " << name;
        return 0;
    }
    // The parser gives a double, and narrowing it restores the float: the double nearest to 0.8
    // rounds to 0.8f.
    return bits_of(static_cast<float>(value.get<double>()));
}

TEST(Json, EveryCodeReadsBackAsItWasBuilt)
{
    const table t = every_code_table();
    const json doc = parsed(bytes_of(t));
    EXPECT_EQ(doc["offset"], 0);
    EXPECT_EQ(doc["name"], "Every");
    EXPECT_EQ(doc["row_count"], t.rows.size());
    EXPECT_EQ(doc["row_width"], t.row_width());
    // The size leaves out the first 8 bytes of the table, so a table of 100 bytes gives 92.
    EXPECT_EQ(doc["size"], t.size() - 8);

    const json& columns = doc["columns"];
    ASSERT_EQ(columns.size(), t.columns.size());
    std::uint32_t row_offset = 0;
    // Bytes that a per-row cell takes, indexed by the low four bits of the type. Type 0x5b has
    // code 11 and so takes 8 bytes. A code that stands as 0 here would need its width before a
    // per-row column could use it.
    const std::uint32_t widths[] = {1, 1, 2, 2, 4, 4, 8, 0, 4, 0, 4, 8};
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const column_spec& built = t.columns[i];
        const json& column = columns[i];
        EXPECT_EQ(column["name"], built.name);
        EXPECT_EQ(column["type"], built.type);
        EXPECT_EQ(column["code"], built.type & 0x0f);
        EXPECT_FALSE(column.contains("key"));
        // The high four bits tell where the value is stored: 0x5a is per-row, 0x3a is constant,
        // and any other storage is expected as undefined.
        const int storage = built.type >> 4;
        EXPECT_EQ(column["storage"], storage == 5 ? "per-row" : storage == 3 ? "constant" : "undefined");
        EXPECT_EQ(column.contains("row_offset"), storage == 5);
        if (storage == 5) {
            // Only per-row columns have an offset and move it on. Constant and undefined columns
            // take no room in the row, so the next per-row column starts where the last one ended.
            EXPECT_EQ(column["row_offset"], row_offset);
            row_offset += widths[built.type & 0x0f];
        }
    }
    // From here the checks go by position: columns 10 and 11 of the built table are its constants
    // and column 12 is undefined. A constant's value stands on the column itself, while an
    // undefined column has no value at all rather than a null.
    EXPECT_EQ(columns[10]["value"], 513);
    EXPECT_EQ(columns[11]["value"], "fixed");
    EXPECT_FALSE(columns[12].contains("value"));

    const json& rows = doc["rows"];
    ASSERT_EQ(rows.size(), t.rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        const json& row = rows[r];
        const std::vector<cell>& cells = t.rows[r];
        // The parser keeps one member for a repeated key, so two columns under one key would leave
        // the row smaller than the column count.
        EXPECT_EQ(row.size(), t.columns.size());  // also: no key twice
        EXPECT_EQ(row["u8"], cells[0].bits);
        EXPECT_EQ(row["u8b"], cells[1].bits);
        EXPECT_EQ(row["u16"], cells[2].bits);
        EXPECT_EQ(row["u16b"], cells[3].bits);
        // Cells keep their value as unsigned bits, so a signed column needs the cast: 0xffffffff
        // must read as -1.
        EXPECT_EQ(row["s32"], static_cast<std::int32_t>(cells[4].bits));
        EXPECT_EQ(row["s32b"], -1);
        // Read as a 64-bit integer, since a double could not hold the largest values exactly.
        EXPECT_EQ(row["u64"].get<std::uint64_t>(), cells[6].bits);
        EXPECT_EQ(float_bits(row["f32"]), cells[7].bits);
        const std::string& built = cells[8].string;
        const json& text = row["text"];
        if (text.is_string()) {
            EXPECT_EQ(text, built);
        } else {
            std::string hex;
            for (const char c : built) {
                char pair[3];
                // The step through unsigned char matters where char is signed: byte 85 would
                // otherwise widen to ffffff85, and the three-byte buffer would keep its leading ff
                // instead of 85.
                std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                hex += pair;
            }
            EXPECT_EQ(text["bytes"], hex);
        }
        EXPECT_EQ(row["const16"], 513);
        EXPECT_EQ(row["const_text"], "fixed");
        EXPECT_TRUE(row["undefined"].is_null());
    }
    // Valid UTF-8 as a string, anything else as bytes.
    const bool as_string[] = {true, true, true, false, false, false, true, false, true};
    // The list above goes by row index, so it needs an entry for each row of the built table;
    // adding rows there means adding entries here.
    for (std::size_t r = 0; r < rows.size(); ++r)
        EXPECT_EQ(rows[r]["text"].is_string(), as_string[r]) << "row " << r;

    // Data cells: the nested table, bytes that hold none, and an empty cell.
    EXPECT_EQ(rows[0]["data"]["table"]["name"], "Inner");
    EXPECT_EQ(rows[0]["data"]["table"]["rows"][0]["n"], 7);
    // A cell's offset counts from the data area, and data_offset counts from the end of the
    // table's first 8 bytes. The nested table's own offset is absolute, hence the sum of all
    // three.
    EXPECT_EQ(rows[0]["data"]["table"]["offset"],
              rows[0]["data"]["offset"].get<std::uint64_t>() + 8 + doc["data_offset"].get<std::uint64_t>());
    EXPECT_EQ(rows[1]["data"]["size"], 4);
    EXPECT_FALSE(rows[1]["data"].contains("table"));
    // Comparing the whole object also shows that an empty cell has no table member.
    EXPECT_EQ(rows[2]["data"], json::parse(R"({"offset":0,"size":0})"));
}

TEST(Json, AConstantDataCellsColumnHoldsTheCellThatEveryRowHolds)
{
    table inner("Inner");
    inner.column(0x50, "x").row({number(5)});
    // With no rows, the column is the only place where the shared cell can show, so its value must
    // be there even then.
    for (const std::size_t row_count : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE(row_count);
        table outer("Outer");
        outer.constant(0x3b, "shared", data(inner)).column(0x50, "n");
        for (std::size_t r = 0; r < row_count; ++r)
            outer.row({number(r)});
        const json doc = parsed(bytes_of(outer));
        const json& value = doc["columns"][0]["value"];
        // This has to stop the test, because reading a missing key of a const json object is
        // undefined.
        ASSERT_TRUE(value.contains("table")) << value.dump();
        EXPECT_EQ(value["table"]["name"], "Inner");
        EXPECT_EQ(value["table"]["rows"][0]["x"], 5);
        ASSERT_EQ(doc["rows"].size(), row_count);
        // The rows repeat the whole value, nested table included, and not a reference to the
        // column's.
        for (const json& row : doc["rows"])
            EXPECT_EQ(row["shared"], value);
    }
}

TEST(Json, NumbersAreWrittenExactlyAndFloatsShortest)
{
    // The raw text is searched, because parsing would hide how a number was spelled: 0.8 and
    // 0.800000012 give the same float. The comma at the end of each expected piece makes it match
    // a complete value.
    const std::string text = json_of(bytes_of(every_code_table())).output;
    for (const char* expected : {"\"u64\":18446744073709551615,", "\"f32\":0.8,", "\"f32\":-0.0,", "\"f32\":1.0,",
                                 "\"f32\":\"-nan\",", "\"f32\":\"inf\",", "\"s32\":-2147483648,",
                                 "\"f32\":1e-45,", "\"f32\":3.4028235e+38,"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
}

// The JSON form's own shortest float text, over its range and past both of
// its ends, where std::to_chars takes over: every binade's first patterns,
// its last and some between, of either sign.
TEST(Json, FloatsAreTheShortestTextsOfTheCLibrary)
{
    std::vector<float> numbers;
    std::mt19937 random(12);
    // These are biased exponents, so 110 to 156 run from 2^-17 up to just below 2^30. Each one,
    // with either sign, gives 64 first patterns, 400 random ones and the last, which is 465
    // numbers.
    for (std::uint32_t field = 110; field <= 156; ++field)
        for (const std::uint32_t sign : {0u, 0x80000000u}) {
            const std::uint32_t first = sign | field << 23;
            for (std::uint32_t fraction = 0; fraction < 64; ++fraction)
                numbers.push_back(std::bit_cast<float>(first | fraction));
            for (int i = 0; i < 400; ++i)
                numbers.push_back(std::bit_cast<float>(first | (static_cast<std::uint32_t>(random()) & 0x7fffff)));
            numbers.push_back(std::bit_cast<float>(first | 0x7fffff));
        }
    for (const float round : {0.0f, -0.0f, 0.001f, 0.5f, 1.0f, 48.12f, 100000.0f, 1234567.0f, 8388607.5f})
        numbers.push_back(round);
    table floats("Floats");
    floats.column(0x58, "f");
    for (const float number : numbers)
        floats.row({real(number)});
    const std::string text = json_of(bytes_of(floats)).output;
    // The search begins at the rows, so nothing in the column descriptions can be taken for a
    // value.
    std::size_t at = text.find("\"rows\":[");
    ASSERT_NE(at, std::string::npos);
    for (const float number : numbers) {
        char expected[32];
        char* end = std::to_chars(expected, expected + sizeof expected, number).ptr;
        // A whole number comes from to_chars without a point or exponent, as in 1, and the JSON
        // form writes 1.0. The new end lies after the two added characters, leaving out the
        // terminator that strcpy wrote.
        if (std::find_if(expected, end, [](char c) { return c == '.' || c == 'e'; }) == end)
            end = std::strcpy(end, ".0") + 2;
        // Each search goes on from the last value's end, which pairs the rows with the numbers in
        // order. The 5 skips the characters before the value.
        at = text.find("{\"f\":", at);
        ASSERT_NE(at, std::string::npos);
        at += 5;
        const std::size_t close = text.find('}', at);
        ASSERT_EQ(text.substr(at, close - at), std::string(expected, end)) << std::bit_cast<std::uint32_t>(number);
        at = close;
    }
}

TEST(Json, RepeatedAndInvalidNamesGetKeysOfTheirOwn)
{
    table t("Names");
    // A name that is already taken gets # and its column index, and one that is not valid UTF-8
    // gets the index alone. Column 3 is really named a#1, which column 1 has taken as its key by
    // then, so it becomes a#1#3. An empty name is still a usable key.
    t.column(0x50, "a").column(0x50, "a").column(0x50, "\xff").column(0x50, "a#1").column(0x50, "");
    t.row({number(0), number(1), number(2), number(3), number(4)});
    const json doc = parsed(bytes_of(t));
    const json& columns = doc["columns"];
    EXPECT_FALSE(columns[0].contains("key"));
    EXPECT_EQ(columns[1]["key"], "a#1");
    EXPECT_EQ(columns[2]["name"], json::parse(R"({"bytes":"ff"})"));
    EXPECT_EQ(columns[2]["key"], "#2");
    EXPECT_EQ(columns[3]["key"], "a#1#3");
    EXPECT_FALSE(columns[4].contains("key"));
    const json expected = json::parse(R"({"a":0,"a#1":1,"#2":2,"a#1#3":3,"":4})");
    EXPECT_EQ(doc["rows"][0], expected);
}

TEST(Json, NoTableNoRowsAndRowRanges)
{
    EXPECT_EQ(json_of(bytes(64, 'x')).output, "null\n");

    table empty("Empty");
    empty.column(0x52, "id");
    const json none = parsed(bytes_of(empty));
    EXPECT_EQ(none["row_count"], 0);
    EXPECT_TRUE(none["rows"].is_array() && none["rows"].empty());

    const bytes bank = bytes_of(sample_tables()[1].table);
    // The table has three rows, and a range is cut to them: first 1 with count 5 gives rows 1 and
    // 2, and first 3 gives none. In the last range, first plus count would wrap around 64 bits, so
    // it shows that the end is not found by a plain sum.
    const struct {
        std::uint64_t first, count;
        std::vector<int> cues;
    } ranges[] = {{1, 1, {101}}, {1, 5, {101, 102}}, {0, 0, {}}, {3, 1, {}}, {UINT64_MAX, UINT64_MAX, {}}};
    for (const auto& range : ranges) {
        const walk_outcome outcome = json_of(bank, 0, std::pair{range.first, range.count});
        ASSERT_FALSE(outcome.report.has_value()) << *outcome.report;
        const json doc = json::parse(outcome.output);
        EXPECT_EQ(doc["row_count"], 3);
        // A start past the end is given as the row count, while row_count itself stays that of the
        // whole table.
        EXPECT_EQ(doc["first_row"], std::min<std::uint64_t>(range.first, 3));
        std::vector<int> cues;
        for (const json& row : doc["rows"])
            cues.push_back(row["cue_id"].get<int>());
        EXPECT_EQ(cues, range.cues) << range.first << ":" << range.count;
    }
}

// The listing of the table at offset 0, or the report that ended it.
walk_outcome listing_of(const bytes& input)
{
    // Makes a report arrive here as a caught_report, so it must stay in force for the whole walk.
    const handler_scope catching;
    std::FILE* stream = stream_of(input);
    walk_outcome outcome;
    testing::internal::CaptureStdout();
    try {
        analyze_utf(stream, 0, 0, true, nullptr);
    } catch (const caught_report& caught) {
        // Control goes on to the lines below after a report too: the capture has to end before
        // another can begin, and the text listed up to then is kept.
        outcome.report = caught.text;
    }
    outcome.output = testing::internal::GetCapturedStdout();
    std::fclose(stream);
    return outcome;
}

// A data cell of fewer bytes than a magic, last in the file, holds no table:
// the walk does not read past the file's end for one.
TEST(Json, ACellShorterThanAMagicHoldsNoTable)
{
    // One, two and three bytes, each a true beginning of the magic, so only the cell's length can
    // rule the table out.
    for (const bytes& blob : {bytes{'@'}, bytes{'@', 'U'}, bytes{'@', 'U', 'T'}}) {
        table t("Short");
        t.column(0x5b, "blob");
        t.row({data(blob)});
        const bytes input = bytes_of(t);
        const walk_outcome listed = listing_of(input);
        ASSERT_FALSE(listed.report.has_value()) << *listed.report;
        EXPECT_NE(listed.output.find("not a @UTF table at"), std::string::npos) << listed.output;
        const json doc = parsed(input);
        EXPECT_EQ(doc["rows"][0]["blob"]["size"], blob.size());
        EXPECT_FALSE(doc["rows"][0]["blob"].contains("table"));
    }
}

// Whatever ends the listing ends the JSON form with the very same report,
// and a table that lists is a document that parses.
TEST(Json, FailsExactlyWhereTheListingFails)
{
    const bytes whole = bytes_of(every_code_table());
    std::mt19937 random(12);
    std::vector<bytes> inputs;
    // Every proper prefix of the table, from the empty file to one byte short of the whole.
    for (std::size_t length = 0; length < whole.size(); ++length)
        inputs.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    for (int i = 0; i < 300; ++i) {
        bytes poked = whole;
        // One byte is replaced, possibly by the same value or where no check notices, so some of
        // these inputs still list to their end. The fixed seed gives the same inputs on each run.
        poked[random() % poked.size()] = static_cast<std::uint8_t>(random());
        inputs.push_back(poked);
    }
    int failures = 0;
    for (const bytes& input : inputs) {
        const walk_outcome listed = listing_of(input);
        const walk_outcome written = json_of(input);
        // Equal means that both walks finished or that both reports have the same text.
        ASSERT_EQ(listed.report, written.report);
        if (written.report) {
            ++failures;
            continue;
        }
        EXPECT_TRUE(json::accept(written.output)) << written.output;
    }
    // Guards the comparison against passing because hardly any input failed.
    EXPECT_GT(failures, static_cast<int>(whole.size()) / 2);
}

// A thousand bad tables read in one process: each report is caught, and
// nothing of the walks that it cut short stays allocated (the sanitizer
// build checks the leaks).
TEST(ReportHandler, AThousandBadTablesInOneProcess)
{
    const handler_scope catching;
    const bytes whole = bytes_of(sample_tables()[1].table);
    std::mt19937 random(99);
    int caught = 0;
    for (int i = 0; i < 1000; ++i) {
        // Cut before the last data cell, whose bytes past its magic no walk reads.
        bytes input(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(random() % (whole.size() - 16)));
        std::FILE* stream = stream_of(input);
        try {
            verify_utf(stream, 0);
        } catch (const caught_report& report) {
            ++caught;
            EXPECT_TRUE(test_support::text_matches(report.text, R"(^(rowgrid|util):[0-9]+:[a-z_0-9]+:.*$)"));
        }
        // The stream was opened here and not by the walk, so it is closed here whether or not a
        // report was thrown.
        std::fclose(stream);
    }
    EXPECT_EQ(caught, 1000);
}

void return_from_report(const char*) {}

TEST(ReportHandlerDeathTest, AHandlerThatReturnsEndsTheProcessAsTheDefaultWould)
{
    // The statement runs in a child process, so the handler set there does not reach other tests.
    // The file is the magic alone, so the next read, of a 32-bit number, finds the end. The
    // handler returns, and the process must still end with code 1 and the report's text.
    EXPECT_EXIT(
        {
            set_die_handler(return_from_report);
            std::FILE* stream = stream_of(bytes{'@', 'U', 'T', 'F'});
            verify_utf(stream, 0);
        },
        testing::ExitedWithCode(1), test_support::matches_report(R"(^util:[0-9]+:get_32_be:fread: unexpected EOF\n$)"));
}

} // namespace
