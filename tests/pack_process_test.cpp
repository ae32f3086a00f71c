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

#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using rowlens_platform::unnamed_files_allowed;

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

// in_child runs in the child before the exec: a limit, a signal's disposition, a user.
pid_t start(const std::vector<std::string>& args, const fs::path& errors = "/dev/null",
            const std::function<void()>& in_child = {})
{
    // What the parent's streams hold would be written again by the child's.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(ROWLENS_BINARY));
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        std::freopen(errors.c_str(), "w", stderr);
        if (in_child)
            in_child();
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
    int status = -1;  // the exit status; -1 when a signal ended it
    std::string err;
    int wait_status = 0;
    bool timed_out = false;  // killed after ten seconds
};

// errors is written outside the folders that the tests look at.
run_result run(const std::vector<std::string>& args, const fs::path& scratch_path,
               const std::function<void()>& in_child = {})
{
    const fs::path errors = scratch_path / "stderr.txt";
    const pid_t child = start(args, errors, in_child);
    int status = 0;
    bool timed_out = true;
    for (int wait = 0; wait < 10000 && timed_out; ++wait) {
        if (::waitpid(child, &status, WNOHANG) == child)
            timed_out = false;
        else
            ::usleep(1000);
    }
    if (timed_out) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    run_result result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(errors), status, timed_out};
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


// A signal that was ignored when rowlens started (nohup, trap '') stays
// ignored: the extraction that it reaches midway runs to its end.
TEST(PackProcess, AnIgnoredSignalStaysIgnored)
{
    table many("Many");
    many.column(0x5b, "cell");
    for (std::uint32_t i = 0; i < 5000; ++i)
        many.row({data({'c', static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0})});
    const std::vector<std::uint8_t> many_bytes = bytes_of(many);
    for (const int signal : {SIGHUP, SIGXFSZ}) {
        SCOPED_TRACE(signal);
        const scratch s;
        write_bytes(s.path / "many.utf", std::string(many_bytes.begin(), many_bytes.end()));
        const pid_t child = start({"--extract", (s.path / "work").string(), (s.path / "many.utf").string()}, "/dev/null",
                                  [signal] { std::signal(signal, SIG_IGN); });
        bool seen = false;
        for (int wait = 0; wait < 20000 && !seen; ++wait) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(s.path, error))
                seen = seen || (entry.path().filename().string().starts_with(".work.part-") &&
                                fs::exists(entry.path() / "Many" / "1", error));
            if (!seen)
                ::usleep(500);
        }
        ::kill(child, signal);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(seen);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(names_in(s.path), (std::vector<std::string>{"many.utf", "work"}));
        EXPECT_TRUE(fs::exists(s.path / "work" / "Many" / "4999"));
    }
}

// What stands at a path, so that any change shows: its kind and mode, owner,
// names, device numbers and inode, and the bytes of a file or the names in
// a folder.
std::string state_of(const fs::path& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return "nothing";
    std::string state = "mode " + std::to_string(status.st_mode) + " owner " + std::to_string(status.st_uid) + ":" +
                        std::to_string(status.st_gid) + " links " + std::to_string(status.st_nlink) + " device " +
                        std::to_string(status.st_rdev) + " inode " + std::to_string(status.st_ino);
    if (S_ISREG(status.st_mode))
        state += " bytes " + read_all(path);
    if (S_ISDIR(status.st_mode))
        for (const std::string& name : names_in(path))
            state += " " + name + "=" +
                     (fs::is_regular_file(fs::symlink_status(path / name)) ? read_all(path / name) : "");
    return state;
}

constexpr uid_t nobody = 65534;

// The child runs as nobody, where the tests run as root.
void become_nobody()
{
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
        ::_exit(126);
}

const std::string empty_patch = R"({"changes": []})";

// A target that is no regular file of the user's own, for each way of
// writing one: a pack of a whole table, a write-back at an offset, and
// --apply --output. Each is refused by its name before anything is opened
// for writing; the target, and everything beside it, stays as it was.
TEST(PackProcess, HostileTargetsAreRefusedAndLeftAsTheyWere)
{
    table items_table("Items");
    items_table.column(0x52, "id").column(0x5a, "label");
    items_table.row({number(1), text("first")});
    const std::vector<std::uint8_t> items_bytes = bytes_of(items_table);
    const std::string items(items_bytes.begin(), items_bytes.end());
    const bool root = ::geteuid() == 0;
    // The cases run as nobody need the tool and the scratch folder to be
    // reachable by nobody, which a build under a private home is not.
    const bool nobody_reaches = [&] {
        const scratch s;
        write_bytes(s.path / "probe.utf", items);
        ::chmod(s.path.c_str(), 0777);
        return run({"--check", (s.path / "probe.utf").string()}, s.path, become_nobody).status == 0;
    }();

    struct hostile_target {
        const char* what;
        // Makes the target t in folder w; false where this user cannot make one.
        std::function<bool(const fs::path& w, const fs::path& t)> make;
        std::string report;  // after "t: "
        bool as_nobody = false;
    };
    const std::vector<hostile_target> cases = {
        {"a character device (the numbers of /dev/null)",
         [](const fs::path&, const fs::path& t) { return ::mknod(t.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; },
         "not a regular file \\(a character device\\): nothing is written to it"},
        {"a FIFO that nothing reads", [](const fs::path&, const fs::path& t) { return ::mkfifo(t.c_str(), 0666) == 0; },
         "not a regular file \\(a FIFO\\): nothing is written to it"},
        {"a socket",
         [](const fs::path&, const fs::path& t) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", t.c_str());
             const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
             ::close(fd);
             return bound;
         },
         "not a regular file \\(a socket\\): nothing is written to it"},
        {"a folder",
         [](const fs::path&, const fs::path& t) {
             fs::create_directory(t);
             write_bytes(t / "inside.txt", "INSIDE");
             return true;
         },
         "not a regular file \\(a folder\\): nothing is written to it"},
        {"a file of mode 444",
         [&](const fs::path& w, const fs::path& t) {
             write_bytes(t, items);
             ::chmod(t.c_str(), 0444);
             return !root || (::chown(w.c_str(), nobody, nobody) == 0 && ::chown(t.c_str(), nobody, nobody) == 0);
         },
         "this user may not write it \\(mode 0444\\): not replaced", true},
        {"a file with the set-user-ID bit (another owner's, as root)",
         [&](const fs::path&, const fs::path& t) {
             write_bytes(t, items);
             return (!root || ::chown(t.c_str(), nobody, nobody) == 0) && ::chmod(t.c_str(), 04755) == 0;
         },
         "has its set-user-ID or set-group-ID bit \\(mode 4755\\): not replaced"},
        {"a file with the set-group-ID bit",
         [&](const fs::path&, const fs::path& t) {
             write_bytes(t, items);
             return ::chmod(t.c_str(), 02775) == 0;
         },
         "has its set-user-ID or set-group-ID bit \\(mode 2775\\): not replaced"},
        {"a file of another owner that this user may write, whose owner would be lost",
         [&](const fs::path& w, const fs::path& t) {
             write_bytes(t, items);
             ::chmod(t.c_str(), 0666);
             return root && ::chown(w.c_str(), nobody, nobody) == 0;
         },
         "its owner 0 and group 0, which this user cannot give its replacement, would be lost: not replaced", true},
        {"a file of two names",
         [&](const fs::path& w, const fs::path& t) {
             write_bytes(t, items);
             fs::create_hard_link(t, w / "second-name");
             return true;
         },
         "has 2 names \\(hard links\\), which would keep the old bytes: not replaced"},
    };
    const std::vector<std::pair<const char*, std::vector<std::string>>> writes = {
        {"pack", {"--pack", "DIR", "T"}},
        {"write-back", {"--pack", "DIR", "T", "0"}},
        {"apply", {"--apply", "PATCH", "--output", "T", "IN"}},
    };
    for (const hostile_target& c : cases)
        for (const auto& [how, form] : writes) {
            SCOPED_TRACE(std::string(c.what) + ", " + how);
            if (c.as_nobody && root && !nobody_reaches) {
                std::printf("skipped: %s (nobody cannot reach the tool or the scratch folder here)\n", c.what);
                break;
            }
            const scratch s;
            const fs::path in = s.path / "in.utf", dir = s.path / "dir", patch = s.path / "same.json";
            write_bytes(in, items);
            write_bytes(patch, empty_patch);
            ASSERT_EQ(run({"--extract", dir.string(), in.string()}, s.path).status, 0);
            fs::create_directories(s.path / "w");
            const fs::path w = s.path / "w", t = w / "t";
            if (!c.make(w, t)) {
                std::printf("skipped: %s (this user cannot make it)\n", c.what);
                break;
            }
            const std::string before = state_of(w);
            const std::string target_before = state_of(t);
            std::vector<std::string> args;
            for (const std::string& arg : form)
                args.push_back(arg == "DIR" ? dir.string() : arg == "T" ? t.string() : arg == "PATCH" ? patch.string()
                                                         : arg == "IN"  ? in.string()
                                                                        : arg);
            const run_result result = run(args, s.path, c.as_nobody ? become_nobody : std::function<void()>{});
            EXPECT_FALSE(result.timed_out);
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_TRUE(test_support::text_matches(result.err, "^rowgrid:[0-9]+:pack_utf: .*/w/t: " + c.report + "\n$"))
                << result.err;
            EXPECT_EQ(state_of(t), target_before);
            EXPECT_EQ(state_of(w), before);
            EXPECT_EQ(read_all(in), items);
        }
}

#ifdef __linux__
// Root writing back into a file of another user's: the file keeps its
// owner, group and permission bits, and takes the edit.
TEST(PackProcess, AWriteBackKeepsTheOwnerGroupAndMode)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make a file of another owner";
    const container box;
    const scratch s;
    const fs::path file = s.path / "box.bin";
    write_bytes(file, box.bytes);
    ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const std::string at = std::to_string(box.items);
    ASSERT_EQ(run({"--extract", (s.path / "work").string(), file.string(), at}, s.path).status, 0);
    edit_label(s.path / "work", "label", "FIRST");
    const run_result packed = run({"--pack", (s.path / "work").string(), file.string(), at}, s.path);
    ASSERT_EQ(packed.status, 0) << packed.err;
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, nobody);
    EXPECT_EQ(status.st_gid, nobody);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    const std::string written = read_all(file);
    EXPECT_NE(written.find("FIRST"), std::string::npos);
    const std::size_t start = static_cast<std::size_t>(box.items);
    EXPECT_EQ(written.substr(0, start), box.bytes.substr(0, start));
    EXPECT_EQ(written.substr(start + box.items_extent), box.bytes.substr(start + box.items_extent));
}
#endif

// --apply P --output FILE FILE OFFSET, by any name of FILE: the table alone
// would replace the container that holds it. Refused, naming both, and
// FILE stays as it was.
TEST(PackProcess, ApplyRefusesAnOutputThatIsItsInput)
{
    const container box;
    struct name_case {
        const char* what;
        std::function<fs::path(const fs::path& folder, const fs::path& file)> name;
    };
    const std::vector<name_case> cases = {
        {"the same name", [](const fs::path&, const fs::path& file) { return file; }},
        {"another spelling",
         [](const fs::path& folder, const fs::path&) { return folder / "." / "sub" / ".." / "box.bin"; }},
        {"a link to it",
         [](const fs::path& folder, const fs::path& file) {
             fs::create_symlink(file, folder / "link.bin");
             return folder / "link.bin";
         }},
        {"a second name of it",
         [](const fs::path& folder, const fs::path& file) {
             fs::create_hard_link(file, folder / "second.bin");
             return folder / "second.bin";
         }},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.what);
        const scratch s;
        const fs::path folder = s.path / "w", file = folder / "box.bin";
        fs::create_directories(folder / "sub");
        write_bytes(file, box.bytes);
        write_bytes(s.path / "p.json", empty_patch);
        const fs::path output = c.name(folder, file);
        const std::string before = state_of(folder);
        const run_result result = run({"--apply", (s.path / "p.json").string(), "--output", output.string(), file.string(),
                                       std::to_string(box.items)},
                                      s.path);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(test_support::text_matches(
            result.err,
            "^rowgrid:[0-9]+:apply_utf_patch: .*: is .*/box\\.bin itself, which the table alone would replace: not written\n$"))
            << result.err;
        EXPECT_EQ(read_all(file), box.bytes);
        EXPECT_EQ(state_of(folder), before);
    }
}

// Two writers into one file at once, as `xargs -P` runs them, a hundred
// times: two write-backs into tables of their own, and two --apply into one
// table, each changing a row of its own. Each edit is in the file exactly
// when its writer succeeded, never lost behind a status 0, a refusal says
// why, and every byte outside the two tables stays.
TEST(PackProcess, TwoWritersAtOnceKeepBothEditsOrRefuseOne)
{
    table items_table("Items");
    items_table.column(0x52, "id").column(0x5a, "label");
    items_table.row({number(1), text("first")}).row({number(2), text("second")});
    const std::vector<std::uint8_t> items_bytes = bytes_of(items_table);
    const std::size_t extent = items_bytes.size();
    std::string original(1 << 16, '\x55');
    for (const std::size_t at : {std::size_t{0}, std::size_t{4096}})
        std::copy(items_bytes.begin(), items_bytes.end(), original.begin() + static_cast<std::ptrdiff_t>(at));
    const scratch s;
    const fs::path file = s.path / "c.bin";
    write_bytes(file, original);
    // The packs' folders, each with its row 0 edited; the patches, one for each row.
    for (const char* d : {"dir0", "dir4096"}) {
        const std::string at = std::string(d).substr(3);
        ASSERT_EQ(run({"--extract", (s.path / d).string(), file.string(), at}, s.path).status, 0);
        edit_label(s.path / d, "label", at == "0" ? "AAAAA" : "BBBBB");  // as long as "first"
    }
    const auto patch = [](int row, const char* old_text, const char* new_text) {
        return R"({"changes": [{"path": "Items[)" + std::to_string(row) +
               R"(].label", "kind": "cell_changed", "at": [{"table": "Items", "row": )" + std::to_string(row) +
               R"(, "new_row": )" + std::to_string(row) + R"(, "column": "label"}], "old": ")" + old_text +
               R"(", "new": ")" + new_text + R"("}]})";
    };
    write_bytes(s.path / "p0.json", patch(0, "first", "FIRST"));
    write_bytes(s.path / "p1.json", patch(1, "second", "SECOND"));

    struct writer {
        std::vector<std::string> args;
        std::size_t offset;
        std::string edit;
    };
    struct pair_case {
        const char* what;
        writer writers[2];
    };
    const std::string f = file.string();
    const pair_case cases[] = {
        {"two write-backs at two offsets",
         {{{"--pack", (s.path / "dir0").string(), f, "0"}, 0, "AAAAA"},
          {{"--pack", (s.path / "dir4096").string(), f, "4096"}, 4096, "BBBBB"}}},
        {"two applies at one offset",
         {{{"--apply", (s.path / "p0.json").string(), f, "0"}, 0, "FIRST"},
          {{"--apply", (s.path / "p1.json").string(), f, "0"}, 0, "SECOND"}}},
    };
    for (const pair_case& c : cases) {
        int both = 0;
        for (int trial = 0; trial < 100; ++trial) {
            SCOPED_TRACE(std::string(c.what) + ", trial " + std::to_string(trial));
            write_bytes(file, original);
            pid_t children[2];
            for (std::size_t i = 0; i < 2; ++i)
                children[i] = start(c.writers[i].args, s.path / ("err" + std::to_string(i)));
            int statuses[2] = {};
            for (std::size_t i = 0; i < 2; ++i) {
                int status = 0;
                ::waitpid(children[i], &status, 0);
                statuses[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            const std::string data = read_all(file);
            ASSERT_EQ(data.size(), original.size());
            for (std::size_t i = 0; i < 2; ++i) {
                const std::string err = read_all(s.path / ("err" + std::to_string(i)));
                const bool edited = data.substr(c.writers[i].offset, extent).find(c.writers[i].edit) != std::string::npos;
                EXPECT_EQ(edited, statuses[i] == 0) << err;
                if (statuses[i] != 0) {
                    EXPECT_EQ(statuses[i], 1);
                    EXPECT_TRUE(test_support::text_matches(
                        err, "^rowgrid:[0-9]+:pack_utf: .*c\\.bin: (changed by another program while its copy was "
                             "written|replaced by another writer while this one waited for it): nothing is written "
                             "\\(run again\\)\n$"))
                        << err;
                }
            }
            // The writer that takes the lock first finds the file as it was.
            EXPECT_TRUE(statuses[0] == 0 || statuses[1] == 0);
            EXPECT_EQ(data.substr(extent, 4096 - extent), original.substr(extent, 4096 - extent));
            EXPECT_EQ(data.substr(4096 + extent), original.substr(4096 + extent));
            both += statuses[0] == 0 && statuses[1] == 0;
        }
        std::printf("%s: both edits kept in %d of 100 trials, one writer refused in the others\n", c.what, both);
    }
}

// Under RLIMIT_FSIZE, with SIGXFSZ ending the process or ignored (each
// write past the limit then fails): an extraction, an apply and a
// write-back each fail, and leave nothing beside their output, whose
// folder holds what it held, byte for byte.
TEST(PackProcess, WritesPastTheFileSizeLimitLeaveNothingBehind)
{
    std::mt19937 random(9);
    std::vector<std::uint8_t> cell(300000);
    for (std::uint8_t& byte : cell)
        byte = static_cast<std::uint8_t>(random());
    table big("Big");
    big.column(0x5b, "d");
    big.row({data(cell)});
    const std::vector<std::uint8_t> big_bytes = bytes_of(big);
    const std::string big_text(big_bytes.begin(), big_bytes.end());

    struct limited_write {
        const char* what;
        std::vector<std::string> args;  // OUT: the output folder; IN: the input table; DIR: its extraction
        bool target_in_out = false;     // OUT/c.bin holds the table beforehand
    };
    const std::vector<limited_write> cases = {
        {"--extract", {"--extract", "OUT/ex", "IN"}},
        {"--apply", {"--apply", "PATCH", "--output", "OUT/new.utf", "IN"}},
        {"a write-back", {"--pack", "DIR", "OUT/c.bin", "0"}, true},
    };
    for (const limited_write& c : cases)
        for (const bool ignored : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (ignored ? ", SIGXFSZ ignored" : ", SIGXFSZ"));
            const scratch s;
            const fs::path out = s.path / "out", in = s.path / "in.utf";
            fs::create_directories(out);
            write_bytes(in, big_text);
            write_bytes(s.path / "p.json", empty_patch);
            ASSERT_EQ(run({"--extract", (s.path / "dir").string(), in.string()}, s.path).status, 0);
            if (c.target_in_out)
                write_bytes(out / "c.bin", big_text);
            const std::string before = state_of(out);
            std::vector<std::string> args;
            for (const std::string& arg : c.args)
                args.push_back(arg.starts_with("OUT") ? (out / arg.substr(4)).string()
                               : arg == "IN"          ? in.string()
                               : arg == "DIR"         ? (s.path / "dir").string()
                               : arg == "PATCH"       ? (s.path / "p.json").string()
                                                      : arg);
            const run_result result = run(args, s.path, [ignored] {
                const rlimit limit{100 * 1024, 100 * 1024};
                ::setrlimit(RLIMIT_FSIZE, &limit);
                std::signal(SIGXFSZ, ignored ? SIG_IGN : SIG_DFL);
            });
            if (ignored) {
                EXPECT_EQ(result.status, 1);
                EXPECT_NE(result.err.find("File too large"), std::string::npos) << result.err;
            } else {
                EXPECT_TRUE(WIFSIGNALED(result.wait_status) && WTERMSIG(result.wait_status) == SIGXFSZ)
                    << result.wait_status;
            }
            EXPECT_EQ(state_of(out), before);
            EXPECT_EQ(read_all(in), big_text);
        }
}

} // namespace
