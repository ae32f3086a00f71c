// The walk's rows read in blocks: a table whose rows take several blocks
// lists as every value read on its own would, and a table cut short
// anywhere in its rows ends at the first value missing, with the checked
// read's report, whichever block that value falls in. Also the output's
// write past a stream's buffer.
#include "platform.h"
#include "rowgrid.h"
#include "test_support.h"
#include "utf_builder.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace utf_builder;
using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t row_count = 12000;  // 84,000 bytes of rows: more than one block
constexpr std::uint16_t row_width = 7;

std::uint16_t id_of(std::uint32_t row) { return static_cast<std::uint16_t>(row * 13); }
std::int32_t n_of(std::uint32_t row) { return static_cast<std::int32_t>(row * 2654435761u); }
std::uint8_t b_of(std::uint32_t row) { return static_cast<std::uint8_t>(row % 251); }

// Rows of a 16-bit, a signed 32-bit of the second kind and an 8-bit value,
// moved behind the string table, so that a cut in them leaves the string
// table whole and the walk reaches its rows.
bytes rows_last()
{
    table t("Many");
    t.column(0x52, "id").column(0x55, "n").column(0x50, "b");
    for (std::uint32_t r = 0; r < row_count; ++r)
        t.row({number(id_of(r)), number(static_cast<std::uint32_t>(n_of(r))), number(b_of(r))});
    const bytes built = bytes_of(t);
    const std::size_t rows_at = at_schema + t.schema_size();
    const std::size_t rows_size = std::size_t{row_count} * row_width;
    bytes moved(built.begin(), built.begin() + static_cast<std::ptrdiff_t>(rows_at));
    moved.insert(moved.end(), built.begin() + static_cast<std::ptrdiff_t>(rows_at + rows_size), built.end());
    moved.insert(moved.end(), built.begin() + static_cast<std::ptrdiff_t>(rows_at),
                 built.begin() + static_cast<std::ptrdiff_t>(rows_at + rows_size));
    const auto base = [](std::size_t at) { return static_cast<std::uint32_t>(at - 8); };
    poke_32(moved, at_string_table_offset, base(rows_at));
    poke_32(moved, at_data_offset, base(rows_at + t.string_table_size()));
    poke_32(moved, at_rows_offset, base(moved.size() - rows_size));
    return moved;
}

// The listing of the table cut to length bytes, as printf would write it
// value by value, up to the column line whose value the cut leaves out, and
// the name of the read that then fails.
struct expected_walk {
    std::string listing;
    std::string failing_read;  // empty: the table is whole
};

expected_walk expect_cut(std::size_t length, std::size_t rows_at)
{
    expected_walk expected{"{\n", ""};
    char line[64];
    for (std::uint32_t r = 0; r < row_count; ++r) {
        std::snprintf(line, sizeof line, "  Many[%u] = {\n", r);
        expected.listing += line;
        const std::size_t row = rows_at + std::size_t{r} * row_width;
        std::snprintf(line, sizeof line, "    00000000 52 id = ");
        expected.listing += line;
        if (row + 2 > length)
            return expected.failing_read = "get_16_be", expected;
        std::snprintf(line, sizeof line, "%d\n    00000002 55 n = type 2 ", id_of(r));
        expected.listing += line;
        if (row + 6 > length)
            return expected.failing_read = "get_32_be", expected;
        std::snprintf(line, sizeof line, "%d\n    00000006 50 b = ", n_of(r));
        expected.listing += line;
        if (row + 7 > length)
            return expected.failing_read = "get_byte", expected;
        std::snprintf(line, sizeof line, "%d\n  }\n", b_of(r));
        expected.listing += line;
    }
    expected.listing += "}\n";
    return expected;
}

TEST(RowBlock, RowsOverSeveralBlocksListAndCutShortEndAtTheFirstValueMissing)
{
    const bytes whole = rows_last();
    const std::size_t rows_at = whole.size() - std::size_t{row_count} * row_width;
    // The second block begins at the row that the first does not hold whole.
    const std::size_t second_block = rows_at + 64 * 1024 / row_width * row_width;
    const std::vector<std::size_t> lengths = {
        whole.size(),     rows_at,          rows_at + 1,      rows_at + 2,       rows_at + 5,
        rows_at + 6,      rows_at + 700,    second_block - 1, second_block,      second_block + 1,
        second_block + 3, second_block + 6, second_block + 7, whole.size() - 1, whole.size() - 5};
    const test_support::handler_scope handler;  // reports thrown: the output before them stays seen
    for (const std::size_t length : lengths) {
        SCOPED_TRACE("cut to " + std::to_string(length) + " of " + std::to_string(whole.size()) + " bytes");
        const expected_walk expected = expect_cut(length, rows_at);
        const bytes input(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        std::FILE* stream = test_support::stream_of(input);
        std::string report;
        testing::internal::CaptureStdout();
        try {
            analyze_utf(stream, 0, 0, true, nullptr);
        } catch (const test_support::caught_report& thrown) {
            report = thrown.text;
        }
        const std::string listing = testing::internal::GetCapturedStdout();
        EXPECT_EQ(listing, expected.listing);
        if (expected.failing_read.empty()) {
            EXPECT_EQ(report, "");
        } else {
            EXPECT_TRUE(test_support::text_matches(report, "^util:[0-9]+:" + expected.failing_read +
                                                               ":fread: unexpected EOF$"));
            // The silent walk fails at the same value.
            std::string silent;
            try {
                verify_utf(stream, 0);
            } catch (const test_support::caught_report& thrown) {
                silent = thrown.text;
            }
            EXPECT_EQ(silent, report);
        }
        std::fclose(stream);
    }
}

TEST(RowBlock, ALookupOfTheLastRowReadsItAloneAndFindsItCut)
{
    const bytes whole = rows_last();
    const test_support::handler_scope handler;
    const std::int32_t last = row_count - 1;
    std::FILE* stream = test_support::stream_of(whole);
    utf_walk_result result = query_utf_cell(stream, 0, last, "n");
    EXPECT_EQ(result.value.u32, static_cast<std::uint32_t>(n_of(row_count - 1)));
    std::fclose(stream);

    const bytes cut(whole.begin(), whole.end() - 2);
    stream = test_support::stream_of(cut);
    // Row 0 is whole.
    EXPECT_EQ(query_utf_cell(stream, 0, 0, "b").value.u8, b_of(0));
    std::string report;
    try {
        query_utf_cell(stream, 0, last, "id");
    } catch (const test_support::caught_report& thrown) {
        report = thrown.text;
    }
    EXPECT_TRUE(test_support::text_matches(report, "^util:[0-9]+:get_32_be:fread: unexpected EOF$"));
    std::fclose(stream);
}

TEST(WritePastBuffer, FollowsWhatTheStreamHoldsAndLeavesItsPositionRight)
{
    std::FILE* stream = temporary_stream();
    ASSERT_NE(stream, nullptr);
    std::fputs("held ", stream);
    EXPECT_TRUE(write_past_buffer(stream, "past ", 5));
    std::fputs("after", stream);
    EXPECT_EQ(tell_position(stream), 15);
    std::rewind(stream);
    char text[16] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, stream), 15u);
    EXPECT_STREQ(text, "held past after");
    std::fclose(stream);
}

#ifndef _WIN32
TEST(WritePastBuffer, AFullDeviceRefusesWithItsError)
{
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    errno = 0;
    EXPECT_FALSE(write_past_buffer(full, "x", 1));
    EXPECT_EQ(errno, ENOSPC);
    std::fclose(full);
}
#endif

} // namespace
