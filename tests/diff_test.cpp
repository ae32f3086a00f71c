// The comparison of two tables: pairs of builder tables and the changes that
// their JSON document must list, then the text form of a few of them.
#include "rowgrid.h"
#include "rowgrid_digest.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <filesystem>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace utf_builder;
using test_support::stream_of;
using bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;

// What one comparison wrote and the number it returned. They are kept together because the cases
// check both against the same list of expected changes: a listing that is right with a wrong count
// still fails.
struct diff_output {
    std::string text;
    std::uint64_t count;
};

diff_output diff_of(const bytes& old_bytes, const bytes& new_bytes, utf_diff_options options)
{
    // Must be alive while diff_utf runs: a report then comes out of this function as a
    // test_support::caught_report exception, which the tests of unusable keys and the seeded test
    // catch.
    const test_support::handler_scope catching;
    std::FILE* a = stream_of(old_bytes);
    std::FILE* b = stream_of(new_bytes);
    std::FILE* out = temporary_stream();
    const std::uint64_t count = diff_utf({a, 0, "a.utf"}, {b, 0, "b.utf"}, options, out);
    // The output is read before the streams are closed, since the text can no longer be had from a
    // closed one.
    diff_output result{test_support::read_stream(out), count};
    std::fclose(a);
    std::fclose(b);
    std::fclose(out);
    return result;
}

// Builds the small table that most cases vary. A row is 6 bytes wide, 2 for the id and 4 for the
// label, which is where the 6 in the expected row_width changes comes from: without the label it
// is 2, with a one-byte flag 7, and with the id as 0x54 it is 8.
table items(const std::vector<std::pair<std::uint64_t, std::string>>& rows)
{
    table t("Items");
    // The high half of a type byte tells the storage (5 is per-row, 3 a constant) and the low half
    // the code. So 0x5a is decimal 90 with code 10, as the expected column_removed entry spells
    // it.
    t.column(0x52, "id").column(0x5a, "label");
    for (const auto& [id, label] : rows)
        t.row({number(id), text(label)});
    return t;
}

// The old side of many cases. Its ids equal the row index plus one, so a path such as Items[1
// id=2] shows at once whether the index or the key was used.
const table base = items({{1, "first"}, {2, "second"}, {3, "third"}});

// A table inside a data cell. The first file is fixed and just the second varies, so two banks
// differ in a single cell, at row 1 of the nested table in row 0 of the outer one.
table bank(const std::string& second_file)
{
    table tracks("Tracks");
    tracks.column(0x5a, "file");
    tracks.row({text("a.adx")}).row({text(second_file)});
    table t("Bank");
    t.column(0x52, "id").column(0x5b, "tracks");
    t.row({number(7), data(tracks)});
    return t;
}

// The size must be at least 1, because one byte is written in any case. That byte stands at size /
// 2: index 8 of 16, which the data_changed case expects as its offset, and index 2 of 5.
bytes blob_of(std::uint8_t middle, std::size_t size = 16)
{
    bytes blob(size, 0xaa);
    blob[size / 2] = middle;
    return blob;
}

table blobs(std::uint8_t middle, std::size_t size = 16)
{
    table t("Blobs");
    t.column(0x5b, "blob");
    t.row({data(blob_of(middle, size))});
    return t;
}

// Expected digests are computed here from the same bytes rather than written out, so a case proves
// that the listing hashes the whole blob and stays valid when the blobs are changed.
std::string digest_of(const bytes& b)
{
    utf_digest::xxh3_stream digest;
    digest.update(b.data(), b.size());
    return digest.hex();
}

// One change as the JSON document must list it. The values are kept as JSON text, so that null, a
// number, a string and an object are all compared the same way, by their dumped form.
struct expected_change {
    std::string path;
    std::string kind;
    std::string old_value;  // JSON text
    std::string new_value;
    // The test reads -1 where a change has no offset member, so a case that leaves this at its
    // default fails if an offset such as 8 turns up.
    std::int64_t offset = -1;  // of the first byte that differs, for data cells
    std::string at{};  // the steps as JSON text, where the case looks at them
};

// An empty key has rows matched by index. The changes are listed in the order in which the
// document must give them, as the test compares position by position.
struct diff_case {
    const char* name;
    bytes old_table;
    bytes new_table;
    std::vector<std::string> key;
    std::vector<expected_change> changes;
};

// Builds the variant tables first, then the list that pairs them with their expected changes. A
// new case needs just an entry in the list, unless its tables cannot be written with the helpers
// above.
std::vector<diff_case> diff_cases()
{
    table with_flag("Items");
    with_flag.column(0x52, "id").column(0x5a, "label").column(0x50, "flag");
    table without_label("Items");
    without_label.column(0x52, "id");
    table retyped("Items");
    retyped.column(0x54, "id").column(0x5a, "label");
    // The three variants hold the ids and labels of the base table, so whatever the comparison
    // reports comes from the schema and not from the cells. For the retyped table that means a
    // column_changed entry and no cell_changed ones.
    for (std::uint64_t id = 1; id <= 3; ++id) {
        const std::string label = id == 1 ? "first" : id == 2 ? "second" : "third";
        with_flag.row({number(id), text(label), number(0)});
        without_label.row({number(id)});
        retyped.row({number(id), text(label)});
    }
    table bank_without_table("Bank");
    bank_without_table.column(0x52, "id").column(0x5b, "tracks");
    // A run of equal filler bytes in place of the nested table: the cell still holds data, but no
    // table can be read from it, so the comparison must tell a table_removed rather than changes
    // of rows.
    bank_without_table.row({number(7), data(bytes(24, 0x11))});
    // Compared by index, the new row shifts the rest: rows 1 and 2 each differ in id and label and
    // a fourth row is inserted, five changes in all. By key the same pair yields a single
    // row_inserted.
    const table inserted = items({{1, "first"}, {5, "new"}, {2, "second"}, {3, "third"}});
    // Id 2 stands in rows 1 and 2, so it cannot name one row. The case compares the table with
    // itself and still expects two entries, one for each side, because the duplicate is told even
    // where nothing differs.
    const table doubled = items({{1, "first"}, {2, "second"}, {2, "again"}});

    table reordered("Items");
    reordered.column(0x5a, "label").column(0x52, "id");
    table flag_first("Items");
    // Put in front, so the added column has no predecessor and its entry must say "after":null,
    // where the flag at the end says "after":"label". Both widen the row from 6 to 7.
    flag_first.column(0x50, "flag").column(0x52, "id").column(0x5a, "label");
    for (std::uint64_t id = 1; id <= 3; ++id) {
        const std::string label = id == 1 ? "first" : id == 2 ? "second" : "third";
        reordered.row({text(label), number(id)});
        flag_first.row({number(0), number(id), text(label)});
    }
    // Three cells that name one table, whose schema differs between the sides:
    // each cell's comparison tells the change at its own path.
    const auto shared_tracks = [](bool with_n) {
        table tracks("Tracks");
        tracks.column(0x5a, "file");
        if (with_n)
            tracks.column(0x50, "n");
        tracks.row(with_n ? std::vector<cell>{text("a.adx"), number(1)} : std::vector<cell>{text("a.adx")});
        // The length of the whole nested table in bytes. The cells of rows 8 and 9 name offset 0
        // with this length and so the same range as the cell of row 7. A wrong length would make
        // them name something else than that table.
        const auto size = static_cast<std::uint32_t>(bytes_of(tracks).size());
        table t("Bank");
        t.column(0x52, "id").column(0x5b, "tracks");
        t.row({number(7), data(tracks)});
        for (std::uint64_t id = 8; id <= 9; ++id)
            t.row({number(id), data_at(0, size)});
        return bytes_of(t);
    };
    // Six changes are expected, two for each of the three rows: the nested row grows from 4 to 5
    // bytes, and the column n is added. A comparison that skipped a range it had met already would
    // list just the first two.
    std::vector<expected_change> per_cell;
    for (int row = 0; row < 3; ++row) {
        const std::string path = "Bank[" + std::to_string(row) + "].tracks \xe2\x86\x92 Tracks";
        per_cell.push_back({path, "row_width", "4", "5"});
        per_cell.push_back({path + ".n", "column_added", "null",
                            R"({"after":"file","code":0,"name":"n","rows":[{"value":1}],"storage":"per-row","type":80})"});
    }

    // A column named "" is named in the path by its key, the empty text.
    const auto unnamed = [](std::uint64_t value) {
        // Two columns share the empty name. The first keeps it as its key and the second, at index
        // 1, is known as #1, hence the paths that end in a bare dot and in .#1. The column n stays
        // equal and must not be listed.
        table t("T");
        t.column(0x50, "").column(0x50, "").column(0x50, "n");
        t.row({number(value), number(value), number(0)});
        return bytes_of(t);
    };
    // The key names a number in the outer table and a column of data cells in
    // the nested one, which another nested table lacks: those are matched by index.
    const auto keyed_bank = [](std::uint64_t x, const std::string& file) {
        // Here id is a data column, which cannot serve as a key, while the tracks table has no id
        // at all. Their rows are then matched by index, so the nested steps show [0] with no key
        // beside it, and the outer step shows [0 id=7].
        table inner("Inner");
        inner.column(0x5b, "id").column(0x50, "x");
        inner.row({data(bytes{1, 2}), number(x)});
        table tracks("Tracks");
        tracks.column(0x5a, "file");
        tracks.row({text(file)});
        table t("Bank");
        t.column(0x52, "id").column(0x5b, "inner").column(0x5b, "tracks");
        t.row({number(7), data(inner), data(tracks)});
        return bytes_of(t);
    };

    const std::string items_json = R"({"columns":2,"name":"Items","rows":3})";
    // Only a table without rows is read with its name beyond the string table.
    bytes nameless = bytes_of(items({}));
    // Changes the finished bytes, since the builder writes a name that is in its string table. The
    // comparison must read such a name as empty and report the table_name change from "" to
    // "Items" instead of giving up.
    poke_32(nameless, at_name_offset, 0xffff);
    // In a keyed path the number is the row's index and an arrow tells a move: with old ids 1, 5,
    // 2, 3 and new ids 2, 1, 3, the row of id 3 goes from 3 to 2 and is written [3->2 id=3]. Ids 1
    // and 2 trade places with equal cells, and that alone is no change.
    return {
        {"same", bytes_of(base), bytes_of(base), {}, {}},
        {"one cell", bytes_of(base), bytes_of(items({{1, "first"}, {2, "zweite"}, {3, "third"}})), {},
         {{"Items[1].label", "cell_changed", R"("second")", R"("zweite")"}}},
        {"inserted row by index", bytes_of(base), bytes_of(inserted), {},
         {{"Items[1].id", "cell_changed", "2", "5"},
          {"Items[1].label", "cell_changed", R"("second")", R"("new")"},
          {"Items[2].id", "cell_changed", "3", "2"},
          {"Items[2].label", "cell_changed", R"("third")", R"("second")"},
          {"Items[3]", "row_inserted", "null", R"({"id":3,"label":"third"})"}}},
        {"inserted row by key", bytes_of(base), bytes_of(inserted), {"id"},
         {{"Items[1 id=5]", "row_inserted", "null", R"({"id":5,"label":"new"})"}}},
        {"deleted and moved rows by key", bytes_of(inserted), bytes_of(items({{2, "second"}, {1, "first"}, {3, "THIRD"}})),
         {"id"},
         {{"Items[1 id=5]", "row_deleted", R"({"id":5,"label":"new"})", "null"},
          {"Items[3->2 id=3].label", "cell_changed", R"("third")", R"("THIRD")"}}},
        {"column added", bytes_of(base), bytes_of(with_flag), {},
         {{"Items", "row_width", "6", "7"},
          {"Items.flag", "column_added", "null",
           R"({"after":"label","code":0,"name":"flag","rows":[{"value":0},{"value":0},{"value":0}],"storage":"per-row","type":80})"}}},
        {"columns in another order, matched by their keys", bytes_of(base), bytes_of(reordered), {}, {}},
        {"column added before the others", bytes_of(base), bytes_of(flag_first), {},
         {{"Items", "row_width", "6", "7"},
          {"Items.flag", "column_added", "null",
           R"({"after":null,"code":0,"name":"flag","rows":[{"value":0},{"value":0},{"value":0}],"storage":"per-row","type":80})"}}},
        {"a column added to a table that three cells name", shared_tracks(false), shared_tracks(true), {}, per_cell},
        {"column removed", bytes_of(base), bytes_of(without_label), {},
         {{"Items", "row_width", "6", "2"},
          {"Items.label", "column_removed", R"({"code":10,"storage":"per-row","type":90})", "null"}}},
        {"column retyped, its values the same numbers", bytes_of(base), bytes_of(retyped), {},
         {{"Items", "row_width", "6", "8"},
          {"Items.id", "column_changed", R"({"code":2,"storage":"per-row","type":82})",
           R"({"code":4,"storage":"per-row","type":84})"}}},
        {"nested table's cell", bytes_of(bank("b.adx")), bytes_of(bank("c.adx")), {},
         {{"Bank[0].tracks \xe2\x86\x92 Tracks[1].file", "cell_changed", R"("b.adx")", R"("c.adx")"}}},
        {"blob changed in its middle", bytes_of(blobs(0x00)), bytes_of(blobs(0x01)), {},
         {{"Blobs[0].blob", "data_changed",
           R"({"bytes":"aaaaaaaaaaaaaaaa00aaaaaaaaaaaaaa","size":16,"xxh3":")" + digest_of(blob_of(0)) + "\"}",
           R"({"bytes":"aaaaaaaaaaaaaaaa01aaaaaaaaaaaaaa","size":16,"xxh3":")" + digest_of(blob_of(1)) + "\"}", 8}}},
        {"table missing on one side", bytes_of(base), bytes(40, 0), {},
         {{"Items", "table_removed", items_json, "null"}}},
        {"nested table missing on one side", bytes_of(bank("b.adx")), bytes_of(bank_without_table), {},
         {{"Bank[0].tracks \xe2\x86\x92 Tracks", "table_removed", R"({"columns":1,"name":"Tracks","rows":2})", "null"}}},
        {"a name beyond the string table", nameless, bytes_of(items({})), {},
         {{"", "table_name", R"("")", R"("Items")"}}},
        {"a column named \"\" and a second one", unnamed(1), unnamed(2), {},
         {{"T[0].", "cell_changed", "1", "2", -1, R"([{"column":"","new_row":0,"row":0,"table":"T"}])"},
          {"T[0].#1", "cell_changed", "1", "2", -1, R"([{"column":"#1","new_row":0,"row":0,"table":"T"}])"}}},
        {"a key that nested tables hold in data cells or lack", keyed_bank(1, "a.adx"), keyed_bank(2, "b.adx"), {"id"},
         {{"Bank[0 id=7].inner \xe2\x86\x92 Inner[0].x", "cell_changed", "1", "2", -1,
           R"([{"column":"inner","key":{"id":7},"new_row":0,"row":0,"table":"Bank"},)"
           R"({"column":"x","new_row":0,"row":0,"table":"Inner"}])"},
          {"Bank[0 id=7].tracks \xe2\x86\x92 Tracks[0].file", "cell_changed", R"("a.adx")", R"("b.adx")"}}},
        {"duplicate keys", bytes_of(doubled), bytes_of(doubled), {"id"},
         {{"Items[1 id=2]", "duplicate_key", R"({"rows":[1,2]})", "null"},
          {"Items[1 id=2]", "duplicate_key", "null", R"({"rows":[1,2]})"}}},
    };
}

// Each case goes through the JSON form, where a change's parts can be compared one by one. The
// text form has tests of its own below.
TEST(Diff, TableOfCases)
{
    for (diff_case& c : diff_cases()) {
        SCOPED_TRACE(c.name);
        utf_diff_options options;
        options.key = c.key;
        options.json = true;
        const diff_output output = diff_of(c.old_table, c.new_table, options);
        const json document = json::parse(output.text);
        std::vector<expected_change> got;
        // The at() calls throw if a member is missing, so a change without one of them fails the
        // test; the offset alone may be absent. dump() writes an object's members in sorted order
        // and without spaces, and the expected JSON texts must be written that way too.
        for (const json& change : document.at("changes"))
            got.push_back({change.at("path"), change.at("kind"), change.at("old").dump(), change.at("new").dump(),
                           change.value("offset", std::int64_t{-1}), change.at("at").dump()});
        // An assertion and not an expectation, since the loop below indexes both lists by the same
        // number and would run past the shorter one.
        ASSERT_EQ(got.size(), c.changes.size()) << output.text;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].path, c.changes[i].path) << output.text;
            EXPECT_EQ(got[i].kind, c.changes[i].kind);
            EXPECT_EQ(got[i].old_value, c.changes[i].old_value);
            EXPECT_EQ(got[i].new_value, c.changes[i].new_value);
            EXPECT_EQ(got[i].offset, c.changes[i].offset);
            // The steps are compared just where a case gives them, which it does when the path
            // alone could hide a mistake, as with an unnamed column or a key that nested tables do
            // not use.
            if (!c.changes[i].at.empty()) {
                EXPECT_EQ(got[i].at, c.changes[i].at);
            }
        }
        // The returned count, the document's own count and the length of its list must agree, so a
        // caller may rely on any one of them.
        EXPECT_EQ(output.count, c.changes.size());
        EXPECT_EQ(document.at("count"), c.changes.size());
    }
}

// The text form: the summary, then the changes in the listing's value forms;
// on a terminal git's colours and the listing's escapes.
TEST(Diff, TextForm)
{
    // The hexadecimal escape ends at the o, which is not a hexadecimal digit, so the label is sec,
    // one escape byte, and ond. That byte is what tells plain output from escaped output below.
    const bytes old_table = bytes_of(items({{1, "first"}, {2, "sec\x1bond"}, {3, "third"}}));
    const bytes new_table = bytes_of(items({{1, "first"}, {2, "zweite"}, {3, "third"}, {4, "fourth"}}));
    utf_diff_options options;
    // With neither option set the control byte goes out as it is. The summary counts 2 changes in
    // Items, one + for the inserted row 3 and one ~ for the changed label of row 1.
    EXPECT_EQ(diff_of(old_table, new_table, options).text,
              " Items | 2 +~\n"
              " 1 table changed, 1 insertion(+), 0 deletions(-), 1 change(~)\n"
              "\n"
              "--- a.utf\n"
              "+++ b.utf\n"
              "@@ Items @@\n"
              "~Items[1].label: \"sec\x1bond\" -> \"zweite\"\n"
              "+Items[3]: {id = 4, label = \"fourth\"}\n");
    // The two options are separate members and are set together here, as a terminal would need
    // them: one adds colours, the other writes control bytes out as text.
    options.colour = true;
    options.escape = true;
    const std::string shown = diff_of(old_table, new_table, options).text;
    // The doubled backslash asks for the four characters \x1b inside the label, while the single
    // ones around it are real colour sequences. A changed cell has its old value in red and its
    // new one in green, and an inserted row is green as a whole.
    EXPECT_NE(shown.find("~Items[1].label: \x1b[31m\"sec\\x1bond\"\x1b[m -> \x1b[32m\"zweite\"\x1b[m\n"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\x1b[32m+Items[3]: {id = 4, label = \"fourth\"}\x1b[m\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\x1b[36m@@ Items @@\x1b[m\n"), std::string::npos) << shown;
    // Equal tables must print nothing at all, not even a summary or a lone colour sequence.
    EXPECT_EQ(diff_of(old_table, old_table, options).text, "");
}

// Values in the listing's forms: each kind of cell, and a key of two columns.
TEST(Diff, ListingValueFormsAndCompoundKey)
{
    // Both rows have id 9 and differ in lang, so neither row could be told by its id alone. Just
    // the first row takes the arguments; the second is the same in both tables.
    const auto numbers = [](std::uint64_t wide, float ratio, std::uint32_t delta) {
        table t("N");
        t.column(0x50, "lang").column(0x52, "id").column(0x56, "wide").column(0x58, "ratio").column(0x54, "delta");
        t.row({number(1), number(9), number(wide), real(ratio), number(delta)});
        t.row({number(2), number(9), number(0), real(0), number(0)});
        return bytes_of(t);
    };
    utf_diff_options options;
    // The order of the names is the order in which the path shows them, lang=1,id=9.
    options.key = {"lang", "id"};
    const std::string text = diff_of(numbers(0x20, 1.5f, 0xffffffff), numbers(0x21, 0.8f, 3), options).text;
    // Each column type has its own form in the listing: 0x56 in hexadecimal, 0x58 with six
    // decimals, and 0x54 as a signed number, so that 0xffffffff is shown as -1.
    EXPECT_NE(text.find("~N[0 lang=1,id=9].wide: 0x20 -> 0x21\n"), std::string::npos) << text;
    EXPECT_NE(text.find("~N[0 lang=1,id=9].ratio: 1.500000 -> 0.800000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("~N[0 lang=1,id=9].delta: -1 -> 3\n"), std::string::npos) << text;
    // The second row is equal on both sides, so nothing may be listed for it. Had the rows been
    // matched wrongly, a path starting with N[1 would show up.
    EXPECT_EQ(text.find("N[1"), std::string::npos) << text;
}

// Floats whose six decimals are the same on both sides are shown exactly:
// the JSON form's shortest texts, and a NaN's bits where only its payload
// changed; elsewhere the listing's text.
TEST(Diff, FloatsThatListAlikeAreShownExactly)
{
    // NaNs are made from their bits, because just the bit pattern tells one NaN from another and
    // arithmetic could not be relied on to keep it.
    const auto of_bits = [](std::uint32_t bits) { return std::bit_cast<float>(bits); };
    // The same column kinds on both sides, with one float in a row and one as a constant, so each
    // case can be tried in both places while the other float stays at 1.0.
    const auto ratios = [](float per_row, float constant) {
        table t("F");
        t.column(0x58, "ratio").constant(0x38, "scale", real(constant));
        t.row({real(per_row)});
        return bytes_of(t);
    };
    struct float_case {
        float old_value, new_value;
        std::string shown;  // the cell's change, after its path
    };
    // 0.35 and the next float both list as 0.350000, so the shortest exact texts are needed; 1e-7
    // and 2e-7 would both be 0.000000. Zero and minus zero already list differently, yet they
    // compare equal as numbers, so the comparison must go by their bits to find them.
    const std::vector<float_case> cases = {
        {0.35f, std::nextafter(0.35f, 1.0f), "0.35 -> 0.35000002"},
        {1e-7f, 2e-7f, "1e-07 -> 2e-07"},
        {1.5f, 0.8f, "1.500000 -> 0.800000"},
        {0.0f, -0.0f, "0.000000 -> -0.000000"},
        {of_bits(0x7fc00001), of_bits(0x7fc00000), "nan (0x7fc00001) -> nan (0x7fc00000)"},
        {of_bits(0xffc00000), of_bits(0xffc00001), "-nan (0xffc00000) -> -nan (0xffc00001)"},
        {of_bits(0xffc00000), of_bits(0x7fc00000), "-nan -> nan"},
        {std::numeric_limits<float>::infinity(), of_bits(0x7f800001), "inf -> nan"},
    };
    for (const float_case& c : cases) {
        SCOPED_TRACE(c.shown);
        // The search text starts and ends with a newline, so it matches a whole line and not a
        // longer number that merely begins alike, as 0.35 does in 0.35000002.
        const std::string text = diff_of(ratios(c.old_value, 1.0f), ratios(c.new_value, 1.0f), {}).text;
        EXPECT_NE(text.find("\n~F[0].ratio: " + c.shown + "\n"), std::string::npos) << text;
        // A constant's value, in its column's text.
        const std::string constant = diff_of(ratios(1.0f, c.old_value), ratios(1.0f, c.new_value), {}).text;
        // The constant's line repeats the column's description before each value, so the expected
        // text is cut in two at the arrow, whose " -> " is 4 characters long. In "0.35 ->
        // 0.35000002" the arrow is at 4 and the new value starts at 8.
        const std::size_t equals = c.shown.find(" -> ");
        const std::string column = "column 38 constant code 8 = ";
        EXPECT_NE(constant.find("\n~F.scale: " + column + c.shown.substr(0, equals) + " -> " + column +
                                c.shown.substr(equals + 4) + "\n"),
                  std::string::npos)
            << constant;
    }
}

// A key that the outermost table lacks, or holds in data cells, is trouble,
// not a difference.
TEST(Diff, UnusableKeyOfTheOutermostTableIsReported)
{
    // Has the column that the key names, but as data cells. With the base table the key id would
    // be usable and no report would come.
    table with_blob_key("Items");
    with_blob_key.column(0x5b, "id").column(0x5a, "label");
    with_blob_key.row({data(bytes{1}), text("first")});
    // The second case pairs a column that exists with one that does not: a key counts as missing
    // as soon as one of its columns is.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"nothing"}, "a key column is missing from one of the tables"},
        {{"label", "nothing"}, "a key column is missing from one of the tables"},
        {{"id"}, "a key column holds data cells"},
    };
    for (const auto& [key, report_text] : cases) {
        SCOPED_TRACE(testing::PrintToString(key));
        utf_diff_options options;
        options.key = key;
        const bytes table_bytes = key[0] == "id" ? bytes_of(with_blob_key) : bytes_of(base);
        try {
            // The same table stands on both sides, so there is no difference to find and the key
            // alone can cause the report.
            diff_of(table_bytes, table_bytes, options);
            ADD_FAILURE() << "no report";
        } catch (const test_support::caught_report& report) {
            // The pattern lets the number after rowgrid be any, so edits that move code in the
            // library do not break the test, while the function's name and the wording are held
            // fixed.
            EXPECT_TRUE(test_support::text_matches(report.text, "rowgrid:[0-9]+:diff_utf: " + report_text)) << report.text;
        }
    }
}

// ---- Applying a comparison's document -------------------------------------------

struct applied {
    // Holds the numbers of changes applied and of conflicts, which the tests check beside the
    // conflicts' text.
    utf_patch_result result;
    std::string conflicts;
    std::optional<bytes> table;  // the file written, if any
};

// The document of the comparison from old_table to new_table, applied to target.
applied apply_diff(const bytes& old_table, const bytes& new_table, const bytes& target, std::vector<std::string> key)
{
    utf_diff_options options;
    options.key = std::move(key);
    // Applying reads the JSON form, so it must be asked for whatever the case is about; the text
    // form is for reading.
    options.json = true;
    const std::string document = diff_of(old_table, new_table, options).text;
    // Lives until the function returns, so the output has to be read into memory before then. The
    // tests get the bytes and never a path.
    const test_support::scratch_folder folder;
    std::filesystem::create_directories(folder.path);
    const std::string output = (folder.path / "out.utf").string();
    const test_support::handler_scope catching;
    std::FILE* patch = stream_of(bytes(document.begin(), document.end()));
    std::FILE* stream = stream_of(target);
    std::FILE* conflicts = temporary_stream();
    // Members of a braced list are initialised from left to right, so the patch is applied before
    // the conflicts are read. Written as arguments of an ordinary call, the two could run in
    // either order and the conflicts might be read while still empty.
    applied outcome{apply_utf_patch(patch, "patch.json", stream, "target.utf", 0, output.c_str(), false, conflicts),
                    test_support::read_stream(conflicts), std::nullopt};
    std::fclose(patch);
    std::fclose(conflicts);
    // No file is a valid outcome: a refused document writes none, and the table then stays empty
    // for the caller to test.
    if (std::filesystem::exists(output)) {
        const std::string text = test_support::read_text(output);
        outcome.table = bytes(text.begin(), text.end());
    }
    // Nothing but the output is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), std::filesystem::directory_iterator()),
              outcome.table ? 1 : 0);
    return outcome;
}

TEST(Diff, AppliedToTheOldTableGivesTheNew)
{
    const bytes old_table = bytes_of(base);
    // Compared by key this is one row inserted, one label changed and one row deleted. By index
    // both tables have three rows, and it is four changed cells in rows 1 and 2. The two documents
    // differ, but both must lead to the same table.
    const bytes new_table = bytes_of(items({{1, "first"}, {5, "new"}, {2, "zweite"}}));
    for (const std::vector<std::string>& key : {std::vector<std::string>{"id"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(key.empty() ? "by index" : "by key");
        const applied outcome = apply_diff(old_table, new_table, old_table, key);
        EXPECT_EQ(outcome.conflicts, "");
        ASSERT_TRUE(outcome.table);
        // Compared in JSON form, so the test asks for equal contents and leaves the layout of the
        // bytes aside; later tests ask for equal bytes too.
        EXPECT_EQ(test_support::json_form_of(*outcome.table), test_support::json_form_of(new_table));
    }
}

// An inserted row's nested table and bytes come with it, and changed bytes are
// made where the cell holds the old ones.
TEST(Diff, AppliedRowCarriesItsNestedTableAndBytes)
{
    const bytes old_table = bytes_of(bank("b.adx"));
    // The new row 8 holds a table that is nowhere in the old file, so applying can take it from
    // the document alone.
    table grown = bank("b.adx");
    table inner("Tracks");
    inner.column(0x5a, "file").row({text("new.adx")});
    grown.row({number(8), data(inner)});
    const applied outcome = apply_diff(old_table, bytes_of(grown), old_table, {"id"});
    EXPECT_EQ(outcome.conflicts, "");
    ASSERT_TRUE(outcome.table);
    EXPECT_EQ(test_support::json_form_of(*outcome.table), test_support::json_form_of(bytes_of(grown)));

    const applied blob = apply_diff(bytes_of(blobs(0)), bytes_of(blobs(1)), bytes_of(blobs(0)), {});
    EXPECT_EQ(blob.conflicts, "");
    ASSERT_TRUE(blob.table);
    // Here the whole file must match byte for byte, not just the contents.
    EXPECT_EQ(*blob.table, bytes_of(blobs(1)));

    table with_blob_row = blobs(0);
    // Two rows are inserted at once, one of 5 bytes and one of none. The empty cell checks that no
    // bytes is kept apart from bytes that the document could not carry.
    with_blob_row.row({data(blob_of(7, 5))}).row({data(bytes())});
    const applied inserted = apply_diff(bytes_of(blobs(0)), bytes_of(with_blob_row), bytes_of(blobs(0)), {});
    EXPECT_EQ(inserted.conflicts, "");
    ASSERT_TRUE(inserted.table);
    EXPECT_EQ(*inserted.table, bytes_of(with_blob_row));

    // An empty cell given bytes, and the bytes taken away.
    table empty("Blobs");
    empty.column(0x5b, "blob").row({data(bytes())});
    // Runs the pair in both directions, since filling an empty cell and emptying a full one are
    // separate changes, each checked against the old value on its side.
    for (const auto& [from, to] : {std::pair{bytes_of(empty), bytes_of(blobs(1))}, std::pair{bytes_of(blobs(1)), bytes_of(empty)}}) {
        const applied filled = apply_diff(from, to, from, {});
        EXPECT_EQ(filled.conflicts, "");
        ASSERT_TRUE(filled.table);
        EXPECT_EQ(*filled.table, to);
    }

    // Other bytes of the same size are not the old ones.
    const applied other = apply_diff(bytes_of(blobs(0)), bytes_of(blobs(1)), bytes_of(blobs(2)), {});
    // The target's middle byte is 2 where the document expects 0. The size is right, so just a
    // look at the contents can find the conflict.
    EXPECT_TRUE(test_support::text_matches(other.conflicts, "conflict: Blobs\\[0\\]\\.blob: the bytes there are .*\n"))
        << other.conflicts;
    EXPECT_FALSE(other.table);

    // Bytes over the size that the document carries are told as such.
    const std::size_t large = utf_diff_carried_bytes + 1;
    // The target equals the old table, so no other conflict can be the cause: the change is
    // refused purely because its bytes are not in the document.
    const applied too_large = apply_diff(bytes_of(blobs(0, large)), bytes_of(blobs(1, large)), bytes_of(blobs(0, large)), {});
    EXPECT_EQ(too_large.conflicts, "conflict: Blobs[0].blob: not applicable: the document carries no bytes of a data cell over "
                                   "1048576 bytes\n");
    EXPECT_FALSE(too_large.table);
}

// A column added per row takes each row's value from the document, by the
// row's key or index; a row that the document has no value for is a conflict.
TEST(Diff, AppliedColumnAddedCarriesItsValues)
{
    // The blob's middle byte is the row's id, so each row has a value of its own and one given to
    // the wrong row shows up in the comparison of the results.
    const auto flagged = [](const std::vector<std::pair<std::uint64_t, std::uint64_t>>& rows) {
        table t("Items");
        t.column(0x52, "id").column(0x5a, "label").column(0x5b, "blob").column(0x50, "flag");
        for (const auto& [id, flag] : rows)
            t.row({number(id), text("l" + std::to_string(id)), data(blob_of(static_cast<std::uint8_t>(id), 3)), number(flag)});
        return t;
    };
    table plain("Items");
    plain.column(0x52, "id").column(0x5a, "label");
    for (const std::uint64_t id : {1u, 2u, 3u})
        plain.row({number(id), text("l" + std::to_string(id))});
    // The new table deletes row 2 and adds row 4.
    const bytes new_table = bytes_of(flagged({{1, 10}, {3, 30}, {4, 40}}));
    for (const std::vector<std::string>& key : {std::vector<std::string>{"id"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(key.empty() ? "by index" : "by key");
        const applied outcome = apply_diff(bytes_of(plain), new_table, bytes_of(plain), key);
        EXPECT_EQ(outcome.conflicts, "");
        ASSERT_TRUE(outcome.table);
        EXPECT_EQ(test_support::json_form_of(*outcome.table), test_support::json_form_of(new_table));
    }
    // Id 9 is in neither table of the comparison, so the document has no value of blob or flag for
    // it. Each added column reports this on its own, naming the row by its index 3 and not by its
    // id.
    table later = plain;
    later.row({number(9), text("l9")});
    const applied outcome = apply_diff(bytes_of(plain), new_table, bytes_of(later), {"id"});
    EXPECT_EQ(outcome.conflicts, "conflict: Items.blob: no value for row 3 in the document\n"
                                 "conflict: Items.flag: no value for row 3 in the document\n");
    EXPECT_FALSE(outcome.table);
}

// A later version with rows of its own: the rows are found by the key.
TEST(Diff, AppliedToAnotherVersionCarriesTheEdit)
{
    const bytes old_table = bytes_of(base);
    const bytes new_table = bytes_of(items({{1, "first"}, {2, "zweite"}, {3, "third"}}));
    // The row added in front moves each of the old rows down by one, so id 2 is at index 2 here
    // and at 1 in the old table. Applied by index, the change would meet the wrong row.
    const bytes later = bytes_of(items({{0, "zero"}, {1, "first"}, {2, "second"}, {3, "third"}, {9, "nine"}}));
    const applied outcome = apply_diff(old_table, new_table, later, {"id"});
    // Just the one edit is applied; rows 0 and 9, which the document knows nothing of, are neither
    // changes nor conflicts and must still be in the result.
    EXPECT_EQ(outcome.result.applied, 1u);
    ASSERT_TRUE(outcome.table);
    EXPECT_EQ(test_support::json_form_of(*outcome.table),
              test_support::json_form_of(bytes_of(items({{0, "zero"}, {1, "first"}, {2, "zweite"}, {3, "third"}, {9, "nine"}}))));
}

// Rows inserted by key go after the row that precedes them in the new table,
// found by its key in the later version (the first at its start, one whose
// predecessor is not there at the end).
TEST(Diff, AppliedInsertionsFollowTheirPredecessors)
{
    // Row 4 has no predecessor and goes to the start, before 0. Row 5 follows 1, and 6 follows 5,
    // which is itself inserted, so the insertions must be made in order for 6 to find its place.
    const bytes new_table = bytes_of(items({{4, "four"}, {1, "first"}, {5, "five"}, {6, "six"}, {2, "second"}, {3, "third"}}));
    const bytes later = bytes_of(items({{0, "zero"}, {1, "first"}, {2, "second"}, {3, "third"}, {9, "nine"}}));
    const applied outcome = apply_diff(bytes_of(base), new_table, later, {"id"});
    EXPECT_EQ(outcome.conflicts, "");
    ASSERT_TRUE(outcome.table);
    EXPECT_EQ(test_support::json_form_of(*outcome.table),
              test_support::json_form_of(bytes_of(items(
                  {{4, "four"}, {0, "zero"}, {1, "first"}, {5, "five"}, {6, "six"}, {2, "second"}, {3, "third"}, {9, "nine"}}))));

    // Without id 1 the inserted row 5 has lost its predecessor. It lands at the end, after 3, and
    // this is no conflict, as the table is still written.
    const bytes without_one = bytes_of(items({{0, "zero"}, {2, "second"}, {3, "third"}}));
    const applied at_end = apply_diff(bytes_of(base), bytes_of(items({{1, "first"}, {5, "five"}, {2, "second"}, {3, "third"}})),
                                      without_one, {"id"});
    ASSERT_TRUE(at_end.table);
    EXPECT_EQ(test_support::json_form_of(*at_end.table),
              test_support::json_form_of(bytes_of(items({{0, "zero"}, {2, "second"}, {3, "third"}, {5, "five"}}))));
}

// A change whose old value is not the table's is refused, and nothing is written.
TEST(Diff, ConflictIsRefusedWithNothingWritten)
{
    const bytes old_table = bytes_of(base);
    const bytes new_table = bytes_of(items({{1, "uno"}, {2, "zweite"}, {3, "third"}}));
    // The label of id 1 is still the old one, so that change could be made; the label of id 2 is
    // not. One conflict must hold back the whole document, or the file would end up half edited.
    const bytes edited = bytes_of(items({{1, "first"}, {2, "other"}, {3, "third"}}));
    const applied outcome = apply_diff(old_table, new_table, edited, {"id"});
    EXPECT_EQ(outcome.result.conflicts, 1u);
    EXPECT_EQ(outcome.conflicts, "conflict: Items[1 id=2].label: the value there is \"other\", not \"second\"\n");
    EXPECT_FALSE(outcome.table);
}

// ---- Documents that must not be applied -------------------------------------------

// The document applied back into a file that holds the table: the report
// that ended it, if one did, the conflicts told, and what the folder holds after.
struct applied_back {
    // Empty if the call returned normally, so a test can tell a document ended by a report from
    // one that was refused by conflicts.
    std::optional<std::string> report;
    std::string conflicts;
    bytes file;                      // the file's bytes after
    std::vector<std::string> names;  // what stands beside it
};

// Differs from apply_diff in taking the document as text, which lets a test write one that no
// comparison would make, and in applying it to the file itself, so that damage to the original
// would show.
applied_back apply_back(const std::string& document, const bytes& table)
{
    const test_support::scratch_folder folder;
    std::filesystem::create_directories(folder.path);
    const std::string file = (folder.path / "t.utf").string();
    EXPECT_TRUE(write_file(file, table));
    applied_back outcome;
    {
        // The block ends the handler's scope and closes the streams before the file is read again
        // below.
        const test_support::handler_scope catching;
        std::FILE* patch = stream_of(bytes(document.begin(), document.end()));
        std::FILE* conflicts = temporary_stream();
        try {
            // With a null output path the result goes back into the file that was read. That is
            // the case in which a failure halfway could cost the original.
            apply_utf_patch(patch, "patch.json", std::fopen(file.c_str(), "rb"), file.c_str(), 0, nullptr, false, conflicts);
        } catch (const test_support::caught_report& report) {
            // The report is kept and not passed on, so the conflicts and the state of the file can
            // still be examined after it.
            outcome.report = report.text;
        }
        outcome.conflicts = test_support::read_stream(conflicts);
        std::fclose(patch);
        std::fclose(conflicts);
    }
    // Read afresh from the disk after the call, because the tests ask what the file holds now and
    // not what was put there.
    const std::string text = test_support::read_text(file);
    outcome.file = bytes(text.begin(), text.end());
    outcome.names = test_support::names_in(folder.path);
    return outcome;
}

// A bank of two rows, each with its tracks in a nested table.
table bank_of(const std::vector<std::pair<std::uint64_t, std::vector<std::string>>>& rows)
{
    table t("Bank");
    t.column(0x52, "id").column(0x5b, "tracks");
    // An empty list of files still makes a nested table, one with its column and no rows. The
    // cases that delete all the tracks of a row depend on this.
    for (const auto& [id, files] : rows) {
        table tracks("Tracks");
        tracks.column(0x5a, "file");
        for (const std::string& f : files)
            tracks.row({text(f)});
        t.row({number(id), data(tracks)});
    }
    return t;
}

// The first row has two tracks, so one of them can be deleted and leave a table with a row in it;
// the second row has a single one.
const std::vector<std::pair<std::uint64_t, std::vector<std::string>>> bank_rows = {{7, {"a.adx", "b.adx"}}, {8, {"c.adx"}}};

// The changes of the comparison from the bank to another, one JSON value each.
std::vector<json> changes_to(const table& other, std::vector<std::string> key = {})
{
    // Real changes are the raw material of the hostile documents: taken from a comparison, they
    // are right in each member that a case does not alter on purpose.
    utf_diff_options options;
    options.key = std::move(key);
    options.json = true;
    return json::parse(diff_of(bytes_of(bank_of(bank_rows)), bytes_of(other), options).text)["changes"].get<std::vector<json>>();
}

// Puts changes into a document with nothing but the "changes" member, in whatever order and number
// the test gives, so the same change may stand in it twice.
std::string document_of(const std::vector<json>& changes) { return json{{"changes", changes}}.dump(); }

// Each document is refused whole, by a report naming the change's place in
// it or by conflicts, and the file keeps every byte, with nothing left beside it.
TEST(Diff, HostileDocumentsLeaveTheFileAsItWas)
{
    const bytes original = bytes_of(bank_of(bank_rows));
    const json inner_deleted = changes_to(bank_of({{7, {"a.adx"}}, {8, {"c.adx"}}}))[0];
    const json last_deleted = changes_to(bank_of({{7, {"a.adx", "b.adx"}}}))[0];
    const json first_deleted = changes_to(bank_of({{8, {"c.adx"}}}), {"id"})[0];
    const json keyed_insert = changes_to(bank_of({{7, {"a.adx", "b.adx"}}, {8, {"c.adx"}}, {9, {}}}), {"id"})[0];
    // The cases below take these for what their names say. Should the comparison come to order or
    // phrase its changes differently, the test stops here and does not go on with documents that
    // test something else.
    ASSERT_EQ(inner_deleted["kind"], "row_deleted");
    ASSERT_EQ(inner_deleted["at"].size(), 2u);
    ASSERT_EQ(last_deleted["kind"], "row_deleted");
    ASSERT_EQ(first_deleted["kind"], "row_deleted");
    ASSERT_EQ(keyed_insert["kind"], "row_inserted");
    // The cell that holds the nested table, replaced, and its column removed.
    const json tracks_cell = json::parse(test_support::json_form_of(original))["rows"][0]["tracks"];
    const json cell_replaced = {{"path", "Bank[0].tracks"}, {"kind", "data_changed"},
                                {"at", {{{"table", "Bank"}, {"row", 0}, {"new_row", 0}, {"column", "tracks"}}}},
                                {"old", {{"size", tracks_cell["size"]}}}, {"new", {{"size", 0}}}};
    const json column_removed = {{"path", "Bank.tracks"}, {"kind", "column_removed"},
                                 {"at", {{{"table", "Bank"}, {"column", "tracks"}}}},
                                 {"old", {{"type", 0x5b}, {"storage", "per-row"}, {"code", 11}}}, {"new", nullptr}};
    // Copies the change for each use, so one case's altered value cannot leak into the next.
    const auto replaced_by = [&](const json& cell) {
        json change = cell_replaced;
        change["new"] = cell;
        return document_of({change});
    };
    const auto with_row = [&](const json& row) {
        json change = last_deleted;
        // Alters the step and leaves the path alone. The conflict for row 5 thus still names
        // Bank[1], which shows that the path is for messages and that the steps decide what is
        // edited.
        change["at"][0]["row"] = row;
        return document_of({change});
    };
    // Deep enough to exhaust the stack of a reader that recursed without a limit. It is joined to
    // the documents as text, so the test never builds such a value itself.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string place = "rowgrid:[0-9]+:apply_utf_patch: patch\\.json: ";
    const std::string not_a_row = " is not a row number \\(an integer from 0 to 4294967295\\)";
    // A document is refused in one of two ways, and an empty report pattern marks the cases that
    // must end in conflicts without a report.
    struct hostile {
        const char* name;
        std::string document;
        std::string report;     // a pattern, or empty where conflicts refuse it
        std::string conflicts;  // a pattern
    };
    // Clashing changes are tried in both orders, because the outcome differs: with the nested row
    // first, the replaced cell is the conflict; with the cell first, the nested table is gone when
    // its row is looked for. The row numbers probe each edge, -1 below and 2^32 just above the
    // largest allowed, 4294967295.
    const std::vector<hostile> cases = {
        {"the last row deleted twice", document_of({last_deleted, last_deleted}),
         place + "changes\\[1\\] \\(Bank\\[1\\]\\): the same change as changes\\[0\\]", ""},
        {"the first row deleted twice", document_of({first_deleted, first_deleted}),
         place + "changes\\[1\\] \\(Bank\\[0 id=7\\]\\): the same change as changes\\[0\\]", ""},
        {"the same keyed row inserted twice", document_of({keyed_insert, inner_deleted, keyed_insert}),
         place + "changes\\[2\\] \\(Bank\\[2 id=9\\]\\): the same change as changes\\[0\\]", ""},
        {"a nested row deleted, then its cell replaced", document_of({inner_deleted, cell_replaced}), "",
         "conflict: Bank\\[0\\]\\.tracks: it replaces or removes what changes\\[0\\] changes\n"},
        {"a nested row deleted, then its column removed", document_of({inner_deleted, column_removed}), "",
         "conflict: Bank\\.tracks: it replaces or removes what changes\\[0\\] changes\n"},
        {"a cell replaced, then a row of the table it held deleted", document_of({cell_replaced, inner_deleted}), "",
         "conflict: Bank\\[0\\]\\.tracks \xe2\x86\x92 Tracks\\[1\\]: the table that holds it is not there\n"},
        {"a row past the table's", with_row(5), "", "conflict: Bank\\[1\\]: row 5 is past the table's 2 rows\n"},
        {"a row of 1e300", with_row(1e300), place + "changes\\[0\\]\\.at\\[0\\]\\.row: 1e\\+300" + not_a_row, ""},
        {"a row of -1", with_row(-1), place + "changes\\[0\\]\\.at\\[0\\]\\.row: -1" + not_a_row, ""},
        {"a row of 1.5", with_row(1.5), place + "changes\\[0\\]\\.at\\[0\\]\\.row: 1\\.5" + not_a_row, ""},
        {"a row of \"x\"", with_row("x"), place + "changes\\[0\\]\\.at\\[0\\]\\.row: \"x\"" + not_a_row, ""},
        {"a row of 2^32", with_row(std::uint64_t{1} << 32), place + "changes\\[0\\]\\.at\\[0\\]\\.row: 4294967296" + not_a_row, ""},
        {"an old value nested 100,000 deep",
         R"({"changes":[{"path":"Bank[1]","kind":"row_deleted","at":[{"table":"Bank","row":1}],"old":)" + deep + "}]}",
         place + "a value nested more than [0-9]+ deep, in changes\\[0\\]", ""},
        {"a member that nothing reads nested 100,000 deep", R"({"changes":[],"other":)" + deep + "}",
         place + "a value nested more than [0-9]+ deep, in the document", ""},
        {"a member of a change that nothing reads nested 100,000 deep",
         R"({"changes":[{"path":"Bank","kind":"table_name","other":)" + deep + "}]}",
         place + "a value nested more than [0-9]+ deep, in changes\\[0\\]", ""},
        {"a step that is not an object", R"({"changes":[{"path":"p","kind":"row_deleted","at":[7]}]})",
         place + "changes\\[0\\]\\.at\\[0\\]: not an object", ""},
        {"bytes that are not hexadecimal", replaced_by({{"size", 1}, {"bytes", "zz"}}),
         place + "changes\\[0\\]: a data cell's \"bytes\" are not hexadecimal digits", ""},
        {"bytes fewer than their size", replaced_by({{"size", 2}, {"bytes", "ab"}}),
         place + "changes\\[0\\]: a data cell's \"bytes\" are not as many as its size", ""},
        {"bytes that are not a text", replaced_by({{"size", 1}, {"bytes", 7}}), place + ".*type_error.*", ""},
        {"changes that are not an array", R"({"changes":{}})", place + "\"changes\" is not an array", ""},
        {"no changes", R"({"count":0})", place + "not a document of rowlens --diff --json", ""},
        {"not JSON", R"({"changes":[)", place + "not JSON, at byte [0-9]+: .*", ""},
        {"a kind that is not applied", document_of({json{{"path", "Bank"}, {"kind", "table_added"}, {"at", {{{"table", "Bank"}}}}}}),
         "", "conflict: Bank: a change of its kind \\(table_added\\) is not carried by the document\n"},
    };
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.name);
        const applied_back outcome = apply_back(c.document, original);
        if (c.report.empty()) {
            // The report is dereferenced just when the expectation fails, and then it is set.
            EXPECT_FALSE(outcome.report) << *outcome.report;
        } else {
            ASSERT_TRUE(outcome.report);
            EXPECT_TRUE(test_support::text_matches(*outcome.report, c.report));
        }
        EXPECT_TRUE(test_support::text_matches(outcome.conflicts, c.conflicts));
        // Checked for reports and conflicts alike: whichever way a document is refused, the file
        // must be equal byte for byte, and t.utf must be alone in its folder, with no temporary
        // file or folder left.
        EXPECT_EQ(outcome.file, original);
        EXPECT_EQ(outcome.names, std::vector<std::string>{"t.utf"});
    }
}

// A report of the packer on the edited table names the file and the
// document, never the folder that the table was taken apart into, which is
// gone by then.
TEST(Diff, AReportAfterTheEditNamesTheFileAndTheDocument)
{
    const bytes original = bytes_of(base);
    // The old value is right, so the change passes the check against the table. The new one is a
    // number for a text column, which is found later, when the edited table is packed.
    const json change = {{"path", "Items[0].label"}, {"kind", "cell_changed"},
                         {"at", {{{"table", "Items"}, {"row", 0}, {"new_row", 0}, {"column", "label"}}}},
                         {"old", "first"}, {"new", 12}};
    const applied_back outcome = apply_back(document_of({change}), original);
    ASSERT_TRUE(outcome.report);
    // The function named here is the packer, not apply_utf_patch, but the place is told in terms
    // that the user knows: the file, the document and the row's label.
    EXPECT_TRUE(test_support::text_matches(*outcome.report, "rowgrid:[0-9]+:pack_utf: .*t\\.utf as patch\\.json changes it: "
                                                            "rows\\[0\\]\\.label: .*"));
    EXPECT_EQ(outcome.report->find(".apply-"), std::string::npos);
    EXPECT_EQ(outcome.file, original);
    EXPECT_EQ(outcome.names, std::vector<std::string>{"t.utf"});
}

// Rows of a nested table and of the table that holds it deleted in one
// document: each table is found by the rows that lead to it as they were.
TEST(Diff, AppliedNestedAndOuterRowsTogether)
{
    // By key, row 7 goes and row 8 loses its only track. The nested table is led to by old row 1,
    // which becomes row 0 once the outer row is deleted, so the steps must be resolved against the
    // rows as they were.
    const table changed = bank_of({{8, {}}});
    for (const std::vector<std::string>& key : {std::vector<std::string>{"id"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(key.empty() ? "by index" : "by key");
        // Without a key, a missing row 7 would be told as changed cells of row 0, so this side
        // keeps both outer rows and deletes the two tracks of the first. Taking them out must not
        // shift the index of the second before it is found.
        const table edited = key.empty() ? bank_of({{7, {}}, {8, {"c.adx"}}}) : changed;
        const applied outcome = apply_diff(bytes_of(bank_of(bank_rows)), bytes_of(edited), bytes_of(bank_of(bank_rows)), key);
        EXPECT_EQ(outcome.conflicts, "");
        ASSERT_TRUE(outcome.table);
        EXPECT_EQ(test_support::json_form_of(*outcome.table), test_support::json_form_of(bytes_of(edited)));
    }
}

// A column added takes its place among the others and its own name, also
// one that another column has or one that is not UTF-8; a column removed
// moves the keys that the later columns' indexes make.
TEST(Diff, AppliedColumnsTakeTheirPlacesAndNames)
{
    const auto with_columns = [](const std::vector<std::string>& names) {
        table t("Items");
        for (const std::string& name : names)
            t.column(0x52, name);
        for (std::uint64_t r = 0; r < 3; ++r) {
            std::vector<cell> cells;
            // A value is made from its row and its position, so row 2 of the third column holds
            // 22. As the values follow the position, adding a column in the middle also changes
            // cells: label in row 0 holds 1 before and 2 after.
            for (std::size_t c = 0; c < names.size(); ++c)
                cells.push_back(number(r * 10 + c));
            t.row(cells);
        }
        return bytes_of(t);
    };
    // The pairs put a column in the middle and at the front, repeat a name, and use one that is
    // not UTF-8. In the last, the two equal names start at index 1 and 2 and end at 0 and 2, so
    // keys made from an index change on the way.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"id", "label"}, {"id", "mid", "label"}},
        {{"id", "label"}, {"first", "id", "label"}},
        {{"id", "label"}, {"id", "label", "label"}},
        {{"id", "label"}, {"id", "\xff", "label"}},
        {{"id", "\xff", "label"}, {"\xff", "label"}},
        {{"id", "\xff", "\xff"}, {"\xff", "id", "\xff"}},
    };
    for (const auto& [from, to] : cases) {
        SCOPED_TRACE(testing::PrintToString(to));
        const bytes new_table = with_columns(to);
        // The rows are matched by index, as the ids themselves change with the columns' positions.
        const applied outcome = apply_diff(with_columns(from), new_table, with_columns(from), {});
        EXPECT_EQ(outcome.conflicts, "");
        ASSERT_TRUE(outcome.table);
        EXPECT_EQ(test_support::json_form_of(*outcome.table), test_support::json_form_of(new_table));
    }
}

} // namespace

namespace {

// The classes of change that applying once got wrong: each pair's document,
// applied to its old table, gives the new table's bytes.
TEST(Diff, AppliedConstantsNamesAndRemovalsGiveTheNewBytes)
{
    // The type is used just when a constant is given, so the cases without one pass 0 for it.
    const auto numbered = [](const std::string& name, std::optional<cell> constant, std::uint8_t constant_type,
                             std::vector<std::uint64_t> ids) {
        table t(name);
        t.column(0x50, "n");
        if (constant)
            t.constant(constant_type, "c", *constant);
        for (const std::uint64_t id : ids)
            t.row({number(id)});
        return t;
    };
    // Holds the same two bytes as the constant cases but in its row, so the pairs made with it
    // differ in how the column is stored and not in its value.
    table per_row("T");
    per_row.column(0x50, "n").column(0x5b, "c");
    per_row.row({number(1), data(bytes{'x', 'y'})});
    table inner_2("N");
    inner_2.column(0x50, "x").row({number(2)});
    table inner_1("N");
    inner_1.column(0x50, "x").row({number(1)});
    table removed_before("T"), removed_after("T");
    // The column x and the middle row go at once. By index, y changes from 6 to 7 in row 1 and row
    // 2 is deleted; with y as the key, the row of 6 is deleted and nothing else changes.
    removed_before.column(0x50, "x").column(0x50, "y");
    removed_before.row({number(1), number(5)}).row({number(2), number(6)}).row({number(3), number(7)});
    removed_after.column(0x50, "y").row({number(5)}).row({number(7)});
    const std::vector<std::tuple<const char*, table, table, std::vector<std::string>>> cases = {
        {"a row inserted beside a constant data column", numbered("T", data(bytes{'x', 'y'}), 0x3b, {1}),
         numbered("T", data(bytes{'x', 'y'}), 0x3b, {1, 2}), {}},
        {"a constant data column added", numbered("T", std::nullopt, 0, {1}), numbered("T", data(bytes{'x', 'y'}), 0x3b, {1}), {}},
        {"a constant table column added", numbered("T", std::nullopt, 0, {1}), numbered("T", data(inner_1), 0x3b, {1}), {}},
        {"a constant data column made per-row", numbered("T", data(bytes{'x', 'y'}), 0x3b, {1}), per_row, {}},
        {"a per-row data column made constant", per_row, numbered("T", data(bytes{'x', 'y'}), 0x3b, {1}), {}},
        {"a change inside a constant's table", numbered("T", data(inner_1), 0x3b, {1, 2}),
         numbered("T", data(inner_2), 0x3b, {1, 2}), {}},
        {"a table's name of bytes that are not UTF-8", numbered("\xff", std::nullopt, 0, {1}),
         numbered("\xff", std::nullopt, 0, {2}), {}},
        {"a nested table's name of bytes that are not UTF-8", numbered("T", data(numbered("\xfe", std::nullopt, 0, {1})), 0x3b, {1}),
         numbered("T", data(numbered("\xfe", std::nullopt, 0, {3})), 0x3b, {1}), {}},
        {"a table renamed to bytes that are not UTF-8", numbered("T", std::nullopt, 0, {1}),
         numbered("\xc0", std::nullopt, 0, {1}), {}},
        {"a column and a row removed", removed_before, removed_after, {}},
        {"a column and a row removed, by key", removed_before, removed_after, {"y"}},
    };
    for (const auto& [what, from, to, key] : cases) {
        SCOPED_TRACE(what);
        const applied outcome = apply_diff(bytes_of(from), bytes_of(to), bytes_of(from), key);
        EXPECT_EQ(outcome.conflicts, "");
        ASSERT_TRUE(outcome.table);
        // Equal bytes are a stricter demand than equal JSON forms: the strings, the data and the
        // names that are not UTF-8 must also be laid out as the builder lays them out.
        EXPECT_EQ(*outcome.table, bytes_of(to));
    }
}

// Tables made from a seed, and a second one made from each by random edits:
// cells, rows inserted and removed, columns added anywhere, removed and made
// per-row, names repeated, empty or not UTF-8, constant data cells of bytes
// and of tables. Applying the document of each pair to its old table, rows
// matched by index or by a key, gives the new table's bytes, or the
// conflicts of changes whose data the document does not carry (a cell whose
// bytes become a table or the reverse), each told.
struct generated_column {
    // The type's high half decides which members matter: with 3 the constant is the column's
    // value, with 5 it stays at its default and the rows have the values.
    std::uint8_t type;
    std::string name;
    cell constant{};
};

// A table in a form that can be edited, which the builder's own is not used for. The edits keep
// one cell per column in each row, also for constants, so that one index serves both the columns
// and the cells.
struct generated_table {
    std::string name;
    std::vector<generated_column> columns;
    std::vector<std::vector<cell>> rows;  // a cell for each column, a constant's unused

    table built() const
    {
        table t(name);
        for (const generated_column& c : columns)
            if (c.type >> 4 == 3)
                t.constant(c.type, c.name, c.constant);
            else
                t.column(c.type, c.name);
        for (const std::vector<cell>& r : rows) {
            // Leaves out the cells that stand for constants, as the builder is given values for
            // per-row columns alone. With types 0x50, 0x38 and 0x5a a row holds three cells and
            // passes on the first and the third.
            std::vector<cell> cells;
            for (std::size_t i = 0; i < columns.size(); ++i)
                if (columns[i].type >> 4 == 5)
                    cells.push_back(r[i]);
            t.row(cells);
        }
        return t;
    }
};

struct table_generator {
    // The one source of chance, so a seed gives the same pair on each run of the same build. Other
    // standard libraries may draw other numbers from the same engine, so a seed need not give the
    // same tables there.
    std::mt19937 random;

    // A number from 0 to n - 1. Zero is caught first, since n - 1 would wrap round to the largest
    // size and the draw would span the whole range.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random); }

    std::string name()
    {
        // The name a stands twice to make repeated names more likely. b#1 resembles the key that a
        // repeated name gets from its index, so it tests that the two are not confused.
        static const char* const names[] = {"a", "a", "", "\xff", "id", "b#1", "\xc3\xa9"};
        return names[below(std::size(names))];
    }

    // Takes the low half of a type byte. Code 11 has no case of its own and ends in the default,
    // which makes data cells.
    cell value(std::uint8_t code)
    {
        switch (code) {
        case 0: return number(below(256));
        case 2: return number(below(65536));
        // One draw in three lies in the top 16 values of 32 bits, up to 0xffffffff, where a signed
        // or narrower reading would go wrong.
        case 5: return number(below(3) == 0 ? 0xfffffff0 + below(16) : below(1000));
        // Eighths are exact in binary, so the values, from 0 to 124.875, go through text and back
        // without rounding.
        case 8: return real(static_cast<float>(below(1000)) / 8.0f);
        case 10: {
            static const char* const texts[] = {"", "x", "y", "\xff\xfe", "a"};
            return text(texts[below(std::size(texts))]);
        }
        default: {
            // One data cell in three holds a table, the others 0 to 3 plain bytes. An edit can
            // therefore turn one into the other, which is the change that the document cannot
            // carry.
            if (below(3) == 0) {
                table inner(below(2) == 0 ? "In" : "\xfe");
                inner.column(0x50, "v").row({number(below(4))});
                return data(inner);
            }
            bytes blob(below(4));
            for (std::uint8_t& b : blob)
                b = static_cast<std::uint8_t>(below(256));
            return data(blob);
        }
        }
    }

    generated_column column()
    {
        static const std::uint8_t codes[] = {0, 2, 5, 8, 10, 11};
        const std::uint8_t code = codes[below(std::size(codes))];
        // One column in three is a constant. The braced list is evaluated from left to right, so
        // the type is drawn before the name and the sequence for a seed does not depend on the
        // compiler's order of evaluation.
        generated_column c{static_cast<std::uint8_t>((below(3) == 0 ? 0x30 : 0x50) | code), name()};
        if (c.type >> 4 == 3)
            c.constant = value(code);
        return c;
    }

    // Gives each row its cell for a column that is already in the list, since the type is looked
    // up there. Insert the column first, then fill, or the cells and the columns no longer match.
    void fill(generated_table& t, std::size_t column)
    {
        for (std::vector<cell>& r : t.rows)
            r.insert(r.begin() + static_cast<std::ptrdiff_t>(column), value(t.columns[column].type & 0x0f));
    }

    // With keyed set, a first column "key" of a value of its own in each
    // row, which the edits keep.
    bool keyed = false;
    std::uint64_t next_key = 1;

    void add_key(std::vector<cell>& row)
    {
        // Keys are 7, 14, 21 and so on. The counter never goes back, so a row inserted after a
        // deletion cannot take the key of the deleted one and be matched with it.
        if (keyed)
            row.insert(row.begin(), number(next_key++ * 7));
    }

    generated_table first()
    {
        generated_table t{below(4) == 0 ? "\xff\x01" : "T", {}, {}};
        const std::size_t columns = 1 + below(4), rows = below(5);
        // The rows exist before the first column is filled, as fill adds a cell just to rows that
        // are there. There may be none at all, which tests tables without rows.
        t.rows.resize(rows);
        for (std::size_t i = 0; i < columns; ++i) {
            t.columns.push_back(column());
            fill(t, i);
        }
        if (keyed) {
            // Goes in front after the other columns are filled, and add_key does the same to each
            // row, so cells and columns stay in step with the key at index 0.
            t.columns.insert(t.columns.begin(), {0x54, "key"});
            for (std::vector<cell>& r : t.rows)
                add_key(r);
        }
        return t;
    }

    // A column that an edit may change: any but the key.
    std::size_t editable_column(const generated_table& t)
    {
        // With a key, column 0 is left out: of four columns the draw is from 1 to 3. There must be
        // a column beside the key, which the first table has and the removal of columns preserves.
        return keyed ? 1 + below(t.columns.size() - 1) : below(t.columns.size());
    }

    // Works on a copy, so the caller keeps the old table as it was. It draws on from the state
    // that first() left, which also means that the keys of new rows continue after those given
    // out.
    generated_table edited(generated_table t)
    {
        // One to three edits. Some have no effect, as a draw may repeat the old value, find no
        // rows or hit a constant's unused cell, so pairs without a difference occur and must give
        // the same bytes too.
        for (std::size_t edits = 1 + below(3); edits != 0; --edits) {
            switch (below(7)) {
            case 0:
                if (!t.rows.empty()) {
                    const std::size_t c = editable_column(t);
                    t.rows[below(t.rows.size())][c] = value(t.columns[c].type & 0x0f);
                }
                break;
            case 1: {
                std::vector<cell> r;
                // The values are made for the columns after the key, and add_key then puts a new
                // key in front, which completes the row.
                for (std::size_t c = keyed ? 1 : 0; c < t.columns.size(); ++c)
                    r.push_back(value(t.columns[c].type & 0x0f));
                add_key(r);
                t.rows.insert(t.rows.begin() + static_cast<std::ptrdiff_t>(below(t.rows.size() + 1)), r);
                break;
            }
            case 2:
                if (!t.rows.empty())
                    t.rows.erase(t.rows.begin() + static_cast<std::ptrdiff_t>(below(t.rows.size())));
                break;
            case 3: {
                // Any place, the end included. With a key, place 0 is given up, because the added
                // column would push the key away from index 0, where the other edits expect it.
                const std::size_t at = below(t.columns.size() + 1);
                if (keyed && at == 0)
                    break;
                t.columns.insert(t.columns.begin() + static_cast<std::ptrdiff_t>(at), column());
                fill(t, at);
                break;
            }
            case 4:
                // One column that is not the key always stays, so a table never runs out of
                // columns and editable_column keeps something to choose from.
                if (t.columns.size() > (keyed ? 2 : 1)) {
                    const std::size_t at = editable_column(t);
                    t.columns.erase(t.columns.begin() + static_cast<std::ptrdiff_t>(at));
                    for (std::vector<cell>& r : t.rows)
                        r.erase(r.begin() + static_cast<std::ptrdiff_t>(at));
                }
                break;
            case 5: {
                // Turns a constant into a per-row column with the same value in each row. The
                // reading of the table stays the same while its storage changes; a column that is
                // per-row already is left alone.
                generated_column& c = t.columns[editable_column(t)];
                if (c.type >> 4 == 3) {
                    c.type = static_cast<std::uint8_t>(0x50 | (c.type & 0x0f));
                    // The rows need the column's index, which is found by comparing addresses,
                    // since the names may be repeated and cannot tell it.
                    for (std::size_t i = 0; i < t.columns.size(); ++i)
                        if (&t.columns[i] == &c)
                            for (std::vector<cell>& r : t.rows)
                                r[i] = c.constant;
                }
                break;
            }
            default: t.name = below(2) == 0 ? "\xfe" : "T2"; break;
            }
        }
        return t;
    }
};

TEST(Diff, AppliedToGeneratedPairsGivesTheNewBytes)
{
    utf_diff_options options;
    options.json = true;
    // The seed alone decides a pair, so a failure can be repeated from the number in its trace.
    for (std::uint32_t seed = 0; seed < 600; ++seed) {
        // Every other pair matched by a key.
        const bool keyed = seed % 2 == 1;
        SCOPED_TRACE("seed " + std::to_string(seed) + (keyed ? ", by key" : ""));
        table_generator generate{std::mt19937(seed), keyed};
        // The old table is made before the edits are drawn, from the same generator, and is turned
        // into bytes on its own; both calls advance the random state, so their order is part of
        // what a seed means.
        const generated_table from = generate.first();
        const bytes old_table = bytes_of(from.built());
        const bytes new_table = bytes_of(generate.edited(from).built());
        options.key = keyed ? std::vector<std::string>{"key"} : std::vector<std::string>{};
        // Both tables and the text of the comparison, put into the failure messages, because a
        // generated pair can be read nowhere else.
        const std::string pair = test_support::json_form_of(old_table) + "\n->\n" + test_support::json_form_of(new_table) +
                                 "\n" + diff_of(old_table, new_table, options).text;
        // The document says which rows it matched by.
        EXPECT_NE(pair.find(keyed ? "\"key\":[\"key\"]" : "\"key\":[]"), std::string::npos) << pair;
        applied outcome{};
        try {
            outcome = apply_diff(old_table, new_table, old_table, keyed ? std::vector<std::string>{"key"} : std::vector<std::string>{});
        } catch (const test_support::caught_report& report) {
            // A report here is a failure, for the document was made from this very table. The loop
            // goes on, so one run shows all the seeds that fail.
            ADD_FAILURE() << report.text << "\n" << pair;
            continue;
        }
        // Conflicts are allowed for one reason only, a data cell that changed between bytes and a
        // table. The pattern must account for each conflict's line, so another kind among them
        // fails the test.
        if (outcome.result.conflicts != 0) {
            EXPECT_TRUE(test_support::text_matches(
                outcome.conflicts, "(conflict: [^\n]*: a change of its kind \\(table_(added|removed)\\) is not carried by the document\n)+"))
                << pair;
            // Even one such conflict means that no output is written, also where the pair's other
            // changes could be applied.
            EXPECT_FALSE(outcome.table);
            continue;
        }
        ASSERT_TRUE(outcome.table) << pair;
        EXPECT_EQ(*outcome.table, new_table) << pair << "\ngave\n" << test_support::json_form_of(*outcome.table);
    }
}

} // namespace
