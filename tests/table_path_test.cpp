// Tables by path and the search as a library caller meets them: the paths
// that the scan gives, what a path matches, and find_utf's hits.
#include "rowgrid.h"
#include "sample_tables.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace utf_builder;
using bytes = std::vector<std::uint8_t>;

// Two holders of one name, each with two tables of the name Part inside,
// and a table named Part at depth 0 between them.
bytes parts_container()
{
    // The two Parts share name and column and differ in the cell's value, 1 or 2, so that a search
    // by number can tell them apart.
    table part("Part");
    part.column(0x50, "n").row({number(1)});
    table other_part("Part");
    other_part.column(0x50, "n").row({number(2)});
    table holder("Holder");
    // Column a holds the Part with 1 and column b the Part with 2; the cell paths in the match
    // test rely on this.
    holder.column(0x5b, "a").column(0x5b, "b").row({data(part), data(other_part)});
    bytes content(3, 0);
    for (const table& t : {holder, part, holder}) {
        const bytes piece = bytes_of(t);
        content.insert(content.end(), piece.begin(), piece.end());
    }
    return content;
}

TEST(TablePath, TheScanNamesEachTableByItsOccurrence)
{
    std::FILE* stream = test_support::stream_of(parts_container());
    ASSERT_NE(stream, nullptr);
    std::vector<std::string> paths;
    for (const utf_found_table& found : list_utf_tables(stream))
        paths.push_back(found.path);
    // Part#N counts every Part of the file at depth 0, Part#N under a holder its own.
    EXPECT_EQ(paths, (std::vector<std::string>{"Holder#1", "Holder#1/Part#1", "Holder#1/Part#2", "Part#3",
                                               "Holder#2", "Holder#2/Part#1", "Holder#2/Part#2"}));
    std::fclose(stream);
}

TEST(TablePath, APathMatchesItsTablesOrTellsTheNamesThere)
{
    std::FILE* stream = test_support::stream_of(parts_container());
    ASSERT_NE(stream, nullptr);
    const std::vector<utf_found_table> tables = list_utf_tables(stream);
    struct match_case {
        std::string path;
        std::vector<std::size_t> tables;
    };
    // The numbers are indices into the scan's list: 0 is Holder#1, 1 and 2 its Parts, 3 the Part
    // between, 4 Holder#2, 5 and 6 its Parts. Holder[0].a means the table in row 0, column a, of
    // either Holder, hence 1 and 5. Part#6 finds nothing because the file has five Parts.
    const std::vector<match_case> cases = {
        {"Part", {1, 2, 3, 5, 6}},        {"Part#3", {3}},         {"Holder/Part", {1, 2, 5, 6}},
        {"Holder/Part#2", {2, 6}},        {"Holder#2/Part#2", {6}}, {"Holder#2[0].b", {6}},
        {"Holder[0].a", {1, 5}},          {"Holder#1/Part#1/Part", {}}, {"Part#6", {}},
    };
    for (const match_case& c : cases) {
        const utf_path_match match = match_utf_table_path(stream, tables, c.path.c_str());
        EXPECT_EQ(match.tables, c.tables) << c.path;
    }
    // The Holder step matches and the next one fails, so the names are those found inside the
    // Holders, with Part told once although it occurs four times there.
    const utf_path_match missing = match_utf_table_path(stream, tables, "Holder/Prat");
    EXPECT_EQ(missing.failed, "Prat");
    EXPECT_EQ(missing.names, std::vector<std::string>{"Part"});
    // A name has to match as a whole: the beginning of Holder is not enough, and the names on
    // offer are then those of the whole file.
    const utf_path_match none = match_utf_table_path(stream, tables, "Hold");
    EXPECT_EQ(none.names, (std::vector<std::string>{"Holder", "Part"}));
    {
        // A row that is not a number ends in a report, not in an empty match. The inner block puts
        // the previous handler back as soon as the check is done.
        const test_support::handler_scope reports;
        EXPECT_THROW(match_utf_table_path(stream, tables, "Holder[x].a"), test_support::caught_report);
    }
    std::fclose(stream);
}

TEST(TablePath, FindCountsItsHitsAndWritesEachOnce)
{
    std::FILE* stream = test_support::stream_of(parts_container());
    std::FILE* out = test_support::stream_of({});
    ASSERT_NE(stream, nullptr);
    ASSERT_NE(out, nullptr);
    utf_find_request request;
    request.number = "2";
    request.json = true;
    request.file_name = "parts.bin";
    // The value 2 stands once in each Holder's second Part; the Part at depth 0 holds 1 and gives
    // no hit.
    EXPECT_EQ(find_utf(stream, request, out), 2u);
    const std::string written = test_support::read_stream(out);
    EXPECT_TRUE(test_support::text_matches(
        written, "\\{\"file\":\"parts.bin\",\"path\":\"Holder#1/Part#2\",\"offset\":[0-9]+,\"row\":0,\"column\":\"n\","
                 "\"value\":2\\}\n\\{\"file\":\"parts.bin\",\"path\":\"Holder#2/Part#2\",\"offset\":[0-9]+,\"row\":0,"
                 "\"column\":\"n\",\"value\":2\\}\n"))
        << written;
    std::fclose(out);
    std::fclose(stream);
}

} // namespace
