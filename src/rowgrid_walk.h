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
#include "rowgrid_format.h"
#include "util.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <type_traits>
#include <unordered_map>

// Every report of the walk names the module rowgrid and the function
// analyze_utf, whichever file and helper holds the check and whichever
// output the walk feeds.
#define die_in_walk(text) die_message_at("rowgrid", __LINE__, "analyze_utf", (text))

namespace utf_walk {

using namespace utf_format;

// A real file nests a few levels; a hostile one could chain enough to
// exhaust the stack.
inline constexpr int max_nesting_depth = 64;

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

// Zero bytes that every text handed out of a string table has after its
// final zero byte, so that a short text can be copied by a copy of a fixed
// size, whatever part of its buffer the text takes.
inline constexpr std::size_t string_table_slack = 32;

// A stretch of a string table held in memory: its bytes from `base` on, then
// a zero byte and the slack. It serves the texts that begin in [from, to),
// each of which ends inside it; to is size + 1 where it serves the empty
// text at the table's end.
struct text_window {
    malloc_ptr<char> bytes;
    std::uint32_t base;
    std::uint32_t from;
    std::uint64_t to;
};

// A walk's view of a string table. A table of up to a chunk is read whole
// where the walk stands at it; a larger one is read a window at a time as
// its texts are asked for, so that a claim of gigabytes that the file backs
// (a sparse file) costs only the texts that the output shows. Windows stay
// until the walk ends, so that every text handed out stays valid as long as
// the walk's column names do.
struct string_table {
    std::uint32_t size = 0;
    const char* owner = "analyze_utf"; // named when a window cannot be had
    // False for a walk that reads no text (it checks offsets against the
    // size alone): at() is not for it.
    bool held = true;
    malloc_ptr<char> whole;  // the table read whole, or null
    std::FILE* stream = nullptr;  // where windows are read from, at start
    file_position start = 0;
    // The window last used, and every window read, by the first offset
    // each serves: their ranges do not overlap.
    mutable const char* last_text = nullptr;  // the text at last_from
    mutable std::uint32_t last_from = 0;
    mutable std::uint64_t last_span = 0;
    mutable std::map<std::uint32_t, text_window> windows;

    // The text at offset; an offset equal to size names the empty text of the
    // final zero byte. Null beyond it.
    const char* at(std::uint32_t offset) const
    {
        if (whole != nullptr) [[likely]]
            return offset <= size ? whole.get() + offset : nullptr;
        const std::uint32_t into = offset - last_from;
        if (into < last_span)
            return last_text + into;
        return offset <= size ? window_at(offset) : nullptr;
    }
    // The same where the table holds no texts: the empty text for every
    // offset that names one.
    const char* at_unheld(std::uint32_t offset) const;
    // The offset of the text that at() handed out last (as an output's
    // text_value is handed it).
    std::uint32_t offset_of(const char* text) const
    {
        const std::ptrdiff_t into = whole != nullptr ? text - whole.get() : text - last_text;
        return (whole != nullptr ? 0 : last_from) + static_cast<std::uint32_t>(into);
    }

private:
    const char* window_at(std::uint32_t offset) const;
};

// The rows that a walk decodes, held in memory a stretch at a time: one read
// for many rows, each value then decoded where it lies.
struct row_block {
    malloc_ptr<unsigned char> bytes;
    std::uint32_t capacity;  // set when the walk knows its rows; allocated at the first fill
    std::uint32_t length;    // bytes held, from start
    file_position start;
    file_position end;       // where the rows that the walk decodes end: no fill reads beyond
    std::uint32_t row_span;  // the bytes of a row that decoding it reads
};

// The work that a walk whose output must repeat a table's bytes may do: a
// table that many cells name is listed for each, and rows without a width
// repeat their constants, so that a file of a few hundred bytes can claim a
// listing of terabytes. As a decompressor bounds what it inflates, the walk
// ends with a report once its work passes a multiple of the file's size
// that no sound table comes near. A unit is a row, a cell, a byte of a
// header, schema entry or string table.
struct expansion_budget {
    std::int64_t left;
};

inline constexpr std::int64_t expansion_floor = std::int64_t{1} << 22;
inline constexpr std::int64_t expansion_per_byte = 256;

// The budget of a walk of the stream's file; unbounded where
// set_utf_expansion_limit has lifted the limit.
expansion_budget budget_for(std::FILE* stream);
[[noreturn]] void refuse_expansion();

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
    row_block block;
    // Where each column's per-row value lies in a row: set for a table whose
    // rows the walk can decode from the block without a check per cell, null
    // otherwise (a column without a name or of an unknown type, a table name
    // beyond the string table: their reports come from the checked path, in
    // the cell where they fall).
    malloc_ptr<std::uint32_t> value_offsets;
    utf_walk_result result;
    expansion_budget* budget;  // the walk's, or null: unbounded

    const utf_column& column(std::uint32_t index) const { return columns.get()[index]; }
    file_position data_position(utf_data_cell cell) const { return base + header.data_offset + cell.offset; }
};

// How much of a table a walk reads.
enum class walk_scope {
    header,   // header, schema and string table
    key_row,  // and the key's row
    rows,     // and the rows asked for, with the tables inside their data cells
};

// The tables that a walk whose output need not repeat has walked, each with
// the deepest depth it was walked at. Such a walk (the silent check, the
// scan, the summary) needs no table twice: one that passed at a depth passes
// at every lesser one, and one reached deeper is walked again, since the
// depth limit may refuse it there. So a table that many cells name costs one
// walk, or a few, however many paths lead to it.
struct walked_tables {
    std::unordered_map<file_position, int> deepest;

    // Whether the table at position, reached at depth within a cell of room
    // bytes, is to be walked.
    bool first_walk(file_position position, int depth, std::uint32_t room)
    {
        if (room < 4)  // no magic to read: the walk ends at once
            return true;
        const auto [found, inserted] = deepest.try_emplace(position, depth);
        if (inserted)
            return true;
        if (depth <= found->second)
            return false;
        found->second = depth;
        return true;
    }
};

// The states of the tables that one walk has open, one for each depth,
// held outside the walk's frames: a report that a handler throws from deep
// inside nested tables then passes those frames with nothing to release.
// Unwinding stops at every frame that holds an object to destroy, and each
// stop costs about what the throw does; a scan throws for every candidate
// that it turns down, and a hostile file nests tables 64 deep.
struct open_tables {
    int first_depth;
    std::deque<table_walk> by_depth;  // a deque: a table's state stays put as the ones inside are added

    // The state for a table at depth: new, or reset by the walk that used
    // it last. A report ends every walk of the set, and the set with them.
    table_walk& at(int depth)
    {
        const auto index = static_cast<std::size_t>(depth - first_depth);
        while (by_depth.size() <= index)
            by_depth.emplace_back();
        return by_depth[index];
    }
};

struct walk_plan {
    walk_scope scope;
    const utf_cell_key* key;  // captured in the named table only
    std::uint64_t first_row;  // rows of the named table; nested tables are walked whole
    std::uint64_t row_count;
    // Set for a walk whose output need not repeat (see repeats below): each
    // table walked once (as above), of the rows without a width the first
    // alone, and no text read, since nothing is written. Null for the other
    // walks.
    walked_tables* once = nullptr;
    expansion_budget* budget = nullptr;  // null: unbounded
    open_tables* open = nullptr;  // set by walk_table for the tables inside
};

inline void spend(expansion_budget* budget, std::int64_t units)
{
    if (budget != nullptr && (budget->left -= units) < 0)
        refuse_expansion();
}

// A row's work is the row and each of its cells.
inline std::int64_t row_work(const table_walk& walk, std::uint64_t rows)
{
    return static_cast<std::int64_t>(rows) * (1 + std::int64_t{walk.header.columns});
}

inline constexpr std::uint64_t all_rows = UINT64_MAX;

// Reads the string table of size bytes that begins at start whole, into a
// copy that grows as the bytes arrive, so that a size that the file does not
// hold costs little; the copy ends with a zero byte and the slack. The
// stream stands at `at`, or unknown_position.
malloc_ptr<char> read_whole_string_table(std::FILE* stream, file_position start, file_position at,
                                         std::uint32_t size, const char* owner);
// After the magic: reads the header and the schema; texts is false for a
// walk that reads no text.
void read_table_schema(table_walk& walk, bool texts);
// Then the string table, or for a walk that reads no text the fact that the
// file holds it, and fills the result's header facts.
void read_table_strings(table_walk& walk);

// Sets the stretch of the file that the walk's rows [first_row, end_row)
// take, up to the last byte that decoding them reads.
void plan_row_block(table_walk& walk);
// Sets value_offsets where every row of the table can take the unchecked
// path, as far as the block holds it whole.
void plan_whole_rows(table_walk& walk);
// Reads the block from position on, as much of the walk's rows as it holds,
// and returns the width bytes at position; null when the file does not hold
// them there or the stream fails. Nothing is reported here: a value that the
// block lacks is read by the checked read, which reports as for any read.
const unsigned char* fill_row_block(table_walk& walk, file_position position, std::uint32_t width);

// A name or string cell whose offset lies beyond the string table ends the walk.
template <bool held = true>
inline const char* text_at(const string_table& strings, std::uint32_t offset)
{
    const char* text = held ? strings.at(offset) : strings.at_unheld(offset);
    if (text == nullptr)
        die_in_walk("string offset beyond the string table");
    return text;
}

inline const char* name_of(const utf_column& column)
{
    if (column.name == nullptr)
        die_in_walk("string offset beyond the string table");
    return column.name;
}

// The row that begins at row_start, when the block holds (or a fill brings
// in) every byte that decoding it reads; null otherwise.
inline const unsigned char* row_in_block(table_walk& walk, file_position row_start)
{
    const row_block& block = walk.block;
    const file_position at = row_start - block.start;
    if (at >= 0 && at + block.row_span <= block.length)
        return block.bytes.get() + at;
    return fill_row_block(walk, row_start, block.row_span);
}

// A per-row value at its position, of a row that the block does not hold
// whole: from the block where it holds the value. Where the file ends before
// the value's last byte, the checked read takes over, so a table cut short is
// reported at the first value missing, as by a walk that reads every value on
// its own.
template <typename Value, std::uint32_t width, auto read_seek>
[[gnu::noinline]] Value read_value(table_walk& walk, file_position position)
{
    const row_block& block = walk.block;
    const file_position at = position - block.start;
    const unsigned char* bytes = at >= 0 && at + width <= block.length ? block.bytes.get() + at
                                                                       : fill_row_block(walk, position, width);
    if (bytes != nullptr)
        return decode_be<Value, width>(bytes);
    const Value value = read_seek(position, walk.stream);
    walk.at = position + width;
    return value;
}

// A per-row value from its bytes in the row block, or, where the walk has no
// bytes for it (never in a row that the block holds whole), at its position.
template <typename Value, std::uint32_t width, auto read_seek, bool whole>
Value value_at(table_walk& walk, const unsigned char* bytes, file_position position)
{
    if (whole || bytes != nullptr)
        return decode_be<Value, width>(bytes);
    return read_value<Value, width, read_seek>(walk, position);
}

template <class Output>
utf_walk_result walk_table(Output& out, const walk_plan& plan, std::FILE* stream, file_position offset,
                           int depth, std::uint32_t room = UINT32_MAX);

// Whether an output writes what it is handed, so that its walk repeats a
// table for each cell that names it and reads texts. An output that does
// not says so with `static constexpr bool repeats = false`, and its walk's
// plan has a set of walked tables.
template <class Output>
constexpr bool repeats()
{
    if constexpr (requires { Output::repeats; })
        return Output::repeats;
    else
        return true;
}

// Whether the walk reads the string table's texts: every output that
// repeats, and one that does not but says `static constexpr bool
// reads_texts = true` (the search, which looks at each table once).
template <class Output>
constexpr bool reads_texts()
{
    if constexpr (requires { Output::reads_texts; })
        return Output::reads_texts;
    else
        return repeats<Output>();
}

// What a column's type byte asks of the row's loop, one jump through a table
// of these per cell: a per-row value of a code (the first of the codes that
// share a decoding), a constant's value (action_constant | code), an
// undefined column, or a report.
inline constexpr std::uint8_t action_constant = 16;
inline constexpr std::uint8_t action_undefined = 32;
inline constexpr std::uint8_t action_unknown_code = 33;
inline constexpr std::uint8_t action_unknown_class = 34;

inline constexpr auto cell_actions = [] {
    std::array<std::uint8_t, 256> actions{};
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const auto type = static_cast<std::uint8_t>(i);
        const std::uint8_t code = type_code(type);
        if (storage_class(type) == class_undefined)
            actions[i] = action_undefined;
        else if (!known_storage_class(type))
            actions[i] = action_unknown_class;
        else if (value_width(code) == 0)
            actions[i] = action_unknown_code;
        else
            actions[i] = static_cast<std::uint8_t>((storage_class(type) == class_constant ? action_constant : 0) |
                                                   (second_kind(code) ? code - 1 : code));
    }
    return actions;
}();

template <std::uint8_t code>
using code_tag = std::integral_constant<std::uint8_t, code>;

// Decodes one value of a code (a constant's was read with the schema; a
// per-row value from its bytes in the row block, or null and its position),
// hands it to the output and, as asked, captures it. A data cell's nested
// table is walked between the output's data_value and end_data_value.
template <std::uint8_t code, bool in_row, bool whole, class Output>
[[gnu::always_inline]] inline void decode_value(Output& out, const walk_plan& plan, table_walk& walk,
                                                const utf_column& column, std::uint32_t index,
                                                const unsigned char* bytes, file_position position, bool match)
{
    utf_value& value = walk.result.value;
    if constexpr (code == 0) {
        const std::uint8_t byte = in_row ? value_at<std::uint8_t, 1, get_byte_seek, whole>(walk, bytes, position) : column.constant.u8;
        out.unsigned_value(walk, index, byte);
        if (match)
            value.u8 = byte;
    } else if constexpr (code == 2) {
        const std::uint16_t number =
            in_row ? value_at<std::uint16_t, 2, get_16_be_seek, whole>(walk, bytes, position) : column.constant.u16;
        out.unsigned_value(walk, index, number);
        if (match)
            value.u16 = number;
    } else if constexpr (code == 4) {
        const std::uint32_t bits = in_row ? value_at<std::uint32_t, 4, get_32_be_seek, whole>(walk, bytes, position) : column.constant.u32;
        out.signed_value(walk, index, static_cast<std::int32_t>(bits));
        if (match)
            value.u32 = bits;
    } else if constexpr (code == 6) {
        const std::uint64_t number =
            in_row ? value_at<std::uint64_t, 8, get_64_be_seek, whole>(walk, bytes, position) : column.constant.u64;
        out.wide_value(walk, index, number);
        if (match)
            value.u64 = number;
    } else if constexpr (code == code_float) {
        const float number = in_row ? std::bit_cast<float>(value_at<std::uint32_t, 4, get_32_be_seek, whole>(walk, bytes, position))
                                    : column.constant.f32;
        out.float_value(walk, index, number);
        if (match)
            value.f32 = number;
    } else if constexpr (code == code_string) {
        const std::uint32_t string_offset =
            in_row ? value_at<std::uint32_t, 4, get_32_be_seek, whole>(walk, bytes, position) : column.constant.string_offset;
        // Checked in every mode, so that no caller is handed an offset that
        // leads outside a string table buffer.
        out.text_value(walk, index, text_at<reads_texts<Output>()>(walk.strings, string_offset));
        if (match)
            value.string_offset = string_offset;
    } else {
        static_assert(code == code_data);
        utf_data_cell cell = column.constant.data;
        if (in_row) {
            cell.offset = value_at<std::uint32_t, 4, get_32_be_seek, whole>(walk, bytes, position);
            cell.size = value_at<std::uint32_t, 4, get_32_be_seek, whole>(walk, whole || bytes != nullptr ? bytes + 4 : nullptr,
                                                                       position + 4);
        }
        out.data_value(walk, index, cell);
        if (match)
            value.data = cell;
        // Extraction copies a cell's bytes, and a nested walk reads its own.
        if (cell.size != 0)
            walk.at = unknown_position;
        if (Output::follows_nested && cell.size != 0 &&
            (repeats<Output>() || plan.once->first_walk(walk.data_position(cell), walk.depth + 1, cell.size)))
            walk_table(out, plan, walk.stream, walk.data_position(cell), walk.depth + 1, cell.size);
        out.end_data_value(walk, index, cell);
    }
}

// Decodes a row's cells and returns the bytes that their per-row values
// take. Instantiated apart for the key's row, so that every other row's loop
// compares no names, and for a row that the block holds whole in a table
// whose columns all have a name and a known type, whose loop checks neither
// and takes each value's place in the row from value_offsets. The loop keeps
// what it needs of the walk in locals: the output's writes go through char
// pointers, after which anything read from memory would be read again.
template <bool keyed, bool whole, class Output>
[[gnu::noinline]] std::uint32_t decode_cells(Output& out, const walk_plan& plan, table_walk& walk, const unsigned char* row_bytes,
                           file_position row_start)
{
    const utf_column* const columns = walk.columns.get();
    const std::uint32_t* const value_offsets = walk.value_offsets.get();
    const std::uint32_t count = walk.header.columns;
    std::uint32_t offset = 0;  // of the next per-row value in the row
    for (std::uint32_t i = 0; i < count; ++i) {
        const utf_column& column = columns[i];
        if constexpr (whole)
            offset = value_offsets[i];
        out.begin_cell(walk, i, offset);
        bool match = false;
        if constexpr (!whole) {
            // After begin_cell, which the listing ends with the same report
            // once it has written the line's indent.
            const char* name = name_of(column);
            match = keyed && std::strcmp(name, walk.key->name) == 0;
            if (match) {
                walk.result.found = 1;
                walk.result.type = type_code(column.type);
            }
        }
        const auto in_row = [&](auto code) {
            const unsigned char* bytes = whole || row_bytes != nullptr ? row_bytes + offset : nullptr;
            decode_value<decltype(code)::value, true, whole>(out, plan, walk, column, i, bytes, row_start + offset, match);
            if constexpr (!whole)
                offset += value_width(decltype(code)::value);
        };
        const auto constant = [&](auto code) {
            decode_value<decltype(code)::value, false, whole>(out, plan, walk, column, i, nullptr, column.constant_offset, match);
        };
        switch (cell_actions[column.type]) {
        case 0: in_row(code_tag<0>{}); break;
        case 2: in_row(code_tag<2>{}); break;
        case 4: in_row(code_tag<4>{}); break;
        case 6: in_row(code_tag<6>{}); break;
        case code_float: in_row(code_tag<code_float>{}); break;
        case code_string: in_row(code_tag<code_string>{}); break;
        case code_data: in_row(code_tag<code_data>{}); break;
        case action_constant | 0: constant(code_tag<0>{}); break;
        case action_constant | 2: constant(code_tag<2>{}); break;
        case action_constant | 4: constant(code_tag<4>{}); break;
        case action_constant | 6: constant(code_tag<6>{}); break;
        case action_constant | code_float: constant(code_tag<code_float>{}); break;
        case action_constant | code_string: constant(code_tag<code_string>{}); break;
        case action_constant | code_data: constant(code_tag<code_data>{}); break;
        case action_undefined:
            out.undefined_value(walk, i);
            if (match)
                walk.result.value.u64 = 0;
            break;
        case action_unknown_code: die_in_walk("unknown normal type");
        case action_unknown_class: die_in_walk("unknown storage class");
        default: __builtin_unreachable();  // cell_actions holds no other value: the jump needs no range check
        }
    }
    return whole ? walk.block.row_span : offset;
}

template <bool keyed, class Output>
[[gnu::always_inline]] inline void decode_row(Output& out, const walk_plan& plan, table_walk& walk, std::uint32_t row)
{
    const table_header& header = walk.header;
    const file_position row_start =
        walk.base + header.rows_offset + static_cast<file_position>(row) * header.row_width;
    out.begin_row(walk, row);
    // Every row names its table (the listing's row line does), so a name
    // beyond the string table ends every full walk at its first row; a
    // lookup does not need the name, and plan_whole_rows found it there.
    if (plan.scope == walk_scope::rows && walk.value_offsets == nullptr)
        text_at<reads_texts<Output>()>(walk.strings, header.name_offset);
    const unsigned char* const row_bytes = row_in_block(walk, row_start);
    const std::uint32_t width = !keyed && row_bytes != nullptr && walk.value_offsets != nullptr
                                    ? decode_cells<false, true>(out, plan, walk, row_bytes, row_start)
                                    : decode_cells<keyed, false>(out, plan, walk, row_bytes, row_start);
    out.end_row(walk, row);
    if (width != header.row_width)
        die_in_walk("column widths do not add up to row width");
}

// Opens the walk of the table whose magic should stand at offset, up to its
// rows: reads the header, the schema and the string table and tells the
// output begin_rows; the rows are then decoded one by one with decode_row.
// False where no table starts there (the output was told no_table) or the
// plan asks for the header only. A caller that steps through two tables at
// once (the comparison) holds two such walks open.
template <class Output>
bool begin_walk(Output& out, const walk_plan& plan, table_walk& walk, std::FILE* stream, file_position offset,
                int depth, std::uint32_t room = UINT32_MAX)
{
    if (depth > max_nesting_depth)
        die_in_walk("tables nested too deeply");
    walk.stream = stream;
    walk.table = offset;
    walk.depth = depth;
    walk.at = unknown_position;
    walk.key = depth == 0 ? plan.key : nullptr;

    out.open_table(walk);
    // A data cell of fewer than 4 bytes holds no table; its magic is not
    // read, since the file may end with the cell.
    unsigned char found[magic_size] = {};
    if (room >= magic_size)
        get_bytes_seek(offset, stream, found, magic_size);
    if (std::memcmp(found, magic, magic_size) != 0) {
        out.no_table(walk);
        return false;
    }
    // Once the magic is there, the offset lies inside the file.
    walk.base = offset + base_offset;
    walk.budget = plan.budget;
    spend(walk.budget, header_size);
    const bool texts = plan.scope != walk_scope::header && reads_texts<Output>();
    read_table_schema(walk, texts);
    if (plan.scope == walk_scope::header) {
        read_table_strings(walk);
        return false;
    }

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
    // Rows without a width hold no per-row value, so each decodes as the
    // first does: the constants, and the tables in constant data cells.
    if (!repeats<Output>() && walk.header.row_width == 0 && walk.end_row > walk.first_row)
        walk.end_row = walk.first_row + 1;
    // The rows lie between the schema and the string table: read while the
    // stream stands at them, a nested table's rows cost no seek. The block is
    // only a copy, so its read reports nothing and the string table's checks
    // come first as ever.
    plan_row_block(walk);
    if (walk.block.end > walk.block.start)
        fill_row_block(walk, walk.block.start, 0);
    read_table_strings(walk);
    // The rows' work is spent as their blocks are read; rows without a
    // width read no block, and are spent here, all of them at once.
    spend(walk.budget, std::int64_t{walk.header.columns} * schema_entry_size + walk.strings.size +
                           (walk.header.row_width == 0 ? row_work(walk, walk.end_row - walk.first_row) : 0));
    if (plan.scope == walk_scope::rows)
        plan_whole_rows(walk);
    out.begin_rows(walk);
    // An output may have read the stream (extraction copies constants' bytes);
    // the rows lie before the string table, so the first value is sought anyway.
    walk.at = unknown_position;
    return true;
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
utf_walk_result walk_table(Output& out, const walk_plan& plan, std::FILE* stream, file_position offset, int depth,
                           std::uint32_t room)
{
    if (plan.open == nullptr) {
        open_tables open{depth, {}};
        walk_plan holding = plan;
        holding.open = &open;
        return walk_table(out, holding, stream, offset, depth, room);
    }
    table_walk& walk = plan.open->at(depth);
    if (begin_walk(out, plan, walk, stream, offset, depth, room)) {
        for (std::uint32_t row = walk.first_row; row < walk.end_row; ++row)
            if (walk.key != nullptr && static_cast<std::int64_t>(row) == walk.key->row)
                decode_row<true>(out, plan, walk, row);
            else
                decode_row<false>(out, plan, walk, row);
        out.close_table(walk);
    }
    // The table's buffers go now, as a table of its own frame's would, and
    // the state is ready for the next table at its depth.
    const utf_walk_result result = walk.result;
    walk = table_walk{};
    return result;
}

// An output that writes nothing: lookups, and the silent check of a whole
// table (which follows nested tables and may tell of each table it meets).
template <bool follow>
struct silent_output {
    static constexpr bool follows_nested = follow;
    static constexpr bool repeats = !follow;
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
