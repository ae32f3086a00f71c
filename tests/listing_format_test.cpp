// Every format of the listing, byte for byte, and the float format against
// the C library's own "%f".
#include "rowgrid.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace utf_builder;

// No report handler is put in place here, so the input has to be a table that lists to its end.
// The capture starts right before the walk and ends right after it, which leaves only the listing
// in the result.
std::string listing_of(const std::vector<std::uint8_t>& input)
{
    std::FILE* stream = test_support::stream_of(input);
    testing::internal::CaptureStdout();
    analyze_utf(stream, 0, 0, true, nullptr);
    std::string listing = testing::internal::GetCapturedStdout();
    std::fclose(stream);
    return listing;
}

// Every type code as a constant and per row, an undefined column, the two
// kinds of data cell that are listed in place and an empty one, each number
// format at its extremes.
table every_format()
{
    // The inner table takes 0x2f bytes, a size that shows twice in the expected listing: as the
    // size of c11, and as the offset of the NOPE cell, whose bytes follow it in the data.
    table inner("Inner");
    inner.column(0x52, "n").row({number(65535)});
    table every("Every");
    every.constant(0x30, "c0", number(255))
        .constant(0x31, "c1", number(7))
        .constant(0x33, "c3", number(0))
        .constant(0x35, "c5", number(0x80000000))
        .constant(0x36, "c6", number(0))
        .constant(0x38, "c8", real(0.5f))
        .constant(0x3a, "c10", text("fixed"))
        .constant(0x3b, "c11", data(inner));
    every.column(0x50, "p0").column(0x51, "p1").column(0x52, "p2").column(0x53, "p3");
    // The last column here has storage 1, undefined, so the rows below give no cell for it: eleven
    // columns follow the constants, but each row has ten cells.
    every.column(0x54, "p4").column(0x55, "p5").column(0x56, "p6").column(0x1a, "none");
    every.column(0x58, "p8").column(0x5a, "p10").column(0x5b, "p11");
    every.row({number(0), number(255), number(65535), number(1), number(0xffffffff), number(0x7fffffff),
               number(0xffffffffffffffff), real(-1.0e-7f), text(""), data({'N', 'O', 'P', 'E'})});
    // The last cell has an offset but a size of 0. It must be listed without the braces that
    // follow a cell with bytes in it.
    every.row({number(9), number(10), number(99), number(100), number(12345678), number(0x80000000),
               number(0x20), real(123456.789f), text("some \"text\""), data_at(0x40, 0)});
    return every;
}

TEST(ListingFormat, EveryFormat)
{
    // Constants are listed again in each row, so one block serves both. They stand before the
    // first per-row column, hence the offset 00000000 throughout. Codes 1, 3 and 5 carry the words
    // type 2, and 0x80000000 under code 5 is read as signed.
    const std::string constants = "    00000000 30 c0 = constant 255\n"
                                  "    00000000 31 c1 = constant type 2 7\n"
                                  "    00000000 33 c3 = constant type 2 0\n"
                                  "    00000000 35 c5 = constant type 2 -2147483648\n"
                                  "    00000000 36 c6 = constant 0x0\n"
                                  "    00000000 38 c8 = constant 0.500000\n"
                                  "    00000000 3a c10 = constant \"fixed\"\n"
                                  "    00000000 3b c11 = constant [0x00000000] (size 0x0000002f)\n"
                                  "    {\n"
                                  "      Inner[0] = {\n"
                                  "        00000000 52 n = 65535\n"
                                  "      }\n"
                                  "    }\n";
    // Offsets grow by the width of each per-row column: p6 at 0e takes 8 bytes, so p8 stands at 16
    // in hex, and the undefined column between them shares that offset. A tiny negative float
    // keeps its sign as -0.000000. The float nearest to 123456.789 is 123456.7890625, a tie at six
    // places that goes to the even digit 2. The offset in brackets counts from the table's data,
    // the one after "not a @UTF table at" from the start of the file.
    EXPECT_EQ(listing_of(bytes_of(every_format())),
              "{\n"
              "  Every[0] = {\n" +
                  constants +
                  "    00000000 50 p0 = 0\n"
                  "    00000001 51 p1 = type 2 255\n"
                  "    00000002 52 p2 = 65535\n"
                  "    00000004 53 p3 = type 2 1\n"
                  "    00000006 54 p4 = -1\n"
                  "    0000000a 55 p5 = type 2 2147483647\n"
                  "    0000000e 56 p6 = 0xffffffffffffffff\n"
                  "    00000016 1a none = UNDEFINED\n"
                  "    00000016 58 p8 = -0.000000\n"
                  "    0000001a 5a p10 = \"\"\n"
                  "    0000001e 5b p11 = [0x0000002f] (size 0x00000004)\n"
                  "    {\n"
                  "      not a @UTF table at 00000172\n"
                  "    }\n"
                  "  }\n"
                  "  Every[1] = {\n" +
                  constants +
                  "    00000000 50 p0 = 9\n"
                  "    00000001 51 p1 = type 2 10\n"
                  "    00000002 52 p2 = 99\n"
                  "    00000004 53 p3 = type 2 100\n"
                  "    00000006 54 p4 = 12345678\n"
                  "    0000000a 55 p5 = type 2 -2147483648\n"
                  "    0000000e 56 p6 = 0x20\n"
                  "    00000016 1a none = UNDEFINED\n"
                  "    00000016 58 p8 = 123456.789062\n"
                  "    0000001a 5a p10 = \"some \"text\"\"\n"
                  "    0000001e 5b p11 = [0x00000040] (size 0x00000000)\n"
                  "  }\n"
                  "}\n");
}

TEST(ListingFormat, IndentsAndRowIndexesOfEveryWidth)
{
    table wide("Wide");
    wide.column(0x50, "b");
    // 101 rows, so that the index reaches 100 and all of one, two and three digits occur.
    for (int i = 0; i < 101; ++i)
        wide.row({number(static_cast<std::uint64_t>(i))});
    std::FILE* stream = test_support::stream_of(bytes_of(wide));
    testing::internal::CaptureStdout();
    // The third argument is the indent that the whole listing starts from.
    analyze_utf(stream, 0, 37, true, nullptr);
    const std::string listing = testing::internal::GetCapturedStdout();
    std::fclose(stream);
    // 37 spaces, the brace and the line break make 39 characters.
    EXPECT_EQ(listing.substr(0, 39), std::string(37, ' ') + "{\n");
    // Rows stand two spaces deeper than the outer brace, and their fields two deeper again, so the
    // base of 37 gives 39 and 41.
    const std::string spaces(39, ' ');
    EXPECT_NE(listing.find(spaces + "Wide[100] = {\n" + spaces + "  00000000 50 b = 100\n" + spaces + "}\n"),
              std::string::npos);
}

// Each byte's value as printf writes it, in lines of their own length, and
// the row indexes counted up to them.
TEST(ListingFormat, EveryByteAsPrintf)
{
    table bytes("Bytes");
    bytes.column(0x50, "b");
    std::string expected = "{\n";
    for (int value = 0; value < 256; ++value) {
        bytes.row({number(static_cast<std::uint64_t>(value))});
        char row[64];
        // The longest of these texts, for a value of three digits, is 45 characters, so the buffer
        // never cuts one short.
        std::snprintf(row, sizeof row, "  Bytes[%d] = {\n    00000000 50 b = %d\n  }\n", value, value);
        expected += row;
    }
    EXPECT_EQ(listing_of(bytes_of(bytes)), expected + "}\n");
}

// Texts of every length around the short ones' fixed copy, longer ones of
// many lengths and one longer than the output's buffer, and nested tables,
// each followed by more of the row: over thousands of rows the buffer fills
// right after such a cell again and again.
TEST(ListingFormat, LongTextsAndNestedTablesLeaveTheRestOfTheRowWhole)
{
    table inner("In");
    inner.column(0x54, "v");
    std::string inner_rows;
    for (int i = 0; i < 20; ++i) {
        inner.row({number(static_cast<std::uint64_t>(i))});
        // A nested listing stands deeper than its cell: the braces at 4 spaces, these rows at 6
        // and their fields at 8.
        inner_rows += "      In[" + std::to_string(i) + "] = {\n        00000000 54 v = " + std::to_string(i) + "\n      }\n";
    }
    table rows("Rows");
    rows.column(0x5a, "t").column(0x54, "n").column(0x5b, "d");
    constexpr int bytes_after = 8;  // more of the row than a nested table's row reserves
    for (int b = 0; b < bytes_after; ++b)
        rows.column(0x50, "b" + std::to_string(b));
    const std::size_t lengths[] = {0, 1, 30, 31, 32, 33, 34, 47, 48, 49, 100, 70000};
    std::string expected = "{\n";
    constexpr int count = 3000;
    for (int i = 0; i < count; ++i) {
        const auto index = static_cast<std::size_t>(i);
        // Every tenth row takes the next of the twelve chosen lengths, so row 110 gets the 70000
        // and row 120 starts over. The others spread from 33 to 1432: row 1 gets 33 + 37 = 70, and
        // row 38 gets 33 + 1406 % 1400 = 39.
        const std::size_t length = i % 10 == 0 ? lengths[index / 10 % std::size(lengths)] : 33 + index * 37 % 1400;
        const std::string body(length, static_cast<char>('a' + i % 26));
        const bool nested = i % 3 == 0;
        // The cells must follow the order of the columns. Casting -i to 32 unsigned bits stores
        // the pattern that the signed column lists as -i. Every third row holds the nested table,
        // and the others an empty cell, which lists no braces.
        std::vector<cell> cells = {text(body), number(static_cast<std::uint32_t>(-i)), nested ? data(inner) : data({})};
        for (int b = 0; b < bytes_after; ++b)
            cells.push_back(number(static_cast<std::uint64_t>((i + b) % 256)));
        rows.row(cells);
        char line[96];
        expected += "  Rows[" + std::to_string(i) + "] = {\n";
        expected += "    00000000 5a t = \"" + body + "\"\n";
        std::snprintf(line, sizeof line, "    00000004 54 n = %d\n", -i);
        expected += line;
        expected += "    00000008 5b d = ";
        // Built by count, because appending the literal "\0" would add nothing. The bodies are
        // made of letters only, so a null character can stand for nothing but this place.
        expected += std::string(1, '\0');  // the cell's place, filled once the layout is known
        expected += nested ? "\n    {\n" + inner_rows + "    }\n" : "\n";
        for (int b = 0; b < bytes_after; ++b) {
            // The bytes start at offset 16, after 4 for the text, 4 for the number and 8 for the
            // data cell; printed in hex, b0 stands at 00000010.
            std::snprintf(line, sizeof line, "    %08x 50 b%d = %d\n", 16 + b, b, (i + b) % 256);
            expected += line;
        }
        expected += "  }\n";
    }
    expected += "}\n";
    // The whole table is listed in one call, so the output's buffer carries over from row to row
    // and fills at many different points.
    const std::string listing = listing_of(bytes_of(rows));
    // The cells' offsets and sizes come from the builder's layout: each
    // placeholder stands for one "[0x%08x] (size 0x%08x)" text, 30 bytes.
    std::string shown;
    // Keeps the place reached in the listing, so that each placeholder takes the next cell's text
    // and not an earlier one again.
    std::size_t at = 0;
    for (const char c : expected) {
        if (c != '\0') {
            shown += c;
            continue;
        }
        const std::size_t cell = listing.find("5b d = [0x", at);
        ASSERT_NE(cell, std::string::npos);
        // Skips the 7 characters before the bracket. The 30 characters copied next come from the
        // listing itself, so this test checks where they stand and all the text around them, but
        // not the numbers in them.
        at = cell + 7;
        shown += listing.substr(at, 30);
        at += 30;
    }
    EXPECT_EQ(listing.size(), shown.size());
    // Compared as a plain bool, because EXPECT_EQ would print both texts on a failure, and they
    // run to megabytes. The message gives the first differing byte instead.
    EXPECT_TRUE(listing == shown) << "the listing differs at byte "
                                  << std::mismatch(listing.begin(), listing.end(), shown.begin(), shown.end()).first -
                                         listing.begin();
}

// Every per-row code at its extremes and between them.
TEST(ListingFormat, EveryPerRowCodeAtItsExtremes)
{
    table values("Values");
    values.column(0x50, "u8").column(0x51, "u8b").column(0x52, "u16").column(0x53, "u16b");
    values.column(0x54, "s32").column(0x55, "s32b").column(0x56, "u64").column(0x58, "f32").column(0x5a, "text");
    values.row({number(0), number(0), number(0), number(0), number(0), number(0), number(0), real(0.0f),
                text("")});
    // The unsigned columns get their largest values or the top bit alone, and the signed ones -1
    // and the smallest number. A column read with the wrong sign would show at once: 128 and 32768
    // must not come out negative.
    values.row({number(255), number(128), number(65535), number(32768), number(0xffffffff),
                number(0x80000000), number(0xffffffffffffffff), real(-0.25f), text("a \"quoted\" word")});
    values.row({number(1), number(2), number(0x1234), number(7), number(0x7fffffff), number(42),
                number(0xdeadbeefcafef00d), real(3.14159265f), text("x")});
    // 0xffffff85 is 0x7b short of 2^32 and so lists as -123. 0x100000000 has no bits in its low
    // half, so a value cut to 32 bits would show as 0x0. 1e10 is exact as a float, which is why
    // its digits are all zeros.
    values.row({number(0x7f), number(1), number(1), number(1), number(0x80000000), number(0xffffff85),
                number(0x100000000), real(1e10f), text("last")});
    // The quotes inside a text are listed as they are, without any escape.
    EXPECT_EQ(listing_of(bytes_of(values)),
                   "{\n"
                   "  Values[0] = {\n"
                   "    00000000 50 u8 = 0\n"
                   "    00000001 51 u8b = type 2 0\n"
                   "    00000002 52 u16 = 0\n"
                   "    00000004 53 u16b = type 2 0\n"
                   "    00000006 54 s32 = 0\n"
                   "    0000000a 55 s32b = type 2 0\n"
                   "    0000000e 56 u64 = 0x0\n"
                   "    00000016 58 f32 = 0.000000\n"
                   "    0000001a 5a text = \"\"\n"
                   "  }\n"
                   "  Values[1] = {\n"
                   "    00000000 50 u8 = 255\n"
                   "    00000001 51 u8b = type 2 128\n"
                   "    00000002 52 u16 = 65535\n"
                   "    00000004 53 u16b = type 2 32768\n"
                   "    00000006 54 s32 = -1\n"
                   "    0000000a 55 s32b = type 2 -2147483648\n"
                   "    0000000e 56 u64 = 0xffffffffffffffff\n"
                   "    00000016 58 f32 = -0.250000\n"
                   "    0000001a 5a text = \"a \"quoted\" word\"\n"
                   "  }\n"
                   "  Values[2] = {\n"
                   "    00000000 50 u8 = 1\n"
                   "    00000001 51 u8b = type 2 2\n"
                   "    00000002 52 u16 = 4660\n"
                   "    00000004 53 u16b = type 2 7\n"
                   "    00000006 54 s32 = 2147483647\n"
                   "    0000000a 55 s32b = type 2 42\n"
                   "    0000000e 56 u64 = 0xdeadbeefcafef00d\n"
                   "    00000016 58 f32 = 3.141593\n"
                   "    0000001a 5a text = \"x\"\n"
                   "  }\n"
                   "  Values[3] = {\n"
                   "    00000000 50 u8 = 127\n"
                   "    00000001 51 u8b = type 2 1\n"
                   "    00000002 52 u16 = 1\n"
                   "    00000004 53 u16b = type 2 1\n"
                   "    00000006 54 s32 = -2147483648\n"
                   "    0000000a 55 s32b = type 2 -123\n"
                   "    0000000e 56 u64 = 0x100000000\n"
                   "    00000016 58 f32 = 10000000000.000000\n"
                   "    0000001a 5a text = \"last\"\n"
                   "  }\n"
                   "}\n");
}

TEST(ListingFormat, ConstantsAndUndefinedColumnsStandAtTheRunningOffset)
{
    // Constants and undefined columns take no room: before the first
    // per-row column they stand at 00000000, after it at its width.
    table voice("Voice");
    // Of these seven columns only samples is stored per row, so a row is 4 bytes wide and each row
    // below gives a single cell.
    voice.constant(0x30, "channels", number(2))
        .constant(0x3a, "codec", text("adx"))
        .column(0x12, "reserved")
        .column(0x54, "samples")
        .constant(0x36, "rate", number(48000))
        .column(0x1b, "extra")
        .constant(0x3b, "none", data_at(0, 0));
    // 0xfffffc00 is 1024 short of 2^32, so the signed column lists -1024.
    voice.row({number(1024)}).row({number(0xfffffc00)});
    // rate, extra and none come after samples and stand at 00000004, its width. The constant 48000
    // is listed in hex as 0xbb80, as code 6 is.
    EXPECT_EQ(listing_of(bytes_of(voice)),
                   "{\n"
                   "  Voice[0] = {\n"
                   "    00000000 30 channels = constant 2\n"
                   "    00000000 3a codec = constant \"adx\"\n"
                   "    00000000 12 reserved = UNDEFINED\n"
                   "    00000000 54 samples = 1024\n"
                   "    00000004 36 rate = constant 0xbb80\n"
                   "    00000004 1b extra = UNDEFINED\n"
                   "    00000004 3b none = constant [0x00000000] (size 0x00000000)\n"
                   "  }\n"
                   "  Voice[1] = {\n"
                   "    00000000 30 channels = constant 2\n"
                   "    00000000 3a codec = constant \"adx\"\n"
                   "    00000000 12 reserved = UNDEFINED\n"
                   "    00000000 54 samples = -1024\n"
                   "    00000004 36 rate = constant 0xbb80\n"
                   "    00000004 1b extra = UNDEFINED\n"
                   "    00000004 3b none = constant [0x00000000] (size 0x00000000)\n"
                   "  }\n"
                   "}\n");
}

// The reference for finite floats. The longest, the largest float with a minus sign, takes 47
// characters: the sign, 39 digits, the point and 6 places. That fits the buffer, so the length
// that snprintf returns is the length written.
std::string printf_f(float number)
{
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%f", static_cast<double>(number));
    return std::string(text, static_cast<std::size_t>(length));
}

std::string formatted(float number)
{
    // The buffer has the size that the formatter asks for, and the string is bounded by the
    // formatter's result, so no null character at the end is relied on.
    char text[utf_float_text_size];
    return std::string(text, format_utf_float(number, text));
}

TEST(ListingFormat, FloatsAsPrintfWritesThem)
{
    // Extremes, halfway cases that round to even, and the values either side
    // of where the whole numbers outgrow 64 bits.
    const float edges[] = {0.0f, -0.0f, 1.0f, -1.5f, 0.0078125f, 0.0234375f, 5e-7f, 4.9999997e-7f, 1e-45f,
                           std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                           std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                           std::ldexp(1.0f, 39), std::ldexp(1.0f, 40), std::ldexp(1.0f, 63),
                           std::ldexp(1.0f, 64), std::ldexp(0.75f, 100), 16777215.0f, 0.1f, 123456.789f};
    for (const float number : edges)
        EXPECT_EQ(formatted(number), printf_f(number)) << std::bit_cast<std::uint32_t>(number);
    // A spread over every exponent and sign: about 65,000 patterns.
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 65521) {
        const float number = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        // Infinities and NaNs are left out, since the C library's own text for them differs
        // between platforms; the next test compares them with fixed texts.
        if (std::isfinite(number)) {
            ASSERT_EQ(formatted(number), printf_f(number)) << bits;
        }
    }
}

// Infinities and NaN come out the same on every platform, as glibc's printf
// writes them: the C library of mingw-w64 drops the sign of a NaN.
TEST(ListingFormat, InfinitiesAndNaNsAlikeEverywhere)
{
    // Given as bits to fix sign and payload exactly. With the exponent all ones, a zero fraction
    // is an infinity and any other a NaN; 0x7f800001 and 0x7fc00000 differ in payload and must
    // both give nan.
    const struct {
        std::uint32_t bits;
        const char* text;
    } cases[] = {
        {0x7f800000, "inf"}, {0xff800000, "-inf"}, {0x7fc00000, "nan"}, {0xffc00000, "-nan"},
        {0x7f800001, "nan"}, {0xffffffff, "-nan"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatted(std::bit_cast<float>(c.bits)), c.text) << std::hex << c.bits;
}

} // namespace

// What a terminal would obey, or would show reordered, stands escaped byte
// by byte; every other character, in or out of UTF-8, as it is.
TEST(ListingFormat, TerminalEscapesOfControlsAndBidirectionalCharacters)
{
    // Some literals are split because a hex escape takes all the hex digits after it: "\x9b1m" in
    // one piece would read 9b1 as a single number. A backslash is doubled, so a text that really
    // holds \x1b cannot be taken for an escaped byte. The last case is U+2029, U+202F, U+2065 and
    // U+206A, the neighbours just outside the two escaped ranges, which must pass unchanged.
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"plain \xc3\xa9", "plain \xc3\xa9"},
        {"\x1b[2J\\", "\\x1b[2J\\\\"},
        {"\xc2\x9b" "1m", "\\xc2\\x9b1m"},                        // C1 as UTF-8
        {"\x9b" "31m \x85", "\\x9b31m \\x85"},                      // C1 as bare bytes
        {"\xc3\x9b", "\xc3\x9b"},                                   // 9B inside a character
        {"\xff\x80\xa0", "\xff\\x80\xa0"},                          // not UTF-8: only 80-9F escaped
        {"\xe2\x80", "\xe2\\x80"},                                  // a character cut short
        {"a\xe2\x80\xaa" "b\xe2\x80\xae" "c", "a\\xe2\\x80\\xaab\\xe2\\x80\\xaec"},  // U+202A, U+202E
        {"\xe2\x81\xa6" "d\xe2\x81\xa9", "\\xe2\\x81\\xa6d\\xe2\\x81\\xa9"},       // U+2066, U+2069
        {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(escape_utf_text(c.text), c.shown);
        // The listing's texts and names go through the same escapes.
        table t(c.text);
        // The same bytes serve as table name, column name and cell text, so all three paths are
        // tried at once. The forty letters make the cell a longer text than the names, and they
        // must come through after the escapes unchanged.
        t.column(0x5a, c.text).row({text(std::string(c.text) + std::string(40, 'x'))});
        // The setting outlives the call, so it is turned off right after the listing; the other
        // tests here expect texts without escapes.
        set_utf_listing_escapes(true);
        const std::string listing = listing_of(bytes_of(t));
        set_utf_listing_escapes(false);
        // A std::string, so that the + signs below join texts; two plain literals or pointers
        // could not be added.
        const std::string shown = c.shown;
        EXPECT_EQ(listing, "{\n  " + shown + "[0] = {\n    00000000 5a " + shown + " = \"" + shown +
                               std::string(40, 'x') + "\"\n  }\n}\n");
    }
}
