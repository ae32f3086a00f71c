// Fuzz target for the tool's command line, run in the target's process: an
// input whose first byte is below 16 is that byte's command line of the
// table below and the table file after it; any other input is a file for
// the plain listing. The file is standard input ("-"); standard output is
// capped, so that a few bytes that describe an endless listing end in the
// report of the refused write.
#include "driver.h"
#include "rowlens.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr std::size_t output_cap = 64 * 1024;

// The tool's modes that read one table file (--diff reads two and ends the
// process with its status), their options' spellings, and command lines
// that the tool refuses.
const std::vector<std::string> command_lines[16] = {
    {"-"},
    {"--json", "-"},
    {"--rows", "1:2", "-"},
    {"--json", "--rows=0:3", "-"},
    {"--csv", "-"},
    {"--tsv", "--columns", "id,label", "-"},
    {"--summary", "-"},
    {"--scan", "-"},
    {"--scan", "--json", "-"},
    {"-", "0x20"},
    {"--su", "-", "16"},
    {"-", "--json", "--rows", "2:1"},
    {"--rows", "0:4294967296", "-", "0"},
    {"--rows", "3", "-"},
    {"--check", "-"},
    {"--nothing", "-"},
};

// Standard input and output as they were, once the input is done.
struct standard_streams {
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    ~standard_streams()
    {
        stdin = in;
        stdout = out;
    }
};

} // namespace

void fuzz_one_input(const std::uint8_t* data, std::size_t size)
{
    const bool picked = size != 0 && data[0] < std::size(command_lines);
    const std::vector<std::string>& arguments = command_lines[picked ? data[0] : 0];
    std::vector<char*> argv{const_cast<char*>("rowlens")};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const stream_ptr input = open_input(data + (picked ? 1 : 0), size - (picked ? 1 : 0));
    const stream_ptr output = open_output(output_cap);
    const standard_streams kept;
    stdin = input.get();
    stdout = output.get();
    run_rowlens(static_cast<int>(argv.size() - 1), argv.data());
}
