// The @UTF table format, as this reader understands it. Integers are
// big-endian and unsigned, with no alignment between fields.
//
//   table   ::= header schema ... rows ... string-table data-area
//   header  ::= "@UTF"            at T + 0
//               u32 table-size    at T + 4 (not used)
//               u32 rows-offset   at T + 8
//               u32 strings       at T + 12
//               u32 data-offset   at T + 16
//               u32 name-offset   at T + 20, into the string table
//               u16 column-count  at T + 24
//               u16 row-width     at T + 26
//               u32 row-count     at T + 28
//             The three region offsets count from the base, T + 8.
//   schema  ::= entry{column-count}, from T + 32
//   entry   ::= u8 type  u32 name-offset  [constant value, class 3 only]
//   type    ::= storage class (high nibble) | type code (low nibble)
//                 class 1 undefined, 3 constant, 5 per-row
//                 code 0/1 u8, 2/3 u16, 4/5 s32, 6 u64, 8 f32,
//                      10 string (u32 offset), 11 data (u32 offset, u32 size)
//   row r   ::= the per-row values in schema order, at
//               base + rows-offset + r * row-width
//   strings ::= zero-terminated texts from base + strings up to base + data-offset
//   data    ::= from base + data-offset; a data cell's bytes may hold a
//               nested table
#include "rowgrid.h"
#include "utf_format.h"

#include <array>
#include <bit>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Every report of the walk names analyze_utf, whichever helper holds the check.
#define die_in_walk(text) die_message_at(__FILE__, __LINE__, "analyze_utf", (text))
#define die_stream_in_walk(stream, what) die_stream_at(__FILE__, __LINE__, "analyze_utf", (stream), (what))

// ---- The listing's output -------------------------------------------------
//
// The listing is put together in a buffer of its own and handed to standard
// output when the buffer is full, when the walk ends, and before any report
// (util calls flush_listing first), so the listing and the reports keep their
// order. Its formats are written here rather than by printf, whose every call
// costs more than a whole line does; each writer names the printf format that
// it stands for.

struct listing_buffer {
    char bytes[64 * 1024];
    std::size_t used;
};
listing_buffer listing;

// A listing that does not reach standard output ends the process: a full
// disk would otherwise cut it short under exit status 0, and on Windows,
// where no SIGPIPE stops a writer whose reader has gone, the walk would run
// on through every row of the table.
void flush_listing()
{
    const std::size_t count = listing.used;
    listing.used = 0;  // the report's own flush of the listing finds nothing
    if (std::fwrite(listing.bytes, 1, count, stdout) != count)
        die_stream_in_walk(stdout, "fwrite");
}

// Room for count bytes (at most the buffer's size) at the listing's end; the
// writer that fills them hands their end to commit.
char* reserve(std::size_t count)
{
    if (sizeof listing.bytes - listing.used < count)
        flush_listing();
    return listing.bytes + listing.used;
}

void commit(char* end) { listing.used = static_cast<std::size_t>(end - listing.bytes); }

template <std::size_t size>
char* put_literal(char* out, const char (&text)[size])
{
    std::memcpy(out, text, size - 1);
    return out + size - 1;
}

template <std::size_t size>
void list_literal(const char (&text)[size])
{
    commit(put_literal(reserve(size - 1), text));
}

constexpr auto hex_pairs = [] {
    std::array<char, 512> pairs{};
    for (std::size_t i = 0; i < 256; ++i) {
        pairs[2 * i] = "0123456789abcdef"[i >> 4];
        pairs[2 * i + 1] = "0123456789abcdef"[i & 0x0f];
    }
    return pairs;
}();

constexpr auto decimal_pairs = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// "%02x"
char* put_hex_byte(char* out, std::uint32_t byte)
{
    std::memcpy(out, &hex_pairs[2 * (byte & 0xff)], 2);
    return out + 2;
}

// "%08x"
char* put_hex_32(char* out, std::uint32_t value)
{
    out = put_hex_byte(out, value >> 24);
    out = put_hex_byte(out, value >> 16);
    out = put_hex_byte(out, value >> 8);
    return put_hex_byte(out, value);
}

// "%0*" PRIx64, with digits from 1 to 16: at most 16 characters.
char* put_hex(char* out, std::uint64_t value, int digits)
{
    const int needed = (static_cast<int>(std::bit_width(value)) + 3) / 4;
    const int count = needed > digits ? needed : digits;
    char* const end = out + count;
    char* at = end;
    for (int left = count; left >= 2; left -= 2, value >>= 8) {
        at -= 2;
        std::memcpy(at, &hex_pairs[2 * (value & 0xff)], 2);
    }
    if (at != out)
        *out = hex_pairs[2 * (value & 0x0f) + 1];
    return end;
}

// Writes the decimal digits of value so that they end just before end, and
// returns where they begin.
char* put_digits_before(char* end, std::uint64_t value)
{
    // Most values fit 32 bits, whose division by 100 is the cheaper one.
    while (value > UINT32_MAX) {
        end -= 2;
        std::memcpy(end, &decimal_pairs[2 * (value % 100)], 2);
        value /= 100;
    }
    auto small = static_cast<std::uint32_t>(value);
    while (small >= 100) {
        end -= 2;
        std::memcpy(end, &decimal_pairs[2 * (small % 100)], 2);
        small /= 100;
    }
    if (small >= 10) {
        end -= 2;
        std::memcpy(end, &decimal_pairs[2 * small], 2);
    } else {
        *--end = static_cast<char>('0' + small);
    }
    return end;
}

// "%d" and "%u": at most 20 characters.
char* put_decimal(char* out, std::int64_t value)
{
    std::uint64_t magnitude = static_cast<std::uint64_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0 - magnitude;
    }
    static constexpr std::uint64_t powers[] = {
        1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000, 10000000000,
        100000000000, 1000000000000, 10000000000000, 100000000000000, 1000000000000000,
        10000000000000000, 100000000000000000, 1000000000000000000, 10000000000000000000u};
    // From the binary width to the decimal one, 1233 / 4096 being about log10(2).
    const int guess = static_cast<int>((std::bit_width(magnitude | 1) * 1233) >> 12);
    char* const end = out + guess + ((magnitude | 1) >= powers[guess] ? 1 : 0);
    put_digits_before(end, magnitude);
    return end;
}

// The spaces that "%*s" writes for an empty text: a negative width is a
// field width of its magnitude.
std::uint64_t field_width(int width)
{
    return width < 0 ? 0 - static_cast<std::uint64_t>(width) : static_cast<std::uint64_t>(width);
}

// "%*s" with an empty text.
void list_indent(int width)
{
    constexpr std::size_t run = 32;
    std::uint64_t count = field_width(width);
    while (count > run) {
        std::memset(reserve(run), ' ', run);
        listing.used += run;
        count -= run;
    }
    // A whole run is written, whatever part of it the width takes.
    std::memset(reserve(run), ' ', run);
    listing.used += static_cast<std::size_t>(count);
}

// "%s"
void list_text(const char* text)
{
    const std::size_t length = std::strlen(text);
    if (length > sizeof listing.bytes) {
        flush_listing();
        if (std::fwrite(text, 1, length, stdout) != length)
            die_stream_in_walk(stdout, "fwrite");
        return;
    }
    std::memcpy(reserve(length), text, length);
    listing.used += length;
}

// "\"%s\"\n"
void list_string(const char* text)
{
    const std::size_t length = std::strlen(text);
    if (length + 3 > sizeof listing.bytes) {
        list_literal("\"");
        list_text(text);
        list_literal("\"\n");
        return;
    }
    char* out = reserve(length + 3);
    *out++ = '"';
    std::memcpy(out, text, length);
    commit(put_literal(out + length, "\"\n"));
}

// "%d\n"
void list_number(std::int64_t value)
{
    char* const out = put_decimal(reserve(21), value);
    *out = '\n';
    commit(out + 1);
}

// "0x%" PRIx64 "\n"
void list_hex_number(std::uint64_t value)
{
    char* const out = put_hex(put_literal(reserve(19), "0x"), value, 1);
    *out = '\n';
    commit(out + 1);
}

// "%f\n"
void list_float(float number)
{
    char* const out = reserve(utf_float_text_size + 1);
    char* const end = out + format_utf_float(number, out);
    *end = '\n';
    commit(end + 1);
}

// "[0x%08x] (size 0x%08x)\n"
void list_data_cell(utf_data_cell cell)
{
    char* out = put_hex_32(put_literal(reserve(31), "[0x"), cell.offset);
    out = put_hex_32(put_literal(out, "] (size 0x"), cell.size);
    commit(put_literal(out, ")\n"));
}

// "%08x %02x "
char* put_offset_and_type(char* out, std::uint32_t offset, std::uint8_t type)
{
    out = put_hex_32(out, offset);
    *out++ = ' ';
    out = put_hex_byte(out, type);
    *out++ = ' ';
    return out;
}

// "%08x %02x %s = ": a column line after its indent, up to its value.
void list_column_head(std::uint32_t offset, std::uint8_t type, const char* name)
{
    commit(put_offset_and_type(reserve(12), offset, type));
    list_text(name);
    list_literal(" = ");
}

// A column line up to its value, indent included, as the walk lists it in
// every row: made once, copied whole. Heads too long for it are not kept.
struct column_head {
    std::uint32_t length;  // 0: not kept
    char text[64];
};

void list_kept_head(const column_head& head)
{
    // The whole text is copied, a size known at compile time, whatever part
    // of it the head takes.
    std::memcpy(reserve(sizeof head.text), head.text, sizeof head.text);
    listing.used += head.length;
}

// "%s[%u] = {\n": a row's first line after its indent.
void list_row_head(const char* name, std::uint32_t row)
{
    list_text(name);
    char* const out = put_decimal(put_literal(reserve(27), "["), row);
    commit(put_literal(out, "] = {\n"));
}


using namespace utf_format;

// Buffers that grow only as far as the file really delivers, so that a
// header claiming gigabytes costs no more than the bytes behind it.
constexpr std::uint32_t string_table_chunk = 64 * 1024;
constexpr std::uint32_t column_chunk = 1024;

// Codes 1, 3 and 5 are listed with a "type 2 " mark.
constexpr bool second_kind(std::uint8_t code) { return code == 1 || code == 3 || code == 5; }

// Where the stream stands when the walk does not know it.
constexpr file_position unknown_position = -1;

// The most bytes that the walk reads and drops to pass over them rather than
// seek.
constexpr file_position short_gap = 4096;

struct free_deleter {
    void operator()(void* block) const noexcept { std::free(block); }
};
template <typename T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;

// Resizes an allocator block in place of its owner; a failure ends the
// process under the name of the function that wanted the block.
template <typename T>
void resize_block(malloc_ptr<T>& block, std::size_t count, const char* function)
{
    void* resized = std::realloc(block.get(), count * sizeof(T));
    if (resized == nullptr)
        die_errno_at(__FILE__, __LINE__, function, "malloc");
    block.release();
    block.reset(static_cast<T*>(resized));
}

struct string_table {
    malloc_ptr<char> text;  // size bytes of the table and a final zero byte
    std::uint32_t size = 0;
    const char* owner = "analyze_utf"; // named when the copy cannot grow

    // The text at offset; an offset equal to size names the empty text of the
    // final zero byte. Null beyond it.
    const char* at(std::uint32_t offset) const { return offset <= size ? text.get() + offset : nullptr; }
};

struct table_header {
    std::uint32_t table_size;
    std::uint32_t rows_offset;
    std::uint32_t string_table_offset;
    std::uint32_t data_offset;
    std::uint32_t name_offset;
    std::uint16_t columns;
    std::uint16_t row_width;
    std::uint32_t rows;
};

// One walk's view of its table.
struct table_walk {
    std::FILE* stream;
    file_position table;  // T, where the magic stands
    file_position base;   // T + 8, from which the header's offsets count
    int indent;
    bool list;
    const utf_cell_key* key;
    int depth;
    file_position at;  // where the walk's last read left the stream, or unknown_position
    table_header header;
    string_table strings;
    malloc_ptr<utf_column> columns;
    malloc_ptr<column_head> heads;  // one per column, when listing
    utf_walk_result result;
};

table_header read_header(std::FILE* stream)
{
    table_header header{};
    header.table_size = get_32_be(stream);
    header.rows_offset = get_32_be(stream);
    header.string_table_offset = get_32_be(stream);
    header.data_offset = get_32_be(stream);
    header.name_offset = get_32_be(stream);
    header.columns = get_16_be(stream);
    header.row_width = get_16_be(stream);
    header.rows = get_32_be(stream);
    return header;
}

// Allocates the first chunk of the copy; the rest grows as the string
// table's bytes arrive, so a size that the file does not hold costs little.
string_table start_string_table(std::uint32_t size, const char* owner)
{
    string_table strings;
    strings.size = size;
    strings.owner = owner;
    const std::uint32_t first = size < string_table_chunk ? size : string_table_chunk;
    resize_block(strings.text, std::size_t{first} + 1, owner);
    std::memset(strings.text.get(), 0, std::size_t{first} + 1);
    return strings;
}

// Reads the string table that begins at start into its copy. The stream
// stands at `at`, or unknown_position; a string table a short gap ahead of it
// (a nested table's rows lie between its schema and its string table, and in
// the stream's buffer already) is reached by reading, since a seek costs a
// system call. A gap is only read for a string table that has bytes to read,
// so that the reads fail where a seek and the string table's read would.
void read_string_table(std::FILE* stream, file_position start, file_position at, string_table& strings)
{
    std::uint32_t filled = strings.size < string_table_chunk ? strings.size : string_table_chunk;
    const file_position gap = start - at;
    if (at != unknown_position && filled != 0 && gap >= 0 && gap <= short_gap) {
        unsigned char dropped[short_gap];
        get_bytes(stream, dropped, static_cast<std::uint32_t>(gap));
        get_bytes(stream, strings.text.get(), filled);
    } else {
        get_bytes_seek(start, stream, strings.text.get(), filled);
    }
    while (filled < strings.size) {
        // Doubling keeps the copy within twice the bytes read so far.
        const std::uint32_t remaining = strings.size - filled;
        const std::uint32_t next = remaining < filled ? remaining : filled;
        resize_block(strings.text, std::size_t{filled} + next + 1, strings.owner);
        get_bytes(stream, strings.text.get() + filled, next);
        filled += next;
    }
    strings.text.get()[strings.size] = '\0';
}

// Reads the schema from the stream's position, which the header read left
// at T + 32. Names are resolved once the string table is in.
void read_schema(table_walk& walk)
{
    const std::uint32_t count = walk.header.columns;
    std::uint32_t capacity = count < column_chunk ? count : column_chunk;
    resize_block(walk.columns, capacity == 0 ? 1 : capacity, "analyze_utf");
    file_position position = walk.table + 32;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i == capacity) {
            capacity = capacity * 2 < count ? capacity * 2 : count;
            resize_block(walk.columns, capacity, "analyze_utf");
        }
        utf_column& column = walk.columns.get()[i];
        column.type = get_byte(walk.stream);
        column.name_offset = get_32_be(walk.stream);
        column.name = nullptr;
        column.constant_offset = 0;
        position += 5;
        if (storage_class(column.type) != class_constant)
            continue;
        const std::uint32_t width = value_width(type_code(column.type));
        if (width == 0)
            die_in_walk("unknown type for constant");
        column.constant_offset = position;
        // Kept, so that listing a constant in every row reads nothing.
        switch (type_code(column.type)) {
        case 0: case 1: column.constant.u8 = get_byte(walk.stream); break;
        case 2: case 3: column.constant.u16 = get_16_be(walk.stream); break;
        case 8: column.constant.f32 = std::bit_cast<float>(get_32_be(walk.stream)); break;
        case 6: {
            const std::uint64_t high = get_32_be(walk.stream);
            column.constant.u64 = high << 32 | get_32_be(walk.stream);
            break;
        }
        case code_data:
            column.constant.data.offset = get_32_be(walk.stream);
            column.constant.data.size = get_32_be(walk.stream);
            break;
        default: column.constant.u32 = get_32_be(walk.stream); break;  // codes 4, 5 and 10
        }
        position += width;
    }
    walk.at = position;
}

// A name or string cell whose offset lies beyond the string table.
const char* text_at(const string_table& strings, std::uint32_t offset)
{
    const char* text = strings.at(offset);
    if (text == nullptr)
        die_in_walk("string offset beyond the string table");
    return text;
}

const char* name_of(const utf_column& column)
{
    if (column.name == nullptr)
        die_in_walk("string offset beyond the string table");
    return column.name;
}

// Makes the head of every column line that a row lists, for the columns
// whose head fits a column_head. Columns without a name keep none: their
// line ends the walk where it is listed.
void keep_column_heads(table_walk& walk)
{
    const std::uint32_t count = walk.header.columns;
    resize_block(walk.heads, count == 0 ? 1 : count, "analyze_utf");
    const std::uint64_t indent = field_width(walk.indent + 4);
    std::uint32_t offset = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const utf_column& column = walk.columns.get()[i];
        column_head& head = walk.heads.get()[i];
        head.length = 0;
        const std::uint32_t at = offset;  // where the column's value lies in every row
        if (storage_class(column.type) == class_per_row)
            offset += value_width(type_code(column.type));
        if (column.name == nullptr)
            continue;
        const std::size_t name_length = std::strlen(column.name);
        if (indent + 12 + name_length + 3 > sizeof head.text)
            continue;
        char* out = head.text;
        std::memset(out, ' ', static_cast<std::size_t>(indent));
        out = put_offset_and_type(out + indent, at, column.type);
        std::memcpy(out, column.name, name_length);
        out = put_literal(out + name_length, " = ");
        head.length = static_cast<std::uint32_t>(out - head.text);
    }
}

utf_walk_result walk_table(std::FILE* stream, file_position offset, int indent, bool list,
                           const utf_cell_key* key, int depth);

// Reads a per-row value at its position: with the plain read when the walk's
// last read left the stream there, else with its _seek twin, so that a row
// read value after value costs no seek.
template <auto read, auto read_seek, file_position width>
auto read_value(table_walk& walk, file_position position)
{
    const auto value = walk.at == position ? read(walk.stream) : read_seek(position, walk.stream);
    walk.at = position + width;
    return value;
}

// Reads one value at its position (a constant's was read with the schema)
// and, as asked, lists it and captures it.
void decode_value(table_walk& walk, const utf_column& column, file_position position, bool match)
{
    const std::uint8_t code = type_code(column.type);
    const bool in_row = storage_class(column.type) == class_per_row;
    utf_value& value = walk.result.value;
    if (walk.list && second_kind(code))
        list_literal("type 2 ");
    switch (code) {
    case 0:
    case 1: {
        const std::uint8_t byte = in_row ? read_value<get_byte, get_byte_seek, 1>(walk, position) : column.constant.u8;
        if (walk.list)
            list_number(byte);
        if (match)
            value.u8 = byte;
        break;
    }
    case 2:
    case 3: {
        const std::uint16_t number =
            in_row ? read_value<get_16_be, get_16_be_seek, 2>(walk, position) : column.constant.u16;
        if (walk.list)
            list_number(number);
        if (match)
            value.u16 = number;
        break;
    }
    case 4:
    case 5: {
        const std::uint32_t bits = in_row ? read_value<get_32_be, get_32_be_seek, 4>(walk, position) : column.constant.u32;
        if (walk.list)
            list_number(static_cast<std::int32_t>(bits));
        if (match)
            value.u32 = bits;
        break;
    }
    case 6: {
        const std::uint64_t number =
            in_row ? read_value<get_64_be, get_64_be_seek, 8>(walk, position) : column.constant.u64;
        if (walk.list)
            list_hex_number(number);
        if (match)
            value.u64 = number;
        break;
    }
    case 8: {
        const float number = in_row ? std::bit_cast<float>(read_value<get_32_be, get_32_be_seek, 4>(walk, position))
                                    : column.constant.f32;
        if (walk.list)
            list_float(number);
        if (match)
            value.f32 = number;
        break;
    }
    case 10: {
        const std::uint32_t string_offset =
            in_row ? read_value<get_32_be, get_32_be_seek, 4>(walk, position) : column.constant.string_offset;
        // Checked in every mode, so that no caller is handed an offset that
        // leads outside a string table buffer.
        const char* text = text_at(walk.strings, string_offset);
        if (walk.list)
            list_string(text);
        if (match)
            value.string_offset = string_offset;
        break;
    }
    case code_data: {
        utf_data_cell cell = column.constant.data;
        if (in_row) {
            cell.offset = read_value<get_32_be, get_32_be_seek, 4>(walk, position);
            cell.size = read_value<get_32_be, get_32_be_seek, 4>(walk, position + 4);
        }
        if (walk.list)
            list_data_cell(cell);
        if (match)
            value.data = cell;
        if (walk.list && cell.size != 0) {
            walk_table(walk.stream, walk.base + walk.header.data_offset + cell.offset, walk.indent + 4, true,
                       nullptr, walk.depth + 1);
            walk.at = unknown_position;
        }
        break;
    }
    default:
        die_in_walk("unknown normal type");
    }
}

void decode_row(table_walk& walk, std::uint32_t row)
{
    const table_header& header = walk.header;
    const file_position row_start =
        walk.base + header.rows_offset + static_cast<file_position>(row) * header.row_width;
    const bool key_row = walk.key != nullptr && static_cast<std::int64_t>(row) == walk.key->row;
    if (walk.list) {
        list_indent(walk.indent + 2);
        list_row_head(text_at(walk.strings, header.name_offset), row);
    }
    file_position running = row_start;
    for (std::uint32_t i = 0; i < header.columns; ++i) {
        const utf_column& column = walk.columns.get()[i];
        const bool match = key_row && std::strcmp(name_of(column), walk.key->name) == 0;
        if (walk.list) {
            const column_head& head = walk.heads.get()[i];
            if (head.length != 0) {
                list_kept_head(head);
            } else {
                list_indent(walk.indent + 4);
                list_column_head(static_cast<std::uint32_t>(running - row_start), column.type, name_of(column));
            }
        }
        if (match) {
            walk.result.found = 1;
            walk.result.type = type_code(column.type);
        }
        switch (storage_class(column.type)) {
        case class_constant:
            if (walk.list)
                list_literal("constant ");
            decode_value(walk, column, column.constant_offset, match);
            break;
        case class_per_row:
            decode_value(walk, column, running, match);
            running += value_width(type_code(column.type));
            break;
        case class_undefined:
            if (walk.list)
                list_literal("UNDEFINED\n");
            if (match)
                walk.result.value.u64 = 0;
            break;
        default:
            die_in_walk("unknown storage class");
        }
    }
    if (walk.list) {
        list_indent(walk.indent + 2);
        list_literal("}\n");
    }
    if (running - row_start != header.row_width)
        die_in_walk("column widths do now add up to row width");
}

void walk_rows(table_walk& walk)
{
    const std::uint32_t rows = walk.header.rows;
    if (walk.list) {
        for (std::uint32_t row = 0; row < rows; ++row)
            decode_row(walk, row);
        return;
    }
    // A lookup passes over the rows before the key's by arithmetic alone.
    const std::int32_t row = walk.key->row;
    if (row >= 0 && static_cast<std::uint32_t>(row) < rows)
        decode_row(walk, static_cast<std::uint32_t>(row));
}

utf_walk_result walk_table(std::FILE* stream, file_position offset, int indent, bool list,
                           const utf_cell_key* key, int depth)
{
    if (depth > max_nesting_depth)
        die_in_walk("tables nested too deeply");
    table_walk walk{};
    walk.stream = stream;
    walk.table = offset;
    walk.base = offset + 8;
    walk.indent = indent;
    walk.list = list;
    walk.key = key;
    walk.depth = depth;
    walk.at = unknown_position;

    if (list) {
        list_indent(indent);
        list_literal("{\n");
    }
    unsigned char magic[4];
    get_bytes_seek(offset, stream, magic, 4);
    if (std::memcmp(magic, "@UTF", 4) != 0) {
        if (list) {
            list_indent(indent + 2);
            char* const out =
                put_hex(put_literal(reserve(37), "not a @UTF table at "), static_cast<std::uint64_t>(offset), 8);
            *out = '\n';
            commit(out + 1);
            list_indent(indent);
            list_literal("}\n");
        }
        return walk.result;
    }

    walk.header = read_header(stream);
    const table_header& header = walk.header;
    if (header.data_offset < header.string_table_offset)
        die_in_walk("data offset lies before the string table offset");
    walk.strings = start_string_table(header.data_offset - header.string_table_offset, "analyze_utf");
    read_schema(walk);
    read_string_table(stream, walk.base + header.string_table_offset, walk.at, walk.strings);
    walk.at = walk.base + header.string_table_offset + walk.strings.size;
    for (std::uint32_t i = 0; i < header.columns; ++i) {
        utf_column& column = walk.columns.get()[i];
        column.name = walk.strings.at(column.name_offset);
    }
    if (list)
        keep_column_heads(walk);

    walk.result.valid = 1;
    walk.result.rows = header.rows;
    walk.result.name_offset = header.name_offset;
    walk.result.string_table_offset = header.string_table_offset;
    walk.result.data_offset = header.data_offset;
    walk.result.table_size = header.table_size;
    walk.result.rows_offset = header.rows_offset;
    walk.result.columns = header.columns;
    walk.result.row_width = header.row_width;
    if (key == nullptr && !list)
        return walk.result;
    if (header.rows != 0)
        walk_rows(walk);
    if (list) {
        list_indent(indent);
        list_literal("}\n");
    }
    return walk.result;
}

} // namespace

utf_walk_result analyze_utf(std::FILE* stream, file_position offset, int indent, bool list,
                            const utf_cell_key* key)
{
    if (list)
        set_held_output_flush(flush_listing);
    const utf_walk_result result = walk_table(stream, offset, indent, list, key, 0);
    if (list) {
        flush_listing();
        // What the C library still holds may fail only now, at its flush.
        if (std::fflush(stdout) != 0)
            die_stream_in_walk(stdout, "fwrite");
    }
    return result;
}

void print_indent(std::FILE* stream, int width)
{
    std::fprintf(stream, "%*s", width, "");
}

std::size_t format_utf_float(float number, char* text)
{
    const auto bits = std::bit_cast<std::uint32_t>(number);
    const std::uint32_t exponent_field = bits >> 23 & 0xff;
    char* out = text;
    if (bits >> 31 != 0)
        *out++ = '-';  // also when the value rounds to zero, as printf has it
    if (exponent_field == 0xff) {
        // Not left to printf: whether a NaN shows its sign is the C library's
        // choice (glibc's "-nan", mingw-w64's "nan").
        std::memcpy(out, (bits & 0x7fffff) != 0 ? "nan" : "inf", 3);
        return static_cast<std::size_t>(out + 3 - text);
    }
    // The value is mantissa * 2^exponent.
    std::uint64_t mantissa = bits & 0x7fffff;
    int exponent = -149;
    if (exponent_field != 0) {
        mantissa |= 0x800000;
        exponent = static_cast<int>(exponent_field) - 150;
    }
    char digits[utf_float_text_size];
    char* const digits_end = digits + sizeof digits;
    char* start = nullptr;
    std::uint32_t fraction = 0;  // in millionths
    if (exponent < 0) {
        // The value in millionths, mantissa * 10^6 / 2^shift, rounded. Beyond
        // a shift of 44 it is below half a millionth, since mantissa * 10^6 < 2^44.
        const int shift = -exponent;
        std::uint64_t millionths = 0;
        if (shift <= 44) {
            const std::uint64_t scaled = mantissa * 1000000;
            millionths = scaled >> shift;
            const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
            const std::uint64_t half = std::uint64_t{1} << (shift - 1);
            if (rest > half || (rest == half && (millionths & 1) != 0))
                ++millionths;
        }
        start = put_digits_before(digits_end, millionths / 1000000);
        fraction = static_cast<std::uint32_t>(millionths % 1000000);
    } else if (exponent < 40) {
        start = put_digits_before(digits_end, mantissa << exponent);
    } else {
        // A whole number of up to 128 bits, in 32-bit limbs from the lowest,
        // turned into digits nine at a time.
        std::uint32_t limbs[5] = {};
        const std::uint64_t shifted = mantissa << (exponent % 32);
        limbs[exponent / 32] = static_cast<std::uint32_t>(shifted);
        limbs[exponent / 32 + 1] = static_cast<std::uint32_t>(shifted >> 32);
        start = digits_end;
        for (bool more = true; more;) {
            std::uint64_t rest = 0;
            more = false;
            for (int i = 4; i >= 0; --i) {
                const std::uint64_t current = rest << 32 | limbs[i];
                limbs[i] = static_cast<std::uint32_t>(current / 1000000000);
                rest = current % 1000000000;
                more = more || limbs[i] != 0;
            }
            char* const chunk_end = start;
            start = put_digits_before(chunk_end, rest);
            while (more && chunk_end - start < 9)
                *--start = '0';
        }
    }
    const auto length = static_cast<std::size_t>(digits_end - start);
    std::memcpy(out, start, length);
    out += length;
    *out++ = '.';
    for (int i = 4; i >= 0; i -= 2) {
        std::memcpy(out + i, &decimal_pairs[2 * (fraction % 100)], 2);
        fraction /= 100;
    }
    return static_cast<std::size_t>(out + 6 - text);
}

// ---- Cell queries ---------------------------------------------------------

utf_walk_result query_utf(std::FILE* stream, file_position offset, const utf_cell_key* key)
{
    return analyze_utf(stream, offset, 0, false, key);
}

utf_walk_result query_utf_nofail(std::FILE* stream, file_position offset, const utf_cell_key* key)
{
    const utf_walk_result result = query_utf(stream, offset, key);
    if (result.valid == 0)
        die_message("didn't find valid @UTF table where one was expected");
    if (key != nullptr && result.found == 0)
        die_message("key not found");
    return result;
}

utf_walk_result query_utf_cell(std::FILE* stream, file_position offset, std::int32_t row, const char* name)
{
    const utf_cell_key key{name, row};
    return query_utf_nofail(stream, offset, &key);
}

// The typed queries differ only in code, member and message; each is a
// function of its own so that its type check reports under its own name.
#define DEFINE_TYPED_QUERY(name, Result, code, member, message)                                  \
    Result name(std::FILE* stream, file_position offset, std::int32_t row, const char* column)   \
    {                                                                                            \
        const utf_walk_result cell = query_utf_cell(stream, offset, row, column);                \
        if (cell.type != (code))                                                                 \
            die_message(message);                                                                \
        return cell.value.member;                                                                \
    }

DEFINE_TYPED_QUERY(query_utf_2byte, std::uint16_t, 2, u16, "value is not a 2 byte uint")
DEFINE_TYPED_QUERY(query_utf_4byte, std::uint32_t, 4, u32, "value is not a 4 byte uint")
DEFINE_TYPED_QUERY(query_utf_8byte, std::uint64_t, 6, u64, "value is not an 8 byte uint")
DEFINE_TYPED_QUERY(query_utf_data, utf_data_cell, code_data, data, "value is not data")

const char* query_utf_string(std::FILE* stream, file_position offset, std::int32_t row, const char* name,
                             const char* strings)
{
    const utf_walk_result cell = query_utf_cell(stream, offset, row, name);
    if (cell.type != 10)
        die_message("value is not a string");
    // The walk refuses a string cell whose offset lies beyond the string
    // table, so the text stays inside a buffer loaded for this table (an
    // offset equal to its size names the final zero byte).
    return strings + cell.value.string_offset;
}

char* load_utf_string_table(std::FILE* stream, file_position offset)
{
    const utf_walk_result table = query_utf_nofail(stream, offset, nullptr);
    // The walk has refused a data offset below the string table offset.
    string_table strings =
        start_string_table(table.data_offset - table.string_table_offset, "load_utf_string_table");
    read_string_table(stream, offset + 8 + table.string_table_offset, unknown_position, strings);
    return strings.text.release();
}

void free_utf_string_table(char* strings)
{
    std::free(strings);
}

// ---- Header summary -------------------------------------------------------

utf_header_summary query_utf_summary(std::FILE* stream, file_position offset, const char* strings)
{
    const utf_walk_result table = query_utf_nofail(stream, offset, nullptr);
    // The walk reads the name only to list it, so it is checked here.
    if (table.name_offset > table.data_offset - table.string_table_offset)
        die_message("string offset beyond the string table");
    utf_header_summary summary{};
    summary.table_offset = static_cast<std::uint32_t>(offset);
    summary.table_size = table.table_size;
    summary.schema_offset = 32 - 8;  // the schema follows the header; offsets count from T + 8
    summary.rows_offset = table.rows_offset;
    summary.string_table_offset = table.string_table_offset;
    summary.data_offset = table.data_offset;
    summary.name_offset = table.name_offset;
    summary.table_name = strings + table.name_offset;
    summary.columns = table.columns;
    summary.row_width = table.row_width;
    summary.rows = table.rows;
    return summary;
}

void print_utf_summary(std::FILE* stream, const utf_header_summary* summary, int indent)
{
    const utf_header_summary& s = *summary;
    // Sizes are differences of 32-bit fields and wrap when the fields are out of order.
    const auto size = [](std::uint32_t from, std::uint32_t to) { return static_cast<std::uint32_t>(to - from); };
    print_indent(stream, indent);
    std::fprintf(stream, "table: %s\n", s.table_name);
    // Each region line: its label padded to 20 columns, where it begins and how large it is.
    const struct {
        const char* label;
        std::uint32_t at;
        const char* size_word;
        std::uint32_t size;
    } regions[] = {
        {"at offset", s.table_offset, "size ", s.table_size},
        {"schema offset", s.schema_offset, "size ", size(s.schema_offset, s.rows_offset)},
        {"rows offset", s.rows_offset, "size ", size(s.rows_offset, s.string_table_offset)},
        {"string table offset", s.string_table_offset, "size ", size(s.string_table_offset, s.data_offset)},
        {"data offset", s.data_offset, "", size(s.data_offset, s.table_size)},
    };
    for (const auto& region : regions) {
        print_indent(stream, indent);
        std::fprintf(stream, "%-20s0x%08" PRIx32 " (%s0x%08" PRIx32 ")\n", region.label, region.at, region.size_word,
                     region.size);
    }
    print_indent(stream, indent);
    std::fprintf(stream, "columns:            %u\n", unsigned{s.columns});
    print_indent(stream, indent);
    std::fprintf(stream, "rows:               %" PRIu32 "\n", s.rows);
    print_indent(stream, indent);
    std::fprintf(stream, "row width:          %#x bytes\n", unsigned{s.row_width});
}
