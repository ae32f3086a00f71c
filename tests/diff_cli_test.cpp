// rowlens --diff as a user and git run it: its operands, its exit status
// (0 the same, 1 different, 2 trouble), and the external diff driver of the
// README's recipe in a git repository of its own.
#include "run_tool.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace utf_builder;
using test_support::text_matches;
using bytes = std::vector<std::uint8_t>;

// Names the folder after the running test, so that tests do not overwrite each other's files. A
// test must be running: current_test_info() is null outside one.
std::string scratch_directory()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path directory =
        std::filesystem::path(ROWLENS_SCRATCH) / (std::string(test->test_suite_name()) + "." + test->name());
    // Files left by an earlier run go first, or a test could read them as its own.
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    return directory.string();
}

// Builds rows with ids 1 and 2 and lets only the second label vary, so the tables of two calls can
// differ only in Items[1].label.
bytes items(const std::string& second_label)
{
    table t("Items");
    t.column(0x52, "id").column(0x5a, "label");
    t.row({number(1), utf_builder::text("first")}).row({number(2), utf_builder::text(second_label)});
    return bytes_of(t);
}

class DiffCli : public testing::Test {
protected:
    // Initialised while googletest constructs the fixture, when the current test is already known.
    std::string scratch = scratch_directory();

    // Returns the path even if the write fails: EXPECT_TRUE records the failure without leaving
    // the function.
    std::string fixture(const std::string& name, const bytes& content) const
    {
        const std::string path = scratch + "/" + name;
        EXPECT_TRUE(write_file(path, content)) << path;
        return path;
    }
    tool_run run(const std::vector<std::string>& args) const { return run_rowlens(args, scratch); }
};

TEST_F(DiffCli, StatusTellsSameDifferentAndTrouble)
{
    const std::string a = fixture("a.utf", items("second"));
    const std::string b = fixture("b.utf", items("zweite"));
    const tool_run same = run({"--diff", a, a});
    EXPECT_EQ(same.out, "");
    EXPECT_EQ(same.status, 0);
    const tool_run different = run({"--diff", a, b});
    EXPECT_EQ(different.status, 1);
    EXPECT_NE(different.out.find("~Items[1].label: \"second\" -> \"zweite\"\n"), std::string::npos) << different.out;
    EXPECT_EQ(different.err, "");

    const tool_run missing = run({"--diff", a, scratch + "/none.utf"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(text_matches(missing.err, "rowlens:[0-9]+:main:fopen: .*\n"));
    // Without its last 8 bytes the file ends before its table does, which has to count as trouble
    // (2) and not as a difference (1).
    bytes cut = items("second");
    cut.resize(cut.size() - 8);
    const tool_run malformed = run({"--diff", a, fixture("cut.utf", cut)});
    EXPECT_EQ(malformed.status, 2);
    EXPECT_TRUE(text_matches(malformed.err, ".*unexpected EOF\n")) << malformed.err;
    // One operand is too few, and the five of the next run are one more than two files with an
    // offset each.
    EXPECT_EQ(run({"--diff", a}).status, 2);
    EXPECT_EQ(run({"--diff", a, "0", b, "0", "0"}).status, 2);
    EXPECT_EQ(run({"--key", "id", a}).status, 1);  // --key is --diff's alone
}

// A [OFFSET_A] B [OFFSET_B]: of three operands, the second is an offset when
// it begins with a digit.
TEST_F(DiffCli, OffsetsOfEitherSide)
{
    // Sixteen zero bytes push the table to offset 16, which the runs below give both as 16 and as
    // 0x10.
    bytes shifted(16, 0);
    const bytes table_bytes = items("second");
    shifted.insert(shifted.end(), table_bytes.begin(), table_bytes.end());
    const std::string plain = fixture("plain.utf", table_bytes);
    const std::string at_16 = fixture("at16.utf", shifted);
    EXPECT_EQ(run({"--diff", at_16, "16", plain}).status, 0);
    EXPECT_EQ(run({"--diff", plain, at_16, "0x10"}).status, 0);
    EXPECT_EQ(run({"--diff", at_16, "16", at_16, "16"}).status, 0);
    // Without an offset the second file is read at its zero bytes, where no table is found. The
    // first file's table then counts as removed, which is status 1 and not 2.
    const tool_run missing = run({"--diff", plain, at_16});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("-Items: table Items, 2 rows, 2 columns\n"), std::string::npos) << missing.out;
}

TEST_F(DiffCli, JsonDocumentAndKey)
{
    const std::string a = fixture("a.utf", items("second"));
    const std::string b = fixture("b.utf", items("zweite"));
    const tool_run run_json = run({"--diff", "--json", "--key", "id", a, b});
    EXPECT_EQ(run_json.status, 1);
    const nlohmann::json document = nlohmann::json::parse(run_json.out);
    EXPECT_EQ(document.at("key"), nlohmann::json::array({"id"}));
    ASSERT_EQ(document.at("changes").size(), 1u);
    // With a key the path shows the key's value beside the row index, and the change's location
    // repeats it as a JSON number.
    EXPECT_EQ(document.at("changes")[0].at("path"), "Items[1 id=2].label");
    EXPECT_EQ(document.at("changes")[0].at("at")[0].at("key"), nlohmann::json({{"id", 2}}));
}

#ifndef _WIN32
// The README's recipe: .gitattributes names the driver, whose command runs
// the comparison on the two versions that git hands it.
TEST_F(DiffCli, GitExternalDiffDriver)
{
    if (std::system("git --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "no git";
    const std::string repo = scratch + "/repo";
    std::filesystem::create_directories(repo);
    write_file(repo + "/items.utf", items("second"));
    const std::string tool_dir = std::filesystem::path(ROWLENS_BINARY).parent_path().string();
    // Each use of this prefix enters the repository, puts the tested binary's folder first in PATH
    // and keeps the user's and the system's git settings out. The identity is passed along because
    // a commit needs one. The set-up line repeats the cd within one shell, so the scratch path has
    // to be absolute.
    const std::string git = "cd '" + repo + "' && PATH='" + tool_dir + "':\"$PATH\" HOME='" + repo +
                            "' TMPDIR='" + scratch + "' GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@t ";
    // Git passes a driver the path, then file, hash and mode of the old version and the same of
    // the new, so $2 and $5 are the two files. Git takes a non-zero status for a failed driver,
    // hence the test that turns 1 (different) into success and leaves 2 a failure.
    const std::string set_up =
        git + "init -q . && echo '*.utf diff=rowlens' > .gitattributes && " + git +
        "config diff.rowlens.command 'f() { rowlens --diff \"$2\" \"$5\"; [ $? -lt 2 ]; }; f' && " + git +
        "add . && " + git + "commit -q -m first";
    ASSERT_EQ(std::system(set_up.c_str()), 0);
    write_file(repo + "/items.utf", items("zweite"));
    const std::string shown = repo + "/../git-diff.txt";
    ASSERT_EQ(std::system((git + "diff > '" + shown + "'").c_str()), 0);
    const std::string text = test_support::read_text(shown);
    // The new side is the working tree's own file, so its name is known here; the old side is a
    // temporary file whose name varies.
    EXPECT_NE(text.find("+++ items.utf\n"), std::string::npos) << text;
    EXPECT_NE(text.find("~Items[1].label: \"second\" -> \"zweite\"\n"), std::string::npos) << text;
}
#endif

} // namespace
