// The tool's command line, apart from its main, so that a fuzz target can run
// it in its own process.
#ifndef ROWLENS_TOOLS_ROWLENS_H
#define ROWLENS_TOOLS_ROWLENS_H

// Does what the command line asks, on the standard streams as they are set
// up, and returns the exit status: 1 where --check found a problem, else 0.
// A failure ends the process through a report, and so do --diff, whose
// status tells its result, and --help and --version, which end at once.
int run_rowlens(int argc, char** argv);

#endif
