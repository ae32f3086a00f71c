// The checked reads, the byte-order decoders behind them, and the number readers.
#include "platform.h"
#include "test_support.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using rowlens_platform::seek_position;
using rowlens_platform::tell_position;

namespace {

using test_support::matches_report;
using test_support::stream_of;
using bytes = std::vector<std::uint8_t>;

// Every byte distinct and most of them with the high bit set, so that a
// swapped, dropped or sign-extended byte changes the value.
const bytes distinct = {0x80, 0x9e, 0x9a, 0xbc, 0xd6, 0x54, 0x4b, 0xca};

struct read_case {
    const char* what;
    bytes input;
    std::function<std::uint64_t(std::FILE*)> read;
    std::uint64_t expected;
    file_position position_after;
};

TEST(CheckedRead, DecodesEachWidthAndByteOrder)
{
    const std::vector<read_case> cases = {
        {"get_byte", distinct, [](std::FILE* s) { return get_byte(s); }, 0x80, 1},
        {"get_16_be", distinct, [](std::FILE* s) { return get_16_be(s); }, 0x809e, 2},
        {"get_16_le", distinct, [](std::FILE* s) { return get_16_le(s); }, 0x9e80, 2},
        {"get_32_be", distinct, [](std::FILE* s) { return get_32_be(s); }, 0x809e9abc, 4},
        {"get_32_le", distinct, [](std::FILE* s) { return get_32_le(s); }, 0xbc9a9e80, 4},
        {"get_64_be", distinct, [](std::FILE* s) { return get_64_be(s); }, 0x809e9abcd6544bca, 8},
        {"get_byte_seek", distinct, [](std::FILE* s) { return get_byte_seek(7, s); }, 0xca, 8},
        {"get_16_be_seek", distinct, [](std::FILE* s) { return get_16_be_seek(5, s); }, 0x544b, 7},
        {"get_16_le_seek", distinct, [](std::FILE* s) { return get_16_le_seek(5, s); }, 0x4b54, 7},
        {"get_32_be_seek", distinct, [](std::FILE* s) { return get_32_be_seek(3, s); }, 0xbcd6544b, 7},
        {"get_32_le_seek", distinct, [](std::FILE* s) { return get_32_le_seek(4, s); }, 0xca4b54d6, 8},
        {"get_64_be_seek", distinct, [](std::FILE* s) { return get_64_be_seek(0, s); }, 0x809e9abcd6544bca, 8},
        // Values are unsigned, never sign-extended.
        {"get_byte of ff", {0xff}, [](std::FILE* s) { return get_byte(s); }, 255, 1},
        {"get_16_be of ff fe", {0xff, 0xfe}, [](std::FILE* s) { return get_16_be(s); }, 65534, 2},
        {"get_16_le of ff fe", {0xff, 0xfe}, [](std::FILE* s) { return get_16_le(s); }, 65279, 2},
        {"get_32_be of 12 34 56 78", {0x12, 0x34, 0x56, 0x78}, [](std::FILE* s) { return get_32_be(s); },
         0x12345678, 4},
        {"get_32_le of 12 34 56 78", {0x12, 0x34, 0x56, 0x78}, [](std::FILE* s) { return get_32_le(s); },
         0x78563412, 4},
        {"get_64_be of 1 and 2", {0, 0, 0, 1, 0, 0, 0, 2}, [](std::FILE* s) { return get_64_be(s); },
         (std::uint64_t{1} << 32) + 2, 8},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::FILE* stream = stream_of(c.input);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(c.read(stream), c.expected);
        EXPECT_EQ(tell_position(stream), c.position_after);
        std::fclose(stream);
    }
}

TEST(CheckedRead, PlainReadsGoOnFromWhereTheLastEnded)
{
    std::FILE* stream = stream_of(distinct);
    EXPECT_EQ(get_byte(stream), 0x80u);
    EXPECT_EQ(get_16_le(stream), 0x9a9eu);
    EXPECT_EQ(get_32_be(stream), 0xbcd6544bu);
    EXPECT_EQ(get_byte(stream), 0xcau);
    std::fclose(stream);
}

TEST(CheckedRead, BlocksAreCopiedAsStored)
{
    std::FILE* stream = stream_of(distinct);
    unsigned char block[3] = {};
    get_bytes_seek(2, stream, block, 3);
    EXPECT_EQ(bytes(block, block + 3), (bytes{0x9a, 0xbc, 0xd6}));
    get_bytes(stream, block, 2);
    EXPECT_EQ(bytes(block, block + 2), (bytes{0x54, 0x4b}));
    std::fclose(stream);
}

TEST(CheckedRead, EmptyBlockAtTheEndSucceedsAndLeavesTheStream)
{
    std::FILE* stream = stream_of(distinct);
    unsigned char block[1] = {0x11};
    get_bytes_seek(8, stream, block, 0);
    get_bytes(stream, block, 0);
    EXPECT_EQ(block[0], 0x11);
    EXPECT_EQ(tell_position(stream), 8);
    EXPECT_EQ(std::feof(stream), 0);
    std::fclose(stream);
}

// Positions are 64-bit on every platform (on Windows long, which fseek and
// ftell take, has 32 bits): a byte written past 4 GiB in a sparse file reads
// back from there and not from the position cut to 32 bits, and the end of
// the file is told as it is.
TEST(CheckedRead, PositionsBeyondFourGiB)
{
    constexpr file_position far = (file_position{1} << 32) + 5;
    std::FILE* stream = stream_of(distinct);
    ASSERT_NE(stream, nullptr);
    put_byte_seek(0x5a, far, stream);
    EXPECT_EQ(tell_position(stream), far + 1);
    EXPECT_EQ(get_byte_seek(far, stream), 0x5au);
    EXPECT_EQ(get_byte_seek(5, stream), 0x54u);
    EXPECT_EQ(get_32_be_seek(far - 3, stream), 0x0000005au);
    ASSERT_EQ(seek_position(stream, 0, SEEK_END), 0);
    EXPECT_EQ(tell_position(stream), far + 1);
    std::fclose(stream);
}

// A read given one byte too few, and a twin given a position; the stream is
// made inside the statement, so that the dying process owns it alone.
struct short_read_case {
    const char* name;       // the member named in the report
    std::size_t available;  // bytes in the stream
    std::function<void(std::FILE*)> read;
    const char* report;
};

TEST(CheckedReadDeathTest, ShortReadsAndRefusedSeeksEndTheProcess)
{
    // The end of each report, after "util:LINE:name".
    const char* eof = R"(:fread: unexpected EOF\n$)";
    const char* refused = R"(:fseek: Invalid argument\n$)";
    unsigned char block[8];
    const std::vector<short_read_case> cases = {
        {"get_byte", 0, [](std::FILE* s) { get_byte(s); }, eof},
        {"get_16_be", 1, [](std::FILE* s) { get_16_be(s); }, eof},
        {"get_16_le", 1, [](std::FILE* s) { get_16_le(s); }, eof},
        {"get_32_be", 3, [](std::FILE* s) { get_32_be(s); }, eof},
        {"get_32_le", 3, [](std::FILE* s) { get_32_le(s); }, eof},
        {"get_64_be", 7, [](std::FILE* s) { get_64_be(s); }, eof},
        {"get_bytes", 7, [&block](std::FILE* s) { get_bytes(s, block, 8); }, eof},
        // At or past the end a seek succeeds and the read meets the end, so
        // the plain member reports.
        {"get_32_be", 8, [](std::FILE* s) { get_32_be_seek(6, s); }, eof},
        {"get_16_le", 8, [](std::FILE* s) { get_16_le_seek(8, s); }, eof},
        {"get_byte", 8, [](std::FILE* s) { get_byte_seek(100, s); }, eof},
        {"get_bytes", 8, [&block](std::FILE* s) { get_bytes_seek(1, s, block, 8); }, eof},
        {"get_byte_seek", 8, [](std::FILE* s) { get_byte_seek(-1, s); }, refused},
        {"get_16_be_seek", 8, [](std::FILE* s) { get_16_be_seek(-1, s); }, refused},
        {"get_16_le_seek", 8, [](std::FILE* s) { get_16_le_seek(-2, s); }, refused},
        {"get_32_be_seek", 8, [](std::FILE* s) { get_32_be_seek(-4, s); }, refused},
        {"get_32_le_seek", 8, [](std::FILE* s) { get_32_le_seek(-1, s); }, refused},
        {"get_64_be_seek", 8, [](std::FILE* s) { get_64_be_seek(-8, s); }, refused},
        {"get_bytes_seek", 8, [&block](std::FILE* s) { get_bytes_seek(-1, s, block, 1); }, refused},
    };
    for (const short_read_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pattern = std::string("^util:[0-9]+:") + c.name + c.report;
        const bytes input(distinct.begin(), distinct.begin() + static_cast<std::ptrdiff_t>(c.available));
        EXPECT_EXIT(c.read(stream_of(input)), testing::ExitedWithCode(1), matches_report(pattern));
    }
}

TEST(CheckedReadDeathTest, ReadErrorNamesTheCallTwice)
{
    // A stream opened for writing only fails every read without reaching
    // its end, so the report carries the system's text, not "unexpected EOF".
    const std::string path = (std::filesystem::temp_directory_path() / "rowlens_write_only.bin").string();
    EXPECT_EXIT(
        {
            std::FILE* out = std::fopen(path.c_str(), "wb");
            get_32_be(out);
        },
        testing::ExitedWithCode(1), matches_report(R"(^util:[0-9]+:get_32_be:fread: fread: [^\n]+\n$)"));
    std::filesystem::remove(path);
}

enum class outcome { value, bad_format, out_of_range };

struct number_case {
    const char* text;
    std::int64_t value;  // when the outcome is a value
    outcome result = outcome::value;
};

// Both readers take the same forms and make the same checks, each under
// its own name; only their ranges differ.
struct number_reader {
    const char* name;
    const char* parser;
    std::function<std::int64_t(const char*)> read;
    std::vector<number_case> range_cases;
};

TEST(ReadLongDeathTest, ParsesBaseZeroIntegersOrEndsTheProcess)
{
    const std::vector<number_case> forms = {
        {"", 0},
        {"0", 0},
        {"0x1F", 31},
        {"0X20", 32},
        {"010", 8},
        {" 16", 16},
        {"+7", 7},
        {"-5", -5},
        {"-0x10", -16},
        {"08", 0, outcome::bad_format},
        {"16 ", 0, outcome::bad_format},
        {"12abc", 0, outcome::bad_format},
        {" ", 0, outcome::bad_format},
        {"-", 0, outcome::bad_format},
        {"0x", 0, outcome::bad_format},
        {"0x20z", 0, outcome::bad_format},
    };
    const std::vector<number_reader> readers = {
        {"read_long", "strtol", [](const char* text) { return std::int64_t{read_long(text)}; },
         {
             {"2147483647", 2147483647},
             {"-2147483648", INT32_MIN},
             {"2147483648", 0, outcome::out_of_range},
             {"-2147483649", 0, outcome::out_of_range},
             {"0x80000000", 0, outcome::out_of_range},
             // The range is tested before the trailing characters.
             {"99999999999x", 0, outcome::out_of_range},
         }},
        {"read_long64", "strtoll", read_long64,
         {
             {"2147483648", 2147483648},
             {"0x90000000", 0x90000000},
             {"9223372036854775807", INT64_MAX},
             {"-9223372036854775808", INT64_MIN},
             {"0x7fffffffffffffff", INT64_MAX},
             {"9223372036854775808", 0, outcome::out_of_range},
             {"-9223372036854775809", 0, outcome::out_of_range},
             {"0x8000000000000000", 0, outcome::out_of_range},
             {"99999999999999999999x", 0, outcome::out_of_range},
         }},
    };
    for (const number_reader& reader : readers) {
        const std::string bad_format = std::string("^util:[0-9]+:") + reader.name + ": bad number format\n$";
        const std::string out_of_range = std::string("^util:[0-9]+:") + reader.name + ":" + reader.parser +
                                         ": [^\n]+\n$";
        std::vector<number_case> cases = forms;
        cases.insert(cases.end(), reader.range_cases.begin(), reader.range_cases.end());
        for (const number_case& c : cases) {
            SCOPED_TRACE(std::string(reader.name) + " of \"" + c.text + "\"");
            switch (c.result) {
            case outcome::value: EXPECT_EQ(reader.read(c.text), c.value); break;
            case outcome::bad_format:
                EXPECT_EXIT(reader.read(c.text), testing::ExitedWithCode(1), matches_report(bad_format));
                break;
            case outcome::out_of_range:
                EXPECT_EXIT(reader.read(c.text), testing::ExitedWithCode(1), matches_report(out_of_range));
                break;
            }
        }
    }
}

} // namespace
