/*
 * Starts the rowlens binary with chosen arguments and stream arrangements and gathers its output
 * and exit status in a tool_run. Most variants build one quoted command line with command_of and
 * pass it to std::system or a pipe; the terminal variant forks and executes the binary directly.
 * Output sent to files lands under fixed names in the scratch directory and is read back only
 * after the tool has ended, so runs at the same time need separate directories.
 */
#include "run_tool.h"

#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

// Quotes keep an argument with spaces in one piece. A double quote inside would end the quoting
// early, so it is refused with an exception rather than escaped.
std::string quoted(const std::string& text)
{
    if (text.find('"') != std::string::npos)
        throw std::invalid_argument("argument holds a double quote: " + text);
    return '"' + text + '"';
}

// On POSIX the value from system, pclose or waitpid is a packed wait status, not the exit code: on
// Linux an exit with 3 arrives as 768 and is unpacked to 3. An end that is no normal exit gives
// -1.
int exit_status_of(int system_result)
{
#ifdef _WIN32
    return system_result;
#else
    return WIFEXITED(system_result) ? WEXITSTATUS(system_result) : -1;
#endif
}

// The command line: the tool, its arguments and the redirections.
std::string command_of(const std::vector<std::string>& args, const std::string& redirections)
{
    std::string command = quoted(ROWLENS_BINARY);
    for (const std::string& arg : args)
        command += ' ' + quoted(arg);
    // Added unquoted, since the shell has to see the operators. Callers quote the paths in them
    // and start with a space, giving "tool" "arg" >"dir/stdout" 2>"dir/stderr".
    command += redirections;
#ifdef _WIN32
    // cmd /c drops the first and the last quote of a line that starts with one.
    command = '"' + command + '"';
#endif
    return command;
}

// A pipe to the command's standard input, or from its standard output; in
// binary mode where the C runtime has a text mode.
std::FILE* open_pipe(const std::string& command, bool to_command)
{
#ifdef _WIN32
    return _popen(command.c_str(), to_command ? "wb" : "rb");
#else
    return popen(command.c_str(), to_command ? "w" : "r");
#endif
}

// Waits for the command to end and returns its status in the form that exit_status_of takes.
int close_pipe(std::FILE* pipe)
{
#ifdef _WIN32
    return _pclose(pipe);
#else
    return pclose(pipe);
#endif
}

struct streams {
    std::string out_path;
    std::string err_path;
};

streams streams_in(const std::string& scratch) { return {scratch + "/stdout", scratch + "/stderr"}; }

tool_run run(const std::vector<std::string>& args, const std::string& scratch, bool merged,
             const std::string& input_redirection, const std::string& out_path = "")
{
    const streams files = streams_in(scratch);
    // Standard output is redirected before 2>&1, which copies wherever standard output points at
    // that moment. In the other order standard error would miss the file.
    const std::string command =
        command_of(args, " >" + quoted(out_path.empty() ? files.out_path : out_path) +
                             (merged ? std::string(" 2>&1") : " 2>" + quoted(files.err_path)) + input_redirection);
    tool_run result;
    // Blocks until the command is done, so the files read next are complete.
    result.status = exit_status_of(std::system(command.c_str()));
    if (out_path.empty())
        result.out = test_support::read_text(files.out_path);
    if (!merged)
        result.err = test_support::read_text(files.err_path);
    return result;
}

} // namespace

tool_run run_rowlens(const std::vector<std::string>& args, const std::string& scratch)
{
    return run(args, scratch, false, "");
}

tool_run run_rowlens_merged(const std::vector<std::string>& args, const std::string& scratch)
{
    return run(args, scratch, true, "");
}

tool_run run_rowlens_into(const std::vector<std::string>& args, const std::string& out_path,
                          const std::string& scratch)
{
    return run(args, scratch, false, "", out_path);
}

tool_run run_rowlens_with_input_file(const std::vector<std::string>& args, const std::string& input_path,
                                     const std::string& scratch)
{
    return run(args, scratch, false, " <" + quoted(input_path));
}

tool_run run_rowlens_fed(const std::vector<std::string>& args, const std::string& input, const std::string& scratch)
{
#ifndef _WIN32
    // A tool that ends before it has read all of its input must not end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const streams files = streams_in(scratch);
    std::FILE* pipe =
        open_pipe(command_of(args, " >" + quoted(files.out_path) + " 2>" + quoted(files.err_path)), true);
    if (pipe == nullptr)
        throw std::runtime_error("cannot start the tool");
    // The number of bytes written is not looked at, because a tool may rightly stop before reading
    // all of its input.
    std::fwrite(input.data(), 1, input.size(), pipe);
    tool_run result;
    // Closing the pipe gives the tool its end of input and then waits for it. The output files can
    // be read only after this.
    result.status = exit_status_of(close_pipe(pipe));
    result.out = test_support::read_text(files.out_path);
    result.err = test_support::read_text(files.err_path);
    return result;
}

tool_run run_rowlens_into_pipe(const std::vector<std::string>& args, const std::string& scratch)
{
    const streams files = streams_in(scratch);
    std::FILE* pipe = open_pipe(command_of(args, " 2>" + quoted(files.err_path)), false);
    if (pipe == nullptr)
        throw std::runtime_error("cannot start the tool");
    tool_run result;
    char chunk[4096];
    // Reads up to the end of the stream before closing, since a tool that is still writing would
    // otherwise lose its reader. Appending by count keeps zero bytes in the output.
    for (std::size_t count; (count = std::fread(chunk, 1, sizeof chunk, pipe)) != 0;)
        result.out.append(chunk, count);
    result.status = exit_status_of(close_pipe(pipe));
    result.err = test_support::read_text(files.err_path);
    return result;
}

#ifndef _WIN32
tool_run run_rowlens_on_terminal(const std::vector<std::string>& args, const std::string& scratch)
{
    const streams files = streams_in(scratch);
    int controller = -1;
    int terminal = -1;
    termios raw{};
    // Clears the output processing flags, among them the one that turns a line feed into CR LF.
    cfmakeraw(&raw);
    if (openpty(&controller, &terminal, nullptr, &raw, nullptr) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    std::vector<std::string> argv_text = {ROWLENS_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The pointers refer to the strings in argv_text, which must not grow or change until execv
    // has run. The list ends with a null pointer, as execv requires.
    std::vector<char*> argv;
    for (std::string& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    // The child leaves through _exit, so buffers and exit handlers copied from the test process do
    // not run twice. Status 127 means that the setup or execv failed.
    if (child == 0) {
        const int err = open(files.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (err < 0 || dup2(terminal, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
            _exit(127);
        close(controller);
        close(terminal);
        close(err);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent holds its own copy of the terminal side, the read below would never see the
    // end and would block after the child is gone.
    close(terminal);
    tool_run result;
    char chunk[4096];
    for (;;) {
        const ssize_t count = read(controller, chunk, sizeof chunk);
        if (count > 0)
            result.out.append(chunk, static_cast<std::size_t>(count));
        else if (count < 0 && errno == EINTR)
            continue;
        else
            break;  // EIO once the child has closed its side
    }
    close(controller);
    int status = 0;
    // Waiting comes after the reading, since a child blocked on a full terminal would never exit.
    // If fork failed, the status keeps its initial -1.
    if (child > 0 && waitpid(child, &status, 0) == child)
        result.status = exit_status_of(status);
    result.err = test_support::read_text(files.err_path);
    return result;
}
#endif
