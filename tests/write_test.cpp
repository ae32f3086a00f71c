// The checked writes with their encoders, and padding to an alignment.
#include "platform.h"
#include "test_support.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using rowlens_platform::seek_position;
using rowlens_platform::tell_position;

namespace {

using test_support::matches_report;
using test_support::stream_of;
using bytes = std::vector<std::uint8_t>;

// Reads the stream from its first byte to its end and puts the position back, so a test can look
// at the bytes and still check where the last write left the stream.
bytes contents(std::FILE* stream)
{
    const file_position here = tell_position(stream);
    seek_position(stream, 0, SEEK_END);
    bytes all(static_cast<std::size_t>(tell_position(stream)));
    // An empty vector's data() may be null and there would be nothing to read, so the read is
    // skipped.
    if (!all.empty())
        get_bytes_seek(0, stream, all.data(), static_cast<std::uint32_t>(all.size()));
    // Callers compare tell_position after this call; without the restore they would see the
    // position that the read left.
    seek_position(stream, here, SEEK_SET);
    return all;
}

// One width and byte order: its write, its twin, the read that decodes it,
// and how it lays out a sample value.
struct codec_case {
    const char* name;
    // Each width takes its value as 64 bits, so that one table and one loop serve all of them; the
    // lambdas in codecs() narrow it.
    std::function<void(std::uint64_t, std::FILE*)> put;
    std::function<void(std::uint64_t, file_position, std::FILE*)> put_seek;
    std::function<std::uint64_t(std::FILE*)> get;
    // The bytes of a sample differ from one another, so a swapped byte order cannot give the same
    // layout: 0x3344 is 33 44 one way and 44 33 the other.
    std::uint64_t sample;
    bytes laid_out;
    std::vector<std::uint64_t> values;  // round trips, extremes and a byte of each kind
};

std::vector<codec_case> codecs()
{
    // The narrowing lambdas are captured by copy below, because the std::function objects outlive
    // this function's locals. The table's values fit their widths, so the casts drop no set bits.
    const auto u8 = [](std::uint64_t v) { return static_cast<std::uint8_t>(v); };
    const auto u16 = [](std::uint64_t v) { return static_cast<std::uint16_t>(v); };
    const auto u32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
    // Values with the top bit of a byte set show a sign extension in the read: 0xff taken as a
    // signed byte would come back as 0xffffffffffffffff. In 0x809e9abc all four bytes have that
    // bit set.
    return {
        {"byte", [=](std::uint64_t v, std::FILE* s) { put_byte(u8(v), s); },
         [=](std::uint64_t v, file_position at, std::FILE* s) { put_byte_seek(u8(v), at, s); },
         [](std::FILE* s) { return get_byte(s); }, 0xab, {0xab}, {0, 1, 0x7f, 0x80, 0xff}},
        {"16_be", [=](std::uint64_t v, std::FILE* s) { put_16_be(u16(v), s); },
         [=](std::uint64_t v, file_position at, std::FILE* s) { put_16_be_seek(u16(v), at, s); },
         [](std::FILE* s) { return get_16_be(s); }, 0x3344, {0x33, 0x44}, {0, 1, 0x00ff, 0xff00, 0x8001, 0xffff}},
        {"16_le", [=](std::uint64_t v, std::FILE* s) { put_16_le(u16(v), s); },
         [=](std::uint64_t v, file_position at, std::FILE* s) { put_16_le_seek(u16(v), at, s); },
         [](std::FILE* s) { return get_16_le(s); }, 0x3344, {0x44, 0x33}, {0, 1, 0x00ff, 0xff00, 0x8001, 0xffff}},
        {"32_be", [=](std::uint64_t v, std::FILE* s) { put_32_be(u32(v), s); },
         [=](std::uint64_t v, file_position at, std::FILE* s) { put_32_be_seek(u32(v), at, s); },
         [](std::FILE* s) { return get_32_be(s); }, 0x11223344, {0x11, 0x22, 0x33, 0x44},
         {0, 1, 0x809e9abc, 0x7fffffff, 0x80000000, 0xffffffff}},
        {"32_le", [=](std::uint64_t v, std::FILE* s) { put_32_le(u32(v), s); },
         [=](std::uint64_t v, file_position at, std::FILE* s) { put_32_le_seek(u32(v), at, s); },
         [](std::FILE* s) { return get_32_le(s); }, 0x11223344, {0x44, 0x33, 0x22, 0x11},
         {0, 1, 0x809e9abc, 0x7fffffff, 0x80000000, 0xffffffff}},
    };
}

TEST(CheckedWrite, LaysOutEachWidthAndByteOrder)
{
    for (const codec_case& c : codecs()) {
        SCOPED_TRACE(c.name);
        std::FILE* stream = stream_of({});
        c.put(c.sample, stream);
        EXPECT_EQ(contents(stream), c.laid_out);
        // The position must have moved by exactly the width, 4 for the 32-bit codecs; contents()
        // has already put it back here.
        EXPECT_EQ(tell_position(stream), static_cast<file_position>(c.laid_out.size()));
        std::fclose(stream);
    }
}

TEST(CheckedWrite, TheReadOfTheSameWidthAndOrderGivesTheValueBack)
{
    for (const codec_case& c : codecs()) {
        for (const std::uint64_t value : c.values) {
            SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(value));
            std::FILE* stream = stream_of({});
            c.put(value, stream);
            // The twin's copy lies at 100, well past the first copy, which takes 4 bytes at most,
            // so neither write can hide a fault in the other.
            c.put_seek(value, 100, stream);
            // A stream open for both needs a repositioning between a write and a read, which
            // rewind gives besides going back to the first copy.
            std::rewind(stream);
            EXPECT_EQ(c.get(stream), value);
            ASSERT_EQ(seek_position(stream, 100, SEEK_SET), 0);
            EXPECT_EQ(c.get(stream), value);
            std::fclose(stream);
        }
    }
}

TEST(CheckedWrite, TwinsWriteAtTheirOffsetAndLeaveTheStreamAfterIt)
{
    std::FILE* stream = stream_of(bytes(8, 0xee));
    // The offset lies past the 8 bytes of filler, so the write extends the stream: four bytes at
    // 100 to 103, which leaves the position at 104.
    put_32_le_seek(0x11223344, 100, stream);
    EXPECT_EQ(tell_position(stream), 104);
    // A plain write straight after the twin carries on from 104, which makes the total 106 bytes.
    put_16_be(0x5566, stream);
    const bytes all = contents(stream);
    // An ASSERT, since begin() + 100 and the indexing below would be undefined on a shorter
    // vector.
    ASSERT_EQ(all.size(), 106u);
    EXPECT_EQ(bytes(all.begin() + 100, all.end()), (bytes{0x44, 0x33, 0x22, 0x11, 0x55, 0x66}));
    EXPECT_EQ(all[7], 0xee);
    EXPECT_EQ(all[8], 0x00);  // the gap that the seek left
    std::fclose(stream);
}

TEST(CheckedWrite, BlocksAreWrittenUnchangedAndAnEmptyOneWritesNothing)
{
    std::FILE* stream = stream_of({});
    // The zero would end a write that took the block for a string, and 0x0a and 0x0d would show
    // any translation of line ends.
    const unsigned char block[] = {0x80, 0x00, 0xff, 0x0a, 0x0d};
    put_bytes(stream, block, 5);
    put_bytes(stream, block, 0);
    EXPECT_EQ(tell_position(stream), 5);
    // Two bytes at offset 2 replace 0xff 0x0a with 0x80 0x00; the last byte, 0x0d, stays.
    put_bytes_seek(2, stream, block, 2);
    EXPECT_EQ(contents(stream), (bytes{0x80, 0x00, 0x80, 0x00, 0x0d}));
    // A count of 0 still seeks: the position becomes 1 although no byte changes.
    put_bytes_seek(1, stream, block, 0);
    EXPECT_EQ(tell_position(stream), 1);
    EXPECT_EQ(contents(stream).size(), 5u);
    std::fclose(stream);
}

// Streams whose every write fails at once. /dev/full refuses each write
// with "no space", and without a buffer the failure reaches fwrite itself
// rather than a later flush; a stream opened for reading refuses writes on
// every platform.
struct failing_stream {
    const char* what;
    // A function rather than an open stream, so that each case starts with a stream that no
    // earlier write has touched.
    std::FILE* (*open)();
};

std::vector<failing_stream> failing_streams()
{
    std::vector<failing_stream> streams = {
        {"a stream opened for reading", [] { return std::fopen(ROWLENS_SAMPLES "/items.utf", "rb"); }},
    };
    // Where the device does not exist, the stream opened for reading alone covers these cases.
    if (std::filesystem::exists("/dev/full"))
        streams.push_back({"unbuffered /dev/full", [] {
                               std::FILE* full = std::fopen("/dev/full", "wb");
                               // setvbuf must come before any other operation on the stream, and
                               // must not be given a null one.
                               if (full != nullptr)
                                   std::setvbuf(full, nullptr, _IONBF, 0);
                               return full;
                           }});
    return streams;
}

struct failing_write {
    const char* reporter;  // the function named in the report
    std::function<void(std::FILE*)> write;
};

TEST(CheckedWriteDeathTest, ShortWritesEndTheProcessUnderTheBaseOperation)
{
    const unsigned char block[4] = {1, 2, 3, 4};
    // The reporter is the function whose fwrite fails, not always the one called:
    // pad_to_alignment(1, 4, s) has three zero bytes to write and is reported as put_byte. The
    // source of dump_from_here holds all 3000 bytes, so its reads are not what fails.
    const std::vector<failing_write> cases = {
        {"put_byte", [](std::FILE* s) { put_byte(1, s); }},
        {"put_16_be", [](std::FILE* s) { put_16_be(1, s); }},
        {"put_16_le", [](std::FILE* s) { put_16_le(1, s); }},
        {"put_32_be", [](std::FILE* s) { put_32_be(1, s); }},
        {"put_32_le", [](std::FILE* s) { put_32_le(1, s); }},
        {"put_bytes", [&block](std::FILE* s) { put_bytes(s, block, 4); }},
        // A twin whose seek succeeds fails in its base operation.
        {"put_byte", [](std::FILE* s) { put_byte_seek(1, 0, s); }},
        {"put_16_be", [](std::FILE* s) { put_16_be_seek(1, 0, s); }},
        {"put_16_le", [](std::FILE* s) { put_16_le_seek(1, 0, s); }},
        {"put_32_be", [](std::FILE* s) { put_32_be_seek(1, 0, s); }},
        {"put_32_le", [](std::FILE* s) { put_32_le_seek(1, 0, s); }},
        {"put_bytes", [&block](std::FILE* s) { put_bytes_seek(0, s, block, 4); }},
        {"put_byte", [](std::FILE* s) { pad_to_alignment(1, 4, s); }},
        {"dump_from_here",
         [](std::FILE* s) { dump_from_here(stream_of(bytes(3000, 0x5a)), s, 3000); }},
    };
    for (const failing_stream& stream : failing_streams()) {
        for (const failing_write& c : cases) {
            SCOPED_TRACE(std::string(c.reporter) + " on " + stream.what);
            // EXPECT_EXIT runs the statement in a child process, so the stream is opened there and
            // the loop goes on after the exit. The pattern leaves the system's reason open but
            // allows just one line.
            EXPECT_EXIT(c.write(stream.open()), testing::ExitedWithCode(1),
                        matches_report(std::string("^util:[0-9]+:") + c.reporter + ":fwrite: fwrite: [^\n]+\n$"));
        }
    }
}

TEST(CheckedWriteDeathTest, RefusedSeeksEndTheProcessUnderTheTwin)
{
    const unsigned char block[4] = {1, 2, 3, 4};
    // A negative offset from the start makes fseek fail before anything is written, so the report
    // names the twin itself, where the cases above name the base operation.
    const std::vector<failing_write> cases = {
        {"put_byte_seek", [](std::FILE* s) { put_byte_seek(1, -1, s); }},
        {"put_16_be_seek", [](std::FILE* s) { put_16_be_seek(1, -2, s); }},
        {"put_16_le_seek", [](std::FILE* s) { put_16_le_seek(1, -1, s); }},
        {"put_32_be_seek", [](std::FILE* s) { put_32_be_seek(1, -4, s); }},
        {"put_32_le_seek", [](std::FILE* s) { put_32_le_seek(1, -1, s); }},
        {"put_bytes_seek", [&block](std::FILE* s) { put_bytes_seek(-1, s, block, 4); }},
        {"dump", [](std::FILE* s) { dump(s, stream_of({}), -1, 1); }},
    };
    for (const failing_write& c : cases) {
        SCOPED_TRACE(c.reporter);
        EXPECT_EXIT(c.write(stream_of(bytes(8, 0))), testing::ExitedWithCode(1),
                    matches_report(std::string("^util:[0-9]+:") + c.reporter + ":fseek: [^\n]+\n$"));
    }
}

struct padding_case {
    // The offset to pad from, passed to pad_to_alignment apart from the stream's own position.
    file_position position;
    std::int32_t alignment;
    file_position end;
};

TEST(Padding, ZeroBytesUpToTheNextMultiple)
{
    constexpr file_position far = std::numeric_limits<file_position>::max();
    // From 5 to a multiple of 4, bytes 5, 6 and 7 become zero and the result is 8; from 1 to 2048
    // it takes 2047 bytes.
    const padding_case cases[] = {
        {5, 4, 8}, {13, 8, 16}, {1, 2048, 2048},
        // Already aligned: nothing is written and the stream stays put.
        {8, 4, 8}, {7, 1, 7}, {0, 16, 0}, {far, 1, far},
    };
    // Longer than the largest padded end, 2048, and nowhere zero, so each padding byte and any
    // stray one shows in the comparison.
    const bytes filler(2100, 0xaa);
    // Differs from every position and end in the table, so a seek made in an aligned case would be
    // noticed.
    constexpr file_position before = 3;
    for (const padding_case& c : cases) {
        SCOPED_TRACE("pad_to_alignment(" + std::to_string(c.position) + ", " + std::to_string(c.alignment) + ")");
        std::FILE* stream = stream_of(filler);
        ASSERT_EQ(seek_position(stream, before, SEEK_SET), 0);
        EXPECT_EQ(pad_to_alignment(c.position, c.alignment, stream), c.end);
        EXPECT_EQ(tell_position(stream), c.end > c.position ? c.end : before);
        bytes expected = filler;
        // Runs no turn for an aligned case, so the huge position far never becomes an index.
        for (file_position p = c.position; p < c.end; ++p)
            expected[static_cast<std::size_t>(p)] = 0;
        EXPECT_EQ(contents(stream), expected);
        std::fclose(stream);
    }
}

struct padding_breach {
    file_position position;
    std::int32_t alignment;
    const char* message;
};

TEST(PaddingDeathTest, ABrokenContractEndsTheProcess)
{
    constexpr file_position far = std::numeric_limits<file_position>::max();
    // The largest position is one below a power of two, so the next multiple of 2 after far, and
    // of 4 after far - 2, is far + 1, which the type cannot hold. 16 is a multiple of 4, yet an
    // alignment of -4 is still refused.
    const padding_breach cases[] = {
        {0, 0, "alignment below 1"},
        {16, -4, "alignment below 1"},
        {-1, 4, "negative position"},
        {far, 2, "padded position out of range"},
        {far - 2, 4, "padded position out of range"},
    };
    for (const padding_breach& c : cases) {
        SCOPED_TRACE(c.message);
        // These reports name no failed call: the message follows the function's name directly and
        // ends the line.
        EXPECT_EXIT(pad_to_alignment(c.position, c.alignment, stream_of({})), testing::ExitedWithCode(1),
                    matches_report(std::string("^util:[0-9]+:pad_to_alignment: ") + c.message + "\n$"));
    }
}

} // namespace
