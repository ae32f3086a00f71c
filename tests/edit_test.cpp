// Typed edits of a table loaded from its bytes: each edit's table laid out
// by the packer's rules is the table that the builder makes of the edited
// rows, and an unedited table laid out again is what the packer makes of
// its extraction.
#include "rowgrid.h"
#include "rowgrid_edit.h"
#include "rowgrid_format.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace utf_builder;
using test_support::stream_of;
using bytes = std::vector<std::uint8_t>;
using utf_edit::edit_table;

// The four makers below fill a scalar in field order: kind, signed value, unsigned value, text. So
// natural passes 0 for the signed slot, negative stops after it, and the two text kinds pass 0 for
// both numbers.
utf_pack::scalar natural(std::uint64_t value) { return {utf_pack::scalar::kind::natural, 0, value}; }
utf_pack::scalar negative(std::int64_t value) { return {utf_pack::scalar::kind::negative, value}; }
// The text arrives as a view that owns no characters, so they must outlive the call that uses the
// scalar. A temporary std::string in the same expression as set_cell is enough, since it lives to
// the end of that full expression.
utf_pack::scalar string(std::string_view text) { return {utf_pack::scalar::kind::string, 0, 0, text}; }
// A float is passed as its decimal text, not as a parsed number, so rounding to single precision
// is left to the edit: "0.35" has to end up as the same bits as 0.35f.
utf_pack::scalar real_text(std::string_view text) { return {utf_pack::scalar::kind::real, 0, 0, text}; }

// Fills the integer side of a cell value and leaves text and data at their defaults. The column
// tests pass it both as a constant's value and as the value that existing rows take in a per-row
// column.
utf_pack::cell_value bits_value(std::uint64_t bits)
{
    utf_pack::cell_value v;
    v.bits = bits;
    return v;
}

// The counterpart of bits_value for text columns.
utf_pack::cell_value text_value(std::string text)
{
    utf_pack::cell_value v;
    v.text = std::move(text);
    return v;
}

// Loads a table that starts at offset 0. The stream is closed before the model is returned, so the
// edits and lay_out that follow work from the model alone. load_nested does take a stream, which
// is why the nested-table test opens its own and keeps it open.
edit_table loaded(const bytes& table)
{
    std::FILE* stream = stream_of(table);
    edit_table loaded_table = utf_edit::load_table(stream, 0);
    std::fclose(stream);
    return loaded_table;
}

const bytes inner_bytes = [] {
    table t("Inner");
    t.column(0x50, "v").row({number(1)}).row({number(2)});
    return bytes_of(t);
}();

// Two rows of one column, 1 and then the given value: inner_with(5) holds 1 and 5. Varying only
// the second row lets a test tell an edited nested table from an untouched one.
table inner_with(std::uint64_t second)
{
    table t("Inner");
    t.column(0x50, "v").row({number(1)}).row({number(second)});
    return t;
}

// A row of the table below, by its values.
struct row_values {
    // Goes into column 0 of type 0x54, a signed 32-bit integer, whose limits the refusal test
    // probes.
    std::uint64_t id;
    std::string label;
    // 0.5, 1.5 and 2.5 are exact in binary; 0.35 is not, so the case that sets it also checks the
    // rounding.
    float ratio;
};

// Every storage class and most codes: a constant data cell, a constant
// text, an undefined column, a nested table in each row.
table holding(const std::vector<row_values>& rows, const std::string& name = "Items")
{
    // The tests address columns by position, counting constants and the undefined one too: 0 id, 1
    // label, 2 blob, 3 ratio, 4 kind, 5 none, 6 inner. Changing the order here means changing the
    // indices in the tests.
    table t(name);
    t.column(0x54, "id").column(0x5a, "label").constant(0x3b, "blob", data(bytes{1, 2, 3, 4, 5}));
    t.column(0x58, "ratio").constant(0x3a, "kind", text("fixed")).column(0x12, "none").column(0x5b, "inner");
    // A row lists values for the per-row columns alone, so four cells serve seven columns: blob
    // and kind take their value from the column, and none has no value.
    for (const row_values& r : rows)
        t.row({number(r.id), text(r.label), real(r.ratio), data(inner_with(2))});
    return t;
}

// Shared by most tests here. Several expectations depend on the ids 1, 2, 3 being distinct and in
// this order, such as the refusal that names row 1 as the first to differ from a constant of 1.
const std::vector<row_values> three = {{1, "first", 0.5f}, {2, "second", 1.5f}, {3, "third", 2.5f}};

// An edit through the API and the table that the builder makes of its result.
struct edit_case {
    const char* what;
    std::function<std::string(edit_table&)> edit;  // the refusal, empty where the edit is made
    table expected;
};

// Comparing whole byte sequences checks everything about the result at once: offsets, string
// order, row data and header, not just the edited cell.
TEST(Edit, EachEditLaysOutAsTheBuilderMakesTheEditedTable)
{
    const bytes original = bytes_of(holding(three));
    // In the move cases the target is the row's index in the result: moving 2 to 0 gives ids 3, 1,
    // 2, and moving 0 to 2 gives 2, 3, 1. Text is taken as raw bytes, so "\xff\xfe" must come
    // through unchanged in a cell, as "\xc0\xff" must in the table's name.
    const std::vector<edit_case> cases = {
        {"an integer", [](edit_table& t) { return utf_edit::set_cell(t, 1, 0, natural(42)); },
         holding({{1, "first", 0.5f}, {42, "second", 1.5f}, {3, "third", 2.5f}})},
        {"a decimal string for an integer", [](edit_table& t) { return utf_edit::set_cell(t, 0, 0, string("7")); },
         holding({{7, "first", 0.5f}, {2, "second", 1.5f}, {3, "third", 2.5f}})},
        {"a float's text", [](edit_table& t) { return utf_edit::set_cell(t, 2, 3, real_text("0.35")); },
         holding({{1, "first", 0.5f}, {2, "second", 1.5f}, {3, "third", 0.35f}})},
        {"a text that the table holds already",
         [](edit_table& t) { return utf_edit::set_cell(t, 2, 1, string("first")); },
         holding({{1, "first", 0.5f}, {2, "second", 1.5f}, {3, "first", 2.5f}})},
        {"a text of bytes that are not UTF-8",
         [](edit_table& t) { return utf_edit::set_cell(t, 0, 1, string("\xff\xfe")); },
         holding({{1, "\xff\xfe", 0.5f}, {2, "second", 1.5f}, {3, "third", 2.5f}})},
        {"a row inserted beside a constant data column",
         [](edit_table& t) {
             // The new row takes index 1, so "second" moves to 2 and the edits after it address
             // the new row. Only columns 0, 1, 3 and 6 need a value; the constants at 2 and 4
             // apply to the new row without an edit.
             std::string why = utf_edit::insert_row(t, 1);
             // A braced list evaluates its elements from left to right, so the cells are set in
             // the order written. Each refusal is appended to why, so one failing step makes the
             // joined text non-empty and the case fails.
             for (const auto& edit : {utf_edit::set_cell(t, 1, 0, natural(9)), utf_edit::set_cell(t, 1, 1, string("new")),
                                      utf_edit::set_cell(t, 1, 3, real_text("4")), utf_edit::set_nested(t, 1, 6, loaded(bytes_of(inner_with(2))))})
                 why += edit;
             return why;
         },
         holding({{1, "first", 0.5f}, {9, "new", 4.0f}, {2, "second", 1.5f}, {3, "third", 2.5f}})},
        {"a row deleted", [](edit_table& t) { return utf_edit::delete_row(t, 0); },
         holding({{2, "second", 1.5f}, {3, "third", 2.5f}})},
        {"a row moved first", [](edit_table& t) { return utf_edit::move_row(t, 2, 0); },
         holding({{3, "third", 2.5f}, {1, "first", 0.5f}, {2, "second", 1.5f}})},
        {"a row moved last", [](edit_table& t) { return utf_edit::move_row(t, 0, 2); },
         holding({{2, "second", 1.5f}, {3, "third", 2.5f}, {1, "first", 0.5f}})},
        {"the table renamed to bytes that are not UTF-8", [](edit_table& t) { return utf_edit::rename_table(t, "\xc0\xff"); },
         holding(three, "\xc0\xff")},
    };
    for (const edit_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh load for each case keeps one edit from leaking into the next.
        edit_table t = loaded(original);
        // An empty string means that the edit was made. On a refusal the assertion prints its text
        // and leaves the test, so the remaining cases do not run.
        ASSERT_EQ(c.edit(t), "");
        EXPECT_EQ(utf_edit::lay_out(t), bytes_of(c.expected));
    }
}

// Columns added, removed, moved, retyped and renamed, on a table of two
// per-row columns and a constant data column.
TEST(Edit, ColumnEditsLayOutAsTheBuilderMakesThem)
{
    struct column_case {
        const char* what;
        std::function<std::string(edit_table&)> edit;
        // Kept apart from the row maker because the expected table needs its columns declared
        // before rows are added.
        std::function<void(table&)> columns;  // the expected table's columns, before its rows
        // r is the row's index after the edit, not before it.
        std::function<std::vector<cell>(std::uint64_t)> row;  // the expected row r's cells
    };
    // Three rows: a holds 0, 1, 2 and b holds "t0", "t1", "t2", while c is the constant 9, 9. As
    // the values follow from the row number, a row maker can recompute them.
    const auto base = [] {
        table t("Columns");
        t.column(0x52, "a").column(0x5a, "b").constant(0x3b, "c", data(bytes{9, 9}));
        for (std::uint64_t r = 0; r < 3; ++r)
            t.row({number(r), text("t" + std::to_string(r))});
        return bytes_of(t);
    }();
    // Captured by reference by a case below, so it has to be declared before the list and live as
    // long as it.
    utf_pack::cell_value blob;
    blob.data.bytes = {9, 9};
    // Two retypes differ in what the rows get. Turning the constant c into a per-row column gives
    // each row the constant's bytes 9, 9, although the value passed is empty. Changing a from 0x52
    // to 0x56 replaces 0, 1, 2 with the value passed, 5. Names need not be unique or non-empty,
    // and index 3 in a table of three columns appends.
    const std::vector<column_case> cases = {
        {"a column added before the others",
         [](edit_table& t) { return utf_edit::add_column(t, 0, "first", 0x50, bits_value(7)); },
         [](table& t) { t.column(0x50, "first").column(0x52, "a").column(0x5a, "b").constant(0x3b, "c", data(bytes{9, 9})); },
         [](std::uint64_t r) { return std::vector<cell>{number(7), number(r), text("t" + std::to_string(r))}; }},
        {"a second column \"a\" keeps its name",
         [](edit_table& t) { return utf_edit::add_column(t, 1, "a", 0x5a, text_value("x")); },
         [](table& t) { t.column(0x52, "a").column(0x5a, "a").column(0x5a, "b").constant(0x3b, "c", data(bytes{9, 9})); },
         [](std::uint64_t r) { return std::vector<cell>{number(r), text("x"), text("t" + std::to_string(r))}; }},
        {"a column named by the byte ff",
         [](edit_table& t) { return utf_edit::add_column(t, 3, "\xff", 0x30, bits_value(4)); },
         [](table& t) { t.column(0x52, "a").column(0x5a, "b").constant(0x3b, "c", data(bytes{9, 9})).constant(0x30, "\xff", number(4)); },
         [](std::uint64_t r) { return std::vector<cell>{number(r), text("t" + std::to_string(r))}; }},
        {"a constant data column added",
         [&](edit_table& t) { return utf_edit::add_column(t, 0, "d", 0x3b, blob); },
         [](table& t) { t.constant(0x3b, "d", data(bytes{9, 9})).column(0x52, "a").column(0x5a, "b").constant(0x3b, "c", data(bytes{9, 9})); },
         [](std::uint64_t r) { return std::vector<cell>{number(r), text("t" + std::to_string(r))}; }},
        {"the constant data column made per-row",
         [&](edit_table& t) { return utf_edit::retype_column(t, 2, 0x5b, {}); },
         [](table& t) { t.column(0x52, "a").column(0x5a, "b").column(0x5b, "c"); },
         [](std::uint64_t r) { return std::vector<cell>{number(r), text("t" + std::to_string(r)), data(bytes{9, 9})}; }},
        {"a column removed", [](edit_table& t) { return utf_edit::remove_column(t, 0); },
         [](table& t) { t.column(0x5a, "b").constant(0x3b, "c", data(bytes{9, 9})); },
         [](std::uint64_t r) { return std::vector<cell>{text("t" + std::to_string(r))}; }},
        {"a column moved last", [](edit_table& t) { return utf_edit::move_column(t, 0, 2); },
         [](table& t) { t.column(0x5a, "b").constant(0x3b, "c", data(bytes{9, 9})).column(0x52, "a"); },
         [](std::uint64_t r) { return std::vector<cell>{text("t" + std::to_string(r)), number(r)}; }},
        {"a column renamed to the empty name", [](edit_table& t) { return utf_edit::rename_column(t, 1, ""); },
         [](table& t) { t.column(0x52, "a").column(0x5a, "").constant(0x3b, "c", data(bytes{9, 9})); },
         [](std::uint64_t r) { return std::vector<cell>{number(r), text("t" + std::to_string(r))}; }},
        {"an integer column of another width",
         [](edit_table& t) { return utf_edit::retype_column(t, 0, 0x56, bits_value(5)); },
         [](table& t) { t.column(0x56, "a").column(0x5a, "b").constant(0x3b, "c", data(bytes{9, 9})); },
         [](std::uint64_t r) { return std::vector<cell>{number(5), text("t" + std::to_string(r))}; }},
        {"a column and a row removed",
         [](edit_table& t) { return utf_edit::remove_column(t, 1) + utf_edit::delete_row(t, 1); },
         [](table& t) { t.column(0x52, "a").constant(0x3b, "c", data(bytes{9, 9})); },
         [](std::uint64_t r) { return std::vector<cell>{number(r == 0 ? 0 : 2)}; }},
    };
    for (const column_case& c : cases) {
        SCOPED_TRACE(c.what);
        edit_table t = loaded(base);
        ASSERT_EQ(c.edit(t), "");
        table expected("Columns");
        c.columns(expected);
        // Counts the rows of the edited table, so the case that also deletes a row expects two.
        // Its row maker then gives 0 and 2, the values left once row 1 is gone.
        for (std::uint64_t r = 0; r < t.rows; ++r)
            expected.row(c.row(r));
        EXPECT_EQ(utf_edit::lay_out(t), bytes_of(expected));
    }
}

// A value that its column's type does not hold is refused by the packer's
// own checks, and the table stays as it was.
TEST(Edit, RefusedEditsChangeNothing)
{
    const bytes original = bytes_of(holding(three));
    struct refused {
        const char* what;
        std::function<std::string(edit_table&)> edit;
        // The parentheses of a message are escaped because they would group otherwise; .* stands
        // for wording that the test leaves open.
        const char* refusal;  // a pattern
    };
    // The numeric cases sit just past a limit: 1 << 31 is 2147483648, one above the largest id,
    // and 256 is one above 255. 1e39 exceeds the largest float, about 3.4e38. Type 0x59 is
    // reported in decimal, as 89. The view of "a\0b" needs its explicit length 3, or it would end
    // at the zero byte. In the constant case row 0 does hold 1, so row 1 is the first to disagree.
    const std::vector<refused> cases = {
        {"past a 32-bit integer", [](edit_table& t) { return utf_edit::set_cell(t, 0, 0, natural(1ull << 31)); },
         "out of range for its type \\(-2147483648 to 2147483647\\)"},
        {"below a 32-bit integer", [](edit_table& t) { return utf_edit::set_cell(t, 0, 0, negative(-2147483649ll)); },
         "out of range.*"},
        {"a text for a number", [](edit_table& t) { return utf_edit::set_cell(t, 0, 0, string("x")); }, "must be a number.*"},
        {"a zero byte in a text",
         [](edit_table& t) { return utf_edit::set_cell(t, 0, 1, string(std::string_view("a\0b", 3))); }, ".*zero byte.*"},
        {"a float past its range", [](edit_table& t) { return utf_edit::set_cell(t, 0, 3, real_text("1e39")); },
         "out of range for a single-precision float"},
        {"a constant's cell", [](edit_table& t) { return utf_edit::set_cell(t, 0, 4, string("other")); }, ".*per-row.*"},
        {"a data cell by a scalar", [](edit_table& t) { return utf_edit::set_cell(t, 0, 6, natural(1)); }, ".*set_data.*"},
        {"a row past the end", [](edit_table& t) { return utf_edit::set_cell(t, 3, 0, natural(1)); }, "no row 3 .*"},
        {"a row inserted past the end", [](edit_table& t) { return utf_edit::insert_row(t, 4); }, "no place 4 .*"},
        {"a column past the end", [](edit_table& t) { return utf_edit::remove_column(t, 7); }, "no column 7 .*"},
        {"an unknown type", [](edit_table& t) { return utf_edit::add_column(t, 0, "x", 0x59, {}); }, "type 89 .*"},
        {"a constant out of its range", [](edit_table& t) { return utf_edit::add_column(t, 0, "x", 0x30, bits_value(256)); },
         "out of range for its type \\(0 to 255\\)"},
        {"a per-row column made constant whose rows differ",
         [](edit_table& t) { return utf_edit::retype_column(t, 0, 0x34, bits_value(1)); }, "row 1 holds another value.*"},
        {"a name with a zero byte",
         [](edit_table& t) { return utf_edit::rename_column(t, 0, std::string_view("\0", 1)); }, ".*zero byte.*"},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        edit_table t = loaded(original);
        EXPECT_TRUE(test_support::text_matches(c.edit(t), c.refusal));
        // Laying out the refused table has to give the original bytes again, which shows that no
        // part of the edit was applied before the refusal.
        EXPECT_EQ(utf_edit::lay_out(t), original);
    }
}

// Per-row columns up to the format's row width of 65535 bytes, and no more,
// also where a column is retyped to a wider one.
TEST(Edit, RowWidthStaysWithinTheFormat)
{
    // One column of 1 byte, which leaves room for 8191 columns of 8 bytes: 1 + 8191 * 8 = 65529.
    table t("Wide");
    t.column(0x50, "n").row({number(1)});
    edit_table wide = loaded(bytes_of(t));
    // Inserting at index 1 keeps n at index 0. The assertion sits inside the loop, so the first
    // refusal ends the test.
    for (int i = 0; i < 8191; ++i)
        ASSERT_EQ(utf_edit::add_column(wide, 1, "w", 0x56, bits_value(0)), "");
    // One more 8-byte column would make 65529 + 8 = 65537. The next possible width above 65529 is
    // thus already past the limit of 65535.
    EXPECT_EQ(utf_edit::add_column(wide, 0, "w", 0x56, bits_value(0)),
              "a row width of 65537 bytes, more than the format's 65535");
    // A constant is stored with its column and takes no room in the rows, so it is accepted where
    // a per-row column of the same size was not. It goes in at index 0 and moves n to index 1.
    EXPECT_EQ(utf_edit::add_column(wide, 0, "c", 0x36, bits_value(0)), "");
    // Making that constant per-row would add its 8 bytes to each row, so the same limit applies to
    // a retype.
    EXPECT_EQ(utf_edit::retype_column(wide, 0, 0x56, bits_value(0)), "a row width of 65537 bytes, more than the format's 65535");
    // Column 1 is n. Its wider type still fits, which shows that the refusal depends on the
    // resulting width and not on retyping as such.
    EXPECT_EQ(utf_edit::retype_column(wide, 1, 0x52, bits_value(0)), "");
    // n, the 8191 columns of the loop and the constant c; the two refused edits added nothing.
    EXPECT_EQ(wide.columns.size(), 8193u);
}

// A per-row column made constant where every row holds the constant's value.
TEST(Edit, PerRowColumnMadeConstantWhereTheRowsAgree)
{
    // Both rows hold 3 in n and differ in s, so only n can become a constant.
    table t("Same");
    t.column(0x50, "n").column(0x5a, "s");
    t.row({number(3), text("x")}).row({number(3), text("y")});
    edit_table edited = loaded(bytes_of(t));
    ASSERT_EQ(utf_edit::retype_column(edited, 0, 0x30, bits_value(3)), "");
    table expected("Same");
    // Once n is a constant its value belongs to the column, and the expected rows hold s alone.
    expected.constant(0x30, "n", number(3)).column(0x5a, "s");
    expected.row({text("x")}).row({text("y")});
    EXPECT_EQ(utf_edit::lay_out(edited), bytes_of(expected));
}

// The table inside a cell, a constant's too, is loaded from the file, edited
// and put back.
TEST(Edit, NestedTablesAreEditedAndPutBack)
{
    // The constant in column 0 and row 0 of column 1 hold the same table, so editing one must not
    // show in the other. Row 1 of column 1 holds 7, 7, which is no table.
    table outer("Outer");
    outer.constant(0x3b, "shared", data(inner_with(2))).column(0x5b, "own");
    outer.row({data(inner_with(2))}).row({data(bytes{7, 7})});
    const bytes original = bytes_of(outer);
    // Opened here and not through loaded, because load_nested reads the inner tables from the same
    // stream; it can be closed only after the last of those calls.
    std::FILE* stream = stream_of(original);
    edit_table t = utf_edit::load_table(stream, 0);
    edit_table shared, own, none;
    ASSERT_TRUE(utf_edit::load_nested(stream, t, 0, 0, shared));
    // The arguments after the table are row, then column. A cell whose data is not a table gives
    // false and no report, and own can be passed again for the next load.
    ASSERT_TRUE(utf_edit::load_nested(stream, t, 1, 1, own) == false);
    ASSERT_TRUE(utf_edit::load_nested(stream, t, 0, 1, own));
    std::fclose(stream);
    // A nested table is edited as a model of its own. The outer table does not change until
    // set_nested puts it back.
    ASSERT_EQ(utf_edit::set_cell(own, 1, 0, natural(5)), "");
    ASSERT_EQ(utf_edit::set_nested(t, 0, 1, own), "");
    ASSERT_EQ(utf_edit::set_cell(shared, 0, 0, natural(8)), "");
    // A constant has no cell to set, so its new content goes in as a column value: the edited
    // inner table is laid out to bytes, and the column is retyped to the type 0x3b that it already
    // has.
    utf_pack::cell_value held;
    held.data.bytes = utf_edit::lay_out(shared);
    ASSERT_EQ(utf_edit::retype_column(t, 0, 0x3b, held), "");
    // Raw bytes of another length may replace a data cell, here one byte in place of two.
    ASSERT_EQ(utf_edit::set_data(t, 1, 1, bytes{1}), "");

    // The constant's table after its edit: row 0 became 8 and row 1 kept 2. inner_with cannot make
    // it, as its first row is fixed at 1.
    table inner_8("Inner");
    inner_8.column(0x50, "v").row({number(8)}).row({number(2)});
    table expected("Outer");
    expected.constant(0x3b, "shared", data(inner_8)).column(0x5b, "own");
    expected.row({data(inner_with(5))}).row({data(bytes{1})});
    EXPECT_EQ(utf_edit::lay_out(t), bytes_of(expected));
}

// What --pack makes of the table's extraction, its recorded layout left
// out, once edit has changed its table.json.
bytes packed_after(const bytes& original, const std::function<void(nlohmann::ordered_json&)>& edit)
{
    const test_support::scratch_folder dir;
    // While this is alive, a failure reported by the library arrives as a
    // test_support::caught_report exception, which is what the write-back tests catch.
    const test_support::handler_scope catching;
    std::FILE* stream = stream_of(original);
    extract_utf(stream, 0, dir.path.string().c_str(), false);
    std::fclose(stream);
    const std::string json_path = (dir.path / "table.json").string();
    nlohmann::ordered_json form = nlohmann::ordered_json::parse(test_support::read_text(json_path));
    // Without the recorded layout the packer has to place everything by its own rules, the same
    // ones lay_out is held to. This comes before the edit, so the edit sees the form without it.
    test_support::drop_layouts(form);
    edit(form);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before pack_utf reads it.
    std::ofstream(json_path, std::ios::binary) << form.dump();
    const std::string packed = (dir.path / "packed.utf").string();
    pack_utf(dir.path.string().c_str(), packed.c_str());
    const std::string text = test_support::read_text(packed);
    return bytes(text.begin(), text.end());
}

// An unedited table laid out again gives the bytes that the packer makes of
// its extraction: the table's values, nothing else, go through the model.
TEST(Edit, UneditedTableLaysOutAsThePackerPacksItsExtraction)
{
    // Two columns and a constant that share the empty name, with an empty text beside one that is
    // not UTF-8: neither the names nor the texts can serve to tell the columns apart.
    table empty_names("");
    empty_names.column(0x5a, "").column(0x5a, "").constant(0x3a, "", text(""));
    empty_names.row({text(""), text("\xff")});
    // Without rows, the constant's nested table is the only cell data left to lay out.
    table no_rows("\xfe");
    no_rows.constant(0x3b, "c", data(inner_with(2))).column(0x50, "v");
    for (const table& t : {holding(three), empty_names, no_rows, nested_chain(3)}) {
        SCOPED_TRACE(t.name);
        const bytes original = bytes_of(t);
        // With the comparison after it, this ties three results together: the model's layout, the
        // packer's output and the builder's original bytes.
        EXPECT_EQ(utf_edit::lay_out(loaded(original)), packed_after(original, [](nlohmann::ordered_json&) {}));
        EXPECT_EQ(utf_edit::lay_out(loaded(original)), original);
    }
}

// Edits through the model and the same edits of table.json by hand, packed:
// the same bytes.
TEST(Edit, EditsLayOutAsThePackerPacksTheHandEditedForm)
{
    using form = nlohmann::ordered_json;
    struct hand_case {
        const char* what;
        std::function<std::string(edit_table&)> edit;
        // Makes the same change in the parsed table.json, where rows are objects keyed by column
        // name.
        std::function<void(form&)> by_hand;
    };
    // A string that is not UTF-8 stands in the form as an object with its bytes in hex. The
    // doubled braces matter: nlohmann::json reads a list of pairs that start with a string as an
    // object, so {{"bytes", "fe"}} becomes {"bytes": "fe"}.
    const std::vector<hand_case> cases = {
        {"a cell", [](edit_table& t) { return utf_edit::set_cell(t, 1, 0, natural(42)); },
         [](form& f) { f["rows"][1]["id"] = 42; }},
        {"a text of bytes that are not UTF-8", [](edit_table& t) { return utf_edit::set_cell(t, 2, 1, string("\xfe")); },
         [](form& f) { f["rows"][2]["label"] = {{"bytes", "fe"}}; }},
        {"a row deleted", [](edit_table& t) { return utf_edit::delete_row(t, 0); },
         [](form& f) { f["rows"].erase(0); }},
        {"a column added first",
         [](edit_table& t) { return utf_edit::add_column(t, 0, "z", 0x50, bits_value(7)); },
         [](form& f) {
             // The column goes first in the list, while row["z"] lands at the end of each ordered
             // row object. The results must still be equal, so the order of columns has to come
             // from the list and not from the rows.
             f["columns"].insert(f["columns"].begin(), form{{"name", "z"}, {"type", 0x50}});
             for (form& row : f["rows"])
                 row["z"] = 7;
         }},
        {"the table renamed", [](edit_table& t) { return utf_edit::rename_table(t, "\xff"); },
         [](form& f) { f["name"] = {{"bytes", "ff"}}; }},
    };
    const bytes original = bytes_of(holding(three));
    for (const hand_case& c : cases) {
        SCOPED_TRACE(c.what);
        edit_table t = loaded(original);
        ASSERT_EQ(c.edit(t), "");
        EXPECT_EQ(utf_edit::lay_out(t), packed_after(original, c.by_hand));
    }
}

} // namespace

namespace {

bytes file_bytes(const std::string& path)
{
    const std::string text = test_support::read_text(path);
    return bytes(text.begin(), text.end());
}

// An edited table written back where it was loaded from keeps every other
// byte of the file; another table at that place is refused unless forced.
TEST(Edit, WrittenBackInPlaceOfTheTableLoaded)
{
    // The table stands at offset 16 between two runs of filler, 16 bytes of ee and 5 of dd, so a
    // write that strays past either edge shows up in the comparison.
    const bytes table = bytes_of(holding(three));
    const bytes before(16, 0xee), after(5, 0xdd);
    bytes file_content = before;
    file_content.insert(file_content.end(), table.begin(), table.end());
    file_content.insert(file_content.end(), after.begin(), after.end());
    const test_support::scratch_folder dir;
    std::filesystem::create_directories(dir.path);
    const std::string file = (dir.path / "archive.bin").string();
    ASSERT_TRUE(write_file(file, file_content));

    const test_support::handler_scope catching;
    std::FILE* stream = std::fopen(file.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    edit_table t = utf_edit::load_table(stream, 16);
    // Closed before write_back opens the same path for its own work.
    std::fclose(stream);
    // A changed integer keeps the table's size, so the trailing filler stays directly behind it in
    // the expected file.
    ASSERT_EQ(utf_edit::set_cell(t, 2, 0, natural(99)), "");
    const utf_appended_table placed = utf_edit::write_back(t, file.c_str(), 16);
    // -1 says that the table was not moved to the file's end.
    EXPECT_EQ(placed.to, -1);
    bytes expected = before;
    const bytes edited = utf_edit::lay_out(t);
    expected.insert(expected.end(), edited.begin(), edited.end());
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(file_bytes(file), expected);

    // Another table where the loaded one stood.
    bytes other = before;
    // "Other" is as long as "Items", so the name, not the size, is what sets this table apart from
    // the one loaded.
    const bytes other_table = bytes_of(holding(three, "Other"));
    other.insert(other.end(), other_table.begin(), other_table.end());
    ASSERT_TRUE(write_file(file, other));
    try {
        utf_edit::write_back(t, file.c_str(), 16);
        // Reached only when write_back returns without a report, so a missing refusal fails the
        // test too.
        ADD_FAILURE() << "written over another table";
    } catch (const test_support::caught_report& report) {
        EXPECT_TRUE(test_support::text_matches(report.text,
                                     "rowgrid:[0-9]+:write_back: .*archive\\.bin: the table at 0x10 is \"Other\" of [0-9]+ "
                                     "bytes, not the table \"Items\" of [0-9]+ bytes loaded from 0x10; force writes it there"));
    }
    // The refusal must come before anything is written.
    EXPECT_EQ(file_bytes(file), other);
    utf_write_back_options forced;
    forced.force = true;
    utf_edit::write_back(t, file.c_str(), 16, forced);
    // t still holds the edit of the first part. Forced, it replaces the other table byte for byte,
    // and the 16 bytes before it stay.
    bytes written = before;
    written.insert(written.end(), edited.begin(), edited.end());
    EXPECT_EQ(file_bytes(file), written);
}

// A table that outgrows its place goes to the file's end where asked to.
TEST(Edit, WrittenBackPastItsPlaceAtTheEnd)
{
    const bytes table = bytes_of(holding(three));
    const test_support::scratch_folder dir;
    std::filesystem::create_directories(dir.path);
    const std::string file = (dir.path / "grown.utf").string();
    ASSERT_TRUE(write_file(file, table));
    const test_support::handler_scope catching;
    edit_table t = loaded(table);
    // 300 characters in place of "first" make the table larger than the place it was loaded from.
    ASSERT_EQ(utf_edit::set_cell(t, 0, 1, string(std::string(300, 'w'))), "");
    try {
        utf_edit::write_back(t, file.c_str(), 0);
        ADD_FAILURE() << "a table larger than its place written there";
    } catch (const test_support::caught_report& report) {
        EXPECT_TRUE(test_support::text_matches(report.text, ".*: the edited table does not fit the [0-9]+ bytes of the table at 0x0 .*"));
    }
    // The refused write leaves the old table whole, so the append that follows starts from the
    // original file.
    EXPECT_EQ(file_bytes(file), table);
    utf_write_back_options append;
    append.append = true;
    const utf_appended_table placed = utf_edit::write_back(t, file.c_str(), 0, append);
    EXPECT_EQ(placed.from, 0);
    // The new table starts at 0x800, which is 2048, and not directly at the old table's end.
    // Asserted because the size and offset checks below build on it.
    ASSERT_EQ(placed.to, 0x800);
    const bytes grown = file_bytes(file);
    const bytes edited = utf_edit::lay_out(t);
    // Has to stop the test on a mismatch: the last comparison reads from grown.begin() + 0x800 and
    // would run out of the vector if the file were shorter.
    ASSERT_EQ(grown.size(), 0x800 + edited.size());
    // The old table's bytes stay where they were; appending adds a copy elsewhere and does not
    // move or erase it.
    EXPECT_TRUE(std::equal(table.begin(), table.end(), grown.begin()));
    EXPECT_TRUE(std::equal(edited.begin(), edited.end(), grown.begin() + 0x800));
}

// A new file; an existing one replaced only when forced.
TEST(Edit, WrittenToANewFile)
{
    const test_support::scratch_folder dir;
    std::filesystem::create_directories(dir.path);
    const std::string file = (dir.path / "new.utf").string();
    const test_support::handler_scope catching;
    edit_table t = loaded(bytes_of(holding(three)));
    ASSERT_EQ(utf_edit::delete_row(t, 1), "");
    utf_edit::write_new(t, file.c_str(), false);
    EXPECT_EQ(file_bytes(file), utf_edit::lay_out(t));
    // A second edit makes the model differ from the file just written, so the checks below can
    // tell a refused write from one that went through.
    ASSERT_EQ(utf_edit::delete_row(t, 0), "");
    try {
        utf_edit::write_new(t, file.c_str(), false);
        ADD_FAILURE() << "an existing file replaced";
    } catch (const test_support::caught_report& report) {
        EXPECT_TRUE(test_support::text_matches(report.text, "rowgrid:[0-9]+:write_new: .*new\\.utf: the file exists; force replaces it"));
    }
    // Still ids 1 and 3, the result of the first write; the model by now holds id 3 alone.
    EXPECT_EQ(file_bytes(file), bytes_of(holding({three[0], three[2]})));
    utf_edit::write_new(t, file.c_str(), true);
    EXPECT_EQ(file_bytes(file), bytes_of(holding({three[2]})));
    // No other file, such as a temporary one, may remain beside the result after the two writes
    // and the refusal.
    EXPECT_EQ(test_support::names_in(dir.path), std::vector<std::string>{"new.utf"});
}

} // namespace
