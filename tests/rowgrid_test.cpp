// The table walk: lookups, listings in memory, and every report it makes.
#include "rowgrid.h"
#include "sample_tables.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace utf_builder;
using test_support::matches_report;
using test_support::stream_of;
using bytes = std::vector<std::uint8_t>;


utf_walk_result look_up(const bytes& input, const char* name, std::int32_t row)
{
    std::FILE* stream = stream_of(input);
    const utf_cell_key key{name, row};
    const utf_walk_result result = analyze_utf(stream, 0, 0, false, &key);
    std::fclose(stream);
    return result;
}

utf_walk_result header_of(const bytes& input)
{
    std::FILE* stream = stream_of(input);
    const utf_walk_result result = analyze_utf(stream, 0, 0, false, nullptr);
    std::fclose(stream);
    return result;
}

std::string listing_of(const bytes& input, int indent = 0, const utf_cell_key* key = nullptr,
                       utf_walk_result* result = nullptr)
{
    std::FILE* stream = stream_of(input);
    testing::internal::CaptureStdout();
    const utf_walk_result walked = analyze_utf(stream, 0, indent, true, key);
    std::string listing = testing::internal::GetCapturedStdout();
    std::fclose(stream);
    if (result != nullptr)
        *result = walked;
    return listing;
}

void expect_header_facts(const utf_walk_result& result, std::uint32_t rows, std::uint32_t strings,
                         std::uint32_t data)
{
    EXPECT_EQ(result.valid, 1);
    EXPECT_EQ(result.rows, rows);
    EXPECT_EQ(result.name_offset, 0u);
    EXPECT_EQ(result.string_table_offset, strings);
    EXPECT_EQ(result.data_offset, data);
}

// ---- Lookups ----------------------------------------------------------------

TEST(Lookup, LabelOfItemsRowOne)
{
    const utf_walk_result result = look_up(bytes_of(items_table()), "label", 1);
    EXPECT_EQ(result.found, 1);
    EXPECT_EQ(result.type, 10);
    EXPECT_EQ(result.value.string_offset, 21u);
    expect_header_facts(result, 2, 0x2e, 0x4a);
}

TEST(Lookup, MissesLeaveTheHeaderFacts)
{
    const bytes input = bytes_of(items_table());
    struct miss {
        const char* name;
        std::int32_t row;
    };
    for (const miss m : {miss{"label", -1}, miss{"label", 2}, miss{"label", INT32_MAX}, miss{"Label", 0},
                         miss{"", 0}}) {
        SCOPED_TRACE(std::string(m.name) + " in row " + std::to_string(m.row));
        const utf_walk_result result = look_up(input, m.name, m.row);
        EXPECT_EQ(result.found, 0);
        expect_header_facts(result, 2, 0x2e, 0x4a);
    }
}

TEST(Lookup, NoTableAtTheOffset)
{
    const bytes input = {'@', 'U', 'T', 'X', 0, 0, 0, 0};
    std::FILE* stream = stream_of(input);
    const utf_cell_key key{"id", 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(analyze_utf(stream, 0, 0, false, &key).valid, 0);
    EXPECT_EQ(analyze_utf(stream, 0, 0, false, nullptr).valid, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::fclose(stream);
}

TEST(Lookup, CapturesEveryTypeCodeInItsMember)
{
    table every("Every");
    every.constant(0x32, "fixed", number(0xbeef));
    every.column(0x50, "u8").column(0x51, "u8b").column(0x52, "u16").column(0x53, "u16b");
    every.column(0x54, "s32").column(0x55, "s32b").column(0x56, "u64").column(0x58, "f32");
    every.column(0x5a, "text").column(0x5b, "data");
    every.row({number(0), number(0), number(0), number(0), number(0), number(0), number(0), real(0),
               text("zero"), data_at(0, 0)});
    every.row({number(0xfe), number(0x7f), number(0xfffe), number(0x1234), number(0xffffffff),
               number(0x80000000), number(0x8000000000000001), real(1.5f), text("second"),
               // Far beyond the file: a lookup captures the cell and never follows it.
               data_at(0x7ffffff0, 0x40)});
    const bytes input = bytes_of(every);

    auto in_row_1 = [&](const char* name, int type) {
        const utf_walk_result result = look_up(input, name, 1);
        EXPECT_EQ(result.found, 1) << name;
        EXPECT_EQ(result.type, type) << name;
        return result.value;
    };
    EXPECT_EQ(in_row_1("fixed", 2).u16, 0xbeef);
    EXPECT_EQ(in_row_1("u8", 0).u8, 0xfe);
    EXPECT_EQ(in_row_1("u8b", 1).u8, 0x7f);
    EXPECT_EQ(in_row_1("u16", 2).u16, 0xfffe);
    EXPECT_EQ(in_row_1("u16b", 3).u16, 0x1234);
    EXPECT_EQ(in_row_1("s32", 4).u32, 0xffffffffu);
    EXPECT_EQ(in_row_1("s32b", 5).u32, 0x80000000u);
    EXPECT_EQ(in_row_1("u64", 6).u64, 0x8000000000000001u);
    EXPECT_EQ(in_row_1("f32", 8).f32, 1.5f);
    const std::uint32_t second = in_row_1("text", 10).string_offset;
    const utf_value cell = in_row_1("data", 11);
    EXPECT_EQ(cell.data.offset, 0x7ffffff0u);
    EXPECT_EQ(cell.data.size, 0x40u);

    // The string offset names the cell's text in the table's string table.
    const std::uint32_t strings = 8 + look_up(input, "text", 1).string_table_offset;
    ASSERT_LE(strings + second + 7, input.size());
    EXPECT_EQ(std::memcmp(input.data() + strings + second, "second", 7), 0);
}

TEST(Lookup, LastOfLikeNamedColumnsDecides)
{
    table twice("Twice");
    twice.column(0x56, "x").column(0x50, "x").column(0x56, "y").column(0x1a, "y");
    twice.row({number(0x0102030405060708), number(9), number(0xffffffffffffffff)});
    const bytes input = bytes_of(twice);

    const utf_walk_result x = look_up(input, "x", 0);
    EXPECT_EQ(x.found, 1);
    EXPECT_EQ(x.type, 0);
    EXPECT_EQ(x.value.u8, 9);
    // An undefined column yields its code and a value of all zero bytes,
    // whatever an earlier like-named column left there.
    const utf_walk_result y = look_up(input, "y", 0);
    EXPECT_EQ(y.found, 1);
    EXPECT_EQ(y.type, 10);
    EXPECT_EQ(y.value.u64, 0u);
}

TEST(Lookup, DecodesTheKeyRowAlone)
{
    bytes input = bytes_of(items_table());
    // Rows 2 and later lie over the string table and past the end of the
    // file; a lookup of row 1 never reads them.
    poke_32(input, at_rows, 1000);
    const utf_walk_result result = look_up(input, "id", 1);
    EXPECT_EQ(result.found, 1);
    EXPECT_EQ(result.value.u16, 2);
    EXPECT_EQ(result.rows, 1000u);
}

// ---- Listings ---------------------------------------------------------------

TEST(Listing, ItemsWithAKeyListsEveryRowAndCaptures)
{
    const utf_cell_key key{"id", 0};
    utf_walk_result result{};
    EXPECT_EQ(listing_of(bytes_of(items_table()), 0, &key, &result), items_listing);
    EXPECT_EQ(result.found, 1);
    EXPECT_EQ(result.type, 2);
    EXPECT_EQ(result.value.u16, 1);
}

TEST(Listing, NotATableAndEmptyTables)
{
    EXPECT_EQ(listing_of({'U', 'T', 'F', '@'}, 6), "      {\n        not a @UTF table at 00000000\n      }\n");

    table none("None");
    none.column(0x52, "id");
    EXPECT_EQ(listing_of(bytes_of(none)), "{\n}\n");

    // No columns: a row adds up to width 0 and lists as its two lines.
    table bare("Bare");
    bare.row({}).row({});
    EXPECT_EQ(listing_of(bytes_of(bare), 2), "  {\n    Bare[0] = {\n    }\n    Bare[1] = {\n    }\n  }\n");
}

TEST(Listing, TextsAtTheEndOfTheStringTableAreEmpty)
{
    // An offset equal to the string table's size names the final zero byte.
    bytes input = bytes_of(items_table());
    poke_32(input, at_name_offset, 28);
    poke_32(input, 0x2a + 2, 28);
    EXPECT_EQ(listing_of(input),
              "{\n"
              "  [0] = {\n"
              "    00000000 52 id = 1\n"
              "    00000002 5a label = \"\"\n"
              "  }\n"
              "  [1] = {\n"
              "    00000000 52 id = 2\n"
              "    00000002 5a label = \"second\"\n"
              "  }\n"
              "}\n");

    // A string table of no bytes at all still holds the empty text.
    table bare("Bare");
    bare.row({});
    bytes empty = bytes_of(bare);
    poke_32(empty, at_data_offset, 0x18);
    poke_32(empty, at_string_table_offset, 0x18);
    EXPECT_EQ(listing_of(empty), "{\n  [0] = {\n  }\n}\n");
}

TEST(Listing, NestingUpToTheLimitIsListed)
{
    // 64 levels below the outer table are allowed.
    const std::string listing = listing_of(bytes_of(nested_chain(64)));
    const std::string innermost = std::string(64 * 4 + 4, ' ') + "00000000 50 leaf = 7\n";
    EXPECT_NE(listing.find(innermost), std::string::npos);
}

// ---- Reports of the walk ----------------------------------------------------

enum class mode { list, lookup, header_only };

void walk(const bytes& input, mode how)
{
    std::FILE* stream = stream_of(input);
    const utf_cell_key key{"label", 0};
    analyze_utf(stream, 0, 0, how == mode::list, how == mode::header_only ? nullptr : &key);
}

// A listing that standard output refuses ends the process with a report,
// not with status 0: refused at once (a stream opened for reading, on every
// platform), or only when the C library flushes what it holds (a full disk,
// /dev/full where there is one); beyond the listing's own 64 KiB buffer, or
// all of it held until the walk ends.
TEST(ListingDeathTest, OutputThatStandardOutputRefusesEndsTheProcess)
{
    table many("Many");
    many.column(0x5a, "label");
    for (int i = 0; i < 2000; ++i)
        many.row({text("row " + std::to_string(i))});
    const struct {
        const char* what;
        const char* output;
        const char* mode;
        bytes input;
    } cases[] = {
        {"small, read only", ROWLENS_SAMPLES "/items.utf", "rb", bytes_of(items_table())},
        {"large, read only", ROWLENS_SAMPLES "/items.utf", "rb", bytes_of(many)},
        {"small, full", "/dev/full", "wb", bytes_of(items_table())},
        {"large, full", "/dev/full", "wb", bytes_of(many)},
    };
    for (const auto& c : cases) {
        if (!std::filesystem::exists(c.output))
            continue;
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                std::FILE* input = stream_of(c.input);
                if (std::freopen(c.output, c.mode, stdout) == nullptr)
                    std::exit(2);
                analyze_utf(input, 0, 0, true, nullptr);
                std::exit(0);
            },
            testing::ExitedWithCode(1),
            matches_report("^rowgrid:[0-9]+:analyze_utf:fwrite: fwrite: [^\n]+\n$"));
    }
}

// A refused output names the function that wrote it, not the walk: the
// table is sound, the target is not. The target is a stream open for reading.
TEST(ListingDeathTest, ARefusedOutputNamesTheFunctionThatWroteIt)
{
    const bytes items = bytes_of(items_table());
    const struct {
        const char* function;
        void (*write)(std::FILE* input, std::FILE* out);
    } cases[] = {
        {"analyze_utf", [](std::FILE* input, std::FILE*) { analyze_utf(input, 0, 0, true, nullptr); }},
        {"list_utf_rows", [](std::FILE* input, std::FILE*) { list_utf_rows(input, 0, 0, 1); }},
        {"write_utf_json", [](std::FILE* input, std::FILE* out) { write_utf_json(input, 0, out); }},
        {"write_utf_json_rows", [](std::FILE* input, std::FILE* out) { write_utf_json_rows(input, 0, 0, 1, out); }},
        {"write_utf_rows", [](std::FILE* input, std::FILE* out) { write_utf_rows(input, 0, {}, out); }},
        {"write_utf_scan_json",
         [](std::FILE* input, std::FILE* out) { write_utf_scan_json(input, out, nullptr, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        EXPECT_EXIT(
            {
                std::FILE* input = stream_of(items);
                if (std::freopen(ROWLENS_SAMPLES "/items.utf", "rb", stdout) == nullptr)
                    std::exit(2);
                c.write(input, stdout);
                std::exit(0);
            },
            testing::ExitedWithCode(1),
            matches_report(std::string("^rowgrid:[0-9]+:") + c.function + ":fwrite: fwrite: [^\n]+\n$"));
    }
}

TEST(WalkDeathTest, NestingPastTheLimitEnds)
{
    EXPECT_EXIT(walk(bytes_of(nested_chain(65)), mode::list), testing::ExitedWithCode(1),
                matches_report(R"(^rowgrid:[0-9]+:analyze_utf: tables nested too deeply\n$)"));
}

// One sound table, and the bytes to poke (or the length to cut it to) for
// each report. Its layout, from the table's first byte:
//   32  constant "version" (0x32), its value at 37
//   39  per-row "id" (0x52), name offset at 40
//   44  per-row "label" (0x5a), name offset at 45
//   49  row 0: id at 49, label's string offset at 51
//   55  string table of 28 bytes: Cues version id label first
//   83  end, with an empty data area
table cues_table()
{
    table cues("Cues");
    cues.constant(0x32, "version", number(3));
    cues.column(0x52, "id").column(0x5a, "label");
    cues.row({number(1), text("first")});
    return cues;
}

constexpr std::size_t at_version_type = 32;
constexpr std::size_t at_id_type = 39;
constexpr std::size_t at_id_name = 40;
constexpr std::size_t at_label_type = 44;
constexpr std::size_t at_label_cell = 51;
constexpr std::uint32_t string_table_size = 28;

bytes be32(std::uint32_t value)
{
    bytes out(4);
    poke_32(out, 0, value);
    return out;
}

TEST(Walk, PokeFixtureIsSoundAndLaidOutAsDescribed)
{
    const bytes input = bytes_of(cues_table());
    ASSERT_EQ(input.size(), 83u);
    EXPECT_EQ(input[at_version_type], 0x32);
    EXPECT_EQ(input[at_id_type], 0x52);
    EXPECT_EQ(input[at_label_type], 0x5a);
    EXPECT_EQ(input[at_label_cell + 3], 22);  // "first"
    EXPECT_EQ(header_of(input).data_offset - header_of(input).string_table_offset, string_table_size);
    EXPECT_EQ(listing_of(input),
              "{\n"
              "  Cues[0] = {\n"
              "    00000000 32 version = constant 3\n"
              "    00000000 52 id = 1\n"
              "    00000002 5a label = \"first\"\n"
              "  }\n"
              "}\n");
}

TEST(Walk, ChecksThatOnlyTheRowWalkMakesAreSkippedWithoutIt)
{
    // Storage classes, per-row codes and column names are the row walk's
    // business; a walk for the header's facts accepts them.
    for (const auto& [at, poked] : std::vector<std::pair<std::size_t, bytes>>{
             {at_id_type, {0x02}}, {at_id_type, {0x57}}, {at_id_name, be32(0xffffffff)},
             {at_name_offset, be32(string_table_size + 1)}, {at_row_width, {0, 5}}}) {
        bytes input = bytes_of(cues_table());
        std::copy(poked.begin(), poked.end(), input.begin() + static_cast<std::ptrdiff_t>(at));
        EXPECT_EQ(header_of(input).valid, 1) << "poked at " << at;
    }
    // So does a listing of a table with no rows.
    bytes no_rows = bytes_of(cues_table());
    no_rows[at_id_type] = 0x22;
    poke_32(no_rows, at_rows, 0);
    EXPECT_EQ(listing_of(no_rows), "{\n}\n");
}

struct walk_death_case {
    const char* what;
    std::size_t at;      // where the poked bytes go
    bytes poked;         // none: the fixture is cut to `at` bytes instead
    mode how;
    const char* report;  // the whole of standard error
};

TEST(WalkDeathTest, EveryReportOfTheWalk)
{
    const char* constant = R"(^rowgrid:[0-9]+:analyze_utf: unknown type for constant\n$)";
    const char* storage = R"(^rowgrid:[0-9]+:analyze_utf: unknown storage class\n$)";
    const char* normal = R"(^rowgrid:[0-9]+:analyze_utf: unknown normal type\n$)";
    const char* widths = R"(^rowgrid:[0-9]+:analyze_utf: column widths do not add up to row width\n$)";
    const char* order = R"(^rowgrid:[0-9]+:analyze_utf: data offset lies before the string table offset\n$)";
    const char* beyond = R"(^rowgrid:[0-9]+:analyze_utf: string offset beyond the string table\n$)";
    const char* eof_32 = R"(^util:[0-9]+:get_32_be:fread: unexpected EOF\n$)";
    const char* eof_16 = R"(^util:[0-9]+:get_16_be:fread: unexpected EOF\n$)";
    const char* eof_8 = R"(^util:[0-9]+:get_byte:fread: unexpected EOF\n$)";
    const char* eof_block = R"(^util:[0-9]+:get_bytes:fread: unexpected EOF\n$)";
    const std::uint32_t past = string_table_size + 1;

    const std::vector<walk_death_case> cases = {
        {"constant of code 9", at_version_type, {0x39}, mode::list, constant},
        {"constant of code 9, header only", at_version_type, {0x39}, mode::header_only, constant},
        {"constant of code 7, lookup", at_version_type, {0x37}, mode::lookup, constant},
        {"constant of code 12", at_version_type, {0x3c}, mode::list, constant},
        {"constant of code 15, header only", at_version_type, {0x3f}, mode::header_only, constant},
        {"storage class 0", at_id_type, {0x02}, mode::list, storage},
        {"storage class 2, lookup", at_label_type, {0x2a}, mode::lookup, storage},
        {"storage class 15", at_id_type, {0xf2}, mode::list, storage},
        {"per-row code 7", at_id_type, {0x57}, mode::list, normal},
        {"per-row code 9, lookup", at_label_type, {0x59}, mode::lookup, normal},
        {"per-row code 12", at_id_type, {0x5c}, mode::list, normal},
        {"per-row code 15", at_label_type, {0x5f}, mode::list, normal},
        {"row width short of the columns", at_row_width, {0, 5}, mode::list, widths},
        {"row width past the columns, lookup", at_row_width, {0, 7}, mode::lookup, widths},
        {"row width 0", at_row_width, {0, 0}, mode::list, widths},
        {"data offset before the strings", at_data_offset, be32(46), mode::list, order},
        {"data offset 0, header only", at_data_offset, be32(0), mode::header_only, order},
        {"table name past the strings", at_name_offset, be32(past), mode::list, beyond},
        {"column name past the strings", at_id_name, be32(past), mode::list, beyond},
        {"column name far past, lookup", at_id_name, be32(0xffffffff), mode::lookup, beyond},
        {"string cell past the strings", at_label_cell, be32(past), mode::list, beyond},
        {"string cell past the strings, lookup", at_label_cell, be32(past), mode::lookup, beyond},
        {"cut in the magic", 3, {}, mode::list, eof_block},
        {"cut in the table size", 6, {}, mode::list, eof_32},
        {"cut in the name offset", 22, {}, mode::header_only, eof_32},
        {"cut in the row width", 27, {}, mode::list, eof_16},
        {"cut in the row count", 31, {}, mode::lookup, eof_32},
        {"cut before the schema", 32, {}, mode::list, eof_8},
        {"cut in a column name offset", 35, {}, mode::list, eof_32},
        {"cut in a constant", 38, {}, mode::header_only, eof_16},
        // The string table is read before any row, so its read meets the end.
        {"cut in the row", 52, {}, mode::list, eof_block},
        {"cut in the string table", 82, {}, mode::lookup, eof_block},
    };
    for (const walk_death_case& c : cases) {
        SCOPED_TRACE(c.what);
        bytes input = bytes_of(cues_table());
        if (c.poked.empty())
            input.resize(c.at);
        else
            std::copy(c.poked.begin(), c.poked.end(), input.begin() + static_cast<std::ptrdiff_t>(c.at));
        EXPECT_EXIT(walk(input, c.how), testing::ExitedWithCode(1), matches_report(c.report));
    }
}

} // namespace
