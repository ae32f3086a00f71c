// What the packer reads and writes besides the document's values: the
// target is none of its sources and keeps its mode and its link, the
// document must be a regular file, reports show document text escaped for
// a terminal, and DIR changed between the parse and the read is not
// followed outside.
#include "rowgrid_pack_files.h"
#include "rowgrid.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace utf_builder;
using test_support::caught_report;
using test_support::handler_scope;
using test_support::names_in;
using test_support::read_text;
using test_support::scratch_folder;
using test_support::text_matches;
namespace fs = std::filesystem;

const std::string blob_document =
    R"({"name": "T", "columns": [{"name": "d", "type": 91}], "rows": [{"d": {"file": "c.bin"}}]})";

void write_text(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The report of a pack that fails, caught; empty when it succeeds.
std::string report_of_pack(const fs::path& dir, const fs::path& file, bool force = false)
{
    const handler_scope scope;
    try {
        pack_utf(dir.string().c_str(), file.string().c_str(), force);
    } catch (const caught_report& report) {
        return report.text;
    }
    return {};
}

// Packing onto the document or a cell file it names would replace the
// pack's own source: refused, by whatever name the target is given.
TEST(PackTargets, TheTargetIsNoneOfTheSources)
{
    struct target_case {
        const char* what;
        std::string target;  // within the scratch folder
        std::string link;    // made to name the target: "hard" or "soft", or none
        std::string to;      // what the link names, within the scratch folder
        std::string report = "is the file that the pack would write";
    };
    const std::vector<target_case> cases = {
        {"the document", "dir/table.json", "", ""},
        {"a cell file", "dir/c.bin", "", ""},
#ifndef _WIN32
        {"a link to the document", "doc.utf", "soft", "dir/table.json"},
        // No file of two names is replaced, a source or not.
        {"a second name of a cell file", "cell.utf", "hard", "dir/c.bin", "has 2 names \\(hard links\\)"},
#endif
    };
    for (const target_case& c : cases) {
        SCOPED_TRACE(c.what);
        const scratch_folder scratch;
        write_text(scratch.path / "dir" / "table.json", blob_document);
        write_text(scratch.path / "dir" / "c.bin", "cellbytes");
        if (c.link == "soft")
            fs::create_symlink(scratch.path / c.to, scratch.path / c.target);
        else if (c.link == "hard")
            fs::create_hard_link(scratch.path / c.to, scratch.path / c.target);
        // Not even --force writes there.
        EXPECT_TRUE(text_matches(report_of_pack(scratch.path / "dir", scratch.path / c.target, true),
                                 "^rowgrid:[0-9]+:pack_utf: .*" + c.report + ".*$"));
        EXPECT_EQ(read_text((scratch.path / "dir" / "table.json").string()), blob_document);
        EXPECT_EQ(read_text((scratch.path / "dir" / "c.bin").string()), "cellbytes");
        EXPECT_EQ(names_in(scratch.path / "dir"), (std::vector<std::string>{"c.bin", "table.json"}));
    }
}

#ifndef _WIN32
TEST(PackTargets, ADocumentThatIsNoRegularFileIsRefused)
{
    const scratch_folder scratch;
    fs::create_directories(scratch.path / "dir");
    // A FIFO that nothing writes to: opening it to read would wait forever.
    ASSERT_EQ(::mkfifo((scratch.path / "dir" / "table.json").c_str(), 0600), 0);
    EXPECT_TRUE(text_matches(report_of_pack(scratch.path / "dir", scratch.path / "out.utf"),
                             "^rowgrid:[0-9]+:pack_utf: .*table\\.json: not a regular file$"));
    fs::remove(scratch.path / "dir" / "table.json");
    fs::create_directories(scratch.path / "dir" / "table.json");
    EXPECT_TRUE(text_matches(report_of_pack(scratch.path / "dir", scratch.path / "out.utf"),
                             "^rowgrid:[0-9]+:pack_utf: .*table\\.json: not a regular file$"));
    EXPECT_FALSE(fs::exists(scratch.path / "out.utf"));
}

// An existing target is replaced with its permission bits, and a link is
// written through: its target gets the table, and the link stays a link.
TEST(PackTargets, AnExistingTargetKeepsItsModeAndItsLink)
{
    const scratch_folder scratch;
    write_text(scratch.path / "dir" / "table.json", blob_document);
    write_text(scratch.path / "dir" / "c.bin", "cellbytes");
    write_text(scratch.path / "elsewhere" / "real.utf", "ORIGINAL");
    ::chmod((scratch.path / "elsewhere" / "real.utf").c_str(), 0640);
    fs::create_symlink(scratch.path / "elsewhere" / "real.utf", scratch.path / "link.utf");
    write_text(scratch.path / "private.utf", "OLD");
    ::chmod((scratch.path / "private.utf").c_str(), 0600);

    const auto mode_of = [](const fs::path& path) {
        struct stat status {};
        ::stat(path.c_str(), &status);
        return status.st_mode & 07777;
    };
    for (const char* target : {"link.utf", "private.utf", "new.utf"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(report_of_pack(scratch.path / "dir", scratch.path / target, true), "");
        EXPECT_TRUE(read_text((scratch.path / target).string()).starts_with("@UTF"));
    }
    EXPECT_TRUE(fs::is_symlink(scratch.path / "link.utf"));
    EXPECT_TRUE(read_text((scratch.path / "elsewhere" / "real.utf").string()).starts_with("@UTF"));
    EXPECT_EQ(mode_of(scratch.path / "elsewhere" / "real.utf"), 0640u);
    EXPECT_EQ(mode_of(scratch.path / "private.utf"), 0600u);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(scratch.path / "new.utf"), 0666u & ~mask);
    EXPECT_EQ(names_in(scratch.path), (std::vector<std::string>{"dir", "elsewhere", "link.utf", "new.utf", "private.utf"}));
}
#endif

// Document text in a report reaches a terminal: control bytes, C1 controls
// as UTF-8 has them and DEL are shown as escapes, wherever the text stands.
TEST(PackTargets, ReportsShowDocumentTextEscaped)
{
    struct text_case {
        const char* what;
        std::string document;
        std::string report;  // after "DIR/table.json: "
    };
    const std::vector<text_case> cases = {
        {"a row key",
         R"({"name": "T", "columns": [{"name": "v", "type": 80}], "rows": [{"\u001b]0;X\u0007\u009b2J": 1}]})",
         R"(rows\[0\]\["\\x1b\]0;X\\x07\\xc2\\x9b2J"\]: names no column .*)"},
        {"a cell file",
         R"({"name": "T", "columns": [{"name": "d", "type": 91}], "rows": [{"d": {"file": "\u009b2J.bin"}}]})",
         R"(rows\[0\]\.d\.file: .*\\xc2\\x9b2J\.bin.*)"},
        {"the parser's last read", "{\"name\":\"T\x7f\xc2\x9b" "2J",
         R"(parse error at line 1, column [0-9]+: .*T\\x7f\\xc2\\x9b2J.*)"},
        {"a key with a quote", R"({"name": "T", "columns": [{"name": "v", "type": 80}], "rows": [{"a\"b": 1}]})",
         R"(rows\[0\]\["a\\"b"\]: names no column .*)"},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.what);
        const scratch_folder scratch;
        write_text(scratch.path / "table.json", c.document);
        const std::string report = report_of_pack(scratch.path, scratch.path / "out.utf");
        EXPECT_TRUE(text_matches(report, "^rowgrid:[0-9]+:pack_utf: .*table\\.json: " + c.report + "$"));
        for (const char byte : report)
            EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) << static_cast<int>(byte);
        EXPECT_EQ(report.find("\xc2\x9b"), std::string::npos);
    }
}

#ifndef _WIN32
// DIR changed after the parse, just before the cell file is read: a link or
// a FIFO put in the file's place, or in a folder's on its way, is refused,
// and DIR itself moved away for a link to a folder outside is not followed,
// since its files are read from the folder held since the pack began.
// Nothing of the folder outside comes into the table.
TEST(PackTargets, DirChangedBetweenTheParseAndTheReadIsNotFollowedOutside)
{
    struct swap_case {
        const char* what;
        std::string file;  // as the document names it
        std::function<void(const fs::path& scratch)> swap;
        std::string report;  // after "DIR/table.json: rows[0].d.file: ", or none: packed
    };
    const std::vector<swap_case> cases = {
        {"the cell file for a link to a file outside", "c.bin",
         [](const fs::path& scratch) {
             fs::remove(scratch / "dir" / "c.bin");
             fs::create_symlink(scratch / "outside" / "c.bin", scratch / "dir" / "c.bin");
         },
         "refused: .*c\\.bin is a link, which is not followed"},
        {"a folder on its way for a link to a folder outside", "sub/c.bin",
         [](const fs::path& scratch) {
             fs::remove_all(scratch / "dir" / "sub");
             fs::create_directory_symlink(scratch / "outside", scratch / "dir" / "sub");
         },
         "refused: .*sub/c\\.bin passes through a link, which is not followed"},
        {"the cell file for a FIFO", "c.bin",
         [](const fs::path& scratch) {
             fs::remove(scratch / "dir" / "c.bin");
             ASSERT_EQ(::mkfifo((scratch / "dir" / "c.bin").c_str(), 0600), 0);
         },
         ".*c\\.bin: not a regular file"},
        {"DIR for a link to a folder outside", "c.bin",
         [](const fs::path& scratch) {
             fs::rename(scratch / "dir", scratch / "moved");
             fs::create_directory_symlink(scratch / "outside", scratch / "dir");
         },
         ""},
    };
    struct hook_scope {
        ~hook_scope() { utf_pack::before_cell_files_are_read = nullptr; }
    } const hook;
    for (const swap_case& c : cases) {
        SCOPED_TRACE(c.what);
        const scratch_folder scratch;
        write_text(scratch.path / "dir" / "table.json",
                   R"({"name": "T", "columns": [{"name": "d", "type": 91}], "rows": [{"d": {"file": ")" + c.file +
                       R"("}}]})");
        write_text(scratch.path / "dir" / c.file, "cellbytes");
        write_text(scratch.path / "outside" / "c.bin", "OUTSIDE!!");
        bool swapped = false;
        utf_pack::before_cell_files_are_read = [&] {
            if (!std::exchange(swapped, true))
                c.swap(scratch.path);
        };
        const std::string report = report_of_pack(scratch.path / "dir", scratch.path / "out.utf");
        EXPECT_TRUE(swapped);
        if (c.report.empty()) {
            EXPECT_EQ(report, "");
            EXPECT_NE(read_text((scratch.path / "out.utf").string()).find("cellbytes"), std::string::npos);
        } else {
            EXPECT_TRUE(text_matches(report, "^rowgrid:[0-9]+:pack_utf: .*table\\.json: rows\\[0\\]\\.d\\.file: " +
                                                 c.report + "$"));
            EXPECT_FALSE(fs::exists(scratch.path / "out.utf"));
        }
        EXPECT_EQ(read_text((scratch.path / "out.utf").string()).find("OUTSIDE"), std::string::npos);
    }
}
#endif


#ifndef _WIN32
// The pack of dir into a file of its own, as a reference.
std::string packed_alone(const fs::path& dir, const fs::path& scratch)
{
    EXPECT_EQ(report_of_pack(dir, scratch / "alone.utf"), "");
    const std::string bytes = read_text((scratch / "alone.utf").string());
    fs::remove(scratch / "alone.utf");
    return bytes;
}

// The report of a write-back at offset, caught; empty when it succeeds.
std::string report_of_write_back(const fs::path& dir, const fs::path& file, file_position offset)
{
    const handler_scope scope;
    try {
        pack_utf_at(dir.string().c_str(), file.string().c_str(), offset);
    } catch (const caught_report& report) {
        return report.text;
    }
    return {};
}

struct hook_scope {
    ~hook_scope() { utf_pack::before_cell_files_are_read = nullptr; }
};

// FILE's folder moved away mid-pack, a link to another folder put in its
// place: the new file is made, linked and renamed within the folder held
// since the start, which now stands at the name it was moved to, and the
// other folder's file of FILE's name stays as it was.
TEST(PackTargets, TheTargetsFolderSwappedForALinkMidPackIsNotFollowed)
{
    for (const bool write_back : {false, true}) {
        SCOPED_TRACE(write_back ? "a write-back" : "a pack");
        const scratch_folder scratch;
        const fs::path dir = scratch.path / "dir", folder = scratch.path / "D", file = folder / "out.utf";
        write_text(dir / "table.json", blob_document);
        write_text(dir / "c.bin", "OLDBYTES!");
        write_text(scratch.path / "victim" / "out.utf", "VICTIM'S OWN FILE");
        fs::create_directories(folder);
        // A container of the table and a tail, whose table the write-back
        // replaces by one of the same size.
        const std::string old_table = packed_alone(dir, scratch.path);
        write_text(dir / "c.bin", "cellbytes");
        const std::string new_table = packed_alone(dir, scratch.path);
        ASSERT_EQ(old_table.size(), new_table.size());
        if (write_back)
            write_text(file, old_table + "TAIL");
        const hook_scope hook;
        bool swapped = false;
        utf_pack::before_cell_files_are_read = [&] {
            if (std::exchange(swapped, true))
                return;
            fs::rename(folder, scratch.path / "D.moved");
            fs::create_directory_symlink(scratch.path / "victim", folder);
        };
        EXPECT_EQ(write_back ? report_of_write_back(dir, file, 0) : report_of_pack(dir, file), "");
        EXPECT_TRUE(swapped);
        EXPECT_EQ(read_text((scratch.path / "victim" / "out.utf").string()), "VICTIM'S OWN FILE");
        EXPECT_EQ(names_in(scratch.path / "victim"), (std::vector<std::string>{"out.utf"}));
        EXPECT_EQ(read_text((scratch.path / "D.moved" / "out.utf").string()), new_table + (write_back ? "TAIL" : ""));
        EXPECT_EQ(names_in(scratch.path / "D.moved"), (std::vector<std::string>{"out.utf"}));
    }
}

// FILE changed by a writer that takes no lock while its copy is written:
// nothing is put in its place, FILE keeps what that writer left, and no
// file of the pack's stays beside it.
TEST(PackTargets, ATargetChangedWhileItsCopyIsWrittenIsNotReplaced)
{
    struct change_case {
        const char* what;
        std::function<void(const fs::path& file)> change;
    };
    const std::vector<change_case> cases = {
        {"a byte of the extent, with its size and time of change as they were",
         [](const fs::path& file) {
             struct stat before {};
             ::stat(file.c_str(), &before);
             std::fstream(file, std::ios::binary | std::ios::in | std::ios::out).seekp(20).put('#');
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, file.c_str(), times, 0);
         }},
        {"bytes appended", [](const fs::path& file) { std::ofstream(file, std::ios::binary | std::ios::app) << "MORE"; }},
        {"another file put at its name",
         [](const fs::path& file) {
             const std::string bytes = read_text(file.string());
             write_text(file.string() + ".new", bytes);
             fs::rename(file.string() + ".new", file);
         }},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.what);
        const scratch_folder scratch;
        const fs::path dir = scratch.path / "dir", file = scratch.path / "D" / "out.utf";
        write_text(dir / "table.json", blob_document);
        write_text(dir / "c.bin", "cellbytes");
        write_text(file, packed_alone(dir, scratch.path) + "TAIL");
        const hook_scope hook;
        std::string left;
        utf_pack::before_cell_files_are_read = [&] {
            if (!left.empty())
                return;
            c.change(file);
            left = read_text(file.string());
        };
        EXPECT_TRUE(text_matches(report_of_write_back(dir, file, 0),
                                 "^rowgrid:[0-9]+:pack_utf: .*out\\.utf: changed by another program while its copy "
                                 "was written: nothing is written \\(run again\\)$"));
        ASSERT_FALSE(left.empty());
        EXPECT_EQ(read_text(file.string()), left);
        EXPECT_EQ(names_in(scratch.path / "D"), (std::vector<std::string>{"out.utf"}));
    }
}
#endif

} // namespace
