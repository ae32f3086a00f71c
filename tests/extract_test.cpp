// Extraction: table.json names a file for each data cell with bytes, the
// files hold exactly those bytes, and no name from a table reaches outside
// the folder or means anything to a file system.
#include "rowgrid.h"
#include "rowgrid_paths.h"
#include "sample_tables.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

using namespace utf_builder;
using test_support::file_bytes;
using test_support::scratch_folder;
using test_support::stream_of;
using bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;
namespace fs = std::filesystem;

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
    // Each file's digest stands beside it: XXH3-64 as xxhsum -H3 gives it.
    EXPECT_EQ(doc["rows"][0]["tracks"]["xxh3"], "536fc903609dbb9e");
    EXPECT_EQ(doc["rows"][1]["tracks"]["xxh3"], "0d2e9cd08b2cc58c");
    // Apart from the files and the layout that it records, table.json is the JSON form.
    json stripped = doc;
    stripped.erase("layout");
    stripped["rows"][0]["tracks"]["table"].erase("layout");
    for (const std::size_t row : {0u, 1u}) {
        stripped["rows"][row]["tracks"].erase("file");
        stripped["rows"][row]["tracks"].erase("xxh3");
    }
    EXPECT_EQ(stripped, json::parse(test_support::json_form_of(input)));
}

TEST(Extract, NestedCellsAndConstantsHaveFoldersOfTheirOwn)
{
    table inner("Inner");
    inner.column(0x5b, "blob");
    inner.row({data(bytes{1, 2, 3, 4})});
    table outer("Outer");
    outer.constant(0x3b, "shared", data(bytes{9, 9, 9, 9, 9}))
        .column(0x5b, "inside")
        .constant(0x3b, "held", data(inner));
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
    // A constant's table is met in every row, and its files are written once.
    for (const json& holder : {doc["columns"][2]["value"], doc["rows"][0]["held"], doc["rows"][1]["held"]})
        EXPECT_EQ(holder["table"]["rows"][0]["blob"]["file"], "Outer/constant/held/Inner/0/blob.bin");
    EXPECT_EQ(file_bytes(scratch.path / "Outer/constant/held/Inner/0/blob.bin"), (bytes{1, 2, 3, 4}));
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

// Names of a folder's entries, the hidden ones too.
std::vector<std::string> entries_of(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void extract_into(const bytes& input, const fs::path& dir, bool force)
{
    std::FILE* stream = stream_of(input);
    extract_utf(stream, 0, dir.string().c_str(), force);
    std::fclose(stream);
}

// A container of many tables among random bytes: each table that no other
// holds is taken apart into a folder of its own, scan.json lists them, and
// each folder packs back into the very bytes of its table.
TEST(Extract, EveryOuterTableOfAContainerHasAFolder)
{
    std::mt19937 random(20261225);
    bytes container(64 * 1024);
    for (std::uint8_t& byte : container)
        byte = static_cast<std::uint8_t>(random());
    const std::vector<sample_table> samples = sample_tables();
    struct placed {
        std::size_t at;
        bytes built;
        std::string name;
    };
    std::vector<placed> tables;
    std::size_t at = 0;
    for (int round = 0; round < 3; ++round)
        for (const sample_table& sample : samples) {
            at += 1 + random() % 2000;
            bytes built = bytes_of(sample.table);
            ASSERT_LT(at + built.size(), container.size());
            std::copy(built.begin(), built.end(), container.begin() + static_cast<std::ptrdiff_t>(at));
            tables.push_back({at, built, sample.table.name});
            at += built.size();
        }
    const scratch_folder scratch;
    const fs::path dir = scratch.path / "all";
    std::FILE* stream = stream_of(container);
    extract_utf_scan(stream, dir.string().c_str(), false, nullptr, nullptr);
    std::fclose(stream);

    const json list = json::parse(std::ifstream(dir / "scan.json", std::ios::binary));
    ASSERT_EQ(list["tables"].size(), tables.size());
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const json& entry = list["tables"][i];
        SCOPED_TRACE(entry.dump());
        char position[16];
        std::snprintf(position, sizeof position, "0x%08zx", tables[i].at);
        EXPECT_EQ(entry["offset"], tables[i].at);
        EXPECT_EQ(entry["extent"], tables[i].built.size());
        EXPECT_EQ(entry["name"], tables[i].name);
        EXPECT_EQ(entry["folder"], std::string(position) + "-" + tables[i].name);
        folders.push_back(entry["folder"]);
        const fs::path packed = scratch.path / "packed.utf";
        fs::remove(packed);  // a new file: a table of the container is not the whole of one
        pack_utf((dir / folders.back()).string().c_str(), packed.string().c_str());
        EXPECT_EQ(file_bytes(packed), tables[i].built);
    }
    folders.push_back("scan.json");
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(entries_of(dir), folders);

    // Put back at their offsets, unedited and then with one cell file
    // edited: the container as it was, and then but for that cell's bytes.
    const fs::path copy = scratch.path / "container.bin";
    std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(container.data()),
                                                static_cast<std::streamsize>(container.size()));
    pack_utf_scanned(dir.string().c_str(), copy.string().c_str(), false);
    EXPECT_EQ(file_bytes(copy), container);
    std::ifstream bank_in(dir / list["tables"][1]["folder"].get<std::string>() / "table.json", std::ios::binary);
    const json bank = json::parse(bank_in);
    const json& cell = bank["rows"][1]["tracks"];
    ASSERT_TRUE(cell.contains("file"));
    const fs::path edited = dir / list["tables"][1]["folder"].get<std::string>() / cell["file"].get<std::string>();
    bytes replaced = file_bytes(edited);
    ASSERT_FALSE(replaced.empty());
    std::reverse(replaced.begin(), replaced.end());
    std::ofstream(edited, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(replaced.data()), static_cast<std::streamsize>(replaced.size()));
    pack_utf_scanned(dir.string().c_str(), copy.string().c_str(), false);
    bytes expected = container;
    const std::size_t cell_at = tables[1].at + 8 + bank["data_offset"].get<std::size_t>() + cell["offset"].get<std::size_t>();
    std::copy(replaced.begin(), replaced.end(), expected.begin() + static_cast<std::ptrdiff_t>(cell_at));
    EXPECT_EQ(file_bytes(copy), expected);
}

TEST(ExtractDeathTest, AFolderThatHoldsFilesIsRefusedAndLeftAlone)
{
    const scratch_folder scratch;
    const fs::path dir = scratch.path / "out";
    fs::create_directories(dir);
    std::ofstream(dir / "mine.txt") << "keep";
    const bytes input = bytes_of(sample_tables()[0].table);
    EXPECT_EXIT(extract_into(input, dir, false), testing::ExitedWithCode(1),
                test_support::matches_report(
                    R"(^rowgrid:[0-9]+:staged_folder: .*out: the directory holds files already \(--force replaces them\)\n$)"));
    EXPECT_EQ(entries_of(scratch.path), std::vector<std::string>{"out"});
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{"mine.txt"});

    // With force, the new contents take the old ones' place, and nothing is left beside.
    extract_into(input, dir, true);
    EXPECT_TRUE(fs::exists(dir / "table.json"));
    EXPECT_FALSE(fs::exists(dir / "mine.txt"));
    EXPECT_EQ(entries_of(scratch.path), std::vector<std::string>{"out"});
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

// A failed extraction leaves the folder as it was: missing, empty, or with
// its old contents under --force; no stage is left beside it.
TEST(ExtractDeathTest, AFailedExtractionLeavesTheFolderAsItWas)
{
    bytes cut = bytes_of(sample_tables()[1].table);
    cut.resize(cut.size() - 20);  // the second cell's bytes run past the end
    const struct {
        const char* what;
        bool exists;
        bool holds;
        bool force;
    } cases[] = {
        {"missing", false, false, false},
        {"empty", true, false, false},
        {"holding files, forced", true, true, true},
    };
    for (const auto& c : cases) {
        const scratch_folder scratch;
        const fs::path dir = scratch.path / "out";
        fs::create_directories(c.exists ? dir : scratch.path);
        if (c.holds)
            std::ofstream(dir / "old.txt") << "old";
        EXPECT_EXIT(extract_into(cut, dir, c.force), testing::ExitedWithCode(1),
                    test_support::matches_report(R"(^[a-z]+:[0-9]+:[a-z_]+:.+\n$)"))
            << c.what;
        EXPECT_EQ(entries_of(scratch.path), c.exists ? std::vector<std::string>{"out"} : std::vector<std::string>{})
            << c.what;
        if (c.exists) {
            EXPECT_EQ(entries_of(dir), c.holds ? std::vector<std::string>{"old.txt"} : std::vector<std::string>{})
                << c.what;
        }
    }
}

#ifndef _WIN32
// Links in the way of the extraction are replaced with the folder, never
// followed: a canary beside the folder keeps what it holds.
TEST(Extract, LinksInTheFolderAreReplacedNotFollowed)
{
    const bytes input = bytes_of(sample_tables()[1].table);  // SoundBank
    const struct {
        const char* what;
        const char* link;    // in the folder, or "" for the folder itself
        const char* target;  // relative to the scratch
    } cases[] = {
        {"the folder itself", "", "canary"},
        {"the table's folder", "SoundBank", "canary"},
        {"table.json", "table.json", "canary/victim.txt"},
        {"a row's folder", "SoundBank/0", "canary"},
    };
    for (const auto& c : cases) {
        const scratch_folder scratch;
        const fs::path dir = scratch.path / "fx";
        fs::create_directories(scratch.path / "canary");
        std::ofstream(scratch.path / "canary/victim.txt") << "victim";
        const fs::path link = std::string(c.link).empty() ? dir : dir / c.link;
        fs::create_directories(link.parent_path());
        fs::create_symlink(scratch.path / c.target, link);
        extract_into(input, dir, true);
        EXPECT_EQ(entries_of(scratch.path / "canary"), std::vector<std::string>{"victim.txt"}) << c.what;
        EXPECT_EQ(test_support::read_text((scratch.path / "canary/victim.txt").string()), "victim") << c.what;
        EXPECT_FALSE(fs::is_symlink(dir)) << c.what;
        EXPECT_EQ(file_bytes(dir / "SoundBank/0/tracks.bin").size(), 122u) << c.what;
        EXPECT_EQ(entries_of(scratch.path), (std::vector<std::string>{"canary", "fx"})) << c.what;
    }
}

// Without --force, a link as the folder is refused.
TEST(ExtractDeathTest, ALinkAsTheFolderIsRefusedWithoutForce)
{
    const scratch_folder scratch;
    fs::create_directories(scratch.path / "canary");
    fs::create_directory_symlink(scratch.path / "canary", scratch.path / "fx");
    EXPECT_EXIT(extract_into(bytes_of(sample_tables()[1].table), scratch.path / "fx", false),
                testing::ExitedWithCode(1),
                test_support::matches_report(R"(^rowgrid:[0-9]+:staged_folder: .*fx: a symbolic link .+\n$)"));
    EXPECT_TRUE(fs::is_empty(scratch.path / "canary"));
}

// A link planted in the tree while it is built (a folder swapped for one)
// is refused, not followed.
TEST(Extract, TheStageMakesEveryNameAnew)
{
    const scratch_folder scratch;
    fs::create_directories(scratch.path / "canary");
    utf_paths::staged_folder stage((scratch.path / "out").string().c_str(), false);
    const fs::path inside = scratch.path / stage.stage;
    std::FILE* first = stage.create_file("a/b/x.bin");
    ASSERT_NE(first, nullptr);
    std::fclose(first);
    fs::create_symlink(scratch.path / "canary", inside / "c");
    fs::create_symlink(scratch.path / "canary", inside / "a/d");
    fs::create_symlink(scratch.path / "canary/y.bin", inside / "a/y.bin");
    for (const char* path : {"c/x.bin", "a/d/x.bin", "a/y.bin", "a/b/x.bin"}) {
        std::FILE* stream = stage.create_file(path);
        EXPECT_EQ(stream, nullptr) << path;
        if (stream != nullptr)
            std::fclose(stream);
    }
    EXPECT_TRUE(fs::is_empty(scratch.path / "canary"));
    stage.put_in_place();
    EXPECT_TRUE(fs::exists(scratch.path / "out/a/b/x.bin"));
}

// On a full disk (here a limit on the size of files), the report names the
// cell file that failed, not the table.json that could not take its rest.
TEST(ExtractDeathTest, AFileThatCannotBeWrittenIsAReportThatNamesIt)
{
    const scratch_folder scratch;
    const bytes input = bytes_of(sample_tables()[1].table);
    const auto extract_onto_full_disk = [&] {
        std::FILE* stream = stream_of(input);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        extract_utf(stream, 0, (scratch.path / "out").string().c_str(), false);
    };
    EXPECT_EXIT(extract_onto_full_disk(), testing::ExitedWithCode(1),
        test_support::matches_report(R"(^rowgrid:[0-9]+:write_file: SoundBank/0/tracks.bin: File too large\n$)"));
    EXPECT_TRUE(fs::is_empty(scratch.path));
}
#endif

} // namespace
