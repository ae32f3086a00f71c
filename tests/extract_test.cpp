// Extraction: table.json names a file for each data cell with bytes, the
// files hold exactly those bytes, and no name from a table reaches outside
// the folder or means anything to a file system.
#include "rowgrid.h"
#include "sample_tables.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace utf_builder;
using test_support::scratch_folder;
using test_support::stream_of;
using bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;
namespace fs = std::filesystem;

bytes file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

json extract(const bytes& input, const fs::path& dir)
{
    std::FILE* stream = stream_of(input);
    extract_utf(stream, 0, dir.string().c_str(), false);
    std::fclose(stream);
    std::ifstream in(dir / "table.json", std::ios::binary);
    return json::parse(in);
}

// Every "file" in a document, with the data cell that names it.
void collect_files(const json& value, std::vector<const json*>& cells)
{
    if (value.is_object()) {
        if (value.contains("file") && value.contains("size"))
            cells.push_back(&value);
        for (const auto& item : value.items())
            collect_files(item.value(), cells);
    } else if (value.is_array()) {
        for (const json& item : value)
            collect_files(item, cells);
    }
}

TEST(Extract, EachDataCellWithBytesHasAFileOfExactlyThem)
{
    const scratch_folder scratch;
    const table bank = sample_tables()[1].table;
    const bytes input = bytes_of(bank);
    const json doc = extract(input, scratch.path);

    EXPECT_EQ(doc["rows"][0]["tracks"]["file"], "SoundBank/0/tracks.bin");
    EXPECT_EQ(doc["rows"][1]["tracks"]["file"], "SoundBank/1/tracks.bin");
    EXPECT_FALSE(doc["rows"][2]["tracks"].contains("file"));  // size 0

    std::vector<const json*> cells;
    collect_files(doc, cells);
    ASSERT_EQ(cells.size(), 2u);
    const std::uint64_t data_area = 8 + doc["data_offset"].get<std::uint64_t>();
    for (const json* cell : cells) {
        const std::uint64_t start = data_area + (*cell)["offset"].get<std::uint64_t>();
        const bytes expected(input.begin() + static_cast<std::ptrdiff_t>(start),
                             input.begin() + static_cast<std::ptrdiff_t>(start + (*cell)["size"].get<std::uint64_t>()));
        EXPECT_EQ(file_bytes(scratch.path / (*cell)["file"].get<std::string>()), expected);
    }
    // Apart from the files, table.json is the JSON form.
    json stripped = doc;
    stripped["rows"][0]["tracks"].erase("file");
    stripped["rows"][1]["tracks"].erase("file");
    EXPECT_EQ(stripped, json::parse(test_support::json_form_of(input)));
}

TEST(Extract, NestedCellsAndConstantsHaveFoldersOfTheirOwn)
{
    table inner("Inner");
    inner.column(0x5b, "blob");
    inner.row({data(bytes{1, 2, 3, 4})});
    table outer("Outer");
    outer.constant(0x3b, "shared", data(bytes{9, 9, 9, 9, 9})).column(0x5b, "inside");
    outer.row({data(inner)});
    outer.row({data(inner)});
    const scratch_folder scratch;
    const json doc = extract(bytes_of(outer), scratch.path);

    EXPECT_EQ(doc["columns"][0]["value"]["file"], "Outer/constant/shared.bin");
    EXPECT_EQ(doc["rows"][1]["shared"]["file"], "Outer/constant/shared.bin");
    EXPECT_EQ(file_bytes(scratch.path / "Outer/constant/shared.bin"), (bytes{9, 9, 9, 9, 9}));
    EXPECT_EQ(doc["rows"][1]["inside"]["file"], "Outer/1/inside.bin");
    EXPECT_EQ(doc["rows"][1]["inside"]["table"]["rows"][0]["blob"]["file"], "Outer/1/inside/Inner/0/blob.bin");
    EXPECT_EQ(file_bytes(scratch.path / "Outer/1/inside/Inner/0/blob.bin"), (bytes{1, 2, 3, 4}));
}

// Names as a hostile table may give them, and the file each becomes.
TEST(Extract, NamesAreMadeSafe)
{
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"../../x", ".._.._x.bin"},
        {"/etc/x", "_etc_x.bin"},
        {"C:\\x", "C__x.bin"},
        {"..", "__.bin"},
        {".", "_.bin"},
        {"", "_~5.bin"},  // "_" again, told apart
        {"CON", "_CON.bin"},
        {"nul.txt", "_nul.txt.bin"},
        {"com1", "_com1.bin"},
        {"trailing. ", "trailing__.bin"},
        {"bell\x07" "esc\x1b", "bell_esc_.bin"},
        {"\xc2\x85next", "__next.bin"},
        {"bad\xff", "bad_.bin"},
        {"sound.bin", "sound.bin_.bin"},
        {"Sound", "Sound.bin"},
        {"sound", "sound~15.bin"},  // "Sound" on a file system that ignores case
        {"constant", "constant~16.bin"},
    };
    table t("../Escape");
    std::vector<cell> row;
    for (const auto& c : cases) {
        t.column(0x5b, c.name);
        row.push_back(data(bytes{'x', 'x', 'x', 'x'}));
    }
    t.row(row);
    const scratch_folder scratch;
    const json doc = extract(bytes_of(t), scratch.path);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string key = doc["columns"][i].value("key", std::string(cases[i].name));
        EXPECT_EQ(doc["rows"][0][key]["file"], std::string(".._Escape/0/") + cases[i].file) << "column " << i;
    }
    const fs::path root = fs::canonical(scratch.path);
    // Nothing beside the folder's own tree, and every file inside it.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const fs::path inside = fs::relative(fs::canonical(entry.path()), root);
        EXPECT_FALSE(inside.empty() || *inside.begin() == "..") << entry.path();
    }
    EXPECT_FALSE(fs::exists(scratch.path.parent_path() / "x"));
}

TEST(ExtractDeathTest, AFolderThatHoldsFilesIsRefusedAndLeftAlone)
{
    const scratch_folder scratch;
    fs::create_directories(scratch.path);
    std::ofstream(scratch.path / "mine.txt") << "keep";
    const bytes input = bytes_of(sample_tables()[0].table);
    EXPECT_EXIT(
        {
            std::FILE* stream = stream_of(input);
            extract_utf(stream, 0, scratch.path.string().c_str(), false);
        },
        testing::ExitedWithCode(1),
        test_support::matches_report(R"(^rowgrid:[0-9]+:extract_utf: .*: the directory holds files already \(--force writes into it\)\n$)"));
    EXPECT_EQ(test_support::read_text((scratch.path / "mine.txt").string()), "keep");
    EXPECT_FALSE(fs::exists(scratch.path / "table.json"));

    // With force, the files are written beside it.
    std::FILE* stream = stream_of(input);
    extract_utf(stream, 0, scratch.path.string().c_str(), true);
    std::fclose(stream);
    EXPECT_TRUE(fs::exists(scratch.path / "table.json"));
    EXPECT_EQ(test_support::read_text((scratch.path / "mine.txt").string()), "keep");
}

TEST(ExtractDeathTest, WhereNoTableStartsNothingIsCreated)
{
    const scratch_folder scratch;
    const fs::path dir = scratch.path / "out";
    const bytes input = bytes_of(sample_tables()[0].table);
    EXPECT_EXIT(
        {
            std::FILE* stream = stream_of(input);
            extract_utf(stream, 1, dir.string().c_str(), false);
        },
        testing::ExitedWithCode(1),
        test_support::matches_report(
            R"(^rowgrid[a-z_]*:[0-9]+:query_utf_nofail: didn't find valid @UTF table where one was expected\n$)"));
    EXPECT_FALSE(fs::exists(scratch.path));
}

TEST(ExtractDeathTest, AFileThatCannotBeWrittenIsAReport)
{
    const scratch_folder scratch;
    fs::create_directories(scratch.path);
    // A file where the table's folder would go.
    std::ofstream(scratch.path / "SoundBank") << "in the way";
    const bytes input = bytes_of(sample_tables()[1].table);
    EXPECT_EXIT(
        {
            std::FILE* stream = stream_of(input);
            extract_utf(stream, 0, scratch.path.string().c_str(), true);
        },
        testing::ExitedWithCode(1), test_support::matches_report(R"(^rowgrid:[0-9]+:write_file: SoundBank/0/tracks.bin: .+\n$)"));
}

} // namespace
