// The fuzz targets' one program (see driver.h).
#include "driver.h"
#include "rowgrid.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// The last report, for a replay to show; a fuzzer's inputs keep none.
bool keeps_reports = false;
std::string last_report;

// report_thrown carries no data, so a replay's text has to be copied here before the stack
// unwinds.
[[noreturn]] void throw_report(const char* report)
{
    if (keeps_reports)
        last_report = report;
    throw report_thrown{};
}

// Installed by reports_abort in place of throw_report. It ends the process instead of throwing, so
// no catch of report_thrown can take the report for an ordinary refusal.
[[noreturn]] void abort_on_report(const char* report)
{
    std::fprintf(stderr, "%s\n", report);
    std::abort();
}

#ifndef _WIN32
// The lowest free descriptor, which a descriptor that an input leaves open
// takes: found once, and then asked after with a system call before and
// after each input, rather than opened and closed.
int lowest_free_descriptor()
{
    // POSIX open returns the lowest number that is free, so the number found here is the one the
    // next open will get once it is closed again.
    const int fd = open("/dev/null", O_RDONLY);
    require(fd >= 0, "/dev/null cannot be opened");
    close(fd);
    return fd;
}

// Only EBADF means that the number is free; any other failure of fcntl counts as open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }
#endif

// Runs the target on one input; true when it ended in a report.
bool run_input(const std::uint8_t* data, std::size_t size)
{
#ifndef _WIN32
    // Found before the first input runs. A descriptor that a target opens during an input and
    // holds from then on must not stay on this number, or the check at the end takes it for one
    // left open.
    static int free_before = lowest_free_descriptor();
    if (is_open(free_before))  // taken between inputs, by the fuzzer itself
        free_before = lowest_free_descriptor();
#endif
    set_die_handler(throw_report);
    bool refused = false;
    try {
        fuzz_one_input(data, size);
    } catch (const report_thrown&) {
        refused = true;
    }
    // One call both removes the handler and checks it: set_die_handler returns the handler it
    // replaces, which is throw_report only if each reports_abort made during the input has put
    // back what it found.
    require(set_die_handler(nullptr) == throw_report, "the report handler was not restored");
#ifndef _WIN32
    require(!is_open(free_before), "a file descriptor was left open");
#endif
    return refused;
}

#ifndef ROWLENS_LIBFUZZER
std::vector<std::uint8_t> read_all(std::FILE* stream, const char* name)
{
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[64 * 1024];
    std::size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, stream)) != 0)
        bytes.insert(bytes.end(), chunk, chunk + count);
    // fread returns 0 at the end and on an error alike, so only ferror tells them apart. Status 2
    // keeps an unreadable input distinct from status 1, a report.
    if (std::ferror(stream) != 0) {
        std::perror(name);
        std::exit(2);
    }
    return bytes;
}

// One input from a file, or standard input for null; status 1 after a report.
int replay(const char* path)
{
    keeps_reports = true;
    std::vector<std::uint8_t> bytes;
    if (path == nullptr) {
        bytes = read_all(stdin, "standard input");
    } else {
        const stream_ptr file(std::fopen(path, "rb"));
        if (file == nullptr) {
            std::perror(path);
            std::exit(2);
        }
        // Read to its size at once: the bounds tests weigh a target's memory
        // on large inputs.
        std::error_code error;
        bytes.resize(static_cast<std::size_t>(std::filesystem::file_size(path, error)));
        if (error || std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
            std::perror(path);
            std::exit(2);
        }
    }
    if (!run_input(bytes.data(), bytes.size()))
        return 0;
    // Flushed first, so that what the target printed comes before the report where both streams go
    // to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", last_report.c_str());
    return 1;
}
#endif

#ifndef _WIN32
// The cookie behind open_output's stream. written never passes cap, so cap - written cannot wrap
// around. kept is borrowed and must outlive the stream, since closing it can still flush bytes
// into it.
struct capped_output {
    std::size_t cap;
    std::size_t written;
    std::string* kept;
};

ssize_t write_capped(void* cookie, const char* bytes, size_t size)
{
    auto& out = *static_cast<capped_output*>(cookie);
    // A write is taken whole or not at all: with cap 65536 and 65000 written, 536 bytes fit and
    // 537 are refused. Comparing with the space left avoids a sum that could overflow.
    if (size > out.cap - out.written) {
        errno = EFBIG;
        return -1;
    }
    out.written += size;
    if (out.kept != nullptr)
        out.kept->append(bytes, size);
    return static_cast<ssize_t>(size);
}

int close_capped(void* cookie)
{
    delete static_cast<capped_output*>(cookie);
    return 0;
}

// The cookie behind open_watched_input's stream. at stays between 0 and size; data and closed
// belong to the caller and must outlive the stream.
struct watched_input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
    bool* closed;
};

ssize_t read_watched(void* cookie, char* bytes, size_t size)
{
    auto& in = *static_cast<watched_input*>(cookie);
    // With 100 bytes and at 90, a request for 4096 yields 10, and the next one yields 0, which
    // stdio takes as the end of the file.
    const std::size_t count = std::min(size, in.size - in.at);
    std::memcpy(bytes, in.data + in.at, count);
    in.at += count;
    return static_cast<ssize_t>(count);
}

int seek_watched(void* cookie, off64_t* position, int whence)
{
    auto& in = *static_cast<watched_input*>(cookie);
    const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(in.at)
                                                                      : static_cast<off64_t>(in.size);
    // The offset is checked before it is added, so a huge one cannot overflow. With size 100 and
    // at 40, SEEK_CUR takes -40 to 60: the end itself is a valid position, anything past it is
    // not.
    if (*position < -base || *position > static_cast<off64_t>(in.size) - base) {
        errno = EINVAL;
        return -1;
    }
    // fopencookie expects the new absolute position back through the same pointer that brought the
    // offset.
    in.at = static_cast<std::size_t>(base + *position);
    *position = static_cast<off64_t>(in.at);
    return 0;
}

int close_watched(void* cookie)
{
    auto* in = static_cast<watched_input*>(cookie);
    *in->closed = true;
    delete in;
    return 0;
}
#endif

} // namespace

// A function, not a macro that can be compiled out: callers rely on it to evaluate arguments that
// do work, such as an fwrite.
void require(bool holds, const char* what)
{
    if (holds)
        return;
    // abort need not flush stdio buffers, so the target's output is pushed out first.
    std::fflush(stdout);
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::abort();
}

stream_ptr open_input(const std::uint8_t* data, std::size_t size)
{
#ifndef _WIN32
    // fmemopen takes no buffer of size 0 from some C libraries.
    static std::uint8_t none[1];
    stream_ptr stream(size == 0 ? fmemopen(none, 0, "rb") : fmemopen(const_cast<std::uint8_t*>(data), size, "rb"));
#else
    stream_ptr stream(std::tmpfile());
    // A null stream passes here and is caught by the common check below.
    require(stream == nullptr || std::fwrite(data, 1, size, stream.get()) == size, "the input cannot be written");
    if (stream != nullptr)
        std::rewind(stream.get());
#endif
    require(stream != nullptr, "the input cannot be opened as a stream");
    return stream;
}

stream_ptr open_output(std::size_t cap, std::string* kept)
{
#ifndef _WIN32
    // Once fopencookie succeeds, the stream owns the cookie and close_capped frees it; on failure
    // it is freed here.
    auto* cookie = new capped_output{cap, 0, kept};
    stream_ptr stream(fopencookie(cookie, "w", {nullptr, write_capped, nullptr, close_capped}));
    if (stream == nullptr)
        delete cookie;
#else
    (void)cap;
    (void)kept;
    stream_ptr stream(std::fopen("NUL", "wb"));
#endif
    require(stream != nullptr, "no output stream");
    return stream;
}

bool json_forms_within(std::FILE* stream, const std::vector<file_position>& offsets, std::size_t cap)
{
    // One output serves all offsets, so the cap bounds their sum: under a cap of 65536, two forms
    // of 40000 bytes fail together.
    const stream_ptr out = open_output(cap);
    for (const file_position offset : offsets) {
        try {
            write_utf_json(stream, offset, out.get());
        } catch (const report_thrown&) {
            // An error on the output means that the cap ended the form. Otherwise the table itself
            // was refused, and the input stream's error state is cleared for the next offset.
            if (std::ferror(out.get()) != 0)
                return false;
            std::clearerr(stream);
        }
    }
    // The last bytes may still sit in the stream's buffer, so a form just over the cap can be
    // refused only at this flush.
    return std::fflush(out.get()) == 0;
}

#ifndef _WIN32
std::FILE* open_watched_input(const std::uint8_t* data, std::size_t size, bool* closed)
{
    *closed = false;
    // The result is a plain pointer because the library may close the stream; an owning one would
    // close it a second time.
    auto* cookie = new watched_input{data, size, 0, closed};
    std::FILE* stream = fopencookie(cookie, "rb", {read_watched, nullptr, seek_watched, close_watched});
    if (stream == nullptr)
        delete cookie;
    require(stream != nullptr, "the input cannot be opened as a stream");
    return stream;
}
#endif

bool read_whole_file(const std::filesystem::path& path, std::string& bytes)
{
    bytes.clear();
    const stream_ptr stream(std::fopen(path.string().c_str(), "rb"));
    if (stream == nullptr)
        return false;
    char chunk[16 * 1024];
    for (std::size_t count = 0; (count = std::fread(chunk, 1, sizeof chunk, stream.get())) != 0;)
        bytes.append(chunk, count);
    // After a read error bytes holds the part read so far, so it counts only when the result is
    // true.
    return std::ferror(stream.get()) == 0;
}

bool same_bytes(const std::string& bytes, const std::uint8_t* data, std::size_t size)
{
    // The size test keeps a null data pointer of an empty input away from memcmp.
    return bytes.size() == size && (size == 0 || std::memcmp(bytes.data(), data, size) == 0);
}

void write_whole_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size)
{
    const stream_ptr stream(std::fopen(path.string().c_str(), "wb"));
    // Flushed inside the check because a full disk may show only then, and stream_closer drops the
    // result of fclose.
    require(stream != nullptr && std::fwrite(data, 1, size, stream.get()) == size && std::fflush(stream.get()) == 0,
            "a scratch file cannot be written");
}

#ifndef _WIN32
scratch_folder::scratch_folder(const char* target)
    : root(std::filesystem::temp_directory_path() / ("rowlens-fuzz-" + std::string(target) + "-" + std::to_string(getpid())))
{
    // A process that was killed may have left a folder under the same process id.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
}

scratch_folder::~scratch_folder()
{
    // The overload with an error code does not throw for a file system error, which would end the
    // process if it left a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

std::vector<std::string> scratch_folder::entries() const
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void scratch_folder::clear(std::initializer_list<std::string_view> kept) const
{
    // entries() has finished listing before the first removal, so the folder does not change under
    // a running iterator.
    for (const std::string& name : entries())
        if (std::find(kept.begin(), kept.end(), name) == kept.end())
            std::filesystem::remove_all(root / name);
}
#endif

// The replaced handler is kept and put back, so these objects can nest as long as they go in
// reverse order.
reports_abort::reports_abort() : previous(set_die_handler(abort_on_report)) {}
reports_abort::~reports_abort() { set_die_handler(previous); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    run_input(data, size);
    // A refused input is an ordinary outcome, so libFuzzer gets 0 for it too.
    return 0;
}

// libFuzzer brings its own main.
#ifndef ROWLENS_LIBFUZZER

#ifdef __AFL_FUZZ_TESTCASE_LEN
// afl-cc's macros are written in the compiler's extensions, with casts.
#pragma clang diagnostic ignored "-Wcast-qual"
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#pragma clang diagnostic ignored "-Wshorten-64-to-32"
__AFL_FUZZ_INIT();
#endif

int main(int argc, char** argv)
{
    if (argc > 1) {
        int status = 0;
        // Every file is run even after a report: results 0, 1, 0 combine to status 1.
        for (int i = 1; i < argc; ++i)
            status |= replay(argv[i]);
        return status;
    }
#ifdef __AFL_FUZZ_TESTCASE_LEN
    // Each process of the fork server takes this many inputs, from shared memory.
    __AFL_INIT();
    // The buffer's address is taken once, after __AFL_INIT, while the length is read anew for each
    // input.
    const std::uint8_t* const input = __AFL_FUZZ_TESTCASE_BUF;
    while (__AFL_LOOP(10000))
        run_input(input, static_cast<std::size_t>(__AFL_FUZZ_TESTCASE_LEN));
    return 0;
#else
    return replay(nullptr);
#endif
}

#endif
