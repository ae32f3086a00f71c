// Tables chosen by their paths (--table), the scan's paths, and the search
// inside every table (--find) of the real tool.
#include "cli_support.h"
#include "sample_tables.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace cli_support;

// Bytes that hold no table, between the tables of a container.
bytes gap(std::size_t count) { return bytes(count, 0xee); }

void append(bytes& to, const bytes& piece) { to.insert(to.end(), piece.begin(), piece.end()); }

// Cue ids, as one table stores them in 32 bits and another as floats.
table cue_ids()
{
    table ids("Ids");
    ids.column(0x54, "id").column(0x5a, "label");
    ids.row({number(4410), text("door")}).row({number(12), text("step")});
    return ids;
}

table cue_levels()
{
    table levels("Levels");
    levels.column(0x58, "level").column(0x5a, "label");
    levels.row({real(4410.0f), text("far")}).row({real(0.25f), text("near")});
    return levels;
}

// An archive: two banks of one name (each with its cues inside), the ids, a
// text that is not UTF-8 and the levels, at offsets other than 0.
struct archive {
    bytes content;
    std::vector<std::size_t> banks;
    std::size_t ids = 0;
    std::size_t odd = 0;
    std::size_t levels = 0;
};

archive make_archive()
{
    archive made;
    append(made.content, gap(16));
    made.banks.push_back(made.content.size());
    append(made.content, bytes_of(bank_table()));
    append(made.content, gap(5));
    made.ids = made.content.size();
    append(made.content, bytes_of(cue_ids()));
    made.banks.push_back(made.content.size());
    append(made.content, bytes_of(bank_table()));
    table odd("Odd");
    odd.column(0x5a, "raw").row({text("ab\xff\xfe" "cd")});
    made.odd = made.content.size();
    append(made.content, bytes_of(odd));
    made.levels = made.content.size();
    append(made.content, bytes_of(cue_levels()));
    append(made.content, gap(3));
    return made;
}

std::string hex(std::size_t at)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08zx", at);
    return text;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

class Find : public Cli {};

TEST_F(Find, EveryPathThatTheScanWritesListsItsTable)
{
    const archive made = make_archive();
    const std::string path = fixture("archive.bin", made.content);
    const tool_run scan = run({"--scan", "--json", path});
    ASSERT_EQ(scan.status, 0) << scan.err;
    std::vector<std::string> paths;
    for (const nlohmann::json& hit : nlohmann::json::parse(scan.out)) {
        const std::string table_path = hit.at("path").get<std::string>();
        paths.push_back(table_path);
        // The table's own listing, as at its offset.
        const tool_run by_path = run({"--table", table_path, path});
        EXPECT_EQ(by_path.status, 0) << table_path << by_path.err;
        EXPECT_EQ(by_path.out, run({path, std::to_string(hit.at("offset").get<std::uint64_t>())}).out) << table_path;
    }
    const std::vector<std::string> expected = {"Bank#1",         "Bank#1/Cues#1",  "Bank#1/Cues#1/Tracks#1",
                                               "Ids#1",          "Bank#2",         "Bank#2/Cues#1",
                                               "Bank#2/Cues#1/Tracks#1", "Odd#1",  "Levels#1"};
    EXPECT_EQ(paths, expected);
    // The text form writes the same path at the end of each line.
    const std::vector<std::string> lines = lines_of(run({"--scan", path}).out);
    ASSERT_EQ(lines.size(), expected.size() + 2);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(lines[i + 2].ends_with(" path " + expected[i])) << lines[i + 2];
}

TEST_F(Find, PathsChooseByNameOccurrenceHolderAndCell)
{
    const archive made = make_archive();
    const std::string path = fixture("archive.bin", made.content);
    const std::string first_bank = run({path, std::to_string(made.banks[0])}).out;
    const std::string second_bank = run({path, std::to_string(made.banks[1])}).out;
    const std::string tracks = lines_of(run({"--scan", path}).out)[4];  // Bank#1/Cues#1/Tracks#1
    const std::string tracks_offset = tracks.substr(0, tracks.find(' '));  // 0x and its digits
    const std::string first_tracks = run({path, tracks_offset}).out;
    struct path_case {
        std::string table_path;
        std::string listing;
    };
    const std::vector<path_case> cases = {
        {"Bank#1", first_bank},
        {"Bank#2", second_bank},
        {"Ids", run({path, std::to_string(made.ids)}).out},
        {"Bank#1/Cues/Tracks", first_tracks},
        {"Bank#1[0].cues/Tracks", first_tracks},
        {"Bank#1[0].cues[0].tracks", first_tracks},
        {"Bank#1/Cues#1[0].tracks", first_tracks},
    };
    for (const path_case& c : cases) {
        const tool_run chosen = run({path, "--table", c.table_path});
        EXPECT_EQ(chosen.status, 0) << c.table_path << chosen.err;
        EXPECT_EQ(chosen.out, c.listing) << c.table_path;
    }
    // Every mode that takes an offset takes a path: the summary, the check, --diff of the two banks.
    EXPECT_EQ(run({"--summary", "--table", "Bank#2", path}).out,
              run({"--summary", path, std::to_string(made.banks[1])}).out);
    EXPECT_EQ(run({"--check", "--table", "Ids", path}).out, "ok\n");
    const tool_run same = run({"--diff", "--table", "Bank#1", "--table", "Bank#2", path, path});
    EXPECT_EQ(same.status, 0) << same.err;
    const tool_run other = run({"--diff", "--table", "Bank#1", "--table", "Ids", path, path});
    EXPECT_EQ(other.status, 1) << other.err;
}

TEST_F(Find, APathOfSeveralTablesOrNoneIsReported)
{
    const archive made = make_archive();
    const std::string path = fixture("archive.bin", made.content);
    // Two tables of the name: both listed with their positions, and nothing listed.
    const tool_run several = run({"--table", "Bank", path});
    EXPECT_EQ(several.status, 1);
    EXPECT_EQ(several.out, "");
    EXPECT_TRUE(text_matches(several.err, "^rowgrid:[0-9]+:resolve_utf_table_path: 2 tables are Bank; name one with #N:\n"
                                          "  " + hex(made.banks[0]) + " Bank#1\n"
                                          "  " + hex(made.banks[1]) + " Bank#2\n$"))
        << several.err;
    // The same under a holder that both banks are.
    EXPECT_EQ(run({"--table", "Bank/Cues", path}).status, 1);
    // None: the names there are, closest first.
    struct missing_case {
        std::string table_path;
        std::string report;
    };
    const std::vector<missing_case> cases = {
        {"Bnak", "no table Bnak; the names there, closest first: Bank, Cues, Tracks, Ids, Odd, Levels"},
        {"Bank#3", "no table Bank#3; the names there, closest first: Bank, Cues, Tracks, Ids, Odd, Levels"},
        {"Bank/Cue", "no table Bank/Cue \\(nothing at Cue\\); the names there, closest first: Cues"},
        {"Ids/Cues", "no table Ids/Cues \\(nothing at Cues\\); no named table there"},
        {"Bank#1[1].cues", "no table Bank#1\\[1\\].cues \\(nothing at \\[1\\].cues\\); no named table there"},
    };
    for (const missing_case& c : cases) {
        const tool_run missing = run({"--table", c.table_path, path});
        EXPECT_EQ(missing.status, 1) << c.table_path;
        EXPECT_TRUE(text_matches(missing.err, "^rowgrid:[0-9]+:resolve_utf_table_path: " + c.report + "\n$"))
            << missing.err;
    }
    // A path not of the form, and a path with an offset as well.
    EXPECT_TRUE(text_matches(run({"--table", "Bank#x", path}).err, "^rowgrid:[0-9]+:read_count: a table path is NAME, NAME#N, OUTER/INNER or OUTER\\[ROW\\]\\.COLUMN\n$"));
    EXPECT_EQ(run({"--table", "Ids", path, "0"}).status, 1);
    EXPECT_EQ(run({"--table", "Ids", "--scan", path}).status, 1);
}

TEST_F(Find, NamesWithThePathsCharactersAreEscaped)
{
    table odd("a/b#c");
    odd.column(0x50, "x").row({number(7)});
    bytes content = gap(8);
    append(content, bytes_of(odd));
    const std::string path = fixture("odd.bin", content);
    const nlohmann::json scan = nlohmann::json::parse(run({"--scan", "--json", path}).out);
    EXPECT_EQ(scan.at(0).at("path"), "a\\/b\\#c#1");
    EXPECT_EQ(run({"--table", "a\\/b\\#c", path}).out, run({path, "8"}).out);
}

TEST_F(Find, FindsCellsInNestedTablesTextsThatAreNotUtf8AndNumbersOfEitherType)
{
    const archive made = make_archive();
    const std::string path = fixture("archive.bin", made.content);
    const tool_run nested = run({"--find", "intro", path});
    EXPECT_EQ(nested.status, 0) << nested.err;
    const std::vector<std::string> lines = lines_of(nested.out);
    ASSERT_EQ(lines.size(), 2u) << nested.out;
    EXPECT_TRUE(text_matches(lines[0], "^0x[0-9a-f]{8} Bank#1/Cues#1\\[0\\]\\.name = \"intro\"$")) << lines[0];
    EXPECT_TRUE(text_matches(lines[1], "^0x[0-9a-f]{8} Bank#2/Cues#1\\[0\\]\\.name = \"intro\"$")) << lines[1];
    // The position is that of the table that --table finds at the path.
    const std::string listed = run({"--table", "Bank#2/Cues", path}).out;
    EXPECT_EQ(listed, run({path, lines[1].substr(0, 10)}).out);

    // A text that is not UTF-8 is matched and shown by its bytes; JSON carries them in hex.
    const tool_run odd = run({"--find", "ab", path});
    EXPECT_EQ(odd.out, hex(made.odd) + " Odd#1[0].raw = \"ab\xff\xfe" "cd\"\n");
#ifndef _WIN32
    // The bytes themselves, where the command line hands them over as they are.
    EXPECT_EQ(run({"--find", "\xff\xfe", path}).out, odd.out);
    EXPECT_EQ(run({"--find-re", "b\xff+\xfe" "c", path}).out, odd.out);
#endif
    const tool_run odd_json = run({"--find", "cd", "--json", path});
    EXPECT_EQ(nlohmann::json::parse(odd_json.out),
              nlohmann::json::parse(R"({"path":"Odd#1","offset":)" + std::to_string(made.odd) +
                                    R"(,"row":0,"column":"raw","value":{"bytes":"6162fffe6364"}})"));

    // 4410 as a 32-bit integer and as a float: both, and the float's text as the listing has it.
    const tool_run by_number = run({"--number", "4410", path});
    EXPECT_EQ(by_number.out, hex(made.ids) + " Ids#1[0].id = 4410\n" + hex(made.levels) +
                                 " Levels#1[0].level = 4410.000000\n");
    EXPECT_EQ(run({"--number", "4410.0", path}).out, by_number.out);
    EXPECT_EQ(run({"--number", "0x113a", path}).out, by_number.out);
    EXPECT_EQ(run({"--number", "0.25", path}).out, hex(made.levels) + " Levels#1[1].level = 0.250000\n");
    // A text of a number is found in the texts of both, as the listing writes them.
    EXPECT_EQ(lines_of(run({"--find", "441", path}).out).size(), 2u);
    EXPECT_EQ(run({"--find", "4410.000000", path}).out, hex(made.levels) + " Levels#1[0].level = 4410.000000\n");
}

TEST_F(Find, ColumnRegexJsonAndStatus)
{
    const archive made = make_archive();
    const std::string path = fixture("archive.bin", made.content);
    // --column: the one column; "door" and "far" are labels, not names.
    EXPECT_EQ(run({"--find", "r", "--column", "label", path}).out,
              hex(made.ids) + " Ids#1[0].label = \"door\"\n" + hex(made.levels) + " Levels#1[0].label = \"far\"\n" +
                  hex(made.levels) + " Levels#1[1].label = \"near\"\n");
    EXPECT_EQ(run({"--find-re", "^(st|do)", path}).out,
              hex(made.ids) + " Ids#1[0].label = \"door\"\n" + hex(made.ids) + " Ids#1[1].label = \"step\"\n");
    const tool_run json = run({"--json", "--number", "12", path});
    EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::parse(R"({"path":"Ids#1","offset":)" +
                                                                     std::to_string(made.ids) +
                                                                     R"(,"row":1,"column":"id","value":12})"));
    // Several files: each hit names its file; one that cannot be read is trouble.
    const std::string copy = fixture("copy.bin", made.content);
    const tool_run two = run({"--find", "step", path, copy});
    EXPECT_EQ(two.out, path + ": " + hex(made.ids) + " Ids#1[1].label = \"step\"\n" + copy + ": " + hex(made.ids) +
                           " Ids#1[1].label = \"step\"\n");
    EXPECT_EQ(two.status, 0);
    EXPECT_EQ(run({"--find", "nowhere", path}).status, 1);
    EXPECT_EQ(run({"--find", "nowhere", path}).out, "");
    const tool_run missing = run({"--find", "step", path, scratch + "/none.bin"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(text_matches(missing.err, "^rowlens: .*none.bin: cannot be read: fopen: .*\n$")) << missing.err;
    EXPECT_EQ(run({"--find-re", "(", path}).status, 2);
    EXPECT_EQ(run({"--number", "twelve", path}).status, 2);
    // One way to say what is searched for, a wrong command line being trouble; --column only with --find.
    EXPECT_EQ(run({"--find", "a", "--number", "1", path}).status, 2);
    EXPECT_EQ(run({"--column", "id", path}).status, 1);
}

TEST_F(Find, ATableThatManyCellsNameIsSearchedOnce)
{
    // A hundred cells of one table, each naming the same inner one.
    table inner("Inner");
    inner.column(0x5a, "word").row({text("needle")});
    const bytes inner_bytes = bytes_of(inner);
    table outer("Outer");
    outer.column(0x5b, "cell");
    for (int i = 0; i < 100; ++i)
        outer.row({data_at(0, 0)});
    bytes content = bytes_of(outer);
    // Every cell at the one copy of the inner table, appended to the data area.
    const std::uint32_t data_offset = header_field(content, at_data_offset);
    const std::uint32_t rows_offset = header_field(content, at_rows_offset);
    const auto into_data = static_cast<std::uint32_t>(content.size() - 8 - data_offset);
    for (int i = 0; i < 100; ++i) {
        poke_32(content, 8 + rows_offset + 8 * static_cast<std::size_t>(i), into_data);
        poke_32(content, 8 + rows_offset + 8 * static_cast<std::size_t>(i) + 4,
                static_cast<std::uint32_t>(inner_bytes.size()));
    }
    append(content, inner_bytes);
    poke_32(content, at_table_size, static_cast<std::uint32_t>(content.size() - 8));
    const std::string path = fixture("shared.bin", content);
    ASSERT_EQ(run({"--check", path}).out, "ok\n");
    const tool_run found = run({"--find", "needle", path});
    EXPECT_EQ(found.out, hex(8 + data_offset + into_data) + " Outer#1/Inner#1[0].word = \"needle\"\n");
    EXPECT_EQ(found.status, 0);
}

TEST_F(Find, RowsWithoutAWidthAreSearchedInTheFirstRowAlone)
{
    // Four billion rows of constants in a few bytes: one hit, at once.
    table constants("Constants");
    constants.constant(0x3a, "word", text("needle")).row({});
    bytes content = bytes_of(constants);
    poke_32(content, at_rows, 0xffffffff);
    const std::string path = fixture("constants.bin", content);
    const tool_run found = run({"--find", "needle", path});
    EXPECT_EQ(found.out, "0x00000000 Constants#1[0].word = \"needle\"\n");
    EXPECT_EQ(found.status, 0) << found.err;
}

TEST_F(Find, TwoFilesWithoutATableAtTheOffsetAreNeverTheSame)
{
    const archive made = make_archive();
    bytes changed = made.content;
    changed.back() = 0;
    const std::string a = fixture("a.bin", made.content);
    const std::string b = fixture("b.bin", changed);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--diff", a, b}, {"--diff", "--json", a, b}, {"--diff", a, "3", b, "3"}}) {
        const tool_run diff = run(args);
        EXPECT_EQ(diff.status, 2);
        EXPECT_EQ(diff.out, "");
        EXPECT_TRUE(text_matches(diff.err, "^rowlens:[0-9]+:main: neither file has a table at the offset compared: .*\n$"))
            << diff.err;
    }
    // One side with a table is a table removed, as before.
    EXPECT_EQ(run({"--diff", a, std::to_string(made.ids), b}).status, 1);
}

} // namespace
