// A container taken apart by --scan --extract and put back by a pack of the
// whole folder: which tables the folder holds, which the pack writes, and
// every scan.json or folder that it refuses, each with the archive checked
// byte for byte after it.
#include "rowgrid.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace {

using test_support::matches_report;
using test_support::file_bytes;
using test_support::scratch_folder;
using bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const bytes& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

void write_text(const fs::path& path, const std::string& text) { write_file(path, bytes(text.begin(), text.end())); }

std::string text_of(const fs::path& path)
{
    const bytes content = file_bytes(path);
    return std::string(content.begin(), content.end());
}

// One text of a table.json replaced by another.
void edit_text(const fs::path& table_json, const std::string& from, const std::string& to)
{
    std::string text = text_of(table_json);
    const std::size_t at = text.find("\"" + from + "\"");
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size() + 2, "\"" + to + "\"");
    write_text(table_json, text);
}

void scan_extract(const fs::path& file, const fs::path& dir)
{
    std::FILE* stream = std::fopen(file.string().c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    extract_utf_scan(stream, dir.string().c_str(), false, nullptr, nullptr);
    std::fclose(stream);
}

bytes sample(const char* name) { return file_bytes(fs::path(ROWLENS_SAMPLES) / name); }

// The soundbank sample (Tracks nested at 0x165) and the items sample after
// it, at 0x1ef, taken apart into dir.
struct container {
    scratch_folder scratch;
    fs::path file = scratch.path / "archive.bin";
    fs::path dir = scratch.path / "all";
    bytes original;
    container()
    {
        original = sample("soundbank.utf");
        const bytes items = sample("items.utf");
        original.insert(original.end(), items.begin(), items.end());
        fs::create_directories(scratch.path);
        write_file(file, original);
        scan_extract(file, dir);
    }
    fs::path bank() const { return dir / "0x00000000-SoundBank"; }
    fs::path items() const { return dir / "0x000001ef-Items"; }
    json scan() const { return json::parse(text_of(dir / "scan.json")); }
    void pack(bool force = false) const { pack_utf_scanned(dir.string().c_str(), file.string().c_str(), force); }
};

} // namespace

TEST(ScanPack, EachOuterTableHasAFolderNamedByAPositionThatPastes)
{
    const container c;
    const json scan = c.scan();
    ASSERT_EQ(scan["tables"].size(), 2u) << scan.dump();
    EXPECT_EQ(scan["tables"][0]["folder"], "0x00000000-SoundBank");
    EXPECT_EQ(scan["tables"][1]["folder"], "0x000001ef-Items");
    EXPECT_EQ(scan["tables"][1]["offset"], 0x1ef);
    EXPECT_EQ(scan["tables"][1]["name"], "Items");
    for (const json& entry : scan["tables"]) {
        EXPECT_TRUE(test_support::text_matches(entry["digest"].get<std::string>(), "^[0-9a-f]{16}$"));
        EXPECT_TRUE(test_support::text_matches(entry["files"].get<std::string>(), "^[0-9a-f]{16}$"));
    }
    EXPECT_NE(scan["tables"][0]["digest"], scan["tables"][1]["digest"]);
    EXPECT_NE(scan["tables"][0]["files"], scan["tables"][1]["files"]);
}

// Unedited, nothing is written: not even a copy of the same bytes put in
// the archive's place, which a hard link to it would tell.
TEST(ScanPack, AnUneditedFolderLeavesTheArchiveAlone)
{
    const container c;
    // A pack that writes replaces FILE by a new file, which its inode tells;
    // Windows' stat gives none, and there the bytes alone are checked.
    const auto identity = [&c] {
        struct stat status {};
        const bool known = ::stat(c.file.string().c_str(), &status) == 0 && status.st_ino != 0;
        return known ? std::optional{std::pair<std::uint64_t, std::uint64_t>{status.st_dev, status.st_ino}} : std::nullopt;
    };
    const auto before = identity();
    c.pack();
    EXPECT_EQ(file_bytes(c.file), c.original);
    EXPECT_EQ(identity(), before);

    // One table edited: only its extent changes.
    edit_text(c.items() / "table.json", "second", "other!");
    c.pack();
    const bytes packed = file_bytes(c.file);
    ASSERT_EQ(packed.size(), c.original.size());
    EXPECT_TRUE(std::equal(c.original.begin(), c.original.begin() + 0x1ef, packed.begin()));
    EXPECT_NE(packed, c.original);
    EXPECT_EQ(std::search(packed.begin(), packed.end(), std::begin("other!"), std::end("other!") - 1) -
                  packed.begin(),
              std::search(c.original.begin(), c.original.end(), std::begin("second"), std::end("second") - 1) -
                  c.original.begin());
    EXPECT_TRUE(!before || identity() != before);

    // A second pack of the same folder finds its table there already.
    const auto edited = identity();
    c.pack();
    EXPECT_EQ(file_bytes(c.file), packed);
    EXPECT_EQ(identity(), edited);

    // The next edit is taken: scan.json records what the last pack wrote.
    edit_text(c.items() / "table.json", "other!", "third!");
    c.pack();
    const bytes third = file_bytes(c.file);
    EXPECT_NE(std::search(third.begin(), third.end(), std::begin("third!"), std::end("third!") - 1), third.end());
    EXPECT_TRUE(std::equal(c.original.begin(), c.original.begin() + 0x1ef, third.begin()));
}

// Another version of the archive, whose Items changed in place: a pack of
// the old folder with SoundBank edited writes SoundBank alone and leaves
// the new Items as it is; with Items edited too it is refused, by name and
// position, with nothing written, unless forced.
TEST(ScanPackDeathTest, ATableChangedInTheArchiveIsKeptOrRefused)
{
    const container c;
    bytes newer = c.original;
    const auto at = std::search(newer.begin(), newer.end(), std::begin("second"), std::end("second") - 1);
    ASSERT_NE(at, newer.end());
    std::copy_n("SECOND", 6, at);
    write_file(c.file, newer);

    edit_text(c.bank() / "table.json", "button_click", "b");
    c.pack();
    const bytes packed = file_bytes(c.file);
    EXPECT_TRUE(std::equal(newer.begin() + 0x1ef, newer.end(), packed.begin() + 0x1ef, packed.end()));
    EXPECT_FALSE(std::equal(newer.begin(), newer.begin() + 0x1ef, packed.begin()));

    edit_text(c.items() / "table.json", "first", "mine");
    EXPECT_EXIT(c.pack(), testing::ExitedWithCode(1),
                matches_report("^rowgrid:[0-9]+:pack_utf: .*scan\\.json: tables\\[1\\]: Items at 0x1ef changed in the "
                               "archive since the extraction; nothing written \\(--force writes the folder's table "
                               "over it\\)\n$"));
    EXPECT_EQ(file_bytes(c.file), packed);

    c.pack(true);
    const bytes forced = file_bytes(c.file);
    EXPECT_TRUE(std::equal(packed.begin(), packed.begin() + 0x1ef, forced.begin()));
    EXPECT_NE(std::search(forced.begin(), forced.end(), std::begin("mine"), std::end("mine") - 1), forced.end());
    EXPECT_EQ(std::search(forced.begin(), forced.end(), std::begin("SECOND"), std::end("SECOND") - 1), forced.end());
}

// A folder of the older naming, and a scan.json without digests, as older
// versions wrote them: every table counts as edited and is written, each
// checked by its extent and name.
TEST(ScanPackDeathTest, AnOlderFolderStillPacks)
{
    const container c;
    fs::rename(c.items(), c.dir / "000001ef-Items");
    fs::rename(c.bank(), c.dir / "00000000-SoundBank");
    const auto older = [&](const std::string& items_name) {
        write_text(c.dir / "scan.json",
                   "{\"tables\":[\n{\"offset\":0,\"extent\":495,\"name\":\"SoundBank\",\"folder\":\"00000000-"
                   "SoundBank\"},\n{\"offset\":495,\"extent\":82,\"name\":\"" +
                       items_name + "\",\"folder\":\"000001ef-Items\"}\n]}\n");
    };
    older("Items");
    edit_text(c.dir / "000001ef-Items" / "table.json", "second", "other!");
    c.pack();
    const bytes packed = file_bytes(c.file);
    EXPECT_TRUE(std::equal(c.original.begin(), c.original.begin() + 0x1ef, packed.begin()));
    EXPECT_NE(std::search(packed.begin(), packed.end(), std::begin("other!"), std::end("other!") - 1), packed.end());

    edit_text(c.dir / "000001ef-Items" / "table.json", "other!", "again!");
    older("Other");
    EXPECT_EXIT(c.pack(), testing::ExitedWithCode(1),
                matches_report("^rowgrid:[0-9]+:pack_utf: .*scan\\.json: tables\\[1\\]: the table at 0x1ef is "
                               "\"Items\", where scan\\.json records \"Other\"; nothing written .*\n$"));
    EXPECT_EQ(file_bytes(c.file), packed);
}

// Hand-edited scan.json documents and folders: each refused by its entry
// before anything is written, with a Items edited so that a pack would
// write, and the archive the same bytes after.
TEST(ScanPackDeathTest, HostileEntriesAndFoldersAreRefusedByName)
{
    struct hostile {
        const char* what;
        std::function<void(const container&, json&)> change;  // of the folder, and of scan.json's document
        const char* report;  // after "rowgrid:NN:pack_utf: "
        std::string text = "";  // scan.json's text instead of the document's, where given
    };
    const auto entry = [](json& scan, std::size_t i) -> json& { return scan["tables"][i]; };
    std::vector<hostile> cases = {
        {"a table nested in another",
         [&](const container&, json& s) {
             s["tables"].push_back({{"offset", 0x165}, {"extent", 0x7a}, {"name", "Tracks"}, {"folder", "tracks"}});
         },
         ".*scan\\.json: tables\\[2\\]: 0x165 to 0x1df lies inside the extent of tables\\[0\\] \\(0x0 to 0x1ef\\): "
         "a write of either would overwrite the other"},
        {"overlapping extents",
         [&](const container&, json& s) { entry(s, 0)["extent"] = 0x1f0; },
         ".*scan\\.json: tables\\[1\\]: 0x1ef to 0x241 overlaps the extent of tables\\[0\\] \\(0x0 to 0x1f0\\): .*"},
        {"the same entry twice",
         [&](const container&, json& s) { s["tables"].push_back(entry(s, 1)); },
         ".*scan\\.json: tables\\[2\\]: the table at 0x1ef is tables\\[1\\]'s as well"},
        {"past the end of the file",
         [&](const container&, json& s) { entry(s, 1)["extent"] = 83; },
         ".*scan\\.json: tables\\[1\\]: 0x1ef to 0x242 runs past the end of .*archive\\.bin \\(577 bytes\\)"},
        {"an offset past 63 bits",
         [&](const container&, json& s) { entry(s, 1)["offset"] = 18446744073709551615ull; },
         ".*scan\\.json: tables\\[1\\]\\.offset: out of range for its type \\(0 to 9223372036854775807\\)"},
        {"an offset that is no integer", nullptr,
         ".*scan\\.json: tables\\[0\\]\\.offset: not an integer .*",
         R"({"tables":[{"offset":1e300,"extent":82,"folder":"x"}]})"},
        {"an extent shorter than a header",
         [&](const container&, json& s) { entry(s, 1)["extent"] = 8; },
         ".*scan\\.json: tables\\[1\\]\\.extent: a table spans its header's 32 bytes at least"},
        {"one folder for two tables",
         [&](const container&, json& s) { entry(s, 1)["folder"] = "0x00000000-SOUNDBANK"; },
         ".*scan\\.json: tables\\[1\\]\\.folder: \"0x00000000-SOUNDBANK\" is tables\\[0\\]'s as well"},
        {"a folder up and out",
         [&](const container&, json& s) { entry(s, 1)["folder"] = "../all/0x000001ef-Items"; },
         ".*scan\\.json: tables\\[1\\]\\.folder: refused: \"\\.\\./all/0x000001ef-Items\" holds a \"\\.\" or \"\\.\\.\" "
         "component"},
        {"a folder of two names",
         [&](const container& c, json& s) {
             fs::create_directories(c.items() / "inner");
             entry(s, 1)["folder"] = "0x000001ef-Items/inner";
         },
         ".*scan\\.json: tables\\[1\\]\\.folder: refused: \"0x000001ef-Items/inner\" is not one name within .*"},
        {"an absolute folder",
         [&](const container& c, json& s) { entry(s, 1)["folder"] = c.items().generic_string(); },
         ".*scan\\.json: tables\\[1\\]\\.folder: refused: .* holds (an absolute path|a colon .*)"},
        {"a missing folder",
         [&](const container&, json& s) { entry(s, 1)["folder"] = "0x000001ef-Gone"; },
         ".*scan\\.json: tables\\[1\\]\\.folder: .*0x000001ef-Gone: no such folder"},
        {"a missing key", [&](const container&, json& s) { entry(s, 1).erase("folder"); },
         ".*scan\\.json: tables\\[1\\]: missing key \"folder\""},
        {"\"tables\" twice", nullptr, ".*scan\\.json: tables: given twice", R"({"tables":[],"tables":[]})"},
        {"no \"tables\"", nullptr, ".*scan\\.json: holds no \"tables\"", R"({"table":[]})"},
        {"an entry that is no object", nullptr, ".*scan\\.json: tables\\[0\\]: an entry must be an object",
         R"({"tables":[[]]})"},
        {"arrays nested a million deep", nullptr,
         ".*scan\\.json: line 1, column 1039: arrays and objects nested more than 1024 deep",
         R"({"tables":[{"x":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}]}"},
        {"the bytes of another table recorded",
         [&](const container&, json& s) { entry(s, 1)["digest"] = entry(s, 0)["digest"]; },
         ".*scan\\.json: tables\\[1\\]: Items at 0x1ef changed in the archive since the extraction; nothing "
         "written .*"},
#ifndef _WIN32
        {"a folder that links out of the folder",
         [&](const container& c, json&) {
             fs::create_directories(c.scratch.path / "outside");
             fs::copy(c.items(), c.scratch.path / "outside", fs::copy_options::recursive);
             fs::remove_all(c.items());
             fs::create_directory_symlink(c.scratch.path / "outside", c.items());
         },
         ".*scan\\.json: tables\\[1\\]\\.folder: refused: .*0x000001ef-Items is a link, which is not followed"},
        {"scan.json a link",
         [&](const container& c, json& s) {
             write_text(c.scratch.path / "elsewhere.json", s.dump());
             fs::remove(c.dir / "scan.json");
             fs::create_symlink(c.scratch.path / "elsewhere.json", c.dir / "scan.json");
         },
         ".*scan\\.json: refused: a link, which is not followed"},
        {"scan.json a FIFO",
         [&](const container& c, json&) {
             fs::remove(c.dir / "scan.json");
             ASSERT_EQ(::mkfifo((c.dir / "scan.json").c_str(), 0600), 0);
         },
         ".*scan\\.json: not a regular file"},
#endif
    };
    for (const hostile& h : cases) {
        SCOPED_TRACE(h.what);
        const container c;
        edit_text(c.items() / "table.json", "second", "other!");
        json scan = c.scan();
        if (h.change)
            h.change(c, scan);
        if (fs::is_regular_file(fs::symlink_status(c.dir / "scan.json")))
            write_text(c.dir / "scan.json", h.text.empty() ? scan.dump() : h.text);
        EXPECT_EXIT(c.pack(), testing::ExitedWithCode(1),
                    matches_report(std::string("^rowgrid:[0-9]+:pack_utf: ") + h.report + "\n$"));
        EXPECT_EQ(file_bytes(c.file), c.original);
    }
}

// A bare header at 0x80, which the listing takes as a table of no rows,
// claims an extent over the Items table at 0x100, which none of its data
// cells holds: a write-back of it would zero-fill Items, so the extraction
// is refused naming both, and nothing is made.
TEST(ScanPackDeathTest, ATableWithinAnotherOutsideItsCellsIsRefused)
{
    const scratch_folder scratch;
    fs::create_directories(scratch.path);
    const bytes items = sample("items.utf");
    bytes content(0x400);
    std::copy(items.begin(), items.end(), content.begin());
    std::copy(items.begin(), items.end(), content.begin() + 0x100);
    const std::uint8_t bare[] = {'@', 'U', 'T', 'F', 0, 0, 1, 0};
    std::copy(std::begin(bare), std::end(bare), content.begin() + 0x80);
    const fs::path file = scratch.path / "archive.bin";
    write_file(file, content);
    EXPECT_EXIT(scan_extract(file, scratch.path / "all"), testing::ExitedWithCode(1),
                matches_report("^rowgrid:[0-9]+:keep_tables_within: the table at 0x00000100 \\(Items\\) lies within "
                               "the extent of the table at 0x00000080, up to 0x00000188, outside its data cells: "
                               "writing that table back would not keep it; take each out with --extract DIR FILE "
                               "OFFSET\n$"));
    EXPECT_FALSE(fs::exists(scratch.path / "all"));
    EXPECT_EQ(file_bytes(file), content);
}

// A table nested in SoundBank claims an extent far past it (the walk reads
// no more of it than its cell): Items after SoundBank is still a table of
// its own, extracted and put back.
TEST(ScanPack, ANestedTablesClaimHidesNoTableAfterItsHolder)
{
    const scratch_folder scratch;
    fs::create_directories(scratch.path);
    bytes content = sample("soundbank.utf");
    const std::uint8_t claim[] = {0x37, 0x77, 0xc8, 0xb1};
    std::copy(std::begin(claim), std::end(claim), content.begin() + 0x165 + 4);
    const bytes items = sample("items.utf");
    content.insert(content.end(), items.begin(), items.end());
    const fs::path file = scratch.path / "archive.bin";
    write_file(file, content);
    scan_extract(file, scratch.path / "all");
    const json scan = json::parse(text_of(scratch.path / "all" / "scan.json"));
    ASSERT_EQ(scan["tables"].size(), 2u) << scan.dump();
    EXPECT_EQ(scan["tables"][1]["folder"], "0x000001ef-Items");
    edit_text(scratch.path / "all" / "0x000001ef-Items" / "table.json", "second", "other!");
    pack_utf_scanned((scratch.path / "all").string().c_str(), file.string().c_str(), false);
    const bytes packed = file_bytes(file);
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + 0x1ef, packed.begin()));
    EXPECT_NE(std::search(packed.begin(), packed.end(), std::begin("other!"), std::end("other!") - 1), packed.end());
}

// A table whose header claims more bytes than the file holds after it,
// which the listing takes: extracted with the digest of the bytes there,
// and refused by a pack, which could not write its extent.
TEST(ScanPackDeathTest, ATableThatClaimsPastTheEndIsExtractedNotWritten)
{
    const scratch_folder scratch;
    fs::create_directories(scratch.path);
    bytes content = sample("items.utf");
    const std::uint8_t claim[] = {0, 0, 0, 0xae};
    std::copy(std::begin(claim), std::end(claim), content.begin() + 4);
    const fs::path file = scratch.path / "archive.bin";
    write_file(file, content);
    scan_extract(file, scratch.path / "all");
    const json scan = json::parse(text_of(scratch.path / "all" / "scan.json"));
    ASSERT_EQ(scan["tables"].size(), 1u) << scan.dump();
    EXPECT_EQ(scan["tables"][0]["extent"], 0xb6);
    EXPECT_EXIT(pack_utf_scanned((scratch.path / "all").string().c_str(), file.string().c_str(), false),
                testing::ExitedWithCode(1),
                matches_report("^rowgrid:[0-9]+:pack_utf: .*scan\\.json: tables\\[0\\]: 0x0 to 0xb6 runs past the end "
                               "of .*archive\\.bin \\(82 bytes\\)\n$"));
    EXPECT_EQ(file_bytes(file), content);
}

// Every seed and sample, and a container of those that extraction takes,
// taken apart and packed back with no edit: each file stays byte for byte
// as it was. A seed whose extraction is refused is one that repeats its
// bytes past the expansion guard.
TEST(ScanPack, AnUneditedRoundTripOfEverySeedChangesNoByte)
{
    const scratch_folder scratch;
    fs::create_directories(scratch.path);
    std::vector<fs::path> inputs;
    for (const char* directory : {ROWLENS_SEEDS, ROWLENS_SAMPLES})
        for (const fs::directory_entry& entry : fs::directory_iterator(directory))
            if (entry.path().extension() == ".utf")
                inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    bytes all(37, 0x40);
    const auto round_trip = [&](const fs::path& input, std::size_t i) {
        SCOPED_TRACE(input.string());
        const fs::path file = scratch.path / ("copy" + std::to_string(i) + ".bin");
        const fs::path dir = scratch.path / ("dir" + std::to_string(i));
        fs::copy_file(input, file);
        const bytes before = file_bytes(file);
        const test_support::handler_scope catching;
        try {
            scan_extract(file, dir);
        } catch (const test_support::caught_report& report) {
            EXPECT_TRUE(test_support::text_matches(
                report.text, "^rowgrid:[0-9]+:analyze_utf: the table repeats its bytes far beyond the file's size.*"));
            EXPECT_FALSE(fs::exists(dir));
            return;
        }
        pack_utf_scanned(dir.string().c_str(), file.string().c_str(), false);
        EXPECT_EQ(file_bytes(file), before);
        all.insert(all.end(), before.begin(), before.end());
        all.insert(all.end(), 13, 0x55);
    };
    for (std::size_t i = 0; i < inputs.size(); ++i)
        round_trip(inputs[i], i);
    ASSERT_GT(all.size(), 1000u);
    write_file(scratch.path / "all.bin", all);
    round_trip(scratch.path / "all.bin", inputs.size());
    const json scan = json::parse(text_of(scratch.path / ("dir" + std::to_string(inputs.size())) / "scan.json"));
    EXPECT_GT(scan["tables"].size(), 10u);
}
