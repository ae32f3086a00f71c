/*
 * Builds small tables in memory, turns them into streams and looks up cells by table position, row
 * and column name. A plain query_utf tells of a miss in its result, while the stricter calls end
 * the process with status 1, so those cases run under EXPECT_EXIT in a child process and the test
 * carries on. String cells come back as pointers into the buffer from load_utf_string_table, which
 * therefore has to be loaded before the text is read and freed after the last use. Damaged input
 * starts as a valid table whose header or row fields are then overwritten in place.
 */
#include "rowgrid.h"
#include "sample_tables.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace utf_builder;
using test_support::matches_report;
using test_support::stream_of;

// Closes the stream when the test ends, however it ends.
struct open_table {
    // Owned by this object from construction on; the tests only borrow it for their queries.
    std::FILE* stream;
    explicit open_table(const std::vector<std::uint8_t>& bytes) : stream(stream_of(bytes)) {}
    explicit open_table(const table& t) : open_table(bytes_of(t)) {}
    // A failed ASSERT returns from the test body early, and the stream is still closed here.
    ~open_table() { std::fclose(stream); }
    // A copy would hold the same stream and close it a second time.
    open_table(const open_table&) = delete;
    open_table& operator=(const open_table&) = delete;
};

// One per-row column of every type code that a cell can hold, with values
// that show sign extension where it would happen.
table every_code()
{
    // In each column byte the low hex digit is the type code, so 0x5b is code 11, and the high
    // digit 5 means that the value lies in the row.
    table t("Cells");
    t.column(0x50, "u8").column(0x51, "s8").column(0x52, "u16").column(0x53, "s16");
    t.column(0x54, "u32").column(0x55, "s32").column(0x56, "u64").column(0x58, "f32");
    t.column(0x5a, "str").column(0x5b, "dat");
    // The values must stand in column order. Sign extension would turn the 0x80 of s8 into
    // 0xffffff80, and 1.5 is exact in binary, so it can be compared for equality.
    t.row({number(0xff), number(0x80), number(0xffff), number(0x8000), number(0xffffffff),
           number(0x80000000), number(0xffffffffffffffff), real(1.5f), text("hello"),
           data(std::vector<std::uint8_t>{1, 2, 3})});
    return t;
}

// Pairs a typed query with the one code it accepts and the message it gives for any other. The
// call fixes the table at position 0 and the row at 0 and drops the result, so that queries with
// different return types fit one signature.
struct typed_query {
    const char* name;
    int code;
    const char* message;
    std::function<void(std::FILE*, const char*)> call;
};

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid in the loops that use it.
const std::vector<typed_query>& typed_queries()
{
    static const std::vector<typed_query> queries = {
        {"query_utf_2byte", 2, "value is not a 2 byte uint",
         [](std::FILE* s, const char* column) { query_utf_2byte(s, 0, 0, column); }},
        {"query_utf_4byte", 4, "value is not a 4 byte uint",
         [](std::FILE* s, const char* column) { query_utf_4byte(s, 0, 0, column); }},
        {"query_utf_8byte", 6, "value is not an 8 byte uint",
         [](std::FILE* s, const char* column) { query_utf_8byte(s, 0, 0, column); }},
        {"query_utf_string", 10, "value is not a string",
         [](std::FILE* s, const char* column) { query_utf_string(s, 0, 0, column, ""); }},
        {"query_utf_data", 11, "value is not data",
         [](std::FILE* s, const char* column) { query_utf_data(s, 0, 0, column); }},
    };
    return queries;
}

struct column_code {
    const char* column;
    int code;
};

// Has to agree with every_code(): each code is the low hex digit of the byte there, as 0x5a gives
// 10 for str.
constexpr column_code every_column[] = {{"u8", 0},  {"s8", 1},  {"u16", 2}, {"s16", 3}, {"u32", 4},
                                        {"s32", 5}, {"u64", 6}, {"f32", 8}, {"str", 10}, {"dat", 11}};

// Five queries against ten columns make 50 pairs, of which 5 are accepted and 45 have to exit.
TEST(TypedQueries, EachAcceptsItsOneCodeAndRejectsEveryOther)
{
    const open_table cells(every_code());
    for (const typed_query& query : typed_queries()) {
        for (const column_code& column : every_column) {
            SCOPED_TRACE(std::string(query.name) + " on " + column.column);
            // Acceptance needs no expectation, because a wrong rejection would end the test
            // program itself at this call.
            if (column.code == query.code) {
                query.call(cells.stream, column.column);
                continue;
            }
            EXPECT_EXIT(query.call(cells.stream, column.column), testing::ExitedWithCode(1),
                        matches_report("^rowgrid:[0-9]+:" + std::string(query.name) + ": " + query.message + "\n$"));
        }
    }
}

TEST(TypedQueries, ResultsAreUnsignedAndWhole)
{
    const open_table cells(every_code());
    EXPECT_EQ(query_utf_2byte(cells.stream, 0, 0, "u16"), 65535u);
    EXPECT_EQ(query_utf_4byte(cells.stream, 0, 0, "u32"), 0xffffffffu);
    EXPECT_EQ(query_utf_8byte(cells.stream, 0, 0, "u64"), 0xffffffffffffffffu);
    // The offset counts from the start of the table's data area, not of the file, so the only blob
    // has offset 0.
    const utf_data_cell data = query_utf_data(cells.stream, 0, 0, "dat");
    EXPECT_EQ(data.offset, 0u);
    EXPECT_EQ(data.size, 3u);

    char* strings = load_utf_string_table(cells.stream, 0);
    EXPECT_STREQ(query_utf_string(cells.stream, 0, 0, "str", strings), "hello");
    free_utf_string_table(strings);
}

TEST(TypedQueries, CodesWithoutATypedQueryComeThroughTheCell)
{
    const open_table cells(every_code());
    EXPECT_EQ(query_utf_cell(cells.stream, 0, 0, "u8").value.u8, 0xffu);
    // Signed columns are read through the unsigned member of the same width: s16 gives 0x8000,
    // that is 32768 and not -32768.
    EXPECT_EQ(query_utf_cell(cells.stream, 0, 0, "s16").value.u16, 0x8000u);
    EXPECT_EQ(query_utf_cell(cells.stream, 0, 0, "s32").value.u32, 0x80000000u);
    EXPECT_EQ(query_utf_cell(cells.stream, 0, 0, "f32").value.f32, 1.5f);
    // The storage class never takes part in the type.
    EXPECT_EQ(query_utf_cell(cells.stream, 0, 0, "dat").type, 11);
}

TEST(TypedQueries, UndefinedColumnsAreFoundWithTheirCodeAndZero)
{
    table t("Sparse");
    // A high digit of 1 gives a column a type but no value anywhere, so the row below supplies a
    // value for id alone.
    t.column(0x52, "id").column(0x14, "count").column(0x1a, "label").column(0x1b, "blob").column(0x17, "odd");
    t.row({number(1)});
    const open_table sparse(t);
    char* strings = load_utf_string_table(sparse.stream, 0);

    EXPECT_EQ(query_utf_4byte(sparse.stream, 0, 0, "count"), 0u);
    // This compares pointers, not text. A zero offset leads to the start of the string table,
    // where the table's own name stands, so the result is neither null nor an empty string.
    EXPECT_EQ(query_utf_string(sparse.stream, 0, 0, "label", strings), strings);
    const utf_data_cell blob = query_utf_data(sparse.stream, 0, 0, "blob");
    EXPECT_EQ(blob.offset, 0u);
    EXPECT_EQ(blob.size, 0u);
    // A code that no cell can hold is found all the same, and every typed
    // query rejects it.
    const utf_walk_result odd = query_utf_cell(sparse.stream, 0, 0, "odd");
    // The code is the low digit of 0x17. The cell counts as found, so a typed query fails on its
    // type and not with key not found.
    EXPECT_EQ(odd.type, 7);
    EXPECT_EQ(odd.value.u64, 0u);
    for (const typed_query& query : typed_queries())
        EXPECT_EXIT(query.call(sparse.stream, "odd"), testing::ExitedWithCode(1),
                    matches_report("^rowgrid:[0-9]+:" + std::string(query.name) + ": " + query.message + "\n$"));
    free_utf_string_table(strings);
}

TEST(TypedQueries, TheLaterOfTwoColumnsOfOneNameWins)
{
    table t("Twice");
    t.column(0x52, "dup").column(0x54, "dup");
    t.row({number(1), number(2)});
    const open_table twice(t);
    EXPECT_EQ(query_utf_4byte(twice.stream, 0, 0, "dup"), 2u);
    // The first dup column would suit this query and give 1. The rejection shows that the name
    // alone picks the column, before the type is looked at.
    EXPECT_EXIT(query_utf_2byte(twice.stream, 0, 0, "dup"), testing::ExitedWithCode(1),
                matches_report("^rowgrid:[0-9]+:query_utf_2byte: value is not a 2 byte uint\n$"));
}

TEST(TypedQueries, AConstantColumnHasItsValueInEveryRow)
{
    table t("Constant");
    // A constant's value is given once with its column, so the rows that follow hold only the id.
    t.column(0x52, "id").constant(0x34, "version", number(7)).constant(0x3a, "kind", text("fixed"));
    t.row({number(0)}).row({number(1)}).row({number(2)});
    const open_table constant(t);
    char* strings = load_utf_string_table(constant.stream, 0);
    for (std::int32_t row = 0; row < 3; ++row) {
        EXPECT_EQ(query_utf_4byte(constant.stream, 0, row, "version"), 7u) << "row " << row;
        EXPECT_STREQ(query_utf_string(constant.stream, 0, row, "kind", strings), "fixed") << "row " << row;
    }
    // The row index is checked for constants too: row 3 of three rows is missing, although the
    // value would be the same in any row.
    EXPECT_EXIT(query_utf_4byte(constant.stream, 0, 3, "version"), testing::ExitedWithCode(1),
                matches_report("^rowgrid:[0-9]+:query_utf_nofail: key not found\n$"));
    free_utf_string_table(strings);
}

TEST(Queries, AMissingCellIsKeyNotFoundUnderQueryUtfNofail)
{
    table t("Items");
    t.column(0x52, "id").row({number(1)}).row({number(2)});
    table empty("Empty");
    empty.column(0x52, "id");
    const open_table items(t);
    const open_table no_rows(empty);

    const struct {
        const char* what;
        std::FILE* stream;
        std::int32_t row;
        const char* name;
    } cases[] = {
        {"row index equal to the row count", items.stream, 2, "id"},
        {"negative row index", items.stream, -1, "id"},
        {"name of no column", items.stream, 0, "ID"},
        {"name with a trailing space", items.stream, 0, "id "},
        {"table without rows", no_rows.stream, 0, "id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const utf_cell_key key{c.name, c.row};
        // The same miss is an ordinary result here, with found at 0, and ends the process only in
        // the calls below.
        EXPECT_EQ(query_utf(c.stream, 0, &key).found, 0);
        EXPECT_EXIT(query_utf_cell(c.stream, 0, c.row, c.name), testing::ExitedWithCode(1),
                    matches_report("^rowgrid:[0-9]+:query_utf_nofail: key not found\n$"));
        // The type test never runs for a cell that was not found.
        EXPECT_EXIT(query_utf_string(c.stream, 0, c.row, c.name, ""), testing::ExitedWithCode(1),
                    matches_report("^rowgrid:[0-9]+:query_utf_nofail: key not found\n$"));
    }
}

TEST(Queries, NoTableAtThePosition)
{
    // The 64 bytes leave room for a whole 32 byte header at position 8, so the lookup fails on the
    // content and not on a short read.
    const std::vector<std::uint8_t> bytes(64, 0x20);
    const open_table nothing(bytes);
    testing::internal::CaptureStdout();
    const utf_walk_result result = query_utf(nothing.stream, 8, nullptr);
    // The plain query has to stay silent, since its caller decides whether a missing table is an
    // error.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result.valid, 0);
    // One report serves all three calls below, as typed queries and the string table loader both
    // reach the table check in query_utf_nofail.
    const auto expected =
        matches_report("^rowgrid:[0-9]+:query_utf_nofail: didn't find valid @UTF table where one was expected\n$");
    EXPECT_EXIT(query_utf_nofail(nothing.stream, 8, nullptr), testing::ExitedWithCode(1), expected);
    EXPECT_EXIT(query_utf_4byte(nothing.stream, 8, 0, "id"), testing::ExitedWithCode(1), expected);
    EXPECT_EXIT(load_utf_string_table(nothing.stream, 8), testing::ExitedWithCode(1), expected);
}

TEST(Queries, WithoutAKeyTheTableIsCheckedAndNoCellIsFound)
{
    const open_table cells(every_code());
    // A null key asks for no cell, so even the strict call returns with found at 0 instead of
    // reporting a missing key.
    const utf_walk_result result = query_utf_nofail(cells.stream, 0, nullptr);
    EXPECT_EQ(result.valid, 1);
    EXPECT_EQ(result.found, 0);
    EXPECT_EQ(result.rows, 1u);
}

TEST(Queries, ATableIsFoundAtItsOwnPositionInsideAnother)
{
    table inner("Inner");
    inner.column(0x54, "n").row({number(41)}).row({number(42)});
    table outer("Outer");
    outer.column(0x52, "id").column(0x5b, "child");
    outer.row({number(1), data(inner)});
    const open_table file(outer);

    const utf_walk_result outer_table = query_utf_nofail(file.stream, 0, nullptr);
    const utf_data_cell child = query_utf_data(file.stream, 0, 0, "child");
    // Header offsets count from 8 bytes into the table and the cell's offset from the data area,
    // so the position in the file is the sum of all three.
    const file_position inner_at = 8 + file_position{outer_table.data_offset} + child.offset;
    EXPECT_EQ(child.size, inner.size());
    EXPECT_EQ(query_utf_4byte(file.stream, inner_at, 1, "n"), 42u);
    // The outer table's lookup never descends into the cell.
    EXPECT_EXIT(query_utf_4byte(file.stream, 0, 0, "n"), testing::ExitedWithCode(1),
                matches_report("^rowgrid:[0-9]+:query_utf_nofail: key not found\n$"));
}

TEST(Queries, OnlyTheKeysRowIsRead)
{
    const table t = items_table();
    std::vector<std::uint8_t> bytes = bytes_of(t);
    const std::uint32_t rows_at = 8 + 24 + t.schema_size();
    // Row 0's string cell leads beyond the string table, and the header
    // claims billions of rows that the file does not hold.
    poke_32(bytes, rows_at + 2, 0xfffffff0);
    // With 4294967295 rows claimed, a lookup that walked through all of them would run off the end
    // of the file.
    poke_32(bytes, at_rows, 0xffffffff);
    const open_table items(bytes);

    char* strings = load_utf_string_table(items.stream, 0);
    // Row 1 still reads well, which shows that the bad offset in row 0 was not checked on the way;
    // asking for row 0 itself brings the error out.
    EXPECT_STREQ(query_utf_string(items.stream, 0, 1, "label", strings), "second");
    EXPECT_EXIT(query_utf_string(items.stream, 0, 0, "label", strings), testing::ExitedWithCode(1),
                matches_report("^rowgrid:[0-9]+:analyze_utf: string offset beyond the string table\n$"));
    free_utf_string_table(strings);
}

TEST(StringTable, HoldsTheTableStringsAndOneZeroByteMore)
{
    table t("Items");
    t.column(0x52, "id").column(0x5a, "label");
    t.row({number(1), text("first")});
    const std::vector<std::uint8_t> bytes = bytes_of(t);
    const open_table items(bytes);
    const utf_walk_result header = query_utf_nofail(items.stream, 0, nullptr);
    const std::size_t size = header.data_offset - header.string_table_offset;

    char* strings = load_utf_string_table(items.stream, 0);
    // The length is given because the literal holds zero bytes and would otherwise end after
    // Items: 6 + 3 + 6 + 6 = 21.
    const std::string expected("Items\0id\0label\0first\0", 21);
    // Stops the test on a mismatch, because the lines below read size bytes from both buffers.
    ASSERT_EQ(size, expected.size());
    EXPECT_EQ(std::string(strings, size), expected);
    EXPECT_EQ(std::memcmp(strings, bytes.data() + 8 + header.string_table_offset, size), 0);
    // The buffer is one byte longer than the table, and this extra byte is the loader's own
    // terminator.
    EXPECT_EQ(strings[size], '\0');
    free_utf_string_table(strings);
    // Freeing null has to be accepted, so callers need no check of their own.
    free_utf_string_table(nullptr);
}

TEST(StringTable, AStringThatRunsToTheEndComesBackTerminated)
{
    table t("Items");
    t.column(0x5a, "label").row({text("last")});
    std::vector<std::uint8_t> bytes = bytes_of(t);
    // Cut the string table before the last text's own terminator.
    const std::uint32_t data_offset = static_cast<std::uint32_t>(bytes.size()) - 8 - 1;
    // In a file of 100 bytes the new offset is 91, so the string table ends at 8 + 91 = 99, just
    // before the last byte.
    poke_32(bytes, at_data_offset, data_offset);
    // Replaces the old terminator, so that a read past the table's end would show as lastX instead
    // of passing by luck.
    bytes.back() = 'X';
    const open_table items(bytes);
    char* strings = load_utf_string_table(items.stream, 0);
    EXPECT_STREQ(query_utf_string(items.stream, 0, 0, "label", strings), "last");
    free_utf_string_table(strings);
}

TEST(StringTable, AnEmptyStringTableIsOneZeroByte)
{
    table t("");
    std::vector<std::uint8_t> bytes = bytes_of(t);
    // Nothing refers to the string table when it is empty.
    bytes.pop_back();
    poke_32(bytes, at_data_offset, static_cast<std::uint32_t>(bytes.size()) - 8);
    const open_table empty(bytes);
    const utf_walk_result header = query_utf_nofail(empty.stream, 0, nullptr);
    // Confirms the setup: the string table ends where it starts, so the byte checked below can
    // only come from the loader.
    ASSERT_EQ(header.data_offset, header.string_table_offset);
    char* strings = load_utf_string_table(empty.stream, 0);
    ASSERT_NE(strings, nullptr);
    EXPECT_EQ(strings[0], '\0');
    free_utf_string_table(strings);
}

TEST(StringTable, AClaimedSizeBeyondTheFileEndsInTheReadNotInAnAllocation)
{
    table t("Items");
    t.column(0x52, "id").row({number(1)});
    std::vector<std::uint8_t> bytes = bytes_of(t);
    // Claims a string table of nearly 4 GiB in a tiny file.
    poke_32(bytes, at_data_offset, 0xfffffff0);
    const open_table items(bytes);
    // The expected report comes from the read, so the claimed size must not fail earlier, in a
    // check or an allocation.
    EXPECT_EXIT(load_utf_string_table(items.stream, 0), testing::ExitedWithCode(1),
                matches_report("^util:[0-9]+:get_bytes:fread: unexpected EOF\n$"));
}

} // namespace
