#include "run_tool.h"

#include "test_support.h"

#include <cstdlib>
#include <stdexcept>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace {

std::string quoted(const std::string& text)
{
    if (text.find('"') != std::string::npos)
        throw std::invalid_argument("argument holds a double quote: " + text);
    return '"' + text + '"';
}

int exit_status_of(int system_result)
{
#ifdef _WIN32
    return system_result;
#else
    return WIFEXITED(system_result) ? WEXITSTATUS(system_result) : -1;
#endif
}

tool_run run(const std::vector<std::string>& args, const std::string& scratch, bool merged)
{
    const std::string out_path = scratch + "/stdout";
    const std::string err_path = scratch + "/stderr";
    std::string command = quoted(ROWLENS_BINARY);
    for (const std::string& arg : args)
        command += ' ' + quoted(arg);
    command += " >" + quoted(out_path) + (merged ? std::string(" 2>&1") : " 2>" + quoted(err_path));
#ifdef _WIN32
    // cmd /c drops the first and the last quote of a line that starts with one.
    command = '"' + command + '"';
#endif
    tool_run result;
    result.status = exit_status_of(std::system(command.c_str()));
    result.out = test_support::read_text(out_path);
    if (!merged)
        result.err = test_support::read_text(err_path);
    return result;
}

} // namespace

tool_run run_rowlens(const std::vector<std::string>& args, const std::string& scratch)
{
    return run(args, scratch, false);
}

tool_run run_rowlens_merged(const std::vector<std::string>& args, const std::string& scratch)
{
    return run(args, scratch, true);
}
