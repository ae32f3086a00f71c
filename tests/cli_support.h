// What the tests of the tool as a process share: a scratch directory of
// each test's own, the banner, the checks of a run, and the tables that
// more than one of them lists.
#ifndef ROWLENS_TESTS_CLI_SUPPORT_H
#define ROWLENS_TESTS_CLI_SUPPORT_H

#include "run_tool.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace cli_support {

using namespace utf_builder;
using test_support::text_matches;
using bytes = std::vector<std::uint8_t>;

inline bytes bytes_of_text(const std::string& text) { return bytes(text.begin(), text.end()); }

inline const std::string banner = "rowlens 0.7 beta 3\n\n";

// A directory of the running test's own, so that tests can run in parallel.
inline std::string scratch_directory()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    const std::filesystem::path directory = std::filesystem::path(ROWLENS_SCRATCH) / name;
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    return directory.string();
}

class Cli : public testing::Test {
protected:
    std::string scratch = scratch_directory();

    // Writes a fixture into the scratch directory and returns its path.
    std::string fixture(const std::string& name, const bytes& content) const
    {
        const std::string path = scratch + "/" + name;
        EXPECT_TRUE(write_file(path, content)) << path;
        return path;
    }

    tool_run run(const std::vector<std::string>& args) const { return run_rowlens(args, scratch); }
};


inline void expect_listing(const tool_run& run, const std::string& listing)
{
    EXPECT_EQ(run.out, banner + listing);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

inline void expect_report(const tool_run& run, const std::string& listed, const std::string& report)
{
    EXPECT_EQ(run.out, banner + listed);
    EXPECT_TRUE(text_matches(run.err, report));
    EXPECT_EQ(run.status, 1);
}

inline std::uint32_t header_field(const bytes& table_bytes, std::size_t at)
{
    return std::uint32_t{table_bytes.at(at)} << 24 | std::uint32_t{table_bytes.at(at + 1)} << 16 |
           std::uint32_t{table_bytes.at(at + 2)} << 8 | table_bytes.at(at + 3);
}

// A bank of cues, the cue's tracks a table inside a table, and a column after the cell.
inline table bank_table()
{
    table tracks("Tracks");
    tracks.column(0x50, "channel").row({number(0)}).row({number(1)});
    table cues("Cues");
    cues.column(0x5a, "name").column(0x5b, "tracks");
    cues.row({text("intro"), data(tracks)});
    table bank("Bank");
    bank.column(0x52, "id").column(0x5b, "cues").column(0x50, "after");
    bank.row({number(9), data(cues), number(3)});
    return bank;
}

// Long enough to pass every buffer of the listing: column names on both
// sides of 64 bytes of line head, a text of more than 64 KiB, and a listing
// of some hundred KiB.
inline table long_table(int rows)
{
    table big("Big");
    big.column(0x52, "id")
        .column(0x5a, std::string(45, 'n'))
        .column(0x50, std::string(46, 'm'))
        .column(0x5a, std::string(61, 'k'));
    for (int i = 0; i < rows; ++i)
        big.row({number(static_cast<std::uint64_t>(i)), text("r" + std::to_string(i)),
                 number(static_cast<std::uint64_t>(i % 256)), text(i == rows / 2 ? std::string(70000, 'x') : "")});
    return big;
}

} // namespace cli_support

#endif
