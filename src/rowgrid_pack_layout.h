// The packer's layout and its writer: a table model to the bytes of an @UTF
// table.
//
// The layout (README, "Packing"): header, schema, rows, string table, data
// area, with no padding anywhere. The string table holds the table's name,
// then each column's name followed by a constant's text, then the string
// cells in row order, each text once, where it first occurs. The data area
// holds the constants' cells in schema order, then the rows' cells in row
// order, back to back; an empty cell has offset 0. The table size ends at
// the data area's end. A table whose document records the layout that it
// had (table.json's "layout") is laid out as recorded instead: each text,
// cell, gap and padding where it stood, what an edit adds where a text that
// no cell names any longer stood or after its region.
#ifndef ROWLENS_ROWGRID_PACK_LAYOUT_H
#define ROWLENS_ROWGRID_PACK_LAYOUT_H

#include "rowgrid.h"
#include "rowgrid_pack_files.h"
#include "rowgrid_pack_model.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace utf_pack {

// Where a table's bytes go: a file, from its position origin on, or a
// nested table's buffer. The data area is written first, each cell file
// read as it is opened, and the header, schema, rows and string table then
// before it, once the cells' sizes are known.
struct table_sink {
    std::FILE* file = nullptr;
    file_position origin = 0;
    std::vector<std::uint8_t>* memory = nullptr;
    std::size_t at = 0;  // in memory
    // The most bytes that the table may take where it goes, and the report
    // of a table that takes more, to which its size is added.
    std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
    std::string too_large;
};

// Writes the table and returns its size, its header's table size + 8; its
// cell files are read from folder. Adds the name, the columns' names and the
// constants to the table's texts and cells.
std::uint64_t write_table(table_sink& out, table_build& table, const cell_folder& folder);

// The table's bytes, for the data cell that holds it.
std::vector<std::uint8_t> lay_out_nested(table_build& table, const cell_folder& folder);

// The table written to file as pack_utf writes it: a new file, which
// replaces the one there once it is whole, after check_existing has seen
// the file there (its target, where it links) and refused what it refuses.
void write_table_new(table_build& table, const cell_folder& folder, const char* file,
                     const std::function<void(const std::string& target)>& check_existing);

// The table put in place of the table at offset of file, as pack_utf_at
// writes it back (its slot kept, the tables that hold it grown, or with
// options.append at the file's end), after check has seen the target and
// the extent of the table there and refused what it refuses. The table is
// released once its bytes are written; what names it in reports ("the
// table of DIR/table.json").
utf_appended_table write_table_back(std::unique_ptr<table_build>& table, const cell_folder& folder, const char* file,
                                    file_position offset, utf_write_back_options options, const std::string& what,
                                    const std::function<void(const std::string& target, std::uint64_t extent)>& check);

} // namespace utf_pack

#endif
