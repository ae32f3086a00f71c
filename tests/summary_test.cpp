/*
 * Compares the text that print_utf_summary writes with what is expected, first for summaries
 * filled by hand and then for one that query_utf_summary reads from a built table. printed
 * captures the output through a temporary stream, and items_summary and items_lines are a matching
 * pair of input and expected text at indent 0. The last two tests load the string table before
 * they query, because the summary takes the table's name from it.
 */
#include "platform.h"
#include "rowgrid.h"
#include "sample_tables.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using rowlens_platform::tell_position;

namespace {

using test_support::matches_report;
using test_support::stream_of;

std::string printed(const utf_header_summary& summary, int indent)
{
    std::FILE* out = utf_builder::temporary_stream();
    print_utf_summary(out, &summary, indent);
    // The stream starts empty and is written from its start, so the position after printing is the
    // length of the text.
    const auto size = static_cast<std::size_t>(tell_position(out));
    std::string text(size, '\0');
    std::rewind(out);
    if (size != 0)
        get_bytes(out, text.data(), static_cast<std::uint32_t>(size));
    std::fclose(out);
    return text;
}

utf_header_summary items_summary()
{
    utf_header_summary s{};
    s.table_name = "Items";
    s.table_offset = 0x100;
    s.table_size = 0x4a;
    s.schema_offset = 0x18;
    s.rows_offset = 0x22;
    s.string_table_offset = 0x2e;
    s.data_offset = 0x4a;
    s.columns = 3;
    s.row_width = 0x20;
    s.rows = 16;
    return s;
}

// Each size is the distance to the next region: 0x22 - 0x18 = 0xa for the schema, 0x2e - 0x22 =
// 0xc for the rows, 0x4a - 0x2e = 0x1c for the strings. The data region starts at the table size,
// 0x4a, so it is empty.
const char* const items_lines =
    "table: Items\n"
    "at offset           0x00000100 (size 0x0000004a)\n"
    "schema offset       0x00000018 (size 0x0000000a)\n"
    "rows offset         0x00000022 (size 0x0000000c)\n"
    "string table offset 0x0000002e (size 0x0000001c)\n"
    "data offset         0x0000004a (0x00000000)\n"
    "columns:            3\n"
    "rows:               16\n"
    "row width:          0x20 bytes\n";

TEST(Summary, NineLinesAtIndentZero)
{
    EXPECT_EQ(printed(items_summary(), 0), items_lines);
}

TEST(Summary, EveryLineIndented)
{
    std::string expected;
    for (const char* line = items_lines; *line != '\0'; ++line) {
        // The check for the first character has to come first, so that line[-1] is not read before
        // the array.
        if (line == items_lines || line[-1] == '\n')
            expected += "    ";
        expected += *line;
    }
    EXPECT_EQ(printed(items_summary(), 4), expected);
}

TEST(Summary, SizesWrapAndWidthsAreZeroExtended)
{
    utf_header_summary s = items_summary();
    // The rows now start below the schema, so the unsigned size is 0x10 - 0x20 = 0xfffffff0.
    s.schema_offset = 0x20;
    s.rows_offset = 0x10;
    s.columns = 0xffff;
    s.row_width = 0xffff;
    s.rows = 0xffffffff;
    const std::string text = printed(s, 0);
    EXPECT_NE(text.find("schema offset       0x00000020 (size 0xfffffff0)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("columns:            65535\n"), std::string::npos) << text;
    EXPECT_NE(text.find("rows:               4294967295\n"), std::string::npos) << text;
    EXPECT_NE(text.find("row width:          0xffff bytes\n"), std::string::npos) << text;
}

TEST(Summary, FilledFromTheTableAtItsPosition)
{
    using namespace utf_builder;
    const table items = items_table();
    // The padding moves the table to 0x40. Only the "at offset" line shows that; the other offsets
    // stay relative to the table.
    std::vector<std::uint8_t> bytes(0x40, 0);
    const std::vector<std::uint8_t> table_bytes = bytes_of(items);
    bytes.insert(bytes.end(), table_bytes.begin(), table_bytes.end());
    std::FILE* stream = stream_of(bytes);

    char* strings = load_utf_string_table(stream, 0x40);
    const utf_header_summary summary = query_utf_summary(stream, 0x40, strings);
    // This compares pointers, not text: the builder puts the table's name at string offset 0, so
    // the name is the buffer's own start. The buffer must therefore outlive the printing below.
    EXPECT_EQ(summary.table_name, strings);
    EXPECT_EQ(printed(summary, 2),
              "  table: Items\n"
              "  at offset           0x00000040 (size 0x0000004a)\n"
              "  schema offset       0x00000018 (size 0x0000000a)\n"
              "  rows offset         0x00000022 (size 0x0000000c)\n"
              "  string table offset 0x0000002e (size 0x0000001c)\n"
              "  data offset         0x0000004a (0x00000000)\n"
              "  columns:            2\n"
              "  rows:               2\n"
              "  row width:          0x6 bytes\n");
    free_utf_string_table(strings);
    std::fclose(stream);
}

TEST(Summary, ANameBeyondTheStringTableIsRefused)
{
    using namespace utf_builder;
    table items("Items");
    items.column(0x52, "id").row({number(1)});
    std::vector<std::uint8_t> bytes = bytes_of(items);
    poke_32(bytes, at_name_offset, items.string_table_size() + 1);
    std::FILE* stream = stream_of(bytes);
    char* strings = load_utf_string_table(stream, 0);
    // The query runs in a child process, so its exit leaves the strings and the stream here
    // usable.
    EXPECT_EXIT(query_utf_summary(stream, 0, strings), testing::ExitedWithCode(1),
                matches_report("^rowgrid:[0-9]+:query_utf_summary: string offset beyond the string table\n$"));
    // An offset equal to the size names the buffer's final zero byte.
    poke_32(bytes, at_name_offset, items.string_table_size());
    std::FILE* at_end = stream_of(bytes);
    EXPECT_STREQ(query_utf_summary(at_end, 0, strings).table_name, "");
    free_utf_string_table(strings);
    std::fclose(at_end);
    std::fclose(stream);
}

} // namespace
