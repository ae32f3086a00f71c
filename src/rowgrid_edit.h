// Typed edits of a table, over the packer's model of its values: a table is
// loaded from the walk of its bytes, changed cell by cell, row by row and
// column by column, each value checked against its column's type by the
// packer's own checks, and laid out by the packer's rules.
//
// A table is held column by column: a per-row column's values as a row
// stores them, its texts as ids in one pool of the table's texts and its
// data cells as indices into the table's cells. Memory of about the table's
// size; an edit that drops a text or a cell leaves it in the pool, and the
// layout lays out only what the rows name.
#ifndef ROWLENS_ROWGRID_EDIT_H
#define ROWLENS_ROWGRID_EDIT_H

#include "rowgrid.h"
#include "rowgrid_pack_model.h"
#include "rowgrid_pack_values.h"
#include "util.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace utf_edit {

using utf_pack::cell_value;
using utf_pack::refusal;
using utf_pack::scalar;

// A data cell's index that holds no bytes.
inline constexpr std::uint64_t no_cell = utf_pack::none;

struct edit_column {
    std::string name;
    std::uint8_t type = 0;      // storage class (high nibble), type code (low nibble)
    cell_value constant;        // a constant's value
    file_position constant_position = -1;  // where a constant data cell's bytes stood, as data_positions
    std::vector<std::uint64_t> cells;  // a per-row column's, one a row
};

struct edit_table {
    std::string name;
    std::vector<edit_column> columns;
    std::uint64_t rows = 0;
    utf_pack::string_table texts;             // every text cell's, by offset
    std::vector<utf_pack::data_source> data;  // every data cell's bytes
    // Where each data cell's bytes stood in the file that the table was
    // loaded from, or -1: a nested table is loaded from there.
    std::vector<file_position> data_positions;
    // Where the table was loaded from: its offset (-1 for none), its table
    // size + 8 and its name, which a write-back finds there again.
    file_position origin = -1;
    std::uint64_t origin_extent = 0;
    std::string origin_name;
};

// The table at offset of stream, walked once; ends the process with the
// walk's report where the table is malformed, and where none starts there.
edit_table load_table(std::FILE* stream, file_position offset);

// The table inside a data cell of a table loaded from stream (a constant's
// where the column is constant), if the cell holds one as it was loaded.
bool load_nested(std::FILE* stream, const edit_table& table, std::uint64_t row, std::size_t column, edit_table& nested);

// A cell's value as the packer holds it: a text's bytes, a data cell's
// bytes, or a number's bits. A constant column's is its constant.
cell_value cell_at(const edit_table& table, std::uint64_t row, std::size_t column);

// Each edit returns why it is refused, empty where it is made; a refused
// edit changes nothing.

// A cell of a per-row column, of a type other than the data cell's, to a
// value as the JSON form writes it.
refusal set_cell(edit_table& table, std::uint64_t row, std::size_t column, const scalar& value);
// A data cell's bytes, and the table that bytes lays out.
refusal set_data(edit_table& table, std::uint64_t row, std::size_t column, std::vector<std::uint8_t> bytes);
refusal set_nested(edit_table& table, std::uint64_t row, std::size_t column, const edit_table& nested);

// A row of zero numbers, empty texts and empty cells, its constants the
// columns', put at index (up to the row count).
refusal insert_row(edit_table& table, std::uint64_t index);
refusal delete_row(edit_table& table, std::uint64_t index);
// The row at from taken out and put at to, counted once it is out.
refusal move_row(edit_table& table, std::uint64_t from, std::uint64_t to);

// A column of type put at index: a constant one of value, a per-row one
// with value in every row.
refusal add_column(edit_table& table, std::size_t index, std::string_view name, std::uint8_t type,
                   const cell_value& value);
refusal remove_column(edit_table& table, std::size_t column);
refusal move_column(edit_table& table, std::size_t from, std::size_t to);
// Another storage class of the same type code: a per-row column made
// constant holds value, which every row must hold already; a constant made
// per-row gives every row its value; an undefined one holds nothing. Another
// type code: each row's value (and a constant's) becomes value.
refusal retype_column(edit_table& table, std::size_t column, std::uint8_t type, const cell_value& value);

refusal rename_table(edit_table& table, std::string_view name);
refusal rename_column(edit_table& table, std::size_t column, std::string_view name);

// The table's bytes in the packer's own layout.
std::vector<std::uint8_t> lay_out(const edit_table& table);

// The table written as the packer writes a file: a new one, which replaces
// an existing file only with force; or put back in place of the table at
// offset by the write-back rules (rowgrid.h, pack_utf_at), refused unless
// options.force where the table there is not the one that was loaded (at
// another offset, of another name or extent).
void write_new(const edit_table& table, const char* file, bool force);
utf_appended_table write_back(const edit_table& table, const char* file, file_position offset,
                              utf_write_back_options options = {});

} // namespace utf_edit

#endif
