// The viewer's calls into the library, for the page's script.
//
// The page's worker opens a file where it lies, through the worker file
// system (the tests under node, from memory), and opens it here; every later call reads that one stream and leaves its output, or the
// library's report, in one result buffer that the script copies out. A fatal
// report of the library becomes an exception in the handler, and each call
// catches it, so that a bad file ends the call that met it and nothing else:
// the walk's buffers are released on the way out, and the next call starts
// afresh.
//
// Positions and counts come from JavaScript as doubles, whose integers are
// exact up to 2^53: far beyond any file that a page can be given.
#include "platform.h"
#include "rowgrid.h"
#include "util.h"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct library_report {
    std::string text;
};

[[noreturn]] void throw_report(const char* report) { throw library_report{report}; }

struct file_closer {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using owned_file = std::unique_ptr<std::FILE, file_closer>;

owned_file input;
file_position input_size = 0;
std::vector<char> input_buffer;

// The last call's output, in the buffer that it was written to: a table's
// JSON may run to hundreds of megabytes, and is never copied here.
struct free_bytes {
    void operator()(char* bytes) const { std::free(bytes); }
};
struct call_result {
    std::unique_ptr<char, free_bytes> bytes;
    std::size_t size = 0;
} result;

void set_result(char* bytes, std::size_t size)
{
    result.bytes.reset(bytes);
    result.size = size;
}

void set_result_text(const std::string& text)
{
    char* bytes = static_cast<char*>(std::malloc(text.size() + 1));
    if (bytes != nullptr)
        std::memcpy(bytes, text.c_str(), text.size() + 1);
    set_result(bytes, bytes != nullptr ? text.size() : 0);
}

// What a call writes, gathered in memory; the stream and its buffer are
// released however the call ends.
class memory_output {
public:
    memory_output() : stream_(open_memstream(&bytes_, &size_))
    {
        if (stream_ == nullptr)
            die_errno("open_memstream");
    }
    memory_output(const memory_output&) = delete;
    memory_output& operator=(const memory_output&) = delete;
    ~memory_output()
    {
        if (stream_ != nullptr)
            std::fclose(stream_);
        std::free(bytes_);
    }
    std::FILE* stream() const { return stream_; }
    // Closes the stream and hands its bytes on as the call's result.
    void finish()
    {
        const bool closed = std::fclose(stream_) == 0;
        stream_ = nullptr;
        if (!closed)
            die_errno("fclose");
        set_result(bytes_, size_);
        bytes_ = nullptr;
    }

private:
    char* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

std::FILE* opened_input()
{
    if (input == nullptr)
        die_message("no file is open");
    return input.get();
}

std::uint64_t whole_number(double value)
{
    if (!(value >= 0 && value <= 9007199254740992.0) || std::floor(value) != value)
        die_message("not a position or count");
    return static_cast<std::uint64_t>(value);
}

file_position position_from(double value) { return static_cast<file_position>(whole_number(value)); }

// Runs one call: 0 with its output in result, or 1 with the library's
// report (or what else stopped it) there instead.
template <typename Work>
int run(Work work)
{
    set_result(nullptr, 0);
    try {
        work();
        return 0;
    } catch (const library_report& report) {
        set_result_text(report.text);
    } catch (const std::bad_alloc&) {
        set_result_text("viewer: out of memory");
    }
    return 1;
}

// Tells the page's worker how far a long call has come (nothing under node).
EM_JS(void, tell_progress, (double done, double total), {
    if (Module.onProgress) Module.onProgress(done, total);
});

void scan_progress(file_position scanned, file_position size, void*)
{
    tell_progress(static_cast<double>(scanned), static_cast<double>(size));
}

struct handler_setup {
    handler_setup()
    {
        set_die_handler(throw_report);
        // emscripten starts with a umask of 0777, under which a file that
        // the packer makes could not be read back; 022 as a shell has it.
        ::umask(022);
    }
} const installed_handler;

} // namespace

extern "C" {

// The result of the last call: its bytes and how many.
EMSCRIPTEN_KEEPALIVE const char* viewer_result() { return result.bytes.get(); }
EMSCRIPTEN_KEEPALIVE double viewer_result_size() { return static_cast<double>(result.size); }

// Opens the file at path for the calls that follow, in place of the last.
EMSCRIPTEN_KEEPALIVE int viewer_open(const char* path)
{
    input.reset();
    input_size = 0;
    return run([path] {
        owned_file stream{std::fopen(path, "rb")};
        if (stream == nullptr)
            die_errno("fopen");
        // Each refill of the stream is a call out to the file system: large ones are few.
        input_buffer.resize(64 * 1024);
        std::setvbuf(stream.get(), input_buffer.data(), _IOFBF, input_buffer.size());
        if (seek_position(stream.get(), 0, SEEK_END) != 0)
            die_errno("fseek");
        input_size = tell_position(stream.get());
        if (input_size == -1)
            die_errno("ftell");
        input = std::move(stream);
    });
}

// The JSON of the whole table at offset ("null" where none starts there).
EMSCRIPTEN_KEEPALIVE int viewer_table(double offset)
{
    return run([offset] {
        memory_output out;
        write_utf_json(opened_input(), position_from(offset), out.stream());
        out.finish();
    });
}

// The JSON of rows [first, first + count) of the table at offset.
EMSCRIPTEN_KEEPALIVE int viewer_rows(double offset, double first, double count)
{
    return run([offset, first, count] {
        memory_output out;
        write_utf_json_rows(opened_input(), position_from(offset), whole_number(first), whole_number(count),
                            out.stream());
        out.finish();
    });
}

// The header summary of the table at offset, as its nine lines.
EMSCRIPTEN_KEEPALIVE int viewer_summary(double offset)
{
    return run([offset] {
        std::FILE* stream = opened_input();
        const file_position at = position_from(offset);
        const std::unique_ptr<char, void (*)(char*)> strings{load_utf_string_table(stream, at),
                                                              free_utf_string_table};
        const utf_header_summary summary = query_utf_summary(stream, at, strings.get());
        memory_output out;
        print_utf_summary(out.stream(), &summary, 0);
        out.finish();
    });
}

// count bytes of the file from position (a data cell's), checked as every read.
EMSCRIPTEN_KEEPALIVE int viewer_bytes(double position, double count)
{
    return run([position, count] {
        const std::uint64_t wanted = whole_number(count);
        if (wanted > UINT32_MAX)
            die_message("more bytes than a cell holds");
        const auto size = static_cast<std::uint32_t>(wanted);
        std::unique_ptr<char, free_bytes> bytes{static_cast<char*>(std::malloc(std::max<std::size_t>(size, 1)))};
        if (bytes == nullptr)
            throw std::bad_alloc();
        get_bytes_seek(position_from(position), opened_input(), bytes.get(), size);
        set_result(bytes.release(), size);
    });
}

// The tables of a file that has none at its start, as the scan's JSON
// array: {"offset", "name", "rows", "columns", "size"} for each, in file
// order, those inside other tables' data cells included.
EMSCRIPTEN_KEEPALIVE int viewer_scan()
{
    return run([] {
        memory_output out;
        write_utf_scan_json(opened_input(), out.stream(), scan_progress, nullptr);
        out.finish();
    });
}

// The layout check's problems of the table at offset, as its JSON object.
EMSCRIPTEN_KEEPALIVE int viewer_check(double offset)
{
    return run([offset] {
        memory_output out;
        utf_check_request request;
        request.json = true;
        check_utf(opened_input(), position_from(offset), out.stream(), request);
        out.finish();
    });
}

// Takes the table at offset apart into dir, in the in-memory file system,
// as --extract writes it: the page's edits go into that table.json and its
// cell files, which the packer then reads as the tool's --pack reads them.
EMSCRIPTEN_KEEPALIVE int viewer_extract(double offset, const char* dir)
{
    return run([offset, dir] { extract_utf(opened_input(), position_from(offset), dir, false); });
}

// Packs dir/table.json into file, a new file, as --pack DIR FILE does.
EMSCRIPTEN_KEEPALIVE int viewer_pack(const char* dir, const char* file)
{
    return run([dir, file] { pack_utf(dir, file); });
}

// Puts the table of dir/table.json into the existing file in place of the
// table at offset, as --pack DIR FILE OFFSET does: within its extent, the
// rest zero-filled, or refused with both sizes.
EMSCRIPTEN_KEEPALIVE int viewer_pack_at(const char* dir, const char* file, double offset)
{
    return run([dir, file, offset] { pack_utf_at(dir, file, position_from(offset)); });
}

// The JSON form of the table at the start of another file than the one
// open (a table that the page packed), which stays open as it was.
EMSCRIPTEN_KEEPALIVE int viewer_file_json(const char* path)
{
    return run([path] {
        owned_file stream{std::fopen(path, "rb")};
        if (stream == nullptr)
            die_errno("fopen");
        memory_output out;
        write_utf_json(stream.get(), 0, out.stream());
        out.finish();
    });
}

// Bytes of the heap in use, for tests that look for leaks across calls.
EMSCRIPTEN_KEEPALIVE double viewer_heap_in_use() { return static_cast<double>(mallinfo().uordblks); }

} // extern "C"
