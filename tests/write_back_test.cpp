// A table written back into the archive it came from: the mistakes a user
// makes (the offset forgotten or wrong, another file's folder, an archive
// changed since) are refused with the archive as it was; a table keeps the
// room of its place, a nested table grows the tables that hold it, and an
// outer table that outgrows its place goes to the end with --append.
#include "rowgrid.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace utf_builder;
using test_support::caught_report;
using test_support::handler_scope;
using test_support::file_bytes;
using test_support::scratch_folder;
using test_support::text_matches;
namespace fs = std::filesystem;
using json = nlohmann::json;
using bytes = std::vector<std::uint8_t>;

std::uint32_t be_32(const bytes& b, std::size_t at)
{
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

std::string hex(std::uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

file_position position(std::size_t offset) { return static_cast<file_position>(offset); }

// The report of what runs, caught; empty where it ends well.
std::string report_of(const std::function<void()>& work)
{
    const handler_scope scope;
    try {
        work();
    } catch (const caught_report& report) {
        return report.text;
    }
    return {};
}

table items_table(const std::string& second = "second", const std::string& first = "first")
{
    table items("Items");
    items.column(0x52, "id").column(0x5a, "label");
    items.row({number(1), text(first)}).row({number(2), text(second)});
    return items;
}

// An archive of random bytes that holds Items at 0x1000 and Bank at 0x2000,
// whose first row's data cell holds Tracks and whose second row's holds
// bytes that are no table, after it. A roomy Bank has zero bytes after its
// data, within its table size, as a write-back that made it smaller leaves
// them. The archive's size is no multiple of the alignment of --append.
struct archive {
    static constexpr std::size_t items = 0x1000, bank = 0x2000, size = 0x2f10, room = 64;
    bytes content;
    std::size_t tracks = 0, tracks_extent = 0, bank_extent = 0, items_extent = 0;

    explicit archive(bool roomy, const table& items_there = items_table(), const std::string& first_track = "l.adx",
                     std::size_t padding = room)
    {
        std::mt19937 random(7);
        content.resize(size);
        for (std::uint8_t& b : content)
            b = static_cast<std::uint8_t>(random());
        const table bank_there = bank_table(first_track);
        items_extent = place(content, items, bytes_of(items_there));
        bank_extent = place(content, bank, bytes_of(bank_there));
        if (roomy)
            bank_extent = pad(content, bank, bank_extent, padding);
        // Tracks is the first row's cell: at the data area's start.
        tracks = bank + 8 + be_32(content, bank + at_data_offset) +
                 be_32(content, bank + 8 + be_32(content, bank + at_rows_offset));
        tracks_extent = bytes_of(tracks_table(first_track)).size();
    }

    static table tracks_table(const std::string& first)
    {
        table tracks("Tracks");
        tracks.column(0x50, "channel").column(0x5a, "file");
        tracks.row({number(0), text(first)}).row({number(1), text("r.adx")});
        return tracks;
    }

    static table bank_table(const std::string& first_track)
    {
        table made("Bank");
        made.column(0x5b, "cell").column(0x52, "n");
        made.row({data(tracks_table(first_track)), number(3)}).row({data(bytes{'t', 'a', 'i', 'l'}), number(4)});
        return made;
    }

    // Puts the table's bytes at, returns their size.
    static std::size_t place(bytes& into, std::size_t at, const bytes& t)
    {
        std::copy(t.begin(), t.end(), into.begin() + static_cast<std::ptrdiff_t>(at));
        return t.size();
    }

    // Zero bytes after the table of extent at, inside its table size: the new extent.
    static std::size_t pad(bytes& into, std::size_t at, std::size_t extent, std::size_t padding)
    {
        std::fill_n(into.begin() + static_cast<std::ptrdiff_t>(at + extent), padding, 0);
        poke_32(into, at + at_table_size, static_cast<std::uint32_t>(extent + padding - 8));
        return extent + padding;
    }

    // The bytes with t at the end, on the next multiple of 2048, zeros before it.
    static bytes appended(bytes content, const bytes& t)
    {
        content.resize((content.size() + 0x7ff) / 0x800 * 0x800, 0);
        content.insert(content.end(), t.begin(), t.end());
        return content;
    }
};

struct workspace {
    scratch_folder scratch;
    fs::path file;
    bytes expected;  // the archive's bytes after what was done

    explicit workspace(const bytes& content)
        : file((fs::create_directories(scratch.path), scratch.path / "box.bin")), expected(content)
    {
        EXPECT_TRUE(write_file(file.string(), content));
    }

    // No replacement file is left beside the archive.
    void expect_no_stray_files() const
    {
        for (const std::string& name : test_support::names_in(scratch.path))
            EXPECT_FALSE(name.starts_with("box.bin.")) << name;
    }

    // The table at offset of file (or of another) taken apart into a folder.
    fs::path extract(const std::string& name, std::size_t offset, const fs::path& from = {})
    {
        const fs::path dir = scratch.path / name;
        std::FILE* stream = std::fopen((from.empty() ? file : from).string().c_str(), "rb");
        extract_utf(stream, static_cast<file_position>(offset), dir.string().c_str(), false);
        std::fclose(stream);
        return dir;
    }
};

// The edited table is laid out by the packer's own rules, without the
// extraction's layout record, so that its size is the one the cases state.
void edit(const fs::path& dir, const std::string& key, const std::string& value)
{
    std::ifstream in(dir / "table.json", std::ios::binary);
    json document = json::parse(in);
    in.close();
    document.erase("layout");
    document["rows"][0][key] = value;
    std::ofstream(dir / "table.json", std::ios::binary) << document.dump();
}

// The listing of the table at offset of the bytes.
std::string listing_of(const bytes& content, std::size_t offset)
{
    std::FILE* stream = test_support::stream_of(content);
    testing::internal::CaptureStdout();
    analyze_utf(stream, position(offset), 0, true, nullptr);
    std::string listing = testing::internal::GetCapturedStdout();
    std::fclose(stream);
    return listing;
}

std::uint64_t checked_problems(const fs::path& file, std::size_t offset)
{
    std::FILE* stream = std::fopen(file.string().c_str(), "rb");
    std::FILE* out = std::fopen(test_support::null_device, "w");
    const std::uint64_t problems = check_utf(stream, static_cast<file_position>(offset), out);
    std::fclose(out);
    std::fclose(stream);
    return problems;
}

// Each mistake is refused with a report that says what to do, and leaves
// the archive byte for byte as it was.
TEST(WriteBack, MistakesAreRefusedAndLeaveTheArchiveAsItWas)
{
    struct mistake {
        const char* what;
        bool roomy;
        std::function<std::string(workspace&, const archive&)> attempt;  // the report
        std::string report;  // pattern
    };
    const archive tight(false);
    const std::vector<mistake> mistakes = {
        {"the offset forgotten", false,
         [](workspace& w, const archive&) {
             const fs::path dir = w.extract("items", archive::items);
             return report_of([&] { pack_utf(dir.string().c_str(), w.file.string().c_str()); });
         },
         "^rowgrid:[0-9]+:pack_utf: .*box\\.bin holds more than the table, which .*table\\.json records at 0x1000: "
         "to write \"Items\" back at 0x1000: rowlens --pack .*items .*box\\.bin 0x1000 \\(--force replaces .*\\)$"},
        {"the offset forgotten, onto a file that is a table alone", false,
         [](workspace& w, const archive&) {
             const fs::path dir = w.extract("items", archive::items);
             w.expected = bytes_of(items_table("a second of another length"));
             EXPECT_TRUE(write_file(w.file.string(), w.expected));
             return report_of([&] { pack_utf(dir.string().c_str(), w.file.string().c_str()); });
         },
         "^rowgrid:[0-9]+:pack_utf: .*box\\.bin is a table alone, and .*table\\.json records the table at 0x1000 of a "
         "larger file: to write \"Items\" back at 0x1000: .*$"},
        {"another table's offset", false,
         [](workspace& w, const archive&) {
             const fs::path dir = w.extract("items", archive::items);
             return report_of([&] { pack_utf_at(dir.string().c_str(), w.file.string().c_str(), archive::bank); });
         },
         "^rowgrid:[0-9]+:pack_utf: .*box\\.bin: .*table\\.json was extracted from the table at 0x1000, not at "
         "0x2000 \\(the table at 0x2000 is \"Bank\" of [0-9]+ bytes\\): to write \"Items\" back: rowlens --pack "
         ".*items .*box\\.bin 0x1000; --force writes it at 0x2000$"},
        {"a nested table's offset", false,
         [](workspace& w, const archive& a) {
             const fs::path dir = w.extract("items", archive::items);
             return report_of([&] { pack_utf_at(dir.string().c_str(), w.file.string().c_str(), position(a.tracks)); });
         },
         "^rowgrid:[0-9]+:pack_utf: .*extracted from the table at 0x1000, not at " + hex(tight.tracks) +
             " \\(the table at " + hex(tight.tracks) + " is \"Tracks\" of " + std::to_string(tight.tracks_extent) +
             " bytes\\).*$"},
        {"another file's folder", false,
         [](workspace& w, const archive&) {
             const archive other(false, items_table("a second of another length"));
             const fs::path elsewhere = w.scratch.path / "other.bin";
             EXPECT_TRUE(write_file(elsewhere.string(), other.content));
             const fs::path dir = w.extract("items", archive::items, elsewhere);
             return report_of([&] { pack_utf_at(dir.string().c_str(), w.file.string().c_str(), archive::items); });
         },
         "^rowgrid:[0-9]+:pack_utf: .*box\\.bin: the table at 0x1000 is \"Items\" of " +
             std::to_string(tight.items_extent) + " bytes, not \"Items\" of [0-9]+ bytes that .*table\\.json was "
             "extracted from.*--force writes it there$"},
        {"an archive changed since the extraction", false,
         [](workspace& w, const archive&) {
             const fs::path dir = w.extract("items", archive::items);
             // Another tool rewrote the table in place, of another size.
             const archive changed(false, items_table("2nd"));
             EXPECT_TRUE(write_file(w.file.string(), changed.content));
             w.expected = changed.content;
             return report_of([&] { pack_utf_at(dir.string().c_str(), w.file.string().c_str(), archive::items); });
         },
         "^rowgrid:[0-9]+:pack_utf: .*the table at 0x1000 is \"Items\" of [0-9]+ bytes, not \"Items\" of " +
             std::to_string(tight.items_extent) + " bytes that .*$"},
        {"an outer table that grows", false,
         [](workspace& w, const archive&) {
             const fs::path dir = w.extract("items", archive::items);
             edit(dir, "label", std::string(40, 'x'));
             return report_of([&] { pack_utf_at(dir.string().c_str(), w.file.string().c_str(), archive::items); });
         },
         "^rowgrid:[0-9]+:pack_utf: .*box\\.bin: the table of .*table\\.json does not fit the " +
             std::to_string(tight.items_extent) + " bytes of the table at 0x1000 \\(its table size \\+ 8\\): it takes " +
             std::to_string(tight.items_extent + 35) + " bytes$"},
        {"a nested table that grows past its outer table's room", false,
         [](workspace& w, const archive& a) {
             const fs::path dir = w.extract("tracks", a.tracks);
             edit(dir, "file", "left.adx");
             return report_of([&] { pack_utf_at(dir.string().c_str(), w.file.string().c_str(), position(a.tracks)); });
         },
         "^rowgrid:[0-9]+:pack_utf: .*box\\.bin: the table \"Bank\" at 0x2000, which holds the table at " +
             hex(tight.tracks) + ", does not fit its " + std::to_string(tight.bank_extent) +
             " bytes \\(its table size \\+ 8\\) with the table of .*table\\.json: it takes " +
             std::to_string(tight.bank_extent + 3) + " bytes$"},
        {"a nested table that grows past a roomy outer table's room", true,
         [](workspace& w, const archive& a) {
             const fs::path dir = w.extract("tracks", a.tracks);
             edit(dir, "file", std::string(70, 'x'));
             return report_of([&] { pack_utf_at(dir.string().c_str(), w.file.string().c_str(), position(a.tracks)); });
         },
         "^rowgrid:[0-9]+:pack_utf: .*the table \"Bank\" at 0x2000, which holds the table at " + hex(tight.tracks) +
             ", does not fit its " + std::to_string(tight.bank_extent + 64) + " bytes .*: it takes " +
             std::to_string(tight.bank_extent + 65) + " bytes$"},
    };
    for (const mistake& m : mistakes) {
        SCOPED_TRACE(m.what);
        const archive a(m.roomy);
        workspace w(a.content);
        EXPECT_TRUE(text_matches(m.attempt(w, a), m.report));
        EXPECT_TRUE(file_bytes(w.file) == w.expected);
        w.expect_no_stray_files();
    }
}

// Write-backs that are taken, each compared byte for byte with the archive
// that it must give: a table keeps its slot, a nested table grows into its
// outer table's room, a table too large goes to the end with --append, and
// --force writes where the checks refuse.
TEST(WriteBack, TakenWriteBacksGiveTheArchiveByteForByte)
{
    struct taken {
        const char* what;
        bool roomy;
        // Does the write-back, and says which archive it must give.
        std::function<bytes(workspace&, const archive&)> write;
    };
    const auto folder_of = [](workspace& w, std::size_t offset, const std::string& key, const std::string& value) {
        const fs::path dir = w.extract("dir", offset);
        edit(dir, key, value);
        return dir;
    };
    const auto at = [](workspace& w, const fs::path& dir, std::size_t offset, utf_write_back_options options = {}) {
        utf_appended_table appended;
        EXPECT_EQ(report_of([&] {
                      appended = pack_utf_at(dir.string().c_str(), w.file.string().c_str(),
                                             static_cast<file_position>(offset), options);
                  }),
                  "");
        return appended;
    };
    const std::vector<taken> cases = {
        {"smaller, then the same folder again, then back to its old size", false,
         [&](workspace& w, const archive& a) {
             const fs::path dir = folder_of(w, archive::items, "label", "1");
             at(w, dir, archive::items);
             bytes slot_kept = a.content;
             archive::place(slot_kept, archive::items, bytes_of(items_table("second", "1")));
             archive::pad(slot_kept, archive::items, a.items_extent - 4, 4);
             EXPECT_TRUE(file_bytes(w.file) == slot_kept);
             // The check and the listing take the slot's zeros as they take any data area.
             EXPECT_EQ(checked_problems(w.file, archive::items), 0u);
             EXPECT_EQ(listing_of(slot_kept, archive::items), listing_of(bytes_of(items_table("second", "1")), 0));
             at(w, dir, archive::items);
             EXPECT_TRUE(file_bytes(w.file) == slot_kept);
             // The old text takes the whole slot again.
             edit(dir, "label", "first");
             at(w, dir, archive::items);
             return a.content;
         }},
        {"a nested table grown into its outer table's room", true,
         [&](workspace& w, const archive& a) {
             at(w, folder_of(w, a.tracks, "file", "left.adx"), a.tracks);
             EXPECT_EQ(checked_problems(w.file, archive::bank), 0u);
             return archive(true, items_table(), "left.adx", archive::room - 3).content;
         }},
        {"a nested table grown with the room of its outer table used up", true,
         [&](workspace& w, const archive& a) {
             at(w, folder_of(w, a.tracks, "file", "left.adx" + std::string(61, '.')), a.tracks);
             return archive(true, items_table(), "left.adx" + std::string(61, '.'), 0).content;
         }},
        {"an outer table appended", false,
         [&](workspace& w, const archive& a) {
             const utf_appended_table appended =
                 at(w, folder_of(w, archive::items, "label", std::string(40, 'x')), archive::items, {false, true});
             EXPECT_EQ(appended.from, file_position{archive::items});
             EXPECT_EQ(appended.to, file_position{0x3000});
             return archive::appended(a.content, bytes_of(items_table("second", std::string(40, 'x'))));
         }},
        {"the outer table of a nested table that grows appended", false,
         [&](workspace& w, const archive& a) {
             const utf_appended_table appended = at(w, folder_of(w, a.tracks, "file", "left.adx"), a.tracks, {false, true});
             EXPECT_EQ(appended.from, file_position{archive::bank});
             EXPECT_EQ(appended.to, file_position{0x3000});
             EXPECT_EQ(checked_problems(w.file, 0x3000), 0u);
             return archive::appended(a.content, bytes_of(archive::bank_table("left.adx")));
         }},
        {"--force: the offset forgotten replaces the file whole", false,
         [&](workspace& w, const archive&) {
             const fs::path dir = folder_of(w, archive::items, "label", "one");
             EXPECT_EQ(report_of([&] { pack_utf(dir.string().c_str(), w.file.string().c_str(), true); }), "");
             return bytes_of(items_table("second", "one"));
         }},
        {"--force: into another table's place", false,
         [&](workspace& w, const archive& a) {
             at(w, w.extract("dir", archive::items), archive::bank, {true, false});
             bytes expected = a.content;
             archive::pad(expected, archive::bank, archive::place(expected, archive::bank, bytes_of(items_table())),
                          a.bank_extent - a.items_extent);
             return expected;
         }},
        {"--force: another file's folder", false,
         [&](workspace& w, const archive& a) {
             const fs::path elsewhere = w.scratch.path / "other.bin";
             EXPECT_TRUE(write_file(elsewhere.string(), archive(false, items_table("2nd")).content));
             at(w, w.extract("dir", archive::items, elsewhere), archive::items, {true, false});
             bytes expected = a.content;
             archive::pad(expected, archive::items, archive::place(expected, archive::items, bytes_of(items_table("2nd"))),
                          3);
             return expected;
         }},
    };
    for (const taken& c : cases) {
        SCOPED_TRACE(c.what);
        const archive a(c.roomy);
        workspace w(a.content);
        const bytes expected = c.write(w, a);
        EXPECT_TRUE(file_bytes(w.file) == expected);
        w.expect_no_stray_files();
    }
}

// Bank alone in its file, roomy, whose second row's cell names bytes of
// the first row's table: the whole of it (both cells grow with it), or a
// part (refused, as the two cannot both keep their bytes).
TEST(WriteBack, CellsThatNameTheGrowingTableGrowWithItOrAreRefused)
{
    const auto bank_file = [](const std::string& first_track, std::size_t second_offset, std::size_t second_size,
                              std::size_t padding) {
        table bank("Bank");
        bank.column(0x5b, "cell");
        bank.row({data(archive::tracks_table(first_track))})
            .row({data_at(static_cast<std::uint32_t>(second_offset), static_cast<std::uint32_t>(second_size))})
            .row({data(bytes{'t', 'a', 'i', 'l'})});
        bytes content = bytes_of(bank);
        content.resize(content.size() + padding);
        archive::pad(content, 0, content.size() - padding, padding);
        return content;
    };
    const std::size_t tracks_extent = bytes_of(archive::tracks_table("l.adx")).size();
    const bytes shared = bank_file("l.adx", 0, tracks_extent, archive::room);
    const bytes overlapping = bank_file("l.adx", 4, 8, archive::room);
    const std::size_t tracks = 8 + be_32(shared, at_data_offset);
    for (const bool share : {true, false}) {
        SCOPED_TRACE(share ? "the same table" : "a part of it");
        workspace w(share ? shared : overlapping);
        const fs::path dir = w.extract("tracks", tracks);
        edit(dir, "file", "left.adx");
        const std::string report =
            report_of([&] { pack_utf_at(dir.string().c_str(), w.file.string().c_str(), static_cast<file_position>(tracks)); });
        if (share) {
            EXPECT_EQ(report, "");
            w.expected = bank_file("left.adx", 0, tracks_extent + 3, archive::room - 3);
        } else {
            EXPECT_TRUE(text_matches(report, "^rowgrid:[0-9]+:pack_utf: .*box\\.bin: the data cell at " + hex(tracks + 4) +
                                                 " of the table at 0x0 overlaps the cell of the table at " + hex(tracks) +
                                                 ", which grows: the table cannot be written there$"));
        }
        EXPECT_TRUE(file_bytes(w.file) == w.expected);
        w.expect_no_stray_files();
    }
}

// A table two levels down that grows: the growth goes up the tables that
// hold it until zero bytes after a holder's last cell take it, there in
// the middle one, or else in the outer one.
TEST(WriteBack, GrowthGoesUpToTheHolderWithRoom)
{
    // Outer's first cell holds Middle, laid out and then padded as given;
    // Middle's first cell holds Inner.
    const auto outer_file = [](const std::string& inner_text, std::size_t middle_padding, std::size_t outer_padding) {
        table inner("Inner");
        inner.column(0x5a, "text");
        inner.row({text(inner_text)});
        table middle("Middle");
        middle.column(0x5b, "cell").column(0x5a, "text");
        middle.row({data(inner), text("m")}).row({data(bytes{'m', 'i', 'd'}), text("n")});
        bytes middle_bytes = bytes_of(middle);
        middle_bytes.resize(middle_bytes.size() + middle_padding);
        archive::pad(middle_bytes, 0, middle_bytes.size() - middle_padding, middle_padding);
        table outer("Outer");
        outer.column(0x5b, "cell");
        outer.row({data(middle_bytes)}).row({data(bytes{'o', 'u', 't'})});
        bytes content = bytes_of(outer);
        content.resize(content.size() + outer_padding);
        archive::pad(content, 0, content.size() - outer_padding, outer_padding);
        return content;
    };
    struct growth_case {
        const char* what;
        std::size_t middle_padding, outer_padding;
        std::size_t middle_padding_after, outer_padding_after;
    };
    for (const growth_case& c : std::vector<growth_case>{{"the middle table has room", 16, 0, 13, 0},
                                                          {"the outer table has room", 0, 16, 0, 13},
                                                          {"each has some", 2, 16, 0, 15}}) {
        SCOPED_TRACE(c.what);
        const bytes before = outer_file("abc", c.middle_padding, c.outer_padding);
        const std::size_t middle = 8 + be_32(before, at_data_offset);
        const std::size_t inner = middle + 8 + be_32(before, middle + at_data_offset);
        workspace w(before);
        const fs::path dir = w.extract("inner", inner);
        edit(dir, "text", "abcdef");
        EXPECT_EQ(report_of([&] { pack_utf_at(dir.string().c_str(), w.file.string().c_str(), position(inner)); }), "");
        w.expected = outer_file("abcdef", c.middle_padding_after, c.outer_padding_after);
        EXPECT_TRUE(file_bytes(w.file) == w.expected);
        EXPECT_EQ(checked_problems(w.file, 0), 0u);
    }
}

} // namespace
