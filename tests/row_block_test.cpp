// The walk's rows read in blocks: a table whose rows take several blocks
// lists as every value read on its own would, and a table cut short
// anywhere in its rows ends at the first value missing, with the checked
// read's report, whichever block that value falls in. The texts of a string
// table larger than a read, read a window at a time between the rows'
// blocks, which go on where the last left the stream. Also the output's write past a stream's buffer.
#include "platform.h"
#include "rowgrid.h"
#include "test_support.h"
#include "utf_builder.h"
#include "util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

using rowlens_platform::tell_position;
using rowlens_platform::write_past_buffer;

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

// The listing of the table at the stream's start, and the report that ended
// it (empty for none), under a handler that throws reports.
std::pair<std::string, std::string> listing_of(std::FILE* stream)
{
    std::string report;
    testing::internal::CaptureStdout();
    try {
        analyze_utf(stream, 0, 0, true, nullptr);
    } catch (const test_support::caught_report& thrown) {
        report = thrown.text;
    }
    return {testing::internal::GetCapturedStdout(), report};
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
        const auto [listing, report] = listing_of(stream);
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

// A string table of some 290 KiB, more than four reads: short texts, a text of
// 150,000 bytes that spans whole reads, and texts that end at or just past a
// read's end. Each of 20,000 rows (five blocks of rows) names two
// texts at offsets drawn at random, many inside other texts, with the
// reads' edges, the long text's inside and the table's end among them, and
// a constant names one far into the table, which the JSON form writes
// before the rows. The listing and the JSON form show each text whole, as
// the string table's bytes hold it, and the blocks of rows read after a
// text's window still find their rows where the last block ended.
TEST(StringWindows, TextsAnywhereInALargeStringTableListWhole)
{
    constexpr std::uint32_t rows = 20000;  // 320,000 bytes of rows: each block goes on where the last ends
    table t("Texts");
    t.column(0x5a, "s").column(0x5a, "t");
    std::vector<std::string> texts;
    for (int i = 0; i < 4000; ++i)
        texts.push_back(std::string(static_cast<std::size_t>(1 + i * 37 % 61), static_cast<char>('a' + i % 26)));
    texts.push_back(std::string(150000, 'L'));
    for (int i = 0; i < 2000; ++i)
        texts.push_back(std::string(static_cast<std::size_t>(1 + i * 53 % 89), static_cast<char>('A' + i % 26)));
    t.constant(0x3a, "fixed", text("far constant text"));
    // Bytes after the string table, where a read that the stream's position
    // misleads would land: in the last row's cell, so that no row before it
    // moves the stream.
    t.column(0x5b, "after");
    for (std::uint32_t r = 0; r < rows; ++r)
        t.row({text(texts[r % texts.size()]), text(texts[(r * 7 + 3) % texts.size()]),
               data(r + 1 == rows ? bytes(300000, 'x') : bytes{})});
    bytes content = bytes_of(t);
    const std::size_t strings_at = 8 + (std::size_t{content[12]} << 24 | std::size_t{content[13]} << 16 |
                                        std::size_t{content[14]} << 8 | content[15]);
    const std::uint32_t size = t.string_table_size();
    ASSERT_GT(size, 4u * 64 * 1024);
    const std::string strings(content.begin() + static_cast<std::ptrdiff_t>(strings_at),
                              content.begin() + static_cast<std::ptrdiff_t>(strings_at + size));
    const auto text_at = [&](std::uint32_t offset) { return std::string(strings.c_str() + offset); };
    const std::size_t long_at = strings.find(std::string(150000, 'L'));
    ASSERT_NE(long_at, std::string::npos);

    std::vector<std::uint32_t> offsets = {0, size, size - 1, static_cast<std::uint32_t>(long_at),
                                          static_cast<std::uint32_t>(long_at + 70000)};
    constexpr std::uint32_t read = 64 * 1024;
    for (std::uint32_t edge = read; edge < 4 * read; edge += read)
        for (std::uint32_t near : {edge - 2, edge - 1, edge, edge + 1})
            offsets.push_back(near);
    std::mt19937 draw(19);
    while (offsets.size() < 2 * rows) {
        // Few inside the long text, whose suffixes would make the listing long.
        const auto offset = static_cast<std::uint32_t>(draw() % (size + 1));
        if (offset < long_at || offset >= long_at + 150000 || draw() % 1000 == 0)
            offsets.push_back(offset);
    }
    std::shuffle(offsets.begin(), offsets.end(), draw);
    // Only the last rows name texts of the fifth read, which is read while
    // the second block of rows is listed, just before the third is read.
    std::stable_partition(offsets.begin(), offsets.end(), [](std::uint32_t offset) { return offset < 4 * read; });
    const std::size_t rows_at = 8 + (std::size_t{content[8]} << 24 | std::size_t{content[9]} << 16 |
                                     std::size_t{content[10]} << 8 | content[11]);
    const std::uint16_t width = t.row_width();
    for (std::uint32_t r = 0; r < rows; ++r) {
        poke_32(content, rows_at + std::size_t{r} * width, offsets[2 * r]);
        poke_32(content, rows_at + std::size_t{r} * width + 4, offsets[2 * r + 1]);
    }
    const auto constant_offset = static_cast<std::uint32_t>(strings.find('\0', 3 * read) + 1);
    poke_32(content, at_schema + 2 * 5 + 5, constant_offset);  // after the third entry's type and name

    std::string expected;
    for (std::uint32_t r = 0; r < rows; ++r)
        expected += "    00000000 5a s = \"" + text_at(offsets[2 * r]) + "\"\n    00000004 5a t = \"" +
                    text_at(offsets[2 * r + 1]) + "\"\n";
    const test_support::handler_scope handler;
    std::FILE* stream = test_support::stream_of(content);
    const auto [listing, report] = listing_of(stream);
    std::fclose(stream);
    EXPECT_EQ(report, "");
    std::string shown;
    for (std::size_t at = 0, end = 0; at < listing.size(); at = end + 1) {
        end = listing.find('\n', at);
        const std::string line = listing.substr(at, end - at + 1);
        if (line.starts_with("    00000000 5a s") || line.starts_with("    00000004 5a t"))
            shown += line;
    }
    EXPECT_TRUE(shown == expected) << "the texts listed differ from the string table's";

    const nlohmann::json document = nlohmann::json::parse(test_support::json_form_of(content));
    EXPECT_EQ(document["columns"][2]["value"], text_at(constant_offset));
    ASSERT_EQ(document["rows"].size(), rows);
    std::uint32_t differing = 0;
    for (std::uint32_t r = 0; r < rows; ++r)
        differing += document["rows"][r]["s"] != text_at(offsets[2 * r]) || document["rows"][r]["t"] != text_at(offsets[2 * r + 1]);
    EXPECT_EQ(differing, 0u);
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
