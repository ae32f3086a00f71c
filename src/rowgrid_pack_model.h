// The packer's model of a table: what its reader makes of a document of the
// JSON form and its layout turns into bytes.
//
// A table under construction keeps its columns, its rows as the output lays
// them out (texts and data cells by their ids), its string table, and the
// bytes of its nested tables, which are packed as soon as their JSON ends:
// memory of about the size of the table that it packs to.
#ifndef ROWLENS_ROWGRID_PACK_MODEL_H
#define ROWLENS_ROWGRID_PACK_MODEL_H

#include "util.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>

// Every report of the packer names pack_utf, whichever helper holds the check.
#define die_in_pack(text) die_message_at(__FILE__, __LINE__, "pack_utf", (text))
#define die_errno_in_pack(what) die_errno_at(__FILE__, __LINE__, "pack_utf", (what))
#define die_stream_in_pack(stream, what) die_stream_at(__FILE__, __LINE__, "pack_utf", (stream), (what))
// A report about a place in the document: "table.json: rows[3].label: what".
#define pack_fails(place, what) die_in_pack(((place) + ": " + (what)).c_str())

namespace utf_pack {

inline constexpr std::uint64_t max_32 = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint64_t max_offset = std::numeric_limits<std::int64_t>::max();
inline constexpr std::uint64_t max_16 = std::numeric_limits<std::uint16_t>::max();
inline constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

// A cell's id, stored in a row, as an index: ids are counts of what is held
// in memory, so they fit a size_t.
constexpr std::size_t index_of(std::uint64_t id) { return static_cast<std::size_t>(id); }
// The id that a row's empty data cell stores: it needs no entry of its own.
inline constexpr std::uint32_t empty_cell = 0xffffffff;
// The row offset of a column that a row holds no value of.
inline constexpr std::size_t no_slot = std::numeric_limits<std::size_t>::max();

// A table's string table as it is built: each distinct text once, where it
// first comes, so that a text's id is its offset. The texts come in the
// layout's order, the name, each column's name followed by a constant's
// text, then the rows' texts, unless the name comes after the columns in
// the document: the layout then puts it in front.
struct string_table {
    std::string bytes;                 // the texts, each ended by a zero byte
    std::vector<std::uint32_t> slots;  // open addressing: a text's offset + 1, or 0
    std::size_t count = 0;

    // The offset of the text, added where it is new; a string table that
    // would outgrow 32 bits is refused at place.
    std::uint32_t add(std::string_view text, const std::string& place);
    // The offset of the text, or none.
    std::uint64_t find(std::string_view text) const;
};

// A data cell's bytes: a nested table packed already, or a file in DIR,
// which is opened and read only when the table is written; or none.
struct data_source {
    bool nested = false;
    std::vector<std::uint8_t> bytes;  // the nested table's
    std::string file;                 // relative to DIR, '/'-separated
    // Where the cell stood in the data area when it was extracted, and how
    // large it was: its "offset" and "size", or none.
    std::uint64_t offset = none, size = none;

    bool empty() const { return bytes.empty() && file.empty(); }
};

inline bool operator==(const data_source& a, const data_source& b)
{
    return a.nested == b.nested && a.bytes == b.bytes && a.file == b.file;
}

// One value of a column, as its type code has it.
struct cell_value {
    std::uint64_t bits = 0;  // an integer, a float's 32 bits
    std::string text;        // code 10
    data_source data;        // code 11
};

inline bool operator==(const cell_value& a, const cell_value& b)
{
    return a.bits == b.bits && a.text == b.text && a.data == b.data;
}

struct column_entry {
    bool has_name = false, has_type = false, has_value = false, has_key = false, has_storage = false,
         has_code = false;
    std::string name;
    std::uint8_t type = 0;
    cell_value value;  // a constant's
    std::string key;   // as given
    std::string storage;
    std::uint64_t code = 0;
    // Filled when the columns are complete.
    std::string row_key;
    bool row_key_plain = false;        // its bytes stand in JSON text as they are
    std::size_t row_offset = no_slot;  // a per-row column's, within the row
    std::uint32_t text_ordinal = 0;    // a per-row text column's place among them
    std::uint32_t name_text = 0, constant_text = 0;  // in the string table
};

// How the table that extraction took apart was laid out, as table.json's
// "layout" records it; the packer lays the table out the same way, each
// text and cell where it stood, and what an edit adds at the end of its
// region.
struct recorded_layout {
    std::string schema_gap, rows_gap;  // the bytes after the schema, and after the rows
    // The string table's texts as they stood, each with its zero byte, then
    // the bytes after its last zero byte, then its zero bytes of padding.
    std::string strings;
    std::string strings_tail;
    std::uint64_t strings_padding = 0;
    // Pairs of a text's place among the table's texts (its name, each
    // column's name and constant text, then the rows' texts in row and column
    // order), counted from the last pair's, and its offset, where another
    // text than the one that the layout's rules find was named.
    std::vector<std::uint64_t> text_offsets;
    std::vector<std::uint64_t> strings_unnamed;  // the texts that no text of the table named
    std::uint64_t data_size = 0;   // the data area's, up to the table's end
    std::uint64_t data_align = 1;  // of a cell that no longer fits where it stood
    std::vector<std::pair<std::uint64_t, std::string>> data_fills;  // bytes between cells that are not zero
};

struct table_build {
    std::string place;  // where the table's object stands in the document
    std::string member_place;  // its members' place before their name: "table.json: rows[2].a.table."
    int depth = 0;
    bool has_name = false, has_columns = false, has_rows = false;
    std::string name;
    std::vector<column_entry> columns;
    std::unordered_map<std::string, std::uint32_t> keys;  // row key to column
    std::uint64_t row_width = 0;
    // row_width bytes a row, the values as the rows lay them out, but a
    // text as its id and a data cell as its cell's id, in its first 4 bytes.
    std::vector<std::uint8_t> row_bytes;
    std::uint64_t rows = 0;
    std::vector<char> seen;  // the row being read: which columns it gave
    std::uint32_t next_column = 0;  // the row being read: the column after the last member's
    string_table strings;    // from the columns' end on
    bool name_first = false; // the name was in the string table before the columns' texts
    std::vector<data_source> cells;
    // Where the extraction found the top table, its offset in the file and
    // its table size; none where the document does not say.
    std::uint64_t recorded_offset = none, recorded_size = none;
    std::unique_ptr<recorded_layout> layout;  // null: the packer's own
    // The row being read: its per-row texts go into the string table in
    // column order, whatever the order of the row's keys: the next is that of
    // the text column next_text, and those that come before it wait in
    // early_texts.
    std::vector<std::uint32_t> text_columns;  // the per-row text columns
    std::uint32_t next_text = 0;
    std::vector<std::optional<std::string>> early_texts;
};

// A member's name as a place shows it after its object's: ".name", or
// ["other key"] quoted and escaped.
std::string member_text(const std::string& key);

} // namespace utf_pack

#endif
