// Fatal reports and checked binary I/O: the report forms, checked reads and
// writes of fixed-width integers and blocks, number parsing, stream copy,
// zero padding and output paths.
//
// Nothing here returns an error: a call either does its whole job or ends the
// process with exit status 1 and a one-line report on standard error that
// names the module, the line of the failing check and the function holding it
// (or hands the report to the handler set with set_die_handler). Only make_dir
// and open_nested_output tell of a failure by their result instead.
#ifndef ROWLENS_UTIL_H
#define ROWLENS_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A byte position in a file, counted from its start. Signed 64-bit, so that
// positions derived from a table's 32-bit offsets never wrap or truncate.
using file_position = std::int64_t;

// ---- Fatal reports --------------------------------------------------------
//
// The three forms are macros so that the location of the check is taken
// where the report is made; callers never pass it.

[[noreturn]] void die_errno_at(const char* file, int line, const char* function, const char* what);
[[noreturn]] void die_stream_at(const char* file, int line, const char* function, std::FILE* stream,
                                const char* what);
[[noreturn]] void die_message_at(const char* file, int line, const char* function, const char* text);

// "file:line:function:what: " then the system's text for errno.
#define die_errno(what) die_errno_at(__FILE__, __LINE__, __func__, (what))
// For a short transfer: "unexpected EOF" when the stream is at its end,
// otherwise what and the system's text for errno.
#define die_stream(stream, what) die_stream_at(__FILE__, __LINE__, __func__, (stream), (what))
// "file:line:function: text" for a check of the system's own.
#define die_message(text) die_message_at(__FILE__, __LINE__, __func__, (text))

// Every report goes through a handler, which gets the whole report (its
// lines joined by "\n", without a final one) once standard output and any
// held output have been flushed. The default writes the report and a line
// feed to standard error and ends the process with status 1. An embedder that
// must survive a bad table sets a handler that throws or jumps out: the
// walk's buffers release themselves on the way. A handler that returns has
// not taken the report: it is then written and the process ends as by
// default. set_die_handler returns the previous handler; null restores the
// default.
using die_handler = void (*)(const char* report);
die_handler set_die_handler(die_handler handler);
// Passes on a whole report that a handler caught, once its catcher has
// cleaned up: to the handler in place, as any report.
[[noreturn]] void forward_report(const char* report);

// ---- Byte order in memory -------------------------------------------------

// The unsigned value of width big-endian bytes, composed one byte at a time
// by shifting, so that neither the host's byte order nor the bytes'
// alignment matters. Unrolled: it runs for nearly every value that a listing
// decodes.
template <typename Value, std::size_t width>
constexpr Value decode_be(const unsigned char* bytes)
{
    Value value = 0;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < width; ++i)
        value = static_cast<Value>((value << 8) | bytes[i]);
    return value;
}

// The lowest width bytes of value laid out big-endian, one at a time by
// shifting: decode_be's inverse, for the checked writes and the packer.
template <typename Value>
constexpr void encode_be(Value value, unsigned char* bytes, std::size_t width)
{
    for (std::size_t i = width; i-- > 0; value = static_cast<Value>(value >> 8))
        bytes[i] = static_cast<unsigned char>(value & 0xffu);
}

// ---- Checked reads --------------------------------------------------------
//
// Each reads exactly its width at the stream's position and returns the value
// unsigned; a short read ends the process under the plain member's name.
// A _seek twin first seeks to an absolute offset, and a failed seek ends the
// process under the twin's name.

std::uint8_t get_byte(std::FILE* stream);
std::uint16_t get_16_be(std::FILE* stream);
std::uint16_t get_16_le(std::FILE* stream);
std::uint32_t get_32_be(std::FILE* stream);
std::uint32_t get_32_le(std::FILE* stream);
std::uint64_t get_64_be(std::FILE* stream);
void get_bytes(std::FILE* stream, void* buf, std::uint32_t len);

std::uint8_t get_byte_seek(file_position offset, std::FILE* stream);
std::uint16_t get_16_be_seek(file_position offset, std::FILE* stream);
std::uint16_t get_16_le_seek(file_position offset, std::FILE* stream);
std::uint32_t get_32_be_seek(file_position offset, std::FILE* stream);
std::uint32_t get_32_le_seek(file_position offset, std::FILE* stream);
std::uint64_t get_64_be_seek(file_position offset, std::FILE* stream);
void get_bytes_seek(file_position offset, std::FILE* stream, void* buf, std::uint32_t len);

// Integer text in base 0 (decimal, 0x hexadecimal, leading-0 octal) to a
// signed 32-bit value, whatever the width of the platform's long. Out of range ends with the "strtol" report, trailing
// characters with "bad number format". An empty text is 0.
std::int32_t read_long(const char* text);
// The same to a signed 64-bit value, for file positions; its reports name
// read_long64 and, out of range, "strtoll".
std::int64_t read_long64(const char* text);

// ---- Checked writes -------------------------------------------------------
//
// Each makes one fwrite of its whole width at the stream's position; a short
// write ends the process under the base operation's name, a failed seek of a
// twin under the twin's name.

void put_bytes(std::FILE* stream, const void* buf, std::uint32_t len);
void put_32_be(std::uint32_t value, std::FILE* stream);
void put_32_le(std::uint32_t value, std::FILE* stream);
void put_16_be(std::uint16_t value, std::FILE* stream);
void put_16_le(std::uint16_t value, std::FILE* stream);
void put_byte(std::uint8_t value, std::FILE* stream);

void put_bytes_seek(file_position offset, std::FILE* stream, const void* buf, std::uint32_t len);
void put_32_be_seek(std::uint32_t value, file_position offset, std::FILE* stream);
void put_32_le_seek(std::uint32_t value, file_position offset, std::FILE* stream);
void put_16_be_seek(std::uint16_t value, file_position offset, std::FILE* stream);
void put_16_le_seek(std::uint16_t value, file_position offset, std::FILE* stream);
void put_byte_seek(std::uint8_t value, file_position offset, std::FILE* stream);

// Writes zero bytes from position up to the next multiple of alignment, each
// after its own seek, and returns that multiple; a position that is one
// already writes nothing and leaves the stream where it was. An alignment
// below 1, a negative position or an end beyond the range of file_position
// ends the process.
file_position pad_to_alignment(file_position position, std::int32_t alignment, std::FILE* stream);

// ---- Stream copy and output paths ------------------------------------------

// The separator of the platform's paths.
#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// Creates one directory (the last component of path): 0 when it was made,
// -1 otherwise. POSIX systems give it mode 0777 less the umask.
int make_dir(const char* path);

// Copies count bytes from source's position to target's, in chunks of at
// most 2048 bytes; a short read or write ends the process. Chunks copied
// before the failing one stay in the target.
void dump_from_here(std::FILE* source, std::FILE* target, std::uint32_t count);
// The same from source's absolute offset; target is not repositioned.
void dump(std::FILE* source, std::FILE* target, file_position offset, std::uint32_t count);

// The part of path after its last path_separator, or path itself.
const char* base_name(const char* path);

// Opens base_dir/sub_path/file_name with fopen's mode, joined with
// path_separator, after creating base_dir, the directory before each
// separator character of sub_path (turned into path_separator) and the whole
// sub-path. sub_path may be null or empty. Directories that cannot be made
// are passed over; the open decides. Null when the open (or the one
// allocation) fails; never ends the process. The caller closes the stream.
std::FILE* open_nested_output(const char* base_dir, const char* sub_path, char separator, const char* file_name,
                              const char* mode);

#endif
