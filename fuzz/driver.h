// The program around every fuzz target (driver.cpp): it feeds the target one
// input after another in one process, under afl-fuzz from shared memory,
// under libFuzzer through LLVMFuzzerTestOneInput, or from the files named on
// its command line:
//
//   fuzz_TARGET              inputs from afl-fuzz (or one from standard input)
//   fuzz_TARGET FILE...      each file once; status 1 when any of them ended
//                            in a report, which goes to standard error
//
// Every report of the library is thrown back to the driver while a target
// runs, past the target's frames and the walk's, which release what they
// hold on the way: a bad input ends in a report, never in the end of the
// process. A finding aborts (or is a sanitizer's report). After each input
// the driver checks that no file descriptor was left open and that the
// report handler is its own again.
#ifndef ROWLENS_FUZZ_DRIVER_H
#define ROWLENS_FUZZ_DRIVER_H

#include "util.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// What a report throws while a target runs. A target catches it only where
// a report is an answer, as where a walk refuses a table.
struct report_thrown {};

// Defined by each target: runs it on one input.
void fuzz_one_input(const std::uint8_t* data, std::size_t size);

// Aborts, naming what failed, unless the target's check holds.
void require(bool holds, const char* what = "a check of the target");

struct stream_closer {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using stream_ptr = std::unique_ptr<std::FILE, stream_closer>;

// The input's bytes as a stream for reading that can be positioned: in
// memory where the platform can (POSIX fmemopen), else a temporary file.
// The bytes must outlive the stream.
stream_ptr open_input(const std::uint8_t* data, std::size_t size);

#ifndef _WIN32
// The same, for a library call that closes the stream itself on some of its
// ways out: *closed is set once the stream is closed, by whoever closes it.
std::FILE* open_watched_input(const std::uint8_t* data, std::size_t size, bool* closed);
#endif

// A file's bytes, whole; false when it cannot be read.
bool read_whole_file(const std::filesystem::path& path, std::string& bytes);
// Whether the text holds exactly these bytes.
bool same_bytes(const std::string& bytes, const std::uint8_t* data, std::size_t size);
// Makes a file of the bytes, or aborts.
void write_whole_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size);

#ifndef _WIN32
// A target's folder in $TMPDIR, of its process's own: made empty at the
// first input, removed when the process ends. A report thrown back to the
// driver skips what the tool does at its exit (such as removing its work
// folders), so a target clears the folder after each input.
struct scratch_folder {
    std::filesystem::path root;
    explicit scratch_folder(const char* target);
    ~scratch_folder();
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    // The names of the folder's entries, sorted.
    std::vector<std::string> entries() const;
    // Removes every entry but those named in kept.
    void clear(std::initializer_list<std::string_view> kept = {}) const;
};

// Empties the folder when it goes, on every way out of an input.
struct cleared_after {
    const scratch_folder& folder;
    ~cleared_after() { folder.clear(); }
};
#endif

// A stream for an output that nobody reads: it takes up to cap bytes and
// refuses every write after them (errno EFBIG), so that a few bytes of
// input that describe an output without end cost no more than cap. The
// bytes are appended to kept when it is not null. On Windows a temporary
// file, without the cap or kept.
stream_ptr open_output(std::size_t cap, std::string* kept = nullptr);

// Whether the JSON forms of the tables at the offsets take cap bytes or
// fewer, all together: a few bytes of input can describe billions of rows,
// and an extraction writes what the forms hold. A report of a table's own is
// no answer here: what extracts the table meets it as well.
bool json_forms_within(std::FILE* stream, const std::vector<file_position>& offsets, std::size_t cap);

// While it lives, a report is a finding: it is written to standard error and
// the process aborts. For a target's checks of the library's own results,
// such as the walk of a table that the library wrote.
struct reports_abort {
    die_handler previous;
    reports_abort();
    ~reports_abort();
    reports_abort(const reports_abort&) = delete;
    reports_abort& operator=(const reports_abort&) = delete;
};

#endif
