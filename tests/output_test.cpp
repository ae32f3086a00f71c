// Stream copies and the opening of output files under new directories.
#include "platform.h"
#include "test_support.h"
#include "util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

using rowlens_platform::seek_position;
using rowlens_platform::tell_position;
using rowlens_platform::create_new_file;

namespace {

namespace fs = std::filesystem;
using test_support::matches_report;
using test_support::read_text;
using test_support::stream_of;
using bytes = std::vector<std::uint8_t>;

// No byte repeats within a chunk's distance at the same place, so a chunk
// copied twice, skipped or shifted shows.
bytes numbered(std::size_t size)
{
    bytes all(size);
    for (std::size_t i = 0; i < size; ++i)
        all[i] = static_cast<std::uint8_t>(i % 251);
    return all;
}

bytes contents(std::FILE* stream)
{
    seek_position(stream, 0, SEEK_END);
    bytes all(static_cast<std::size_t>(tell_position(stream)));
    if (!all.empty())
        get_bytes_seek(0, stream, all.data(), static_cast<std::uint32_t>(all.size()));
    return all;
}

// A directory of the test's own below the working directory, which the
// build gives each test run; a death test's child process, which may run the
// test again from its start, finds the same one.
class Scratch : public testing::Test {
protected:
    void SetUp() override
    {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::absolute(fs::path("scratch") / (std::string(test->test_suite_name()) + "." + test->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string at(const std::string& name) const { return (dir / name).string(); }

    fs::path dir;
};

class CopyDeathTest : public Scratch {};
class NestedOutput : public Scratch {};

const std::uint32_t chunk_counts[] = {0, 1, 2047, 2048, 2049, 4096, 5000};

TEST(Copy, DumpFromHereCopiesFromTheSourcesPositionToTheTargets)
{
    const bytes source_bytes = numbered(5100);
    for (const std::uint32_t count : chunk_counts) {
        SCOPED_TRACE("count " + std::to_string(count));
        std::FILE* source = stream_of(source_bytes);
        std::FILE* target = stream_of({'x', 'y', 'z'});
        ASSERT_EQ(seek_position(source, 100, SEEK_SET), 0);
        ASSERT_EQ(seek_position(target, 3, SEEK_SET), 0);
        dump_from_here(source, target, count);
        EXPECT_EQ(tell_position(source), 100 + file_position{count});
        EXPECT_EQ(tell_position(target), 3 + file_position{count});
        bytes expected = {'x', 'y', 'z'};
        expected.insert(expected.end(), source_bytes.begin() + 100, source_bytes.begin() + 100 + count);
        EXPECT_EQ(contents(target), expected);
        std::fclose(source);
        std::fclose(target);
    }
}

TEST(Copy, DumpSeeksTheSourceButNotTheTarget)
{
    const bytes source_bytes = numbered(5000);
    for (const std::uint32_t count : chunk_counts) {
        SCOPED_TRACE("count " + std::to_string(count));
        std::FILE* source = stream_of(source_bytes);
        std::FILE* target = stream_of({'x', 'y', 'z'});
        ASSERT_EQ(seek_position(target, 1, SEEK_SET), 0);
        const file_position offset = 5000 - file_position{count};
        dump(source, target, offset, count);
        // Even a count of 0 leaves the source at the offset.
        EXPECT_EQ(tell_position(source), 5000);
        // The copy overwrites the target from its position on.
        bytes expected = {'x', 'y', 'z'};
        expected.resize(std::max<std::size_t>(3, 1 + std::size_t{count}));
        std::copy(source_bytes.begin() + offset, source_bytes.end(), expected.begin() + 1);
        EXPECT_EQ(contents(target), expected);
        std::fclose(source);
        std::fclose(target);
    }
}

struct short_copy {
    std::size_t source_size;
    std::uint32_t count;
    std::size_t copied;  // the whole chunks before the one that fell short
};

TEST_F(CopyDeathTest, ACopyThatRunsPastTheSourceEndsAfterItsWholeChunks)
{
    const short_copy cases[] = {{3000, 5000, 2048}, {2048, 2049, 2048}, {4196, 5000, 4096}, {1500, 5000, 0}};
    const std::string target_path = at("target.bin");
    for (const short_copy& c : cases) {
        SCOPED_TRACE("source of " + std::to_string(c.source_size) + ", count " + std::to_string(c.count));
        const bytes source_bytes = numbered(c.source_size);
        EXPECT_EXIT(
            {
                std::FILE* target = std::fopen(target_path.c_str(), "wb");
                dump_from_here(stream_of(source_bytes), target, c.count);
            },
            testing::ExitedWithCode(1), matches_report(R"(^util:[0-9]+:dump_from_here:fread: unexpected EOF\n$)"));
        // The exit flushed what the target had accepted.
        const std::string copied = read_text(target_path);
        EXPECT_EQ(bytes(copied.begin(), copied.end()),
                  bytes(source_bytes.begin(), source_bytes.begin() + static_cast<std::ptrdiff_t>(c.copied)));
    }
}

TEST(BaseName, ThePartAfterTheLastSeparator)
{
    const std::string sep(1, path_separator);
    const char other = path_separator == '/' ? '\\' : '/';
    const struct {
        std::string path;
        std::size_t offset;
    } cases[] = {
        {"C:" + sep + "data" + sep + "file.bin", 8},
        {"file.bin", 0},
        {"data" + sep, 5},
        {"", 0},
        {sep + sep + "x", 2},
        {std::string("data") + other + "file.bin", 0},  // not this platform's separator
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(base_name(c.path.c_str()), c.path.c_str() + c.offset);
    }
}

struct nested_case {
    const char* what;
    std::optional<std::string> sub_path;
    char separator;
    std::vector<std::string> opened;   // the path opened below out, one entry per separator written
    std::vector<std::string> made;     // the directories below out that exist afterwards
};

std::string joined(const std::string& base, const std::vector<std::string>& parts)
{
    std::string path = base;
    for (const std::string& part : parts)
        path += path_separator + part;
    return path;
}

TEST_F(NestedOutput, OpenNestedOutputMakesTheDirectoriesOnTheWay)
{
    const char sep = path_separator;
    const std::vector<nested_case> cases = {
        {"no sub-path", std::nullopt, '/', {"x.bin"}, {}},
        {"empty sub-path", "", '/', {"x.bin"}, {}},
        {"one directory", "a", '/', {"a", "x.bin"}, {"a"}},
        {"two directories", "a/b", '/', {"a", "b", "x.bin"}, {"a", "a/b"}},
        {"trailing separator", "a/b/", '/', {"a", "b", "", "x.bin"}, {"a", "a/b"}},
        {"leading separator", "/a", '/', {"", "a", "x.bin"}, {"a"}},
        {"another separator", "a|b|c", '|', {"a", "b", "c", "x.bin"}, {"a", "a/b", "a/b/c"}},
        {"the platform's separator", std::string("a") + sep + "b", sep, {"a", "b", "x.bin"}, {"a", "a/b"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const nested_case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path place = dir / std::to_string(i);
        fs::create_directory(place);
        const std::string out = (place / "out").string();
        std::FILE* stream =
            open_nested_output(out.c_str(), c.sub_path ? c.sub_path->c_str() : nullptr, c.separator, "x.bin", "wb");
        ASSERT_NE(stream, nullptr);
        std::fputs("written", stream);
        std::fclose(stream);

        EXPECT_EQ(read_text(joined(out, c.opened)), "written");
        std::set<std::string> found;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(place))
            found.insert(fs::relative(entry.path(), place).generic_string());
        std::set<std::string> expected = {"out"};
        for (const std::string& made : c.made)
            expected.insert("out/" + made);
        std::string file = "out";
        for (const std::string& part : c.opened)
            if (!part.empty())
                file += "/" + part;
        expected.insert(file);
        // Nothing else: no file named like a whole path beside out.
        EXPECT_EQ(found, expected);
    }
}

TEST_F(NestedOutput, OpenNestedOutputReturnsNullWhenTheOpenFails)
{
    const char sep = path_separator;
    const char other = sep == '/' ? '\\' : '/';
    const std::string out = at("out");

    // A separator of the platform inside the sub-path is an ordinary
    // character: out/a is never made on its own, so out/a/b cannot be.
    const std::string sub = std::string("a") + sep + "b" + other + "c";
    EXPECT_EQ(open_nested_output(out.c_str(), sub.c_str(), other, "x.bin", "wb"), nullptr);
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_FALSE(fs::exists(dir / "out" / "a"));

    // The directories are made before the open decides.
    EXPECT_EQ(open_nested_output(out.c_str(), "d", '/', "missing.bin", "rb"), nullptr);
    EXPECT_TRUE(fs::is_directory(dir / "out" / "d"));

    // A base that is a file: nothing can be made below it.
    std::FILE* plain = std::fopen(at("plain").c_str(), "wb");
    ASSERT_NE(plain, nullptr);
    std::fclose(plain);
    EXPECT_EQ(open_nested_output(at("plain").c_str(), "a", '/', "x.bin", "wb"), nullptr);
}

// A new file is made only where nothing of its name exists: never through
// another file, and never through a link (POSIX).
class NewFile : public Scratch {};

TEST_F(NewFile, IsMadeOnlyWhereNothingOfItsNameExists)
{
    std::FILE* made = create_new_file(at("new.bin").c_str());
    ASSERT_NE(made, nullptr);
    put_bytes(made, "abc", 3);
    EXPECT_EQ(std::fclose(made), 0);
    EXPECT_EQ(read_text(at("new.bin")), "abc");

    errno = 0;
    EXPECT_EQ(create_new_file(at("new.bin").c_str()), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_text(at("new.bin")), "abc");
#ifndef _WIN32
    fs::create_symlink(dir / "target.bin", dir / "link.bin");
    EXPECT_EQ(create_new_file(at("link.bin").c_str()), nullptr);
    EXPECT_FALSE(fs::exists(dir / "target.bin"));
#endif
    EXPECT_EQ(create_new_file(at("missing/x.bin").c_str()), nullptr);
}

} // namespace
