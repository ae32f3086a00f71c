// The tool's command line, apart from its main, so that a fuzz target can run
// it in its own process.
#ifndef ROWLENS_TOOLS_ROWLENS_H
#define ROWLENS_TOOLS_ROWLENS_H

// Does what the command line asks, on the standard streams as they are set
// up, and returns the exit status of success. A failure ends the process
// through a report, and so do the modes whose status tells a result
// (--check, --diff) or that end at once (--help, --version).
int run_rowlens(int argc, char** argv);

#endif
