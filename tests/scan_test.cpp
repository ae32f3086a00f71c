// scan_utf as a library caller meets it: what it finds, the report handler
// around it, and the progress that it tells.
#include "platform.h"
#include "rowgrid.h"
#include "sample_tables.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using rowlens_platform::tell_position;

namespace {

using namespace utf_builder;
using bytes = std::vector<std::uint8_t>;

using test_support::throw_report;

struct findings {
    std::vector<file_position> tables;
    std::vector<std::string> names;
    std::vector<file_position> scanned;
    file_position size = 0;
    bool report_in_visit = false;
};

void collect(const utf_scan_hit& hit, void* context)
{
    auto& found = *static_cast<findings*>(context);
    found.tables.push_back(hit.offset);
    found.names.emplace_back(hit.name != nullptr ? hit.name : "(none)");
    if (found.report_in_visit)
        die_message("the visitor's own report");
}

void note_progress(file_position scanned, file_position size, void* context)
{
    auto& found = *static_cast<findings*>(context);
    found.scanned.push_back(scanned);
    found.size = size;
}

// Items at 5, a header that the walk refuses at 200, Items again at 400.
bytes container()
{
    bytes content(600, 0x40);  // '@', the magic's first byte, everywhere between
    const bytes items = bytes_of(items_table());
    bytes refused = items;
    poke_16(refused, at_row_width, 5);
    std::copy(items.begin(), items.end(), content.begin() + 5);
    std::copy(refused.begin(), refused.end(), content.begin() + 200);
    std::copy(items.begin(), items.end(), content.begin() + 400);
    return content;
}

TEST(Scan, FindsTheTablesUnderTheCallersHandlerAndRestoresIt)
{
    std::FILE* stream = test_support::stream_of(container());
    ASSERT_NE(stream, nullptr);
    const die_handler before = set_die_handler(throw_report);
    findings found;
    scan_utf(stream, collect, note_progress, &found);
    EXPECT_EQ(found.tables, (std::vector<file_position>{5, 400}));
    EXPECT_EQ(found.names, (std::vector<std::string>{"Items", "Items"}));
    // One window for so small a file; it ends where no magic fits any more.
    EXPECT_EQ(found.scanned, (std::vector<file_position>{600 - 3}));
    EXPECT_EQ(found.size, 600);
    // The refused candidate's report went to the scan's handler, and ours is back.
    EXPECT_EQ(set_die_handler(throw_report), throw_report);

    // A report of the visitor's own reaches the caller's handler.
    findings reporting;
    reporting.report_in_visit = true;
    try {
        scan_utf(stream, collect, nullptr, &reporting);
        ADD_FAILURE() << "the visitor's report did not reach the caller's handler";
    } catch (const test_support::caught_report& report) {
        EXPECT_TRUE(test_support::text_matches(report.text, R"(^scan[a-z_]*:[0-9]+:collect: the visitor's own report$)"));
    }
    EXPECT_EQ(reporting.tables, (std::vector<file_position>{5}));
    EXPECT_EQ(set_die_handler(before), throw_report);
    std::fclose(stream);
}

// Each table with its extent, and for a nested one its depth and the table
// whose data cell holds it, two levels deep.
TEST(Scan, TellsEachTablesExtentDepthAndHolder)
{
    table inner("Inner");
    inner.column(0x50, "n");
    inner.row({number(1)});
    table middle("Middle");
    middle.column(0x5b, "inner");
    middle.row({data(inner)});
    table outer("Outer");
    outer.column(0x5b, "middle").column(0x5b, "again");
    outer.row({data(middle), data(inner)});
    bytes content(16, 0);
    const bytes built = bytes_of(outer);
    content.insert(content.end(), built.begin(), built.end());
    std::FILE* stream = test_support::stream_of(content);
    ASSERT_NE(stream, nullptr);
    struct told {
        file_position offset, extent;
        int depth;
        file_position parent;
        std::string name;
        bool operator==(const told&) const = default;
    };
    std::vector<told> hits;
    scan_utf(
        stream,
        [](const utf_scan_hit& hit, void* context) {
            EXPECT_EQ(hit.extent, file_position{hit.table.table_size} + 8);
            static_cast<std::vector<told>*>(context)->push_back(
                {hit.offset, hit.extent, hit.depth, hit.parent, hit.name});
        },
        nullptr, &hits);
    std::fclose(stream);
    // The builder lays out each cell's table on its own: Middle and its
    // Inner, then the second Inner, in Outer's data area.
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[0], (told{16, static_cast<file_position>(built.size()), 0, -1, "Outer"}));
    const struct {
        const char* name;
        int depth;
        std::size_t holder;  // the index of the hit that holds it
    } nested[] = {{"Middle", 1, 0}, {"Inner", 2, 1}, {"Inner", 1, 0}};
    for (std::size_t i = 0; i < std::size(nested); ++i) {
        const told& hit = hits[i + 1];
        EXPECT_EQ(hit.name, nested[i].name) << i;
        EXPECT_EQ(hit.depth, nested[i].depth) << i;
        EXPECT_EQ(hit.parent, hits[nested[i].holder].offset) << i;
        // Inside its holder's extent.
        EXPECT_GT(hit.offset, hit.parent) << i;
        EXPECT_LE(hit.offset + hit.extent, hits[nested[i].holder].offset + hits[nested[i].holder].extent) << i;
    }
}

TEST(Scan, WritesTheTablesAsAJsonArray)
{
    std::FILE* stream = test_support::stream_of(container());
    std::FILE* out = test_support::stream_of({});
    ASSERT_NE(stream, nullptr);
    ASSERT_NE(out, nullptr);
    write_utf_scan_json(stream, out, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(tell_position(out)), '\0');
    std::rewind(out);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
    EXPECT_EQ(text, "[{\"offset\":5,\"name\":\"Items\",\"path\":\"Items#1\",\"rows\":2,\"columns\":2,\"size\":74,\"extent\":82,"
                    "\"depth\":0,\"parent\":null},\n"
                    "{\"offset\":400,\"name\":\"Items\",\"path\":\"Items#2\",\"rows\":2,\"columns\":2,\"size\":74,\"extent\":82,"
                    "\"depth\":0,\"parent\":null}]\n");
    std::fclose(out);
    std::fclose(stream);
}

} // namespace
