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

#include <bit>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Every report of the walk names analyze_utf, whichever helper holds the check.
#define die_in_walk(text) die_message_at(__FILE__, __LINE__, "analyze_utf", (text))
#define die_errno_in_walk(what) die_errno_at(__FILE__, __LINE__, "analyze_utf", (what))

// A real file nests a few levels; a hostile one could chain enough to
// exhaust the stack.
constexpr int max_nesting_depth = 64;

// Buffers that grow only as far as the file really delivers, so that a
// header claiming gigabytes costs no more than the bytes behind it.
constexpr std::uint32_t string_table_chunk = 64 * 1024;
constexpr std::uint32_t column_chunk = 1024;

constexpr std::uint8_t class_undefined = 1;
constexpr std::uint8_t class_constant = 3;
constexpr std::uint8_t class_per_row = 5;

constexpr std::uint8_t code_data = 11;

constexpr std::uint8_t storage_class(std::uint8_t type) { return static_cast<std::uint8_t>(type >> 4); }
constexpr std::uint8_t type_code(std::uint8_t type) { return static_cast<std::uint8_t>(type & 0x0f); }

// Bytes a value of the code takes; 0 for the codes that are not accepted.
constexpr std::uint32_t value_width(std::uint8_t code)
{
    constexpr std::uint8_t widths[16] = {1, 1, 2, 2, 4, 4, 8, 0, 4, 0, 4, 8, 0, 0, 0, 0};
    return widths[code & 0x0f];
}

// Codes 1, 3 and 5 are listed with a "type 2 " mark.
constexpr bool second_kind(std::uint8_t code) { return code == 1 || code == 3 || code == 5; }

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
    table_header header;
    string_table strings;
    malloc_ptr<utf_column> columns;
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

void read_string_table(std::FILE* stream, file_position start, string_table& strings)
{
    std::uint32_t filled = strings.size < string_table_chunk ? strings.size : string_table_chunk;
    get_bytes_seek(start, stream, strings.text.get(), filled);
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
        switch (width) {
        case 1: get_byte(walk.stream); break;
        case 2: get_16_be(walk.stream); break;
        case 4: get_32_be(walk.stream); break;
        default:
            get_32_be(walk.stream);
            get_32_be(walk.stream);
            break;
        }
        position += width;
    }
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

utf_walk_result walk_table(std::FILE* stream, file_position offset, int indent, bool list,
                           const utf_cell_key* key, int depth);

// Reads one value at its position and, as asked, lists it and captures it.
void decode_value(table_walk& walk, const utf_column& column, file_position position, bool match)
{
    const std::uint8_t code = type_code(column.type);
    std::FILE* const stream = walk.stream;
    utf_value& value = walk.result.value;
    if (walk.list && second_kind(code))
        std::fputs("type 2 ", stdout);
    switch (code) {
    case 0:
    case 1: {
        const std::uint8_t byte = get_byte_seek(position, stream);
        if (walk.list)
            std::printf("%d\n", byte);
        if (match)
            value.u8 = byte;
        break;
    }
    case 2:
    case 3: {
        const std::uint16_t number = get_16_be_seek(position, stream);
        if (walk.list)
            std::printf("%d\n", number);
        if (match)
            value.u16 = number;
        break;
    }
    case 4:
    case 5: {
        const std::uint32_t bits = get_32_be_seek(position, stream);
        if (walk.list)
            std::printf("%d\n", static_cast<std::int32_t>(bits));
        if (match)
            value.u32 = bits;
        break;
    }
    case 6: {
        const std::uint64_t number = get_64_be_seek(position, stream);
        if (walk.list)
            std::printf("0x%" PRIx64 "\n", number);
        if (match)
            value.u64 = number;
        break;
    }
    case 8: {
        const float number = std::bit_cast<float>(get_32_be_seek(position, stream));
        if (walk.list)
            std::printf("%f\n", static_cast<double>(number));
        if (match)
            value.f32 = number;
        break;
    }
    case 10: {
        const std::uint32_t string_offset = get_32_be_seek(position, stream);
        // Checked in every mode, so that no caller is handed an offset that
        // leads outside a string table buffer.
        const char* text = text_at(walk.strings, string_offset);
        if (walk.list)
            std::printf("\"%s\"\n", text);
        if (match)
            value.string_offset = string_offset;
        break;
    }
    case code_data: {
        utf_data_cell cell;
        cell.offset = get_32_be_seek(position, stream);
        cell.size = get_32_be(stream);
        if (walk.list)
            std::printf("[0x%08x] (size 0x%08x)\n", cell.offset, cell.size);
        if (match)
            value.data = cell;
        if (walk.list && cell.size != 0)
            walk_table(stream, walk.base + walk.header.data_offset + cell.offset, walk.indent + 4, true,
                       nullptr, walk.depth + 1);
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
        print_indent(stdout, walk.indent + 2);
        std::printf("%s[%" PRIu32 "] = {\n", text_at(walk.strings, header.name_offset), row);
    }
    file_position running = row_start;
    for (std::uint32_t i = 0; i < header.columns; ++i) {
        const utf_column& column = walk.columns.get()[i];
        const bool match = key_row && std::strcmp(name_of(column), walk.key->name) == 0;
        if (walk.list) {
            print_indent(stdout, walk.indent + 4);
            std::printf("%08x %02x %s = ", static_cast<unsigned>(running - row_start), column.type,
                        name_of(column));
        }
        if (match) {
            walk.result.found = 1;
            walk.result.type = type_code(column.type);
        }
        switch (storage_class(column.type)) {
        case class_constant:
            if (walk.list)
                std::fputs("constant ", stdout);
            decode_value(walk, column, column.constant_offset, match);
            break;
        case class_per_row:
            decode_value(walk, column, running, match);
            running += value_width(type_code(column.type));
            break;
        case class_undefined:
            if (walk.list)
                std::puts("UNDEFINED");
            if (match)
                walk.result.value.u64 = 0;
            break;
        default:
            die_in_walk("unknown storage class");
        }
    }
    if (walk.list) {
        print_indent(stdout, walk.indent + 2);
        std::puts("}");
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

    if (list) {
        print_indent(stdout, indent);
        std::puts("{");
    }
    unsigned char magic[4];
    get_bytes_seek(offset, stream, magic, 4);
    if (std::memcmp(magic, "@UTF", 4) != 0) {
        if (list) {
            print_indent(stdout, indent + 2);
            std::printf("not a @UTF table at %08" PRIx64 "\n", static_cast<std::uint64_t>(offset));
            print_indent(stdout, indent);
            std::puts("}");
        }
        return walk.result;
    }

    walk.header = read_header(stream);
    const table_header& header = walk.header;
    if (header.data_offset < header.string_table_offset)
        die_in_walk("data offset lies before the string table offset");
    walk.strings = start_string_table(header.data_offset - header.string_table_offset, "analyze_utf");
    read_schema(walk);
    read_string_table(stream, walk.base + header.string_table_offset, walk.strings);
    for (std::uint32_t i = 0; i < header.columns; ++i) {
        utf_column& column = walk.columns.get()[i];
        column.name = walk.strings.at(column.name_offset);
    }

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
        print_indent(stdout, indent);
        std::puts("}");
    }
    return walk.result;
}

} // namespace

utf_walk_result analyze_utf(std::FILE* stream, file_position offset, int indent, bool list,
                            const utf_cell_key* key)
{
    return walk_table(stream, offset, indent, list, key, 0);
}

void print_indent(std::FILE* stream, int width)
{
    std::fprintf(stream, "%*s", width, "");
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
    read_string_table(stream, offset + 8 + table.string_table_offset, strings);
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
    print_indent(stream, indent);
    std::fprintf(stream, "at offset           0x%08" PRIx32 " (size 0x%08" PRIx32 ")\n", s.table_offset,
                 s.table_size);
    print_indent(stream, indent);
    std::fprintf(stream, "schema offset       0x%08" PRIx32 " (size 0x%08" PRIx32 ")\n", s.schema_offset,
                 size(s.schema_offset, s.rows_offset));
    print_indent(stream, indent);
    std::fprintf(stream, "rows offset         0x%08" PRIx32 " (size 0x%08" PRIx32 ")\n", s.rows_offset,
                 size(s.rows_offset, s.string_table_offset));
    print_indent(stream, indent);
    std::fprintf(stream, "string table offset 0x%08" PRIx32 " (size 0x%08" PRIx32 ")\n", s.string_table_offset,
                 size(s.string_table_offset, s.data_offset));
    print_indent(stream, indent);
    std::fprintf(stream, "data offset         0x%08" PRIx32 " (0x%08" PRIx32 ")\n", s.data_offset,
                 size(s.data_offset, s.table_size));
    print_indent(stream, indent);
    std::fprintf(stream, "columns:            %u\n", unsigned{s.columns});
    print_indent(stream, indent);
    std::fprintf(stream, "rows:               %" PRIu32 "\n", s.rows);
    print_indent(stream, indent);
    std::fprintf(stream, "row width:          %#x bytes\n", unsigned{s.row_width});
}
