/*
 * Loads a table from a stream into an editable model, changes it in memory, and lays it out again
 * as a new table's bytes or file or back into the file it came from. A per-row column keeps one
 * 64-bit cell per row: a number's bits, a text's offset into the table's texts, or an index into
 * the table's data. Edits append to those two pools and leave old entries in place; built_table
 * copies out just what the cells still refer to. An edit returns an empty refusal when it went
 * through, and otherwise the reason, with the table unchanged. Loading and writing report failures
 * by dying instead.
 */
#include "rowgrid_edit.h"

#include "rowgrid_format.h"
#include "rowgrid_pack_files.h"
#include "rowgrid_pack_grow.h"
#include "rowgrid_pack_layout.h"
#include "rowgrid_walk.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

// A report of the edit API names the call that refuses.
#define die_in_edit(function, text) die_message_at("rowgrid", __LINE__, (function), (text))

namespace utf_edit {

namespace {

using namespace utf_walk;
using utf_pack::data_source;

// Where a report of the layout names the table.
const std::string edited_place = "the edited table";

bool per_row(const edit_column& c) { return storage_class(c.type) == class_per_row; }

// Only the leading magic is looked at, so nested says that the bytes begin like a table, not that
// they parse as one. Bytes shorter than the magic are plain data.
data_source cell_of_bytes(std::vector<std::uint8_t> bytes)
{
    data_source cell;
    // Tested before the move below, which leaves bytes without its content.
    cell.nested = bytes.size() >= magic_size && std::memcmp(bytes.data(), magic, magic_size) == 0;
    cell.bytes = std::move(bytes);
    return cell;
}

// The output of a walk that keeps every value in the edit model; a data
// cell's bytes are read once the walk is done, since the walk reads the rows
// from where it left the stream.
struct loader {
    // Nested tables stay as the bytes of their cell; load_nested opens one when asked.
    static constexpr bool follows_nested = false;
    edit_table& table;
    struct cell_at {
        file_position position;
        std::uint32_t size;
    };
    // Runs parallel to table.data: add_cell appends to both, and read_pending fills entry i of one
    // from entry i of the other.
    std::vector<cell_at> pending;                                       // by data cell
    // A constant's data lives in its column rather than in table.data, so the column's index is
    // kept with its place.
    std::vector<std::pair<std::size_t, cell_at>> constants_pending;  // by column

    // Gives the index that the cell will hold in table.data, where an empty entry waits for
    // read_pending. A cell of size 0 takes no entry: after two cells with bytes and one without,
    // the next with bytes gets index 2.
    std::uint64_t add_cell(const table_walk& walk, utf_data_cell cell)
    {
        if (cell.size == 0)
            return no_cell;
        table.data.emplace_back();
        table.data_positions.push_back(walk.data_position(cell));
        pending.push_back({walk.data_position(cell), cell.size});
        return table.data.size() - 1;
    }

    // A value told for a column that is not per-row is dropped, so that cells has exactly one
    // entry per row in a per-row column and none in the others. The edits below index cells by row
    // and rely on that.
    void put(std::uint32_t i, std::uint64_t value)
    {
        edit_column& c = table.columns[i];
        if (per_row(c))
            c.cells.push_back(value);
    }

    void open_table(const table_walk&) {}
    void no_table(const table_walk&) {}
    // Sets up the columns before their values arrive, since put and its fellows index
    // table.columns. Constants are taken from the column's own description here, not from the
    // rows.
    void begin_rows(const table_walk& walk)
    {
        const char* name = walk.strings.at(walk.header.name_offset);
        table.name = name != nullptr ? name : "";
        table.rows = walk.header.rows;
        table.columns.resize(walk.header.columns);
        for (std::uint32_t i = 0; i < walk.header.columns; ++i) {
            const utf_column& from = walk.column(i);
            edit_column& c = table.columns[i];
            c.name = from.name != nullptr ? from.name : "";
            c.type = from.type;
            if (storage_class(c.type) == class_per_row) {
                c.cells.reserve(table.rows);
                continue;
            }
            // A column that is neither per-row nor constant keeps its name and type alone.
            if (storage_class(c.type) != class_constant)
                continue;
            const utf_value& v = from.constant;
            switch (type_code(c.type)) {
            case 0: case 1: c.constant.bits = v.u8; break;
            case 2: case 3: c.constant.bits = v.u16; break;
            case 4: case 5: c.constant.bits = v.u32; break;
            case 6: c.constant.bits = v.u64; break;
            case code_float: c.constant.bits = std::bit_cast<std::uint32_t>(v.f32); break;
            case code_string: {
                const char* text = walk.strings.at(v.string_offset);
                c.constant.text = text != nullptr ? text : "";
                break;
            }
            case code_data:
                if (v.data.size != 0)
                    constants_pending.push_back({i, {walk.data_position(v.data), v.data.size}});
                break;
            default: break;
            }
        }
    }
    void begin_row(const table_walk&, std::uint32_t) {}
    void begin_cell(const table_walk&, std::uint32_t, std::uint32_t) {}
    void unsigned_value(const table_walk&, std::uint32_t i, std::uint32_t value) { put(i, value); }
    // Goes through 32 unsigned bits, so the upper half of the cell stays zero: -1 is held as
    // 4294967295, within the bound that check_value sets for signed types.
    void signed_value(const table_walk&, std::uint32_t i, std::int32_t value) { put(i, static_cast<std::uint32_t>(value)); }
    void wide_value(const table_walk&, std::uint32_t i, std::uint64_t value) { put(i, value); }
    void float_value(const table_walk&, std::uint32_t i, float value) { put(i, std::bit_cast<std::uint32_t>(value)); }
    // The cell holds an offset and not a pointer, so it stays valid when a later text makes the
    // pool grow and move.
    void text_value(const table_walk&, std::uint32_t i, const char* text)
    {
        if (per_row(table.columns[i]))
            table.columns[i].cells.push_back(table.texts.add(text, edited_place));
    }
    void data_value(const table_walk& walk, std::uint32_t i, utf_data_cell data)
    {
        if (per_row(table.columns[i]))
            table.columns[i].cells.push_back(add_cell(walk, data));
    }
    void end_data_value(const table_walk&, std::uint32_t, utf_data_cell) {}
    void undefined_value(const table_walk&, std::uint32_t) {}
    void end_row(const table_walk&, std::uint32_t) {}
    void close_table(const table_walk&) {}
};

// Reads the bytes of the cells that the walk found.
void read_pending(std::FILE* stream, edit_table& table, const loader& found)
{
    // The size is above zero here, because neither add_cell nor begin_rows queues an empty cell.
    // Each read seeks to its own position, so the order of the reads does not matter.
    const auto bytes_of = [&](const loader::cell_at& at) {
        std::vector<std::uint8_t> bytes(at.size);
        get_bytes_seek(at.position, stream, bytes.data(), at.size);
        return bytes;
    };
    for (const auto& [column, at] : found.constants_pending) {
        cell_value& constant = table.columns[column].constant;
        constant.data = cell_of_bytes(bytes_of(at));
        table.columns[column].constant_position = at.position;
    }
    // Relies on table.data having grown through add_cell alone, so this has to run before an edit
    // appends to it.
    for (std::size_t i = 0; i < table.data.size(); ++i)
        table.data[i] = cell_of_bytes(bytes_of(found.pending[i]));
}

bool is_row(const edit_table& table, std::uint64_t row) { return row < table.rows; }

refusal no_row(const edit_table& table, std::uint64_t row)
{
    return "no row " + std::to_string(row) + " in a table of " + std::to_string(table.rows) + " rows";
}

refusal no_column(const edit_table& table, std::size_t column)
{
    return "no column " + std::to_string(column) + " in a table of " + std::to_string(table.columns.size()) +
           " columns";
}

// The cell that a per-row column holds at row, or why the edit is refused.
refusal per_row_cell(const edit_table& table, std::uint64_t row, std::size_t column)
{
    // The column is checked first because the last test indexes it. After an empty return,
    // cells[row] of that column exists and may be written.
    if (column >= table.columns.size())
        return no_column(table, column);
    if (!is_row(table, row))
        return no_row(table, row);
    if (!per_row(table.columns[column]))
        return "a column that is not per-row holds one value for every row: retype it per-row first";
    return {};
}

// A value as a per-row cell stores it.
std::uint64_t stored(edit_table& table, std::uint8_t type, const cell_value& value)
{
    // Appends a text or data value to its pool and gives the cell's new content. The entry that a
    // cell referred to before is neither reused nor changed, since other rows may share it.
    switch (type_code(type)) {
    case code_string: return table.texts.add(value.text, edited_place);
    case code_data:
        // Empty data is no_cell, as add_cell has it, so an emptied cell and one loaded empty look
        // the same.
        if (value.data.empty())
            return no_cell;
        table.data.push_back(value.data);
        // These bytes have no place in a stream; -1 makes load_nested turn the cell down.
        table.data_positions.push_back(-1);
        return table.data.size() - 1;
    default: return value.bits;
    }
}

// A value that a column of type may hold: its number within the type's
// width, a text without a zero byte.
refusal check_value(std::uint8_t type, const cell_value& value)
{
    // A column of the undefined class stores no value, so whatever is given with it is ignored.
    if (storage_class(type) == class_undefined)
        return {};
    const std::uint8_t code = type_code(type);
    if (code == code_string)
        return utf_pack::check_text(value.text);
    // Data may be of whatever bytes. A float comes as its bit pattern, so the limit is on the
    // pattern's width and not on the number.
    if (code == code_data || code == code_float)
        return code == code_float && value.bits > utf_pack::max_32 ? "a float's value holds 32 bits" : refusal{};
    // The code indexes the table of ranges, so check_type must have accepted the type before;
    // add_column and retype_column call the two in that order.
    const utf_pack::integer_range& range = utf_pack::integer_ranges[code];
    // A negative number arrives as its 32-bit pattern, -1 as 4294967295, so for a signed type the
    // bound is max_32 and not range.high.
    const std::uint64_t high = range.low < 0 ? utf_pack::max_32 : range.high;
    return value.bits > high ? "out of range for its type (" + std::string(range.text) + ")" : refusal{};
}

refusal check_type(std::uint8_t type)
{
    if (!known_type(type))
        return "type " + std::to_string(type) + " is no storage class and type code of the format";
    return {};
}

// The bytes that a column takes in each row. Only per-row columns have a slot there; the others
// add nothing to the row width.
std::uint64_t slot_width(std::uint8_t type)
{
    return storage_class(type) == class_per_row ? value_width(type_code(type)) : 0;
}

// The row width that the table would have with the column of index given
// type (a new one where index is past the columns).
refusal check_width(const edit_table& table, std::size_t index, std::uint8_t type)
{
    // With slots of 4 and 2 bytes, giving index 1 a slot of 8 makes 8 + 4 = 12, the old 2 left
    // out; index 2, past the columns, makes 8 + 4 + 2 = 14.
    std::uint64_t width = slot_width(type);
    for (std::size_t i = 0; i < table.columns.size(); ++i)
        if (i != index)
            width += slot_width(table.columns[i].type);
    if (width > utf_pack::max_16)
        return "a row width of " + std::to_string(width) + " bytes, more than the format's 65535";
    return {};
}

} // namespace

// Walks every row through loader, then reads the data cells' bytes in a second pass. Where no
// table starts at offset it dies rather than returning a refusal.
edit_table load_table(std::FILE* stream, file_position offset)
{
    edit_table table;
    loader out{table, {}, {}};
    const walk_plan plan{walk_scope::rows, nullptr, 0, all_rows, nullptr, nullptr};
    table_walk walk{};
    if (!begin_walk(out, plan, walk, stream, offset, 0))
        die_in_edit("load_table", "no table starts at the offset");
    for (std::uint32_t row = 0; row < walk.header.rows; ++row)
        decode_row<false>(out, plan, walk, row);
    // Where the table lay, how long it was and what it was called, for write_back to compare with
    // the file. The name is kept apart because rename_table changes table.name.
    table.origin = offset;
    table.origin_extent = std::uint64_t{walk.header.table_size} + base_offset;
    table.origin_name = table.name;
    // The walk is over and read_pending needs only the positions in out, so what the walk held is
    // let go before the cells' bytes come in.
    walk = table_walk{};
    read_pending(stream, table, out);
    return table;
}

// Opens the table in a cell by its place in stream, which must therefore be the stream that table
// was loaded from. Places belong to data entries and not to rows, so a cell is still found after
// its row has moved. Returns false, with nested untouched, for a column of another type, a row out
// of range, an empty cell, bytes without the magic, or bytes set by an edit. For a constant column
// the row is not looked at.
bool load_nested(std::FILE* stream, const edit_table& table, std::uint64_t row, std::size_t column, edit_table& nested)
{
    if (column >= table.columns.size() || type_code(table.columns[column].type) != code_data)
        return false;
    const edit_column& c = table.columns[column];
    file_position position = -1;
    const data_source* cell = nullptr;
    if (storage_class(c.type) == class_constant) {
        cell = &c.constant.data;
        position = c.constant_position;
    } else if (per_row(c) && is_row(table, row) && c.cells[row] != no_cell) {
        cell = &table.data[c.cells[row]];
        position = table.data_positions[c.cells[row]];
    }
    if (cell == nullptr || !cell->nested || position < 0)
        return false;
    // Loading from the stream, and not from the bytes in memory, gives nested an origin of its own
    // at that position, which write_back can compare. Edits to nested reach the outer table only
    // through set_nested.
    nested = load_table(stream, position);
    return true;
}

// Checks neither index: the column must exist, and for a per-row column the row too. Other columns
// give their constant whatever the row is, which is a default value for an undefined one.
cell_value cell_at(const edit_table& table, std::uint64_t row, std::size_t column)
{
    const edit_column& c = table.columns[column];
    if (!per_row(c))
        return c.constant;
    cell_value value;
    const std::uint64_t cell = c.cells[row];
    switch (type_code(c.type)) {
    // The text ends at its first zero byte, which is why check_value lets no text with one into
    // the pool.
    case code_string: value.text = table.texts.bytes.c_str() + cell; break;
    case code_data:
        if (cell != no_cell)
            value.data = table.data[cell];
        break;
    default: value.bits = cell; break;
    }
    return value;
}

refusal set_cell(edit_table& table, std::uint64_t row, std::size_t column, const scalar& given)
{
    if (refusal why = per_row_cell(table, row, column); !why.empty())
        return why;
    const std::uint8_t type = table.columns[column].type;
    if (type_code(type) == code_data)
        return "a data cell's bytes are set by set_data or set_nested";
    cell_value value;
    if (refusal why = utf_pack::scalar_value(type, given, value); !why.empty())
        return why;
    // Only this row's cell is pointed at the new value; rows that shared the old text keep it.
    table.columns[column].cells[row] = stored(table, type, value);
    return {};
}

// Replaces the cell's bytes whole; empty bytes make it an empty cell. Bytes that begin with the
// magic are marked nested by cell_of_bytes.
refusal set_data(edit_table& table, std::uint64_t row, std::size_t column, std::vector<std::uint8_t> bytes)
{
    if (refusal why = per_row_cell(table, row, column); !why.empty())
        return why;
    if (type_code(table.columns[column].type) != code_data)
        return "not a data column";
    cell_value value;
    value.data = cell_of_bytes(std::move(bytes));
    table.columns[column].cells[row] = stored(table, table.columns[column].type, value);
    return {};
}

// Stores the layout that nested has now: later edits to nested do not show in the cell until it is
// set again.
refusal set_nested(edit_table& table, std::uint64_t row, std::size_t column, const edit_table& nested)
{
    return set_data(table, row, column, lay_out(nested));
}

refusal insert_row(edit_table& table, std::uint64_t index)
{
    // An index equal to the row count is allowed and appends.
    if (index > table.rows)
        return "no place " + std::to_string(index) + " in a table of " + std::to_string(table.rows) + " rows";
    if (table.rows == utf_pack::max_32)
        return "more rows than the format's 4294967295";
    // The new row holds zero, an empty text or an empty data cell, by column type. Each per-row
    // column must gain its cell here, in step with the row count below.
    for (edit_column& c : table.columns)
        if (per_row(c))
            c.cells.insert(c.cells.begin() + static_cast<std::ptrdiff_t>(index),
                           stored(table, c.type, cell_value{}));
    ++table.rows;
    return {};
}

refusal delete_row(edit_table& table, std::uint64_t index)
{
    if (!is_row(table, index))
        return no_row(table, index);
    // Texts and data of the deleted row stay in the pools, and are left out when the table is laid
    // out.
    for (edit_column& c : table.columns)
        if (per_row(c))
            c.cells.erase(c.cells.begin() + static_cast<std::ptrdiff_t>(index));
    --table.rows;
    return {};
}

refusal move_row(edit_table& table, std::uint64_t from, std::uint64_t to)
{
    if (!is_row(table, from))
        return no_row(table, from);
    if (!is_row(table, to))
        return no_row(table, to);
    for (edit_column& c : table.columns) {
        if (!per_row(c))
            continue;
        const auto at = [&](std::uint64_t i) { return c.cells.begin() + static_cast<std::ptrdiff_t>(i); };
        // The index to is the row's place after the move. In A B C D, moving 1 to 3 rotates B C D
        // into C D B, giving A C D B; moving 3 to 1 gives A D B C. With from equal to to, the
        // second rotation has nothing to shift.
        if (from < to)
            std::rotate(at(from), at(from + 1), at(to + 1));
        else
            std::rotate(at(to), at(from), at(from + 1));
    }
    return {};
}

refusal add_column(edit_table& table, std::size_t index, std::string_view name, std::uint8_t type,
                   const cell_value& value)
{
    if (index > table.columns.size())
        return "no place " + std::to_string(index) + " among " + std::to_string(table.columns.size()) + " columns";
    if (table.columns.size() == utf_pack::max_16)
        return "more columns than the format's 65535";
    if (refusal why = utf_pack::check_text(name); !why.empty())
        return why;
    // Must come before check_value, which uses the type's code as an index.
    if (refusal why = check_type(type); !why.empty())
        return why;
    if (refusal why = check_value(type, value); !why.empty())
        return why;
    edit_column c;
    c.name = name;
    c.type = type;
    if (storage_class(type) == class_constant)
        c.constant = value;
    // The column count is passed, not index: the new column replaces none, and with index the
    // width of the column now at that place would be left out of the sum.
    if (refusal why = check_width(table, table.columns.size(), type); !why.empty())
        return why;
    // The value is stored once and every row's cell refers to that one entry. Later edits give a
    // row a new entry instead of changing this one, so the rows can still part.
    if (storage_class(type) == class_per_row)
        c.cells.assign(table.rows, stored(table, type, value));
    table.columns.insert(table.columns.begin() + static_cast<std::ptrdiff_t>(index), std::move(c));
    return {};
}

refusal remove_column(edit_table& table, std::size_t column)
{
    if (column >= table.columns.size())
        return no_column(table, column);
    table.columns.erase(table.columns.begin() + static_cast<std::ptrdiff_t>(column));
    return {};
}

refusal move_column(edit_table& table, std::size_t from, std::size_t to)
{
    if (from >= table.columns.size())
        return no_column(table, from);
    if (to >= table.columns.size())
        return no_column(table, to);
    // Works as in move_row: to is the place that the column has afterwards.
    const auto at = [&](std::size_t i) { return table.columns.begin() + static_cast<std::ptrdiff_t>(i); };
    if (from < to)
        std::rotate(at(from), at(from + 1), at(to + 1));
    else
        std::rotate(at(to), at(from), at(from + 1));
    return {};
}

// Changes the type and keeps the values where the type code stays the same and the column had
// values. With another code the old values are dropped and value takes their place in the constant
// or in every row.
refusal retype_column(edit_table& table, std::size_t column, std::uint8_t type, const cell_value& value)
{
    if (column >= table.columns.size())
        return no_column(table, column);
    if (refusal why = check_type(type); !why.empty())
        return why;
    if (refusal why = check_value(type, value); !why.empty())
        return why;
    edit_column& c = table.columns[column];
    // An undefined column has nothing to carry over, so even with an equal code it counts as
    // different and value is used.
    const bool same_code = type_code(type) == type_code(c.type) && storage_class(c.type) != class_undefined;
    if (refusal why = check_width(table, column, type); !why.empty())
        return why;
    const std::uint8_t to = storage_class(type);
    // Rows may fold into a constant only if none of them would change. The comparison is by
    // content through cell_at, since equal texts or data can lie at different places in the pools.
    if (same_code && per_row(c) && to == class_constant)
        for (std::uint64_t r = 0; r < table.rows; ++r)
            if (!(cell_at(table, r, column) == value))
                return "row " + std::to_string(r) + " holds another value than the constant's";
    std::vector<std::uint64_t> cells;
    if (to == class_per_row) {
        // Per-row to per-row with the same code keeps the cells as they are. A constant 5 made
        // per-row with the same code fills three rows with 5, 5, 5 and value goes unused; with
        // another code the three rows get value.
        if (same_code && per_row(c))
            cells = std::move(c.cells);
        else
            cells.assign(table.rows, stored(table, type, same_code ? c.constant : value));
    }
    // Reached only once no refusal can follow. For a type that is not per-row the new cells are
    // empty, which keeps the rule that only per-row columns have cells.
    c.cells = std::move(cells);
    c.constant = to == class_constant ? value : cell_value{};
    // The constant is now the caller's value and no longer tied to bytes in the stream, so
    // load_nested does not open it.
    c.constant_position = -1;
    c.type = type;
    return {};
}

refusal rename_table(edit_table& table, std::string_view name)
{
    if (refusal why = utf_pack::check_text(name); !why.empty())
        return why;
    // The name from loading stays in origin_name, so a renamed table can still be matched with the
    // one in the file.
    table.name = name;
    return {};
}

refusal rename_column(edit_table& table, std::size_t column, std::string_view name)
{
    if (column >= table.columns.size())
        return no_column(table, column);
    if (refusal why = utf_pack::check_text(name); !why.empty())
        return why;
    table.columns[column].name = name;
    return {};
}

namespace {

// Turns the model into the packer's form: one entry per column, then the rows' bytes, with texts
// and data cells gathered afresh. Entries are pushed for columns of every class, so index i means
// the same column in both tables.
std::unique_ptr<utf_pack::table_build> built_table(const edit_table& table)
{
    auto made = std::make_unique<utf_pack::table_build>();
    utf_pack::table_build& built = *made;
    built.place = edited_place;
    built.has_name = true;
    built.name = table.name;
    for (const edit_column& c : table.columns) {
        utf_pack::column_entry entry;
        entry.has_name = entry.has_type = true;
        entry.name = c.name;
        entry.type = c.type;
        if (storage_class(c.type) == class_constant) {
            entry.has_value = true;
            entry.value = c.constant;
        }
        built.columns.push_back(std::move(entry));
    }
    std::string member;
    // Has to come before the rows are built, as the row width and the column offsets are read from
    // built below. A reason given here ends in pack_fails, since the callers return no refusal.
    if (const refusal why = utf_pack::complete_columns(built, member); !why.empty())
        pack_fails(edited_place + " columns" + member, why);
    built.has_rows = true;
    built.rows = table.rows;
    const std::size_t width = utf_pack::index_of(built.row_width);
    // With 3 rows of 6 bytes this is 18 zero bytes, and row 2 starts at byte 12.
    built.row_bytes.assign(utf_pack::index_of(table.rows) * width, 0);
    for (std::uint64_t r = 0; r < table.rows; ++r) {
        std::uint8_t* row = built.row_bytes.data() + utf_pack::index_of(r) * width;
        // In column order, as the packer lays out a row's texts.
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            const edit_column& c = table.columns[i];
            if (!per_row(c))
                continue;
            std::uint8_t* slot = row + built.columns[i].row_offset;
            const std::uint64_t cell = c.cells[utf_pack::index_of(r)];
            switch (type_code(c.type)) {
            case code_string:
                // The text is added to the new pool and the slot gets its offset there; the offset
                // in table.texts means nothing in the packed table.
                encode_be(built.strings.add(table.texts.bytes.c_str() + cell, edited_place), slot, 4);
                break;
            case code_data:
                if (cell == no_cell) {
                    encode_be(utf_pack::empty_cell, slot, 4);
                } else {
                    // The size before the push is the index that the cell is about to get, so the
                    // first one is 0. Rows that share an entry of table.data each get a copy here.
                    encode_be(built.cells.size(), slot, 4);
                    built.cells.push_back(table.data[utf_pack::index_of(cell)]);
                }
                break;
            // Only as many bytes as the type is wide go into the slot, big-endian, though the cell
            // is held in 64 bits.
            default: encode_be(cell, slot, value_width(type_code(c.type))); break;
            }
        }
    }
    return made;
}

// The edited table holds every cell's bytes: it names no file.
const utf_pack::cell_folder no_folder{};

} // namespace

std::vector<std::uint8_t> lay_out(const edit_table& table)
{
    return utf_pack::lay_out_nested(*built_table(table), no_folder);
}

void write_new(const edit_table& table, const char* file, bool force)
{
    utf_pack::write_table_new(*built_table(table), no_folder, file, [&](const std::string& target) {
        // Without force the target is refused here; with force the callback just returns.
        if (!force)
            die_in_edit("write_new", (target + ": the file exists; force replaces it").c_str());
    });
}

// Writes the table at offset of a file, after comparing what lies there with what was loaded. The
// table is const, so its origin fields still describe the state at loading, also for a second
// call.
utf_appended_table write_back(const edit_table& table, const char* file, file_position offset,
                              utf_write_back_options options)
{
    std::unique_ptr<utf_pack::table_build> built = built_table(table);
    const auto check = [&](const std::string& target, std::uint64_t extent) {
        // A negative origin means that there is no loaded place to compare with, so the check is
        // passed over, as it is with force.
        if (options.force || table.origin < 0)
            return;
        std::FILE* stream = std::fopen(target.c_str(), "rb");
        table_header header{};
        // A file that does not open, or a header that cannot be read at offset, leaves the name
        // empty, and the comparison below goes on with that.
        const std::string name =
            stream != nullptr && utf_pack::header_at(stream, offset, header) ? utf_pack::name_at(stream, offset, header) : "";
        if (stream != nullptr)
            std::fclose(stream);
        // Place, length and name must all match. A table loaded with 200 bytes is refused where
        // the one at offset now has 216, even under the same name.
        if (offset != table.origin || extent != table.origin_extent || name != table.origin_name)
            die_in_edit("write_back", (target + ": the table at " + utf_pack::hex_of(offset) + " is " +
                                       utf_pack::quoted_text(name) + " of " + std::to_string(extent) +
                                       " bytes, not the table " + utf_pack::quoted_text(table.origin_name) + " of " +
                                       std::to_string(table.origin_extent) + " bytes loaded from " +
                                       utf_pack::hex_of(table.origin) + "; force writes it there")
                                          .c_str());
    };
    return utf_pack::write_table_back(built, no_folder, file, offset, options, "the edited table", check);
}

} // namespace utf_edit
