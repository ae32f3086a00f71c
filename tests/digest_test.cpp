// The cell files' digest: XXH3-64's published values, the same value however
// the bytes are fed, and its text always 16 lowercase digits.
#include "rowgrid_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

std::string digest_of(const std::string& bytes, std::size_t piece)
{
    utf_digest::xxh3_stream stream;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        stream.update(bytes.data() + at, std::min(piece, bytes.size() - at));
    return stream.hex();
}

TEST(Digest, KnownValuesInAnyPieces)
{
    // Values as xxhsum -H3 prints them; 1000 bytes cross the stream's
    // internal blocks, whatever the pieces.
    const struct {
        std::string bytes;
        const char* expected;
    } cases[] = {
        {"", "2d06800538d394c2"},
        {"a", "e6c632b61e964e1f"},
        {std::string(1000, 'x'), "c0a4877b962cba82"},
    };
    for (const auto& c : cases)
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{256}, std::size_t{4096}})
            EXPECT_EQ(digest_of(c.bytes, piece), c.expected) << c.bytes.size() << " bytes in pieces of " << piece;
}

TEST(Digest, TextKeepsLeadingZeros)
{
    EXPECT_EQ(utf_digest::hex(0), "0000000000000000");
    EXPECT_EQ(utf_digest::hex(0xab), "00000000000000ab");
    EXPECT_EQ(utf_digest::hex(0xfedcba9876543210), "fedcba9876543210");
}

} // namespace
