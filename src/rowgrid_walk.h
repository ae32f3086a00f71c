// The walk of a table, shared by every output of the reader: the listing,
// the JSON form, extraction, lookups and the silent check. The walk reads and
// decodes; an output only formats what it is handed. Each output is a struct
// whose members the walk calls in file order (see walk_table below), so that
// one walk serves them all without a call through a pointer for every value.
//
// Private to the library.
#ifndef ROWLENS_ROWGRID_WALK_H
#define ROWLENS_ROWGRID_WALK_H

#include "rowgrid.h"
#include "util.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// Every report of the walk names the module rowgrid and the function
// analyze_utf, whichever file and helper holds the check.
#define die_in_walk(text) die_message_at("rowgrid", __LINE__, "analyze_utf", (text))
#define die_stream_in_walk(stream, what) die_stream_at("rowgrid", __LINE__, "analyze_utf", (stream), (what))

namespace utf_walk {

// A real file nests a few levels; a hostile one could chain enough to
// exhaust the stack.
inline constexpr int max_nesting_depth = 64;

inline constexpr std::uint8_t class_undefined = 1;
inline constexpr std::uint8_t class_constant = 3;
inline constexpr std::uint8_t class_per_row = 5;

inline constexpr std::uint8_t code_string = 10;
inline constexpr std::uint8_t code_data = 11;

constexpr std::uint8_t storage_class(std::uint8_t type) { return static_cast<std::uint8_t>(type >> 4); }
constexpr std::uint8_t type_code(std::uint8_t type) { return static_cast<std::uint8_t>(type & 0x0f); }

// Bytes a value of the code takes; 0 for the codes that are not accepted.
inline constexpr std::uint8_t value_widths[16] = {1, 1, 2, 2, 4, 4, 8, 0, 4, 0, 4, 8, 0, 0, 0, 0};
constexpr std::uint32_t value_width(std::uint8_t code) { return value_widths[code & 0x0f]; }

// Codes 1, 3 and 5 are integers of a second kind.
constexpr bool second_kind(std::uint8_t code) { return code == 1 || code == 3 || code == 5; }

// Where the stream stands when the walk does not know it.
inline constexpr file_position unknown_position = -1;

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
        die_errno_at("rowgrid", __LINE__, function, "malloc");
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
    int depth;            // 0 for the table that the caller named
    file_position at;     // where the walk's last read left the stream, or unknown_position
    const utf_cell_key* key;
    table_header header;
    string_table strings;
    malloc_ptr<utf_column> columns;
    std::uint32_t first_row;  // the rows that this walk decodes: [first_row, end_row)
    std::uint32_t end_row;
    utf_walk_result result;

    const utf_column& column(std::uint32_t index) const { return columns.get()[index]; }
    file_position data_position(utf_data_cell cell) const { return base + header.data_offset + cell.offset; }
};

// How much of a table a walk reads.
enum class walk_scope {
    header,   // header, schema and string table
    key_row,  // and the key's row
    rows,     // and the rows asked for, with the tables inside their data cells
};

struct walk_plan {
    walk_scope scope;
    const utf_cell_key* key;  // captured in the named table only
    std::uint64_t first_row;  // rows of the named table; nested tables are walked whole
    std::uint64_t row_count;
};

inline constexpr std::uint64_t all_rows = UINT64_MAX;

// Allocates the first chunk of a string table copy; the rest grows as the
// string table's bytes arrive, so a size that the file does not hold costs little.
string_table start_string_table(std::uint32_t size, const char* owner);
// Reads the string table that begins at start into its copy; the stream
// stands at `at`, or unknown_position.
void read_string_table(std::FILE* stream, file_position start, file_position at, string_table& strings);
// After the magic: reads the header, the schema and the string table, and
// fills the result's header facts.
void read_table_head(table_walk& walk);

// The listing of a table on standard output, each line after at least
// indent spaces.
utf_walk_result list_table(std::FILE* stream, file_position offset, int indent, const walk_plan& plan);

// A name or string cell whose offset lies beyond the string table ends the walk.
const char* text_at(const string_table& strings, std::uint32_t offset);
const char* name_of(const utf_column& column);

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

template <class Output>
utf_walk_result walk_table(Output& out, const walk_plan& plan, std::FILE* stream, file_position offset,
                           int depth);

// Reads one value at its position (a constant's was read with the schema),
// hands it to the output and, as asked, captures it. A data cell's nested
// table is walked between the output's data_value and end_data_value.
template <class Output>
void decode_value(Output& out, const walk_plan& plan, table_walk& walk, std::uint32_t index,
                  file_position position, bool match)
{
    const utf_column& column = walk.column(index);
    const std::uint8_t code = type_code(column.type);
    const bool in_row = storage_class(column.type) == class_per_row;
    utf_value& value = walk.result.value;
    switch (code) {
    case 0:
    case 1: {
        const std::uint8_t byte = in_row ? read_value<get_byte, get_byte_seek, 1>(walk, position) : column.constant.u8;
        out.unsigned_value(walk, index, byte);
        if (match)
            value.u8 = byte;
        break;
    }
    case 2:
    case 3: {
        const std::uint16_t number =
            in_row ? read_value<get_16_be, get_16_be_seek, 2>(walk, position) : column.constant.u16;
        out.unsigned_value(walk, index, number);
        if (match)
            value.u16 = number;
        break;
    }
    case 4:
    case 5: {
        const std::uint32_t bits = in_row ? read_value<get_32_be, get_32_be_seek, 4>(walk, position) : column.constant.u32;
        out.signed_value(walk, index, static_cast<std::int32_t>(bits));
        if (match)
            value.u32 = bits;
        break;
    }
    case 6: {
        const std::uint64_t number =
            in_row ? read_value<get_64_be, get_64_be_seek, 8>(walk, position) : column.constant.u64;
        out.wide_value(walk, index, number);
        if (match)
            value.u64 = number;
        break;
    }
    case 8: {
        const float number = in_row ? std::bit_cast<float>(read_value<get_32_be, get_32_be_seek, 4>(walk, position))
                                    : column.constant.f32;
        out.float_value(walk, index, number);
        if (match)
            value.f32 = number;
        break;
    }
    case code_string: {
        const std::uint32_t string_offset =
            in_row ? read_value<get_32_be, get_32_be_seek, 4>(walk, position) : column.constant.string_offset;
        // Checked in every mode, so that no caller is handed an offset that
        // leads outside a string table buffer.
        out.text_value(walk, index, text_at(walk.strings, string_offset));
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
        out.data_value(walk, index, cell);
        if (match)
            value.data = cell;
        if (Output::follows_nested && cell.size != 0) {
            walk_table(out, plan, walk.stream, walk.data_position(cell), walk.depth + 1);
            walk.at = unknown_position;
        }
        out.end_data_value(walk, index, cell);
        break;
    }
    default:
        die_in_walk("unknown normal type");
    }
}

template <class Output>
void decode_row(Output& out, const walk_plan& plan, table_walk& walk, std::uint32_t row)
{
    const table_header& header = walk.header;
    const file_position row_start =
        walk.base + header.rows_offset + static_cast<file_position>(row) * header.row_width;
    const bool key_row = walk.key != nullptr && static_cast<std::int64_t>(row) == walk.key->row;
    out.begin_row(walk, row);
    // Every row names its table (the listing's row line does), so a name
    // beyond the string table ends every full walk at its first row; a
    // lookup does not need the name.
    if (plan.scope == walk_scope::rows)
        text_at(walk.strings, header.name_offset);
    file_position running = row_start;
    for (std::uint32_t i = 0; i < header.columns; ++i) {
        const utf_column& column = walk.column(i);
        out.begin_cell(walk, i, static_cast<std::uint32_t>(running - row_start));
        // After begin_cell, which the listing ends with the same report once
        // it has written the line's indent.
        const char* name = name_of(column);
        const bool match = key_row && std::strcmp(name, walk.key->name) == 0;
        if (match) {
            walk.result.found = 1;
            walk.result.type = type_code(column.type);
        }
        switch (storage_class(column.type)) {
        case class_constant:
            decode_value(out, plan, walk, i, column.constant_offset, match);
            break;
        case class_per_row:
            decode_value(out, plan, walk, i, running, match);
            running += value_width(type_code(column.type));
            break;
        case class_undefined:
            out.undefined_value(walk, i);
            if (match)
                walk.result.value.u64 = 0;
            break;
        default:
            die_in_walk("unknown storage class");
        }
    }
    out.end_row(walk, row);
    if (running - row_start != header.row_width)
        die_in_walk("column widths do not add up to row width");
}

// Walks the table whose magic should stand at offset. The output's members,
// in the order the walk calls them:
//   open_table      before the magic is read
//   no_table        the magic is not there; the walk ends
//   begin_rows      header, schema and string table are read
//   begin_row, then for each column begin_cell and one of the *_value
//   members (a data cell's nested table walked between data_value and
//   end_data_value), then end_row
//   close_table     after the last row
template <class Output>
utf_walk_result walk_table(Output& out, const walk_plan& plan, std::FILE* stream, file_position offset, int depth)
{
    if (depth > max_nesting_depth)
        die_in_walk("tables nested too deeply");
    table_walk walk{};
    walk.stream = stream;
    walk.table = offset;
    walk.base = offset + 8;
    walk.depth = depth;
    walk.at = unknown_position;
    walk.key = depth == 0 ? plan.key : nullptr;

    out.open_table(walk);
    unsigned char magic[4];
    get_bytes_seek(offset, stream, magic, 4);
    if (std::memcmp(magic, "@UTF", 4) != 0) {
        out.no_table(walk);
        return walk.result;
    }
    read_table_head(walk);
    if (plan.scope == walk_scope::header)
        return walk.result;

    const std::uint32_t rows = walk.header.rows;
    if (plan.scope == walk_scope::key_row) {
        // A lookup passes over the rows before the key's by arithmetic alone.
        const std::int32_t row = walk.key->row;
        const bool inside = row >= 0 && static_cast<std::uint32_t>(row) < rows;
        walk.first_row = inside ? static_cast<std::uint32_t>(row) : 0;
        walk.end_row = inside ? walk.first_row + 1 : 0;
    } else if (depth == 0) {
        walk.first_row = plan.first_row < rows ? static_cast<std::uint32_t>(plan.first_row) : rows;
        const std::uint64_t left = rows - walk.first_row;
        walk.end_row = walk.first_row + static_cast<std::uint32_t>(plan.row_count < left ? plan.row_count : left);
    } else {
        walk.first_row = 0;
        walk.end_row = rows;
    }
    out.begin_rows(walk);
    // An output may have read the stream (extraction copies constants' bytes);
    // the rows lie before the string table, so the first value is sought anyway.
    walk.at = unknown_position;
    for (std::uint32_t row = walk.first_row; row < walk.end_row; ++row)
        decode_row(out, plan, walk, row);
    out.close_table(walk);
    return walk.result;
}

// An output that writes nothing: lookups, and the silent check of a whole
// table (which follows nested tables and may tell of each table it meets).
template <bool follow>
struct silent_output {
    static constexpr bool follows_nested = follow;
    utf_table_visitor visit = nullptr;
    void* context = nullptr;

    void open_table(const table_walk&) {}
    void no_table(const table_walk&) {}
    void begin_rows(const table_walk& walk)
    {
        if (visit != nullptr)
            visit(walk.table, walk.depth, context);
    }
    void begin_row(const table_walk&, std::uint32_t) {}
    void begin_cell(const table_walk&, std::uint32_t, std::uint32_t) {}
    void unsigned_value(const table_walk&, std::uint32_t, std::uint32_t) {}
    void signed_value(const table_walk&, std::uint32_t, std::int32_t) {}
    void wide_value(const table_walk&, std::uint32_t, std::uint64_t) {}
    void float_value(const table_walk&, std::uint32_t, float) {}
    void text_value(const table_walk&, std::uint32_t, const char*) {}
    void data_value(const table_walk&, std::uint32_t, utf_data_cell) {}
    void end_data_value(const table_walk&, std::uint32_t, utf_data_cell) {}
    void undefined_value(const table_walk&, std::uint32_t) {}
    void end_row(const table_walk&, std::uint32_t) {}
    void close_table(const table_walk&) {}
};

} // namespace utf_walk

#endif
