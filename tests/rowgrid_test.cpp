#include "rowgrid.h"
#include "utf_builder.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

std::FILE* stream_of(const std::vector<std::uint8_t>& bytes)
{
    std::FILE* stream = std::tmpfile();
    put_bytes(stream, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    std::rewind(stream);
    return stream;
}

utf_builder::table items_table()
{
    using namespace utf_builder;
    table items("Items");
    items.column(0x52, "id").column(0x5a, "label");
    items.row({number(1), text("first")}).row({number(2), text("second")});
    return items;
}

TEST(Walk, LookupOfItemsLabelInRowOne)
{
    std::FILE* stream = stream_of(utf_builder::bytes_of(items_table()));
    const utf_cell_key key{"label", 1};
    const utf_walk_result result = analyze_utf(stream, 0, 0, false, &key);
    EXPECT_EQ(result.valid, 1);
    EXPECT_EQ(result.found, 1);
    EXPECT_EQ(result.type, 10);
    EXPECT_EQ(result.value.string_offset, 21u);
    EXPECT_EQ(result.rows, 2u);
    EXPECT_EQ(result.name_offset, 0u);
    EXPECT_EQ(result.string_table_offset, 0x2eu);
    EXPECT_EQ(result.data_offset, 0x4au);
    std::fclose(stream);
}

} // namespace
