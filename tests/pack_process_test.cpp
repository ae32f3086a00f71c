// The packer as a process: one killed while it writes leaves its target as
// it was and no file of its own behind; a table written back into a file
// changes the bytes of its extent only, as cmp sees it. POSIX: signals,
// /proc and cmp.
#include "platform.h"
#include "rowgrid_pack_output.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <random>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace utf_builder;
using test_support::names_in;

struct scratch {
    fs::path path = fs::temp_directory_path() / ("rowlens-pack-" + std::to_string(::getpid()));
    scratch() { fs::remove_all(path); fs::create_directories(path); }
    ~scratch() { fs::remove_all(path); }
};

pid_t start(const std::vector<std::string>& args, const fs::path& errors = "/dev/null")
{
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(ROWLENS_BINARY));
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        std::freopen(errors.c_str(), "w", stderr);
        ::execv(ROWLENS_BINARY, argv.data());
        ::_exit(127);
    }
    return child;
}

// Whether the process holds a file below folder open, other than below skip.
bool writes_below(pid_t process, const fs::path& folder, const fs::path& skip)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(process) + "/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with(folder.string() + "/") && !target.starts_with(skip.string() + "/"))
            return true;
    }
    return false;
}

// Waits, for up to ten seconds, until the child is midway, then stops it
// with signal; a child that never got there is a failure of its own.
void signal_midway(pid_t child, int signal, const std::function<bool()>& midway)
{
    bool seen = false;
    for (int wait = 0; wait < 20000 && !seen; ++wait) {
        seen = midway();
        if (!seen)
            ::usleep(500);
    }
    ::kill(child, seen ? signal : SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
}

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct run_result {
    int status = -1;
    std::string err;
};

run_result run(const std::vector<std::string>& args, const fs::path& scratch_path)
{
    const fs::path errors = scratch_path / "stderr.txt";
    int status = 0;
    ::waitpid(start(args, errors), &status, 0);
    run_result result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(errors)};
    fs::remove(errors);
    return result;
}

std::string hex(file_position position)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(position));
    return text;
}

bool same_bytes(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A container of random bytes that holds the items table at 0x1000 and a
// table with one nested in its data cell at 0x3000, each of its own extent.
struct container {
    std::string bytes;
    file_position items = 0x1000, outer = 0x3000, inner = 0;
    std::uint64_t items_extent = 0, outer_extent = 0, inner_extent = 0;

    container()
    {
        table items_table("Items");
        items_table.column(0x52, "id").column(0x5a, "label");
        items_table.row({number(1), text("first")}).row({number(2), text("second")});
        table inner_table("Inner");
        inner_table.column(0x50, "v").column(0x5a, "word");
        inner_table.row({number(7), text("seven")});
        table outer_table("Outer");
        outer_table.column(0x5b, "cell").column(0x52, "n");
        outer_table.row({data(inner_table), number(3)});
        std::mt19937 random(5);
        bytes.resize(0x5000);
        for (char& c : bytes)
            c = static_cast<char>(random());
        const auto place = [&](const table& t, file_position at) {
            const std::vector<std::uint8_t> b = bytes_of(t);
            std::copy(b.begin(), b.end(), bytes.begin() + at);
            return b.size();
        };
        items_extent = place(items_table, items);
        outer_extent = place(outer_table, outer);
        inner_extent = inner_table.size();
        inner = outer + static_cast<file_position>(outer_extent - inner_extent);
    }
};

void write_bytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Changes a text of table.json in dir.
void edit_label(const fs::path& dir, const std::string& key, const std::string& text)
{
    std::ifstream in(dir / "table.json", std::ios::binary);
    json document = json::parse(in);
    document["rows"][0][key] = text;
    std::ofstream(dir / "table.json", std::ios::binary) << document.dump();
}

// Extract, edit, write back at the offset: the extent holds the edit, the
// rest zero-filled, and every byte outside it is as it was, as cmp sees it;
// a table too large for the extent is refused with both sizes, and leaves
// the file as it was.
TEST(PackProcess, WrittenBackWithinTheExtentOnly)
{
    const container box;
    struct write_case {
        const char* what;
        file_position offset;
        std::uint64_t extent;
        std::string key, text;
        bool fits;
        std::string refusal;  // of a table that does not fit: the table named and its room
    };
    const std::string outer_room = "the table \"Outer\" at 0x3000, which holds the table at " + hex(box.inner) +
                                   ", does not fit its " + std::to_string(box.outer_extent) + " bytes";
    const std::vector<write_case> cases = {
        {"a shorter text", box.items, box.items_extent, "label", "1st", true, ""},
        {"the same text", box.items, box.items_extent, "label", "first", true, ""},
        {"a nested table", box.inner, box.inner_extent, "word", "VII", true, ""},
        {"a longer text", box.items, box.items_extent, "label", std::string(300, 'x'), false,
         "does not fit the " + std::to_string(box.items_extent) + " bytes"},
        // The outer table ends with the nested one: it has no room to grow.
        {"a longer nested text", box.inner, box.inner_extent, "word", "seventy-seven", false, outer_room},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.what);
        const scratch s;
        const fs::path file = s.path / "box.bin";
        const fs::path original = s.path / "original.bin";
        write_bytes(file, box.bytes);
        write_bytes(original, box.bytes);
        const std::string at = std::to_string(c.offset);
        ASSERT_EQ(run({"--extract", (s.path / "work").string(), file.string(), at}, s.path).status, 0);
        edit_label(s.path / "work", c.key, c.text);
        const run_result packed = run({"--pack", (s.path / "work").string(), file.string(), at}, s.path);
        const std::string f = file.string(), o = original.string();
        const std::string end = std::to_string(c.offset + static_cast<file_position>(c.extent));
        if (!c.fits) {
            EXPECT_EQ(packed.status, 1);
            EXPECT_NE(packed.err.find(c.refusal), std::string::npos) << packed.err;
            EXPECT_NE(packed.err.find("it takes "), std::string::npos) << packed.err;
            EXPECT_TRUE(same_bytes("cmp " + o + " " + f));
            continue;
        }
        ASSERT_EQ(packed.status, 0) << packed.err;
        EXPECT_TRUE(same_bytes("cmp -n " + at + " " + o + " " + f));
        EXPECT_TRUE(same_bytes("cmp -i " + end + " " + o + " " + f));
        EXPECT_EQ(fs::file_size(file), box.bytes.size());
        // The edit lands, and the tables around it still list.
        ASSERT_EQ(run({"--extract", (s.path / "again").string(), f, at}, s.path).status, 0);
        std::ifstream in(s.path / "again" / "table.json", std::ios::binary);
        EXPECT_EQ(json::parse(in)["rows"][0][c.key], c.text);
        EXPECT_EQ(run({"--check", f, std::to_string(box.outer)}, s.path).status, 0);
        // What the new table leaves of the extent is zero.
        const std::string written = read_all(file);
        const std::uint64_t size =
            (std::uint64_t{static_cast<unsigned char>(written[static_cast<std::size_t>(c.offset) + 4])} << 24 |
             std::uint64_t{static_cast<unsigned char>(written[static_cast<std::size_t>(c.offset) + 5])} << 16 |
             std::uint64_t{static_cast<unsigned char>(written[static_cast<std::size_t>(c.offset) + 6])} << 8 |
             std::uint64_t{static_cast<unsigned char>(written[static_cast<std::size_t>(c.offset) + 7])}) + 8;
        EXPECT_LE(size, c.extent);
        EXPECT_EQ(written.substr(static_cast<std::size_t>(c.offset) + size, c.extent - size),
                  std::string(c.extent - size, '\0'));
    }
}

// Every table that --scan --extract took out, put back in one step: the
// edited one lands, the other comes back byte for byte, and nothing outside
// the two extents moves.
TEST(PackProcess, EveryScannedTablePutBack)
{
    const container box;
    const scratch s;
    const fs::path file = s.path / "box.bin";
    const fs::path original = s.path / "original.bin";
    write_bytes(file, box.bytes);
    write_bytes(original, box.bytes);
    ASSERT_EQ(run({"--scan", "--extract", (s.path / "all").string(), file.string()}, s.path).status, 0);
    std::ifstream scan_file(s.path / "all" / "scan.json", std::ios::binary);
    const json scan = json::parse(scan_file);
    ASSERT_EQ(scan["tables"].size(), 2u);
    EXPECT_EQ(scan["tables"][0]["offset"], box.items);
    EXPECT_EQ(scan["tables"][1]["extent"], box.outer_extent);
    edit_label(s.path / "all" / scan["tables"][0]["folder"].get<std::string>(), "label", "one");
    const run_result packed = run({"--pack", (s.path / "all").string(), file.string()}, s.path);
    ASSERT_EQ(packed.status, 0) << packed.err;
    const std::string f = file.string(), o = original.string();
    EXPECT_TRUE(same_bytes("cmp -n " + std::to_string(box.items) + " " + o + " " + f));
    EXPECT_TRUE(same_bytes("cmp -i " + std::to_string(box.outer + static_cast<file_position>(box.outer_extent)) + " " +
                           o + " " + f));
    EXPECT_EQ(read_all(file).substr(static_cast<std::size_t>(box.outer), box.outer_extent),
              box.bytes.substr(static_cast<std::size_t>(box.outer), box.outer_extent));
    ASSERT_EQ(run({"--extract", (s.path / "again").string(), f, std::to_string(box.items)}, s.path).status, 0);
    std::ifstream in(s.path / "again" / "table.json", std::ios::binary);
    EXPECT_EQ(json::parse(in)["rows"][0]["label"], "one");

    // The next edit of the folder is taken, the archive holding what the
    // last pack of it wrote; then Items written at its offset from another
    // folder, and edited once more in this one: refused by name and
    // position with the archive as it is, and written with --force.
    edit_label(s.path / "all" / scan["tables"][0]["folder"].get<std::string>(), "label", "two");
    const run_result again = run({"--pack", (s.path / "all").string(), file.string()}, s.path);
    ASSERT_EQ(again.status, 0) << again.err;
    edit_label(s.path / "again", "label", "six");
    ASSERT_EQ(run({"--pack", (s.path / "again").string(), f, std::to_string(box.items)}, s.path).status, 0);
    const std::string changed_elsewhere = read_all(file);
    edit_label(s.path / "all" / scan["tables"][0]["folder"].get<std::string>(), "label", "ten");
    const run_result refused = run({"--pack", (s.path / "all").string(), file.string()}, s.path);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(test_support::text_matches(refused.err, "^rowgrid:[0-9]+:pack_utf: .*scan\\.json: tables\\[0\\]: Items "
                                                        "at 0x1000 changed in the archive since the extraction; "
                                                        "nothing written .*\n$"));
    EXPECT_EQ(read_all(file), changed_elsewhere);
    const run_result forced = run({"--pack", (s.path / "all").string(), file.string(), "--force"}, s.path);
    ASSERT_EQ(forced.status, 0) << forced.err;
    ASSERT_EQ(run({"--extract", (s.path / "third").string(), f, std::to_string(box.items)}, s.path).status, 0);
    std::ifstream third(s.path / "third" / "table.json", std::ios::binary);
    EXPECT_EQ(json::parse(third)["rows"][0]["label"], "ten");
}

// A pack whose cell file takes a while to copy, stopped by each signal
// while its output is open.
TEST(PackProcess, AKilledPackLeavesNothingBehind)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(signal);
        const scratch s;
        fs::create_directories(s.path / "dir");
        std::ofstream(s.path / "dir" / "table.json")
            << R"({"name": "T", "columns": [{"name": "d", "type": 91}], "rows": [{"d": {"file": "big.bin"}}]})";
        std::ofstream(s.path / "dir" / "big.bin").seekp(std::streamoff{1} << 30).put('x');
        std::ofstream(s.path / "out.utf") << "OLD";
        const pid_t child =
            start({"--pack", (s.path / "dir").string(), "--force", (s.path / "out.utf").string()});
        ASSERT_NO_FATAL_FAILURE(signal_midway(child, signal, [&] { return writes_below(child, s.path, s.path / "dir"); }));
        EXPECT_EQ(names_in(s.path), (std::vector<std::string>{"dir", "out.utf"}));
        EXPECT_EQ(read_all(s.path / "out.utf"), "OLD");
    }
}

// Where no file without a name can be made, the packer writes a named one
// beside the target; each signal removes that one too.
TEST(PackProcess, ASignalRemovesTheNamedTemporaryFile)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const scratch s;
        std::ofstream(s.path / "out.utf") << "OLD";
        const pid_t child = ::fork();
        if (child == 0) {
            unnamed_files_allowed = false;
            utf_pack::replacement out;
            utf_pack::open_replacement(out, (s.path / "out.utf").c_str());
            const auto standing = std::distance(fs::directory_iterator(s.path), fs::directory_iterator());
            if (standing != 2)
                ::_exit(3);
            std::raise(signal);
            ::_exit(4);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_EQ(names_in(s.path), (std::vector<std::string>{"out.utf"}));
        EXPECT_EQ(read_all(s.path / "out.utf"), "OLD");
    }
}

// An extraction stopped by each signal while it writes the cells of many
// rows into its stage beside DIR: the signal removes the stage, and DIR
// keeps what it held, which --force would have replaced.
TEST(PackProcess, ASignalDuringExtractionRemovesTheStage)
{
    table many("Many");
    many.column(0x5b, "cell");
    for (std::uint32_t i = 0; i < 20000; ++i)
        many.row({data({'c', static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0})});
    const std::vector<std::uint8_t> many_bytes = bytes_of(many);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const scratch s;
        write_bytes(s.path / "many.utf", std::string(many_bytes.begin(), many_bytes.end()));
        fs::create_directories(s.path / "work");
        std::ofstream(s.path / "work" / "old.txt") << "OLD";
        const pid_t child = start({"--extract", (s.path / "work").string(), "--force", (s.path / "many.utf").string()});
        // Midway: the stage holds the table's folder of cells.
        const auto cells_written = [&] {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(s.path, error))
                if (entry.path().filename().string().starts_with(".work.part-") &&
                    fs::exists(entry.path() / "Many" / "1", error))
                    return true;
            return false;
        };
        ASSERT_NO_FATAL_FAILURE(signal_midway(child, signal, cells_written));
        EXPECT_EQ(names_in(s.path), (std::vector<std::string>{"many.utf", "work"}));
        EXPECT_EQ(names_in(s.path / "work"), (std::vector<std::string>{"old.txt"}));
        EXPECT_EQ(read_all(s.path / "work" / "old.txt"), "OLD");
    }
}

// An application stopped by each signal once its work folder beside the
// output holds the table taken apart: the signal removes the folder, and no
// output is made.
TEST(PackProcess, ASignalDuringApplicationRemovesItsWorkFolder)
{
    table many("Many");
    many.column(0x54, "id").column(0x5b, "cell");
    for (std::uint32_t i = 0; i < 3000; ++i)
        many.row({number(i), data({'c', static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0})});
    const std::vector<std::uint8_t> many_bytes = bytes_of(many);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const scratch s;
        write_bytes(s.path / "many.utf", std::string(many_bytes.begin(), many_bytes.end()));
        write_bytes(s.path / "patch.json",
                    R"({"changes":[{"path":"Many[5].id","kind":"cell_changed","at":[{"table":"Many","row":5,"new_row":5,)"
                    R"("column":"id"}],"old":5,"new":6}]})");
        const pid_t child = start({"--apply", (s.path / "patch.json").string(), "--output", (s.path / "out.utf").string(),
                                   (s.path / "many.utf").string()});
        // Midway: the table is taken apart into the work folder.
        const auto taken_apart = [&] {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(s.path, error))
                if (entry.path().filename().string().starts_with("out.utf.apply-") &&
                    fs::exists(entry.path() / "table.json", error))
                    return true;
            return false;
        };
        ASSERT_NO_FATAL_FAILURE(signal_midway(child, signal, taken_apart));
        EXPECT_EQ(names_in(s.path), (std::vector<std::string>{"many.utf", "patch.json"}));
    }
}

} // namespace
