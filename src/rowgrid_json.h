// The JSON form's output, shared by write_utf_json and extraction, which
// adds a file to each data cell through the cell_file_hooks. Private to the
// library.
#ifndef ROWLENS_ROWGRID_JSON_H
#define ROWLENS_ROWGRID_JSON_H

#include "rowgrid_output.h"
#include "rowgrid_walk.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace utf_json {

using utf_walk::table_walk;

// A data cell's file: its path relative to the extraction's folder, empty
// for a cell without bytes, and the digest of its bytes.
struct cell_file {
    std::string path;
    std::string digest;
};
// Extraction's side of the JSON output (rowgrid_extract.cpp), handed in by
// the caller, so that the JSON form depends on no extraction of its own.
struct cell_files;
struct cell_file_hooks {
    cell_files* files = nullptr;  // null: no files
    // A table's header, schema and string table are read: its folder is set up.
    void (*begin_table)(cell_files& files, const table_walk& walk) = nullptr;
    // The file that now holds the data cell's bytes.
    const cell_file& (*write_cell)(cell_files& files, const table_walk& walk, std::uint32_t index, std::uint32_t row,
                                   utf_data_cell cell) = nullptr;
    // A row's text, as the walk handed it out of the string table.
    void (*text_cell)(cell_files& files, const table_walk& walk, std::uint32_t index, const char* text) = nullptr;
    // The table's rows are written: its last member, after a comma (and a
    // line end where laid out), before it closes.
    void (*end_table)(cell_files& files, const table_walk& walk, bool lines) = nullptr;
};

// The row key of column `index`: its name, unless the name is not valid
// UTF-8 (or missing: null) or taken, the key of an earlier column; then the
// name (or the empty text) and "#" and the index, as often as it takes to
// find a key not taken. The packer reads rows by the same keys.
std::string row_key(const char* name, std::uint32_t index, const std::unordered_set<std::string>& taken);

// The JSON form's values and column facts, which the comparison's JSON
// document writes as this form does.
void write_unsigned(std::uint64_t value);
// The shortest decimal that reads back as the number, ".0" where it would
// read as an integer; "inf", "-inf", "nan", "-nan" as strings.
void write_float(float number);
// {"offset": <from the data area>, "size": <bytes>} without its closing brace.
void write_data_cell_head(utf_data_cell cell);
// The column's "storage" as a JSON value.
const char* storage_name(std::uint8_t type);
// Each column's key (row_key); differs[i] tells where it is not the name.
std::vector<std::string> row_keys(const table_walk& walk, std::vector<bool>& differs);

// The shortest text that reads back as number, as std::to_chars(first, last,
// float) writes it, for zero and a number of a magnitude in [2^-10, 2^23),
// where 64-bit arithmetic finds it exactly; null, having written nothing,
// for any other number. At most 16 characters, in a room of 32 bytes.
char* put_shortest_float(char* out, float number);

// A float as the JSON form writes it, but for the quotes around the texts
// "inf", "-inf", "nan" and "-nan" of the values that are not finite: at most
// 16 characters, in a room of 32 bytes.
char* put_float_text(char* out, float number);

// The row key of each column of the table (row_key), in schema order.
std::vector<std::string> column_keys(const table_walk& walk);

// The bytes in lowercase hex, two digits each, as the JSON form writes a
// text that is not UTF-8.
void write_hex_pairs(const unsigned char* bytes, std::size_t length);

// A text of the JSON form: a JSON string where its bytes are valid UTF-8,
// {"bytes": "<lowercase hex>"} otherwise, null for a missing text.
void write_text(const char* text, std::size_t length);

struct json_output {
    static constexpr bool follows_nested = true;
    cell_file_hooks files;  // extraction only
    // The walk's: a constant's table, walked with the column's value, spends it too.
    utf_walk::expansion_budget* budget = nullptr;
    // Laid out for people: the named table's fields, columns and rows on
    // lines of their own (the tables inside its cells stay on their row's).
    bool laid_out = false;
    // JSON Lines: the named table's object without its rows on a line, then
    // each of its rows on a line of its own.
    bool row_lines = false;
    // Each level's row keys, written ahead of the values as `"key":`, the
    // first without its comma; reused from table to table.
    std::vector<std::vector<std::string>> keys = std::vector<std::vector<std::string>>(utf_walk::max_nesting_depth + 1);
    // The same keys as copied whole, where they fit.
    std::vector<std::vector<utf_output::kept_text>> kept_keys =
        std::vector<std::vector<utf_output::kept_text>>(utf_walk::max_nesting_depth + 1);
    std::vector<std::uint32_t> rows = std::vector<std::uint32_t>(utf_walk::max_nesting_depth + 1); // each level's row
    bool range = false;  // the named table's rows are a range: its table tells where it begins
    utf_output::copied_texts named_texts;  // of the named table

    void open_table(const table_walk&) {}
    void no_table(const table_walk& walk);
    void begin_rows(const table_walk& walk);
    void begin_row(const table_walk& walk, std::uint32_t row);
    const utf_output::kept_text* level_keys = nullptr;  // kept_keys of the table being written

    // The room that a value takes at most, but for a long text and a nested
    // table: the key before it reserves it, so that the value writers need not.
    static constexpr std::size_t value_room = 40;

    // The members that every cell calls are defined here, to be inlined into
    // the walk's loop; their rarer cases are not.
    void begin_cell(const table_walk& walk, std::uint32_t index, std::uint32_t)
    {
        const utf_output::kept_text& kept = level_keys[index];
        if (kept.length != 0)
            utf_output::write_kept(kept, value_room);
        else
            write_key(walk, index);
    }
    void write_key(const table_walk& walk, std::uint32_t index);
    void unsigned_value(const table_walk&, std::uint32_t, std::uint8_t value)
    {
        utf_output::commit(utf_output::put_byte(utf_output::output_end(), value));
    }
    void unsigned_value(const table_walk&, std::uint32_t, std::uint16_t value)
    {
        utf_output::commit(utf_output::put_unsigned_below_10_8(utf_output::output_end(), value));
    }
    void signed_value(const table_walk&, std::uint32_t, std::int32_t value)
    {
        utf_output::commit(utf_output::put_decimal_32(utf_output::output_end(), value));
    }
    void wide_value(const table_walk& walk, std::uint32_t index, std::uint64_t value);
    void float_value(const table_walk& walk, std::uint32_t index, float value);
    void text_value(const table_walk& walk, std::uint32_t index, const char* text);
    void data_value(const table_walk& walk, std::uint32_t index, utf_data_cell cell);
    void end_data_value(const table_walk& walk, std::uint32_t index, utf_data_cell cell);
    void undefined_value(const table_walk& walk, std::uint32_t index);
    void end_row(const table_walk& walk, std::uint32_t row);
    void close_table(const table_walk& walk);
    // A nested table is written: the enclosing table's keys are the current ones again.
    void leave_table(const table_walk& walk);
};

// The whole walk of the JSON form into out, a line feed after the document,
// for owner, the library's function that writes it.
void write_document(json_output& out, std::FILE* stream, file_position offset, std::uint64_t first,
                    std::uint64_t count, bool range, std::FILE* target, const char* owner);

} // namespace utf_json

#endif
