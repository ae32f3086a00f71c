// The builder must lay out the committed Items table byte for byte, so that
// fixtures made by it and the reader cannot share a layout mistake unseen.
#include "utf_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

std::vector<std::uint8_t> read_fixture(const char* name)
{
    std::ifstream in(std::string(ROWLENS_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Builder, LaysOutTheItemsTableByteForByte)
{
    using namespace utf_builder;
    table items("Items");
    items.column(0x52, "id").column(0x5a, "label");
    items.row({number(1), text("first")}).row({number(2), text("second")});

    const std::vector<std::uint8_t> committed = read_fixture("items.utf");
    ASSERT_EQ(committed.size(), 82u);
    EXPECT_EQ(bytes_of(items), committed);
}

} // namespace
