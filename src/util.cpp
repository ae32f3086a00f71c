#include "util.h"
#include "platform.h"
#include "util_hooks.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#ifdef _WIN32
#include <direct.h>
#else
#include <sys/stat.h>
#endif

using rowlens_platform::seek_position;
using rowlens_platform::tell_position;

// ---- Fatal reports --------------------------------------------------------

namespace {

// The module's name is its source file's name without directories, up to
// its first underscore or dot: a module split into files by responsibility
// (rowgrid.cpp, rowgrid_json.cpp) reports under one name.
struct module_name {
    const char* start;
    int length;
};

module_name name_of_module(const char* source_file)
{
    const char* start = source_file;
    for (const char* p = source_file; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            start = p + 1;
    const std::size_t length = std::strcspn(start, "_.");
    return {start, static_cast<int>(length)};
}

void (*held_output_flush)() = nullptr;

// Standard output, with the output that a module holds back, goes first.
void flush_standard_output()
{
    if (held_output_flush != nullptr)
        held_output_flush();
    std::fflush(stdout);
}

die_handler report_handler = nullptr;

// The report being made. It is held here rather than on the stack, as are
// the texts of its details, so that a handler that throws passes the frames
// of the report forms with nothing to release: unwinding stops at every
// frame that holds an object to destroy, each stop costing about what a
// throw does, and a scan throws for every candidate that it turns down.
std::string& report_text()
{
    thread_local std::string text;
    return text;
}

[[noreturn]] void deliver(std::string& whole)
{
    if (report_handler != nullptr)
        report_handler(whole.c_str());
    // The default, and what follows a handler that returns: the process
    // cannot go on past a failed check.
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

// The report is put together first and handed over whole, so that a handler
// that does not end the process gets it as one text.
[[noreturn]] void report(const char* file, int line, const char* function, const char* separator,
                         const char* text, const char* detail)
{
    const module_name module = name_of_module(file);
    flush_standard_output();
    char line_text[16];
    std::snprintf(line_text, sizeof line_text, "%d", line);
    std::string& whole = report_text();
    whole.clear();
    whole.append(module.start, static_cast<std::size_t>(module.length));
    whole.append(":").append(line_text).append(":").append(function).append(separator).append(text);
    whole.append(detail);
    deliver(whole);
}

} // namespace

void forward_report(const char* whole)
{
    flush_standard_output();
    // The text may be the one that report_text holds.
    std::string copy(whole);
    report_text().swap(copy);
    deliver(report_text());
}

void rowlens_util::set_held_output_flush(void (*flush)()) { held_output_flush = flush; }

die_handler set_die_handler(die_handler handler)
{
    const die_handler previous = report_handler;
    report_handler = handler;
    return previous;
}

void die_errno_at(const char* file, int line, const char* function, const char* what)
{
    // The report's own flushes may touch errno.
    char detail[256];
    std::snprintf(detail, sizeof detail, ": %s", std::strerror(errno));
    report(file, line, function, ":", what, detail);
}

void die_stream_at(const char* file, int line, const char* function, std::FILE* stream, const char* what)
{
    char detail[256];
    if (std::feof(stream) != 0)
        std::snprintf(detail, sizeof detail, ": unexpected EOF");
    else
        std::snprintf(detail, sizeof detail, ": %s: %s", what, std::strerror(errno));
    report(file, line, function, ":", what, detail);
}

void die_message_at(const char* file, int line, const char* function, const char* text)
{
    report(file, line, function, ": ", text, "");
}

// ---- Byte-order codecs ----------------------------------------------------
//
// Bytes are composed and laid out one at a time by shifting, so nothing
// depends on the host's byte order or on the buffer's alignment. The
// big-endian codec is util.h's decode_be and encode_be, which the reader
// and the packer also use on the bytes that they hold in memory.

namespace {

template <typename Value, std::size_t width>
constexpr Value read_le(const unsigned char* bytes)
{
    Value value = 0;
    for (std::size_t i = width; i-- > 0;)
        value = static_cast<Value>((value << 8) | bytes[i]);
    return value;
}

template <typename Value, std::size_t width>
constexpr void write_be(Value value, unsigned char* bytes)
{
    encode_be(value, bytes, width);
}

template <typename Value, std::size_t width>
constexpr void write_le(Value value, unsigned char* bytes)
{
    for (std::size_t i = 0; i < width; ++i, value = static_cast<Value>(value >> 8))
        bytes[i] = static_cast<unsigned char>(value & 0xffu);
}

constexpr std::uint8_t read_8(const unsigned char* bytes) { return bytes[0]; }
constexpr auto read_16_be = decode_be<std::uint16_t, 2>;
constexpr auto read_16_le = read_le<std::uint16_t, 2>;
constexpr auto read_32_be = decode_be<std::uint32_t, 4>;
constexpr auto read_32_le = read_le<std::uint32_t, 4>;
constexpr auto read_64_be = decode_be<std::uint64_t, 8>;

constexpr void write_8(std::uint8_t value, unsigned char* bytes) { bytes[0] = value; }
constexpr auto write_16_be = write_be<std::uint16_t, 2>;
constexpr auto write_16_le = write_le<std::uint16_t, 2>;
constexpr auto write_32_be = write_be<std::uint32_t, 4>;
constexpr auto write_32_le = write_le<std::uint32_t, 4>;

constexpr unsigned char sample[8] = {0x80, 0x9e, 0x9a, 0xbc, 0xd6, 0x54, 0x4b, 0xca};
static_assert(read_16_be(sample) == 0x809eu && read_16_le(sample) == 0x9e80u);
static_assert(read_32_be(sample) == 0x809e9abcu && read_32_le(sample) == 0xbc9a9e80u);
static_assert(read_64_be(sample) == 0x809e9abcd6544bcaull);

// Positions a stream for a read at offset, 0 on success. A position past the
// end that the system refuses (beyond what the file system lets a file grow
// to) leaves the stream at its end instead, so that the read meets the end
// there as it does at every other position past it.
int seek_for_read(std::FILE* stream, file_position offset)
{
    if (seek_position(stream, offset, SEEK_SET) == 0)
        return 0;
    const int refused = errno;
    if (offset >= 0 && seek_position(stream, 0, SEEK_END) == 0) {
        const file_position size = tell_position(stream);
        if (size >= 0 && offset >= size)
            return 0;
    }
    errno = refused;
    return -1;
}

} // namespace

// ---- Checked reads and writes ---------------------------------------------
//
// The members of each family differ only in width and codec. They are
// stamped out by one macro, each as a function of its own, because the check
// that reports has to stand in the member whose name the report carries.

#define DEFINE_CHECKED_READ(name, Value, width, decode)                          \
    Value name(std::FILE* stream)                                                \
    {                                                                            \
        unsigned char bytes[width];                                              \
        if (std::fread(bytes, 1, width, stream) != width)                        \
            die_stream(stream, "fread");                                         \
        return decode(bytes);                                                    \
    }                                                                            \
    Value name##_seek(file_position offset, std::FILE* stream)                   \
    {                                                                            \
        if (seek_for_read(stream, offset) != 0)                                  \
            die_errno("fseek");                                                  \
        return name(stream);                                                     \
    }

DEFINE_CHECKED_READ(get_byte, std::uint8_t, 1, read_8)
DEFINE_CHECKED_READ(get_16_be, std::uint16_t, 2, read_16_be)
DEFINE_CHECKED_READ(get_16_le, std::uint16_t, 2, read_16_le)
DEFINE_CHECKED_READ(get_32_be, std::uint32_t, 4, read_32_be)
DEFINE_CHECKED_READ(get_32_le, std::uint32_t, 4, read_32_le)
DEFINE_CHECKED_READ(get_64_be, std::uint64_t, 8, read_64_be)

void get_bytes(std::FILE* stream, void* buf, std::uint32_t len)
{
    if (std::fread(buf, 1, len, stream) != len)
        die_stream(stream, "fread");
}

void get_bytes_seek(file_position offset, std::FILE* stream, void* buf, std::uint32_t len)
{
    if (seek_for_read(stream, offset) != 0)
        die_errno("fseek");
    get_bytes(stream, buf, len);
}

#define DEFINE_CHECKED_WRITE(name, Value, width, encode)                         \
    void name(Value value, std::FILE* stream)                                    \
    {                                                                            \
        unsigned char bytes[width];                                              \
        encode(value, bytes);                                                    \
        if (std::fwrite(bytes, 1, width, stream) != width)                       \
            die_stream(stream, "fwrite");                                        \
    }                                                                            \
    void name##_seek(Value value, file_position offset, std::FILE* stream)       \
    {                                                                            \
        if (seek_position(stream, offset, SEEK_SET) != 0)                        \
            die_errno("fseek");                                                  \
        name(value, stream);                                                     \
    }

DEFINE_CHECKED_WRITE(put_byte, std::uint8_t, 1, write_8)
DEFINE_CHECKED_WRITE(put_16_be, std::uint16_t, 2, write_16_be)
DEFINE_CHECKED_WRITE(put_16_le, std::uint16_t, 2, write_16_le)
DEFINE_CHECKED_WRITE(put_32_be, std::uint32_t, 4, write_32_be)
DEFINE_CHECKED_WRITE(put_32_le, std::uint32_t, 4, write_32_le)

void put_bytes(std::FILE* stream, const void* buf, std::uint32_t len)
{
    if (std::fwrite(buf, 1, len, stream) != len)
        die_stream(stream, "fwrite");
}

void put_bytes_seek(file_position offset, std::FILE* stream, const void* buf, std::uint32_t len)
{
    if (seek_position(stream, offset, SEEK_SET) != 0)
        die_errno("fseek");
    put_bytes(stream, buf, len);
}

file_position pad_to_alignment(file_position position, std::int32_t alignment, std::FILE* stream)
{
    if (alignment < 1)
        die_message("alignment below 1");
    if (position < 0)
        die_message("negative position");
    if (position > std::numeric_limits<file_position>::max() - (alignment - 1))
        die_message("padded position out of range");
    const file_position end = (position + (alignment - 1)) / alignment * alignment;
    for (file_position p = position; p < end; ++p)
        put_byte_seek(0, p, stream);
    return end;
}

// ---- Stream copy ----------------------------------------------------------

namespace {
constexpr std::uint32_t copy_chunk = 2048;
}

void dump_from_here(std::FILE* source, std::FILE* target, std::uint32_t count)
{
    unsigned char buffer[copy_chunk];
    for (std::uint32_t remaining = count; remaining != 0;) {
        const std::uint32_t chunk = remaining < copy_chunk ? remaining : copy_chunk;
        if (std::fread(buffer, 1, chunk, source) != chunk)
            die_stream(source, "fread");
        if (std::fwrite(buffer, 1, chunk, target) != chunk)
            die_stream(target, "fwrite");
        remaining -= chunk;
    }
}

void dump(std::FILE* source, std::FILE* target, file_position offset, std::uint32_t count)
{
    if (seek_for_read(source, offset) != 0)
        die_errno("fseek");
    dump_from_here(source, target, count);
}

// ---- Output paths ---------------------------------------------------------

int make_dir(const char* path)
{
#ifdef _WIN32
    return _mkdir(path) == 0 ? 0 : -1;
#else
    return mkdir(path, 0777) == 0 ? 0 : -1;
#endif
}

const char* base_name(const char* path)
{
    const char* last = std::strrchr(path, path_separator);
    return last != nullptr ? last + 1 : path;
}

std::FILE* open_nested_output(const char* base_dir, const char* sub_path, char separator, const char* file_name,
                              const char* mode)
{
    const std::size_t b = std::strlen(base_dir);
    const std::size_t s = sub_path != nullptr ? std::strlen(sub_path) : 0;
    const std::size_t n = std::strlen(file_name);
    // Room for two separators and the terminator; without a sub-path one
    // byte stays spare.
    const std::unique_ptr<char[]> block(new (std::nothrow) char[b + s + n + 3]);
    if (block == nullptr)
        return nullptr;
    char* const path = block.get();
    std::memcpy(path, base_dir, b + 1);
    make_dir(path);
    std::size_t end = b;
    if (s != 0) {
        path[b] = path_separator;
        for (std::size_t i = 0; i < s; ++i) {
            if (sub_path[i] == separator) {
                path[b + 1 + i] = '\0';
                make_dir(path);
                path[b + 1 + i] = path_separator;
            } else {
                path[b + 1 + i] = sub_path[i];
            }
        }
        path[b + 1 + s] = '\0';
        make_dir(path);
        end = b + 1 + s;
    }
    path[end] = path_separator;
    std::memcpy(path + end + 1, file_name, n + 1);
    return std::fopen(path, mode);
}

// ---- Numbers given as text ------------------------------------------------

namespace {

// Base-0 integer text within [low, high]; the reports name the reader that
// was called and the C library's parser that it stands for.
std::int64_t read_integer(const char* text, std::int64_t low, std::int64_t high, const char* reader,
                          const char* parser)
{
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 0);
    // A value beyond the reader's range is the same range error as the parser's own.
    if (errno == 0 && (value < low || value > high))
        errno = ERANGE;
    if (errno != 0)
        die_errno_at(__FILE__, __LINE__, reader, parser);
    if (*end != '\0')
        die_message_at(__FILE__, __LINE__, reader, "bad number format");
    return value;
}

} // namespace

std::int32_t read_long(const char* text)
{
    return static_cast<std::int32_t>(read_integer(text, INT32_MIN, INT32_MAX, "read_long", "strtol"));
}

std::int64_t read_long64(const char* text)
{
    return read_integer(text, INT64_MIN, INT64_MAX, "read_long64", "strtoll");
}
