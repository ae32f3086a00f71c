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
#include "rowgrid_json.h"
#include "rowgrid_text.h"
#include "rowgrid_walk.h"
#include "util.h"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <malloc.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using rowlens_platform::seek_position;
using rowlens_platform::tell_position;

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
std::string input_path;
file_position input_size = 0;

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

// The file under a stream, read in aligned blocks, the last ones used
// held. A plain stream drops its buffer at every seek, and the walk seeks to
// each header, string table, row block and data cell, as the scan does to
// each of its windows; and each read of the page's file costs mostly the
// call itself (16 MiB: 2.3 s a GiB, 1 MiB: 5.8 s, 64 KiB: 24 s). So the
// input keeps many small blocks, in which a table's header, string table
// and the rows and cells read again stay, and the calls that read a file
// front to back (the scan, the walk of a view's rows) one large block.
class block_reader {
public:
    block_reader(const char* path, std::size_t block_size, std::size_t blocks)
        : fd_(::open(path, O_RDONLY)), block_size_(block_size), blocks_(blocks)
    {
        if (fd_ < 0)
            die_errno("open");
        size_ = ::lseek(fd_, 0, SEEK_END);
        if (size_ < 0)
            die_errno("lseek");
    }
    block_reader(const block_reader&) = delete;
    block_reader& operator=(const block_reader&) = delete;
    ~block_reader() { ::close(fd_); }

    // A stream that reads through this reader, which must outlive it.
    owned_file stream()
    {
        owned_file stream{fopencookie(this, "rb", {read, nullptr, seek, nullptr})};
        if (stream == nullptr)
            die_errno("fopencookie");
        return stream;
    }

private:
    struct block {
        off_t start = 0;  // the bytes [start, start + length)
        off_t length = 0;
        std::uint64_t used = 0;
        std::vector<char> bytes;
    };

    // The block that holds position, read where none does in place of the
    // one used longest ago; null where the file has no byte there or the read fails.
    block* block_at(off_t position)
    {
        ++uses_;
        for (block& held : blocks_)
            if (held.length > 0 && position >= held.start && position < held.start + held.length) {
                held.used = uses_;
                return &held;
            }
        block& oldest = *std::min_element(blocks_.begin(), blocks_.end(),
                                          [](const block& a, const block& b) { return a.used < b.used; });
        const off_t start = position - position % static_cast<off_t>(block_size_);
        oldest.bytes.resize(block_size_);
        oldest.length = 0;
        // Not pread, whose offset this platform cuts to 32 bits.
        const ssize_t got = ::lseek(fd_, start, SEEK_SET) == start ? ::read(fd_, oldest.bytes.data(), block_size_) : -1;
        if (got <= 0)
            return nullptr;
        oldest.start = start;
        oldest.length = got;
        oldest.used = uses_;
        return position < start + got ? &oldest : nullptr;
    }

    static ssize_t read(void* cookie, char* out, std::size_t count)
    {
        auto& reader = *static_cast<block_reader*>(cookie);
        std::size_t done = 0;
        while (done < count && reader.position_ < reader.size_) {
            const block* held = reader.block_at(reader.position_);
            if (held == nullptr)
                return done > 0 ? static_cast<ssize_t>(done) : -1;
            const auto at = static_cast<std::size_t>(reader.position_ - held->start);
            const std::size_t part = std::min(count - done, static_cast<std::size_t>(held->length) - at);
            std::memcpy(out + done, held->bytes.data() + at, part);
            done += part;
            reader.position_ += static_cast<off_t>(part);
        }
        return static_cast<ssize_t>(done);
    }

    static int seek(void* cookie, off_t* offset, int whence)
    {
        auto& reader = *static_cast<block_reader*>(cookie);
        const off_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? reader.position_ : reader.size_;
        if (*offset > std::numeric_limits<off_t>::max() - from || from + *offset < 0)
            return -1;
        reader.position_ = from + *offset;
        *offset = reader.position_;
        return 0;
    }

    int fd_;
    std::size_t block_size_;
    std::vector<block> blocks_;
    std::uint64_t uses_ = 0;
    off_t size_ = 0;
    off_t position_ = 0;
};

// The one large block of a front-to-back read.
constexpr std::size_t front_to_back_block = 16 * 1024 * 1024;
// The input's blocks: 4 MiB of the file at most.
constexpr std::size_t input_block_size = 64 * 1024;
constexpr std::size_t input_blocks = 64;

// Under the input stream, which it outlives.
std::unique_ptr<block_reader> input_reader;

// ---- Sorting and filtering a table's rows -----------------------------------
//
// One walk of the rows (not of the tables in their data cells) takes each
// row's key in the sort column and whether the row matches the filter; the
// answer is the rows of the view, in its order. A row whose walk fails
// (its text lies beyond the string table, say) is passed over, and the walk
// goes on after it: such a row matches no filter and sorts last.

// What the page's view asks for.
struct view_request {
    std::int64_t sort_column = -1;  // -1: the rows in their order
    bool descending = false;
    std::int64_t filter_column = -1;  // -1: every column
    std::string query;                // empty: every row; lowercase where ASCII
};

// A table whose view's indices and keys would not fit the module's memory.
constexpr std::uint32_t max_view_rows = 1u << 25;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether query, lowercase where ASCII, is within text, ignoring the case of ASCII letters.
bool contains_folded(std::string_view text, std::string_view query)
{
    return std::search(text.begin(), text.end(), query.begin(), query.end(),
                       [](char t, char q) { return ascii_lower(t) == q; }) != text.end();
}

// A code point that the page shows as an escape: C0, DEL, C1, the line and
// paragraph separators, and the bidirectional embeddings, overrides and
// isolates, which would reorder what stands around them.
bool shown_as_escape(std::uint32_t code)
{
    return code < 0x20 || (code >= 0x7f && code <= 0x9f) || (code >= 0x2028 && code <= 0x202e) ||
           (code >= 0x2066 && code <= 0x2069);
}

const char hex_digits[] = "0123456789abcdef";

// A text as the grid shows it (visibleText in viewer.js): escapes for the
// code points above, "\n", "\r" and "\t" by name; a text that is not UTF-8
// as "bytes" and its bytes in hex.
void put_shown_text(std::string& shown, const char* text, std::size_t length)
{
    shown.clear();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    if (!utf_text::valid_utf8(bytes, length)) {
        shown = "bytes";
        for (std::size_t i = 0; i < length; ++i) {
            shown += ' ';
            shown += hex_digits[bytes[i] >> 4];
            shown += hex_digits[bytes[i] & 15];
        }
        return;
    }
    for (std::size_t i = 0; i < length;) {
        const std::size_t size = utf_text::utf8_sequence(bytes + i, length - i);
        std::uint32_t code = size == 1 ? bytes[i] : bytes[i] & (0x7f >> size);
        for (std::size_t k = 1; k < size; ++k)
            code = code << 6 | (bytes[i + k] & 0x3f);
        if (!shown_as_escape(code))
            shown.append(text + i, size);
        else if (code == '\n')
            shown += "\\n";
        else if (code == '\r')
            shown += "\\r";
        else if (code == '\t')
            shown += "\\t";
        else
            shown += {'\\', 'u', hex_digits[code >> 12], hex_digits[code >> 8 & 15], hex_digits[code >> 4 & 15],
                      hex_digits[code & 15]};
        i += size;
    }
}

// The walk's output: per row, its key and whether it is in the view.
struct view_output {
    static constexpr bool follows_nested = false;

    explicit view_output(const view_request& asked) : request(asked) {}

    const view_request& request;
    std::vector<std::uint64_t> keys;  // numbers mapped to keep their order; a text's offset
    std::vector<std::uint8_t> state;  // per row: in_view, or unreadable
    std::vector<char> strings;        // the string table, for a sort by text
    bool text_keys = false;
    bool sized = false;               // keys and state are sized for the table's rows
    std::uint32_t row = 0;            // the row being walked
    bool in_row = false;
    bool matched = false;
    std::string shown;                // a cell's text as the grid shows it

    static constexpr std::uint8_t in_view = 1;
    static constexpr std::uint8_t unreadable = 2;

    bool sorts(std::uint32_t index) const { return request.sort_column == index; }
    bool filters(std::uint32_t index) const
    {
        return !matched && !request.query.empty() && (request.filter_column < 0 || request.filter_column == index);
    }
    void match(std::string_view text)
    {
        matched = contains_folded(text, request.query);
    }
    void number(std::uint32_t index, std::uint64_t key, std::string_view text)
    {
        if (sorts(index))
            keys[row] = key;
        if (filters(index))
            match(text);
    }
    template <typename Value>
    void integer(std::uint32_t index, std::uint64_t key, Value value)
    {
        if (!sorts(index) && !filters(index))
            return;
        char text[24];
        const char* end = std::to_chars(text, text + sizeof text, value).ptr;
        number(index, key, std::string_view(text, static_cast<std::size_t>(end - text)));
    }

    void open_table(const utf_walk::table_walk&) {}
    void no_table(const utf_walk::table_walk&) { die_message("no table starts at this offset"); }
    void begin_rows(const utf_walk::table_walk& walk)
    {
        if (sized)
            return;
        const std::uint32_t rows = walk.header.rows;
        if (rows > max_view_rows)
            die_message("a table of more than 33554432 rows is not sorted or filtered here");
        keys.assign(rows, 0);
        state.assign(rows, request.query.empty() ? in_view : 0);
        if (request.sort_column >= 0 && request.sort_column < walk.header.columns &&
            utf_format::type_code(walk.column(static_cast<std::uint32_t>(request.sort_column)).type) ==
                utf_format::code_string) {
            text_keys = true;
            // A copy of its own: the walk holds the texts of a large table a
            // window at a time.
            const utf_walk::malloc_ptr<char> whole = utf_walk::read_whole_string_table(
                walk.stream, walk.base + walk.header.string_table_offset, utf_walk::unknown_position,
                walk.strings.size, "viewer_view");
            strings.assign(whole.get(), whole.get() + walk.strings.size + 1);
        }
        sized = true;
    }
    void begin_row(const utf_walk::table_walk& walk, std::uint32_t index)
    {
        row = index;
        in_row = true;
        matched = false;
        if (index % 65536 == 0)
            tell_progress(index, walk.header.rows);
    }
    void begin_cell(const utf_walk::table_walk&, std::uint32_t, std::uint32_t) {}
    template <typename Unsigned>
    void unsigned_value(const utf_walk::table_walk&, std::uint32_t index, Unsigned value)
    {
        integer(index, value, value);
    }
    void signed_value(const utf_walk::table_walk&, std::uint32_t index, std::int32_t value)
    {
        integer(index, static_cast<std::uint64_t>(std::int64_t{value}) ^ (std::uint64_t{1} << 63), value);
    }
    void wide_value(const utf_walk::table_walk&, std::uint32_t index, std::uint64_t value) { integer(index, value, value); }
    void float_value(const utf_walk::table_walk&, std::uint32_t index, float value)
    {
        if (!sorts(index) && !filters(index))
            return;
        // By value: -0 as 0, every NaN after +inf; the bits, with the sign's
        // order turned, then sort as unsigned integers.
        std::uint32_t bits = std::isnan(value) ? 0x7fc00000u : value == 0 ? 0u : std::bit_cast<std::uint32_t>(value);
        bits = bits >> 31 != 0 ? ~bits : bits | 0x80000000u;
        char text[32];
        const char* end = utf_json::put_float_text(text, value);
        number(index, bits, std::string_view(text, static_cast<std::size_t>(end - text)));
    }
    void text_value(const utf_walk::table_walk& walk, std::uint32_t index, const char* text)
    {
        if (sorts(index))
            keys[row] = walk.strings.offset_of(text);
        if (filters(index)) {
            const std::size_t length = std::strlen(text);
            // Most texts are shown as they are.
            if (std::all_of(text, text + length, [](char c) { return c >= 0x20 && c < 0x7f; })) {
                match(std::string_view(text, length));
            } else {
                put_shown_text(shown, text, length);
                match(shown);
            }
        }
    }
    // A data cell sorts by its size; its bytes are not searched.
    void data_value(const utf_walk::table_walk&, std::uint32_t index, utf_data_cell cell)
    {
        if (sorts(index))
            keys[row] = cell.size;
    }
    void end_data_value(const utf_walk::table_walk&, std::uint32_t, utf_data_cell) {}
    void undefined_value(const utf_walk::table_walk&, std::uint32_t index)
    {
        if (filters(index))
            match("undefined");
    }
    void end_row(const utf_walk::table_walk&, std::uint32_t)
    {
        in_row = false;
        if (matched)
            state[row] = in_view;
    }
    void close_table(const utf_walk::table_walk&) {}

    // The row's walk failed: it leaves the view, whatever its cells gave.
    void drop_row()
    {
        keys[row] = 0;
        state[row] = unreadable;
        in_row = false;
    }
};

// The rows of the table at offset that the view holds, in its order.
std::vector<std::uint32_t> view_rows(std::FILE* stream, file_position offset, const view_request& request)
{
    view_output out(request);
    std::uint64_t first = 0;
    for (;;) {
        const utf_walk::walk_plan plan{utf_walk::walk_scope::rows, nullptr, first, utf_walk::all_rows};
        try {
            utf_walk::walk_table(out, plan, stream, offset, 0);
            break;
        } catch (const library_report&) {
            // A report outside a row is the table's: no row reads.
            if (!out.in_row)
                throw;
            out.drop_row();
            first = std::uint64_t{out.row} + 1;
        }
    }
    std::vector<std::uint32_t> rows;
    for (std::uint32_t row = 0; row < out.state.size(); ++row)
        if (out.state[row] == view_output::in_view)
            rows.push_back(row);
    if (request.sort_column >= 0) {
        const auto before = [&](std::uint32_t a, std::uint32_t b) {
            if (out.text_keys)
                return std::strcmp(out.strings.data() + out.keys[a], out.strings.data() + out.keys[b]) < 0;
            return out.keys[a] < out.keys[b];
        };
        if (request.descending)
            std::stable_sort(rows.begin(), rows.end(), [&](std::uint32_t a, std::uint32_t b) { return before(b, a); });
        else
            std::stable_sort(rows.begin(), rows.end(), before);
        // Unreadable rows, which no filter keeps, after the others in their order.
        if (request.query.empty())
            for (std::uint32_t row = 0; row < out.state.size(); ++row)
                if (out.state[row] == view_output::unreadable)
                    rows.push_back(row);
    }
    return rows;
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
    input_reader.reset();
    input_size = 0;
    return run([path] {
        input_reader = std::make_unique<block_reader>(path, input_block_size, input_blocks);
        owned_file stream = input_reader->stream();
        if (seek_position(stream.get(), 0, SEEK_END) != 0)
            die_errno("fseek");
        input_size = tell_position(stream.get());
        if (input_size == -1)
            die_errno("ftell");
        input = std::move(stream);
        input_path = path;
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
        opened_input();
        block_reader reader(input_path.c_str(), front_to_back_block, 1);
        const owned_file stream = reader.stream();
        memory_output out;
        write_utf_scan_json(stream.get(), out.stream(), scan_progress, nullptr);
        out.finish();
    });
}

// The rows of the table at offset in the order of its column sort_column (-1:
// their own), ascending or descending, stable; of those, with a query, the
// rows in which a cell of filter_column (-1: of any column), as the grid
// shows it, holds the query, ignoring the case of ASCII letters. The result
// is the rows' indices, each 4 bytes in the module's byte order.
EMSCRIPTEN_KEEPALIVE int viewer_view(double offset, double sort_column, int descending, double filter_column,
                                     const char* query)
{
    return run([=] {
        view_request request;
        request.sort_column = sort_column < 0 ? -1 : static_cast<std::int64_t>(whole_number(sort_column));
        request.descending = descending != 0;
        request.filter_column = filter_column < 0 ? -1 : static_cast<std::int64_t>(whole_number(filter_column));
        request.query = query;
        std::transform(request.query.begin(), request.query.end(), request.query.begin(), ascii_lower);
        opened_input();
        // The walk reads the table front to back once: in large blocks.
        block_reader reader(input_path.c_str(), front_to_back_block, 1);
        const owned_file stream = reader.stream();
        const std::vector<std::uint32_t> rows = view_rows(stream.get(), position_from(offset), request);
        const std::size_t size = rows.size() * sizeof(std::uint32_t);
        std::unique_ptr<char, free_bytes> bytes{static_cast<char*>(std::malloc(std::max<std::size_t>(size, 1)))};
        if (bytes == nullptr)
            throw std::bad_alloc();
        std::memcpy(bytes.get(), rows.data(), size);
        set_result(bytes.release(), size);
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

// Takes the table at offset of the file at path apart into dir, as
// --extract writes it: the page's edits go into that table.json and its
// cell files, which the packer then reads as the tool's --pack reads them.
// The page gives a copy of the table's extent in memory, which the walk
// reads at the speed of memory, its rows and their cells' bytes in turn.
EMSCRIPTEN_KEEPALIVE int viewer_extract(const char* path, double offset, const char* dir)
{
    return run([path, offset, dir] {
        owned_file stream{std::fopen(path, "rb")};
        if (stream == nullptr)
            die_errno("fopen");
        extract_utf(stream.get(), position_from(offset), dir, false);
    });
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
