// The builder must lay out the committed Items sample byte for byte, so that
// fixtures made by it and the reader cannot share a layout mistake unseen.
#include "sample_tables.h"
#include "utf_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

std::vector<std::uint8_t> read_sample(const char* name)
{
    std::ifstream in(std::string(ROWLENS_SAMPLES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Builder, LaysOutTheItemsTableByteForByte)
{
    const std::vector<std::uint8_t> committed = read_sample("items.utf");
    ASSERT_EQ(committed.size(), 82u);
    EXPECT_EQ(utf_builder::bytes_of(items_table()), committed);
}

} // namespace
