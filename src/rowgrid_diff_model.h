// The comparison's model, shared by the comparison and the telling of its
// changes: the cells that a row is decoded into, one side's walk of a table,
// where a change lies and what each side of it shows, and the run that
// gathers the changes.
#ifndef ROWLENS_ROWGRID_DIFF_MODEL_H
#define ROWLENS_ROWGRID_DIFF_MODEL_H

#include "rowgrid.h"
#include "rowgrid_json.h"
#include "rowgrid_output.h"
#include "rowgrid_walk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace utf_diff {

using namespace utf_walk;
using namespace utf_output;

// The value forms that the walk hands an output; the integers of every width
// and kind compare as numbers.
enum class cell_kind : std::uint8_t { unsigned_number, signed_number, wide_number, real, text, data, undefined };

struct cell {
    cell_kind kind = cell_kind::undefined;
    std::uint64_t bits = 0;      // the number (a signed one sign-extended), a float's bits
    const char* text = nullptr;  // in the walk's string table, which outlives the comparison of its rows
    utf_data_cell data{};
    file_position position = 0;  // where a data cell's bytes lie
};

inline bool is_integer(cell_kind kind) { return kind <= cell_kind::wide_number; }
inline bool is_negative(const cell& c) { return c.kind == cell_kind::signed_number && static_cast<std::int64_t>(c.bits) < 0; }

// Data cells are compared by their bytes, elsewhere.
inline bool same_value(const cell& a, const cell& b)
{
    if (is_integer(a.kind) && is_integer(b.kind))
        return a.bits == b.bits && is_negative(a) == is_negative(b);
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case cell_kind::real: return a.bits == b.bits;
    case cell_kind::text: return std::strcmp(a.text, b.text) == 0;
    default: return true;
    }
}

// The output of a walk that keeps the cells of the row just decoded.
struct row_capture {
    static constexpr bool follows_nested = false;
    std::vector<cell> cells;

    void open_table(const table_walk&) {}
    void no_table(const table_walk&) {}
    void begin_rows(const table_walk& walk) { cells.assign(walk.header.columns, cell{}); }
    void begin_row(const table_walk&, std::uint32_t) {}
    void begin_cell(const table_walk&, std::uint32_t, std::uint32_t) {}
    void unsigned_value(const table_walk&, std::uint32_t i, std::uint32_t value)
    {
        cells[i] = {cell_kind::unsigned_number, value};
    }
    void signed_value(const table_walk&, std::uint32_t i, std::int32_t value)
    {
        cells[i] = {cell_kind::signed_number, static_cast<std::uint64_t>(std::int64_t{value})};
    }
    void wide_value(const table_walk&, std::uint32_t i, std::uint64_t value) { cells[i] = {cell_kind::wide_number, value}; }
    void float_value(const table_walk&, std::uint32_t i, float value)
    {
        cells[i] = {cell_kind::real, std::bit_cast<std::uint32_t>(value)};
    }
    void text_value(const table_walk&, std::uint32_t i, const char* text) { cells[i] = {cell_kind::text, 0, text}; }
    void data_value(const table_walk& walk, std::uint32_t i, utf_data_cell data)
    {
        cells[i] = {cell_kind::data, 0, nullptr, data, walk.data_position(data)};
    }
    void end_data_value(const table_walk&, std::uint32_t, utf_data_cell) {}
    void undefined_value(const table_walk&, std::uint32_t i) { cells[i] = {}; }
    void end_row(const table_walk&, std::uint32_t) {}
    void close_table(const table_walk&) {}
};

// Every row of a table, its work spent from the budget of its side's file:
// the comparison of two tables whose cells name shared tables repeats them
// as the listing does.
inline walk_plan every_row(expansion_budget* budget) { return {walk_scope::rows, nullptr, 0, all_rows, nullptr, budget}; }

// A table's column keys, as the JSON form names them, and each key's column,
// made at the first look-up that the column at the guessed place does not
// answer: a table may have 65,535 columns, and the comparison looks up every
// key of one side among the other's, where two tables of one schema need no
// look-up at all.
struct column_keys {
    std::vector<std::string> keys;
    mutable std::unordered_map<std::string_view, std::uint32_t> column_by_key;  // views keys

    column_keys() = default;
    column_keys(const column_keys&) = delete;
    column_keys& operator=(const column_keys&) = delete;

    // The column whose key this is, or -1; the column at guess is looked at first.
    std::int64_t column_of(const std::string& key, std::size_t guess) const
    {
        if (guess < keys.size() && keys[guess] == key)
            return static_cast<std::int64_t>(guess);
        if (column_by_key.empty())
            for (std::uint32_t i = 0; i < keys.size(); ++i)
                column_by_key.emplace(keys[i], i);  // keys are unique: row_keys makes them so
        const auto at = column_by_key.find(key);
        return at == column_by_key.end() ? -1 : std::int64_t{at->second};
    }
};

// The keys of the tables last opened at one depth, by their file and
// position: cells that name one table have it compared for each, and its
// keys, whose making costs more than the table's walk, are then made once.
// Two of them, one for each side.
struct recent_keys {
    struct entry {
        std::FILE* stream = nullptr;
        file_position position = -1;
        std::shared_ptr<const column_keys> keys;
    };
    std::array<entry, 2> entries{};
    std::size_t next = 0;  // the entry replaced next

    std::shared_ptr<const column_keys> keys_of(const table_walk& walk)
    {
        for (const entry& e : entries)
            if (e.keys != nullptr && e.stream == walk.stream && e.position == walk.table)
                return e.keys;
        auto made = std::make_shared<column_keys>();
        std::vector<bool> differs;
        made->keys = utf_json::row_keys(walk, differs);
        entries[next] = {walk.stream, walk.table, made};
        next = (next + 1) % entries.size();
        return made;
    }
};

// One side's walk of a table, held open while its rows are compared.
struct side {
    table_walk walk{};
    walk_plan plan{};
    row_capture row;
    bool found = false;  // a table starts where the side was opened
    std::shared_ptr<const column_keys> columns = std::make_shared<const column_keys>();
    // The key's columns, where the comparison matches this table's rows by them.
    std::vector<std::uint32_t> key_columns;

    // The columns' keys, as the JSON form names them.
    const std::vector<std::string>& keys() const { return columns->keys; }

    void open(std::FILE* stream, file_position position, int depth, std::uint32_t room, expansion_budget* budget,
              std::vector<recent_keys>& recent)
    {
        plan = every_row(budget);
        found = begin_walk(row, plan, walk, stream, position, depth, room);
        if (found)
            columns = recent[static_cast<std::size_t>(depth)].keys_of(walk);
    }
    const std::vector<cell>& decode(std::uint32_t r)
    {
        decode_row<false>(row, plan, walk, r);
        return row.cells;
    }
    // The table's name; empty where its offset lies beyond the string table,
    // which only a table without rows has.
    const char* name() const
    {
        const char* text = walk.strings.at(walk.header.name_offset);
        return text != nullptr ? text : "";
    }
    std::uint32_t rows() const { return walk.header.rows; }
    // The column whose key this is, or -1; the column at guess is looked at first.
    std::int64_t column_of(const std::string& key, std::size_t guess = 0) const { return columns->column_of(key, guess); }
};

// A constant's value, as a row would hand it.
inline cell constant_cell(const table_walk& walk, const utf_column& column)
{
    const utf_value& value = column.constant;
    switch (type_code(column.type)) {
    case 0: case 1: return {cell_kind::unsigned_number, value.u8};
    case 2: case 3: return {cell_kind::unsigned_number, value.u16};
    case 4: case 5: return {cell_kind::signed_number, static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(value.u32)})};
    case 6: return {cell_kind::wide_number, value.u64};
    case code_float: return {cell_kind::real, std::bit_cast<std::uint32_t>(value.f32)};
    case code_string: {
        const char* text = walk.strings.at(value.string_offset);
        return {cell_kind::text, 0, text != nullptr ? text : ""};
    }
    default: return {cell_kind::data, 0, nullptr, value.data, walk.data_position(value.data)};
    }
}

// ---- Where a change lies -------------------------------------------------------

// One level of a change's path: a table, the row in it, the column.
struct step {
    std::string table;
    bool has_row = false;
    std::uint32_t row = 0;      // in the old table
    std::uint32_t new_row = 0;  // in the new one
    std::vector<cell> key{};    // the row's key cells, for a table matched by key
    const std::vector<std::string>* key_names = nullptr;
    std::optional<std::string> column{};  // a column's key, which may be the empty text
};

// What one side of a change shows.
struct shown {
    enum class what { nothing, value, column, row, table, number, rows, blob };
    what kind = what::nothing;
    const cell* value = nullptr;
    const table_walk* walk = nullptr;  // column, row, table
    std::uint32_t column = 0;
    const std::vector<cell>* cells = nullptr;  // row
    const std::vector<std::string>* keys = nullptr;  // row
    std::uint64_t number = 0;
    const std::vector<std::uint32_t>* rows = nullptr;  // rows
    side* values_of = nullptr;  // a column added per row: the side whose rows hold its values
    const side* added_to = nullptr;  // a column added: the side whose table has it, for its name and place
};

inline shown of_value(const cell& c) { return {shown::what::value, &c}; }
inline shown of_column(const side& s, std::uint32_t i) { return {shown::what::column, nullptr, &s.walk, i}; }
inline shown of_added_column(side& s, std::uint32_t i)
{
    shown column = of_column(s, i);
    column.added_to = &s;
    if (storage_class(s.walk.column(i).type) == class_per_row)
        column.values_of = &s;
    return column;
}
// A column moved: its facts, name and place, without its values.
inline shown of_placed_column(const side& s, std::uint32_t i)
{
    shown column = of_column(s, i);
    column.added_to = &s;
    return column;
}
inline shown of_row(const side& s) { return {shown::what::row, nullptr, &s.walk, 0, &s.row.cells, &s.keys()}; }
inline shown of_table(const side& s) { return {shown::what::table, nullptr, &s.walk}; }
inline shown of_number(std::uint64_t n) { return {shown::what::number, nullptr, nullptr, 0, nullptr, nullptr, n}; }
// A data cell that holds no table, read from the walk's stream.
inline shown of_blob(const side& s, const cell& c) { return {shown::what::blob, &c, &s.walk}; }
inline shown of_rows(const std::vector<std::uint32_t>& rows)
{
    return {shown::what::rows, nullptr, nullptr, 0, nullptr, nullptr, 0, &rows};
}

// Changes are told in three sorts, for the summary: what the new side adds,
// what it takes away, and what it changes.
enum class sort { insertion, deletion, change };

struct table_stat {
    std::string path;
    std::uint64_t counts[3] = {};
};

struct colours {
    const char* meta = "";
    const char* frag = "";
    const char* old_text = "";
    const char* new_text = "";
    const char* note = "";
    const char* reset = "";
};

struct diff_run {
    const utf_diff_options& options;
    std::vector<std::string> key;  // the key's columns
    std::vector<recent_keys> recent = std::vector<recent_keys>(max_nesting_depth + 1);  // by depth
    std::vector<step> at{};
    std::uint64_t changes = 0;
    // The text form: the changes go to a spool, the summary first once all are known.
    std::FILE* spool = nullptr;
    std::vector<table_stat> stats{};
    std::unordered_map<std::string, std::size_t> stat_of{};  // path -> its entry
    std::string last_table{};  // the path whose "@@" line was written last
    colours paint{};
};

inline std::string shown_text(const diff_run& run, const char* text)
{
    return run.options.escape ? escape_utf_text(text) : std::string(text);
}

struct change_facts {
    const char* kind;
    sort what;
    shown old_side{};
    shown new_side{};
    bool has_offset = false;
    std::uint64_t offset = 0;  // of the first byte that differs
    const char* text = nullptr;  // the text form's words, where they are not old -> new
    // A row inserted into a table matched by key: the key of the new table's
    // row before it (none for its first row), that applying places it after.
    bool placed = false;
    const std::vector<cell>* after = nullptr;
};

// Tells a change: as a member of the JSON document, or in the text form as a
// line of the spool and a count of its table's summary.
void tell(diff_run& run, const change_facts& change);

// The summary of the text form, once all changes are told.
void write_stats(const diff_run& run, std::FILE* out);

void write_json_string(const std::string& text);

} // namespace utf_diff

#endif
