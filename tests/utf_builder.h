// A test-side writer of @UTF tables, from a readable description:
//
//   utf_builder::table items("Items");
//   items.column(0x52, "id").column(0x5a, "label");
//   items.row({utf_builder::number(1), utf_builder::text("first")});
//
// It lays a table out as the packer does (README, "Packing"): header,
// schema, rows, string table and data area with no padding, the string
// table holding the table's name, then each column's name (and a constant's
// text), then the string cells in row order, each text once, where it first
// occurs; the data area the constants' cells, then the rows' cells, back to
// back, an empty cell at offset 0. It writes through the library's checked
// writes. Tests that need a malformed table
// build a sound one and poke the bytes that they want wrong.
#ifndef ROWLENS_TESTS_UTF_BUILDER_H
#define ROWLENS_TESTS_UTF_BUILDER_H

#include "util.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace utf_builder {

struct table;

// A cell's value. Its width and layout come from the column's type code.
struct cell {
    enum class kind { number, text, nested, bytes };
    kind what = kind::number;
    std::uint64_t bits = 0;  // an integer, or a float's bits, or a raw data cell offset
    std::uint32_t size = 0;  // a raw data cell's size (kind::number with code 11)
    std::string string;
    std::shared_ptr<const table> table_inside;
    std::vector<std::uint8_t> blob;
};

cell number(std::uint64_t value);                 // codes 0 to 6
cell real(float value);                           // code 8
cell text(std::string value);                     // code 10: added to the string table
cell data(const table& inside);                   // code 11: a nested table in the data area
cell data(std::vector<std::uint8_t> bytes);       // code 11: bytes that are not a table
cell data_at(std::uint32_t offset, std::uint32_t size); // code 11: a cell as given, nothing placed

struct column_spec {
    std::uint8_t type;
    std::string name;
    std::optional<cell> constant;
};

struct table {
    std::string name;
    std::vector<column_spec> columns;
    std::vector<std::vector<cell>> rows;  // the per-row cells of each row, in schema order

    explicit table(std::string table_name) : name(std::move(table_name)) {}

    table& column(std::uint8_t type, std::string column_name);
    table& constant(std::uint8_t type, std::string column_name, cell value);
    table& row(std::vector<cell> cells);

    // Layout, in bytes from the table's first byte.
    std::uint32_t schema_size() const;
    std::uint16_t row_width() const;
    std::uint32_t string_table_size() const;
    std::uint32_t data_size() const;
    std::uint32_t size() const;  // the whole table, magic included

    // Writes the table with its magic at offset; nested tables go to their
    // own positions in the data area. Returns the position after the table.
    file_position write(std::FILE* out, file_position offset) const;
};

// A new, empty file of its own in the temporary directory, opened for update
// in binary mode. Where an open file can be removed (POSIX) it is removed at
// once and goes when closed; on Windows the next test process removes it.
// Null if no file can be made there.
std::FILE* temporary_stream();

// levels tables nested below an outer one, each in the one data cell of the
// table around it; the innermost has one 8-bit column.
table nested_chain(int levels);

// The table's bytes, as written to a file.
std::vector<std::uint8_t> bytes_of(const table& t);

// Bytes to a new file; returns false when it cannot be written.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Big-endian pokes into a built table, for malformed fixtures.
void poke_32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value);
void poke_16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value);

// Offsets of the header's fields.
inline constexpr std::size_t at_table_size = 4;
inline constexpr std::size_t at_rows_offset = 8;
inline constexpr std::size_t at_string_table_offset = 12;
inline constexpr std::size_t at_data_offset = 16;
inline constexpr std::size_t at_name_offset = 20;
inline constexpr std::size_t at_columns = 24;
inline constexpr std::size_t at_row_width = 26;
inline constexpr std::size_t at_rows = 28;
inline constexpr std::size_t at_schema = 32;

} // namespace utf_builder

#endif
