// The output's number writers against printf: each over the values either
// side of every change in its text's width, then millions of pseudo-random
// values of every width, and each in a room of its longest text that it
// must not write past.
#include "rowgrid.h"
#include "rowgrid_output.h"

#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace utf_output;

constexpr std::size_t margin = 24;
constexpr char untouched = '#';

// Writes into the room of a guarded buffer with write(out), which returns the
// text's end, and compares the text with expected and the guards with what
// they held.
template <typename Write>
testing::AssertionResult writes(const std::string& expected, std::size_t room, Write write)
{
    char buffer[margin + 64 + margin];
    std::memset(buffer, untouched, sizeof buffer);
    char* const out = buffer + margin;
    char* const end = write(out);
    if (end < out || end > out + room)
        return testing::AssertionFailure() << "an end " << end - out << " characters from the start for " << expected;
    const std::string text(out, end);
    if (text != expected)
        return testing::AssertionFailure() << "\"" << text << "\" instead of \"" << expected << "\"";
    for (const char* at = buffer; at < buffer + sizeof buffer; ++at)
        if ((at < out || at >= out + room) && *at != untouched)
            return testing::AssertionFailure() << "a byte written " << at - out << " from the start of " << expected;
    return testing::AssertionSuccess();
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string printed(const char* format, ...)
{
    char text[64];
    std::va_list values;
    va_start(values, format);
    const int length = std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    return std::string(text, static_cast<std::size_t>(length));
}

// xorshift64: the same values on every run.
struct random_values {
    std::uint64_t state = 0x9e3779b97f4a7c15;
    std::uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Of up to bits bits, the widths alike often.
    std::uint64_t up_to(unsigned bits) { return next() >> (64 - bits) >> (next() % bits); }
};

constexpr int random_count = 3'000'000;

// Each power of base that fits 64 bits, one less, and one more, with 0, 1 and
// the 64-bit maximum.
std::vector<std::uint64_t> width_edges(std::uint64_t base)
{
    std::vector<std::uint64_t> edges = {0, 1, UINT64_MAX, UINT64_MAX - 1};
    for (std::uint64_t power = base;; power *= base) {
        edges.insert(edges.end(), {power - 1, power, power + 1});
        if (power > UINT64_MAX / base)
            break;
    }
    // Where the binary width changes, which the decimal widths are guessed from.
    for (int bits = 1; bits < 64; ++bits)
        edges.insert(edges.end(), {(std::uint64_t{1} << bits) - 1, std::uint64_t{1} << bits});
    return edges;
}

std::vector<std::uint32_t> edges_32(std::uint64_t base)
{
    std::vector<std::uint32_t> edges = {UINT32_MAX, UINT32_MAX - 1};
    for (const std::uint64_t edge : width_edges(base))
        if (edge <= UINT32_MAX)
            edges.push_back(static_cast<std::uint32_t>(edge));
    return edges;
}

// A writer of 32-bit values through check: at every edge of the widths in
// base, and at random values of every width.
template <typename Check>
void sweep_32(std::uint64_t base, Check check)
{
    for (const std::uint32_t value : edges_32(base))
        ASSERT_TRUE(check(value)) << value;
    random_values random;
    for (int i = 0; i < random_count; ++i) {
        const auto value = static_cast<std::uint32_t>(random.up_to(32));
        ASSERT_TRUE(check(value)) << value;
    }
}

TEST(NumberWriters, Unsigned32AsPrintf)
{
    sweep_32(10, [](std::uint32_t value) {
        return writes(printed("%" PRIu32, value), 10, [value](char* out) { return put_unsigned_32(out, value); });
    });
}

TEST(NumberWriters, Signed32AsPrintf)
{
    const auto check = [](std::int32_t value) {
        return writes(printed("%" PRId32, value), 11, [value](char* out) { return put_decimal_32(out, value); });
    };
    for (const std::uint32_t magnitude : edges_32(10)) {
        ASSERT_TRUE(check(static_cast<std::int32_t>(magnitude)));  // INT32_MIN among the wrapped ones
        ASSERT_TRUE(check(static_cast<std::int32_t>(0 - magnitude)));
    }
    ASSERT_TRUE(check(std::numeric_limits<std::int32_t>::min()));
    ASSERT_TRUE(check(std::numeric_limits<std::int32_t>::max()));
    random_values random;
    for (int i = 0; i < random_count; ++i) {
        const auto magnitude = static_cast<std::uint32_t>(random.up_to(32));
        ASSERT_TRUE(check(static_cast<std::int32_t>(random.next() & 1 ? 0 - magnitude : magnitude)));
    }
}

TEST(NumberWriters, Unsigned64AsPrintf)
{
    const auto check = [](std::uint64_t value) {
        return writes(printed("%" PRIu64, value), 20, [value](char* out) { return put_unsigned(out, value); });
    };
    for (const std::uint64_t value : width_edges(10))
        ASSERT_TRUE(check(value));
    random_values random;
    for (int i = 0; i < random_count; ++i)
        ASSERT_TRUE(check(random.up_to(64)));
}

TEST(NumberWriters, HexOfEveryLeastWidthAsPrintf)
{
    const auto check = [](std::uint64_t value, int digits) {
        return writes(printed("%0*" PRIx64, digits, value), 16,
                      [value, digits](char* out) { return put_hex(out, value, digits); });
    };
    for (const std::uint64_t value : width_edges(16))
        for (int digits = 1; digits <= 16; ++digits)
            ASSERT_TRUE(check(value, digits)) << "digits " << digits;
    random_values random;
    for (int i = 0; i < random_count; ++i)
        ASSERT_TRUE(check(random.up_to(64), static_cast<int>(random.next() % 16) + 1));
}

TEST(NumberWriters, Hex32AsPrintf)
{
    sweep_32(16, [](std::uint32_t value) {
        return writes(printed("%08" PRIx32, value), 8, [value](char* out) { return put_hex_32(out, value); });
    });
}

TEST(NumberWriters, HexByteAsPrintf)
{
    for (std::uint32_t byte = 0; byte < 256; ++byte)
        ASSERT_TRUE(writes(printed("%02" PRIx32, byte), 2, [byte](char* out) { return put_hex_byte(out, byte); }));
}

// The digits end at the end given; the bytes that they leave of no meaning
// are those up to 10 from where they begin.
TEST(NumberWriters, DigitsBeforeAnEndAsPrintf)
{
    sweep_32(10, [](std::uint32_t value) {
        const std::string expected = printed("%" PRIu32, value);
        return writes(expected, 10, [value, &expected](char* out) {
            char* const end = out + expected.size();
            return put_digits_before_32(end, value) == out ? end : nullptr;
        });
    });
}

// Every text of eight digits, the part that the decimal writers are made of,
// its divisions by multiplication exact for each: against a counter.
TEST(NumberWriters, EveryEightDigitText)
{
    char counter[8];
    std::memset(counter, '0', sizeof counter);
    for (std::uint32_t value = 0; value < 100000000; ++value) {
        char text[8];
        store_text<8>(text, eight_digits(value));
        ASSERT_EQ(std::memcmp(text, counter, 8), 0) << value;
        int at = 7;
        while (at >= 0 && counter[at] == '9')
            counter[at--] = '0';
        if (at >= 0)
            ++counter[at];
    }
}

// The widest texts of a float, and a spread of others: each within the room
// that utf_float_text_size names.
TEST(NumberWriters, FloatTextInItsRoom)
{
    const float widest[] = {-std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                            -std::ldexp(1.0f, 127), -std::ldexp(1.0f, 63), -16777215.0f, -0.0f, -1e-45f};
    const auto check = [](float number) {
        return writes(printed("%f", static_cast<double>(number)), utf_float_text_size,
                      [number](char* out) { return out + format_utf_float(number, out); });
    };
    for (const float number : widest)
        ASSERT_TRUE(check(number));
    random_values random;
    for (int i = 0; i < 100000; ++i) {
        const float number = std::bit_cast<float>(static_cast<std::uint32_t>(random.next()));
        if (std::isfinite(number)) {
            ASSERT_TRUE(check(number));
        }
    }
}

} // namespace
