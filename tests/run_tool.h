// Runs the real rowlens binary, as a user's shell would, and collects what
// it wrote and its exit status. Everything that depends on the platform's
// command processor stays in this one helper.
#ifndef ROWLENS_TESTS_RUN_TOOL_H
#define ROWLENS_TESTS_RUN_TOOL_H

#include <string>
#include <vector>

struct tool_run {
    std::string out;  // standard output; with merged streams, both in the order written
    std::string err;  // standard error; empty with merged streams
    int status = -1;  // the exit status, or -1 when the tool did not exit normally
};

// Runs the tool with the arguments (none may hold a double quote), its
// standard streams sent to files in the directory `scratch`.
tool_run run_rowlens(const std::vector<std::string>& args, const std::string& scratch);

// The same with standard error sent to the same file as standard output
// (2>&1), which shows the order in which the two were written.
tool_run run_rowlens_merged(const std::vector<std::string>& args, const std::string& scratch);

// The same with standard output sent to the file at out_path (such as
// /dev/full), which is not read back: out stays empty.
tool_run run_rowlens_into(const std::vector<std::string>& args, const std::string& out_path,
                          const std::string& scratch);

// The same with standard input redirected from the file at input_path: a
// standard input that can be positioned.
tool_run run_rowlens_with_input_file(const std::vector<std::string>& args, const std::string& input_path,
                                     const std::string& scratch);

// The same with the bytes of input written into standard input through a
// pipe, which cannot be positioned.
tool_run run_rowlens_fed(const std::vector<std::string>& args, const std::string& input,
                         const std::string& scratch);

// The same with standard output read through a pipe rather than sent to a file.
tool_run run_rowlens_into_pipe(const std::vector<std::string>& args, const std::string& scratch);

#ifndef _WIN32
// The same with standard output on a pseudo-terminal in raw mode (no line
// end is turned into two bytes), read from its other side. POSIX only.
tool_run run_rowlens_on_terminal(const std::vector<std::string>& args, const std::string& scratch);
#endif

#endif
