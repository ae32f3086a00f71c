// The comparison of two tables. Both are walked side by side, a row of each
// at a time, by walks whose output only keeps the cells that the walk hands
// it; the cells are compared, and the changes written for people (a summary
// of the tables changed, then each change) or as one JSON document.
#include "platform.h"
#include "rowgrid_digest.h"
#include "rowgrid.h"
#include "rowgrid_json.h"
#include "rowgrid_output.h"
#include "rowgrid_walk.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#define die_in_diff(text) die_message_at("rowgrid", __LINE__, "diff_utf", (text))

namespace {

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

bool is_integer(cell_kind kind) { return kind <= cell_kind::wide_number; }
bool is_negative(const cell& c) { return c.kind == cell_kind::signed_number && static_cast<std::int64_t>(c.bits) < 0; }

// Data cells are compared by their bytes, elsewhere.
bool same_value(const cell& a, const cell& b)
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

constexpr walk_plan every_row{walk_scope::rows, nullptr, 0, all_rows};

// One side's walk of a table, held open while its rows are compared.
struct side {
    table_walk walk{};
    row_capture row;
    bool found = false;  // a table starts where the side was opened
    std::vector<std::string> keys;  // the columns' keys, as the JSON form names them

    void open(std::FILE* stream, file_position position, int depth, std::uint32_t room)
    {
        found = begin_walk(row, every_row, walk, stream, position, depth, room);
        if (found) {
            std::vector<bool> differs;
            keys = utf_json::row_keys(walk, differs);
        }
    }
    const std::vector<cell>& decode(std::uint32_t r)
    {
        decode_row<false>(row, every_row, walk, r);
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
    // The column whose key this is, or -1.
    std::int64_t column_of(const std::string& key) const
    {
        const auto at = std::find(keys.begin(), keys.end(), key);
        return at == keys.end() ? -1 : at - keys.begin();
    }
};

// A constant's value, as a row would hand it.
cell constant_cell(const table_walk& walk, const utf_column& column)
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
    std::string column{};       // a column's key, or empty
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
};

shown of_value(const cell& c) { return {shown::what::value, &c}; }
shown of_column(const side& s, std::uint32_t i) { return {shown::what::column, nullptr, &s.walk, i}; }
shown of_added_column(side& s, std::uint32_t i)
{
    shown column = of_column(s, i);
    if (storage_class(s.walk.column(i).type) == class_per_row)
        column.values_of = &s;
    return column;
}
shown of_row(const side& s) { return {shown::what::row, nullptr, &s.walk, 0, &s.row.cells, &s.keys}; }
shown of_table(const side& s) { return {shown::what::table, nullptr, &s.walk}; }
shown of_number(std::uint64_t n) { return {shown::what::number, nullptr, nullptr, 0, nullptr, nullptr, n}; }
// A data cell that holds no table, read from the walk's stream.
shown of_blob(const side& s, const cell& c) { return {shown::what::blob, &c, &s.walk}; }
shown of_rows(const std::vector<std::uint32_t>& rows)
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
    std::vector<step> at{};
    std::uint64_t changes = 0;
    // The text form: the changes go to a spool, the summary first once all are known.
    std::FILE* spool = nullptr;
    std::vector<table_stat> stats{};
    std::unordered_map<std::string, std::size_t> stat_of{};  // path -> its entry
    std::string last_table{};  // the path whose "@@" line was written last
    colours paint{};
};

std::string shown_text(const diff_run& run, const char* text)
{
    return run.options.escape ? escape_utf_text(text) : std::string(text);
}

// ---- The text form's pieces, in the listing's value forms ---------------------

std::string listed_value(const diff_run& run, const cell& c)
{
    char text[64];
    char* end = text;
    switch (c.kind) {
    case cell_kind::unsigned_number: end = put_unsigned(text, c.bits); break;
    case cell_kind::signed_number: end = put_decimal_32(text, static_cast<std::int32_t>(c.bits)); break;
    case cell_kind::wide_number: end = put_hex(put_literal(text, "0x"), c.bits, 1); break;
    case cell_kind::real: end = text + format_utf_float(std::bit_cast<float>(static_cast<std::uint32_t>(c.bits)), text); break;
    case cell_kind::text: return "\"" + shown_text(run, c.text) + "\"";
    case cell_kind::data:
        end = put_hex_32(put_literal(text, "[0x"), c.data.offset);
        end = put_literal(put_hex_32(put_literal(end, "] (size 0x"), c.data.size), ")");
        break;
    case cell_kind::undefined: return "UNDEFINED";
    }
    return {text, end};
}

std::string hex_32(std::uint64_t value)
{
    char text[16];
    return {text, put_hex_32(put_literal(text, "0x"), static_cast<std::uint32_t>(value))};
}

std::string step_text(const diff_run& run, const step& s)
{
    std::string text = shown_text(run, s.table.c_str());
    if (s.has_row) {
        text += "[" + std::to_string(s.row);
        if (s.new_row != s.row)
            text += "->" + std::to_string(s.new_row);
        for (std::size_t k = 0; k < s.key.size(); ++k)
            text += (k == 0 ? " " : ",") + shown_text(run, (*s.key_names)[k].c_str()) + "=" + listed_value(run, s.key[k]);
        text += "]";
    }
    if (!s.column.empty())
        text += "." + shown_text(run, s.column.c_str());
    return text;
}

// The path of the change, or with steps = at.size() - 1 the path of its table.
std::string path_text(const diff_run& run, std::size_t steps)
{
    std::string text;
    for (std::size_t i = 0; i < steps; ++i)
        text += (i == 0 ? "" : " \xe2\x86\x92 ") + step_text(run, run.at[i]);
    return text;
}

std::string listed(const diff_run& run, const shown& s)
{
    switch (s.kind) {
    case shown::what::nothing: return "";
    case shown::what::value: return listed_value(run, *s.value);
    case shown::what::column: {
        const utf_column& column = s.walk->column(s.column);
        char head[8];
        std::string text = "column " + std::string(head, put_hex_byte(head, column.type));
        const char* storage = utf_json::storage_name(column.type);
        text += " " + (std::strcmp(storage, "null") == 0 ? std::string("class ") + std::to_string(storage_class(column.type))
                                                           : std::string(storage + 1, std::strlen(storage) - 2));
        text += " code " + std::to_string(type_code(column.type));
        if (storage_class(column.type) == class_constant)
            text += " = " + listed_value(run, constant_cell(*s.walk, column));
        return text;
    }
    case shown::what::row: {
        std::string text = "{";
        for (std::size_t i = 0; i < s.cells->size(); ++i)
            text += (i == 0 ? "" : ", ") + shown_text(run, (*s.keys)[i].c_str()) + " = " + listed_value(run, (*s.cells)[i]);
        return text + "}";
    }
    case shown::what::table: {
        const char* name = s.walk->strings.at(s.walk->header.name_offset);
        return "table " + shown_text(run, name != nullptr ? name : "") + ", " + std::to_string(s.walk->header.rows) +
               " rows, " + std::to_string(s.walk->header.columns) + " columns";
    }
    case shown::what::number: return std::to_string(s.number);
    case shown::what::blob: return "size " + hex_32(s.value->data.size);
    case shown::what::rows: {
        std::string text = "rows";
        for (std::uint32_t r : *s.rows)
            text += " " + std::to_string(r);
        return text;
    }
    }
    return "";
}

void write_string(const std::string& text) { write_bytes(text.data(), text.size()); }

// ---- The JSON form's pieces ----------------------------------------------------------

void write_json_string(const std::string& text) { utf_json::write_text(text.data(), text.size()); }

// The bytes of a data cell that holds no table, as members of its object:
// their digest, and the bytes in hex up to a size that keeps the document
// small enough to read whole, so that applying the change can make them.
void write_json_blob(std::FILE* stream, const cell& c)
{
    constexpr std::uint32_t chunk = 64 * 1024;
    std::vector<unsigned char> bytes(std::min(chunk, c.data.size));
    utf_digest::xxh3_stream digest;
    const bool carried = c.data.size <= utf_diff_carried_bytes;
    if (carried)
        write_literal(",\"bytes\":\"");
    for (std::uint32_t done = 0; done < c.data.size;) {
        const std::uint32_t count = std::min(chunk, c.data.size - done);
        get_bytes_seek(c.position + done, stream, bytes.data(), count);
        digest.update(bytes.data(), count);
        if (carried)
            utf_json::write_hex_pairs(bytes.data(), count);
        done += count;
    }
    if (carried)
        write_literal("\"");
    write_literal(",\"xxh3\":\"");
    write_string(digest.hex());
    write_literal("\"");
}

// A data cell of a row inserted or deleted carries the table that it holds,
// as the JSON form writes it, so that applying the row can rebuild it: walked
// from the row's walk (its stream, one level deeper).
void write_json_value(const cell& c, const table_walk* row_walk = nullptr)
{
    switch (c.kind) {
    case cell_kind::unsigned_number:
    case cell_kind::wide_number: utf_json::write_unsigned(c.bits); break;
    case cell_kind::signed_number: {
        char* out = reserve(24);
        commit(put_decimal_32(out, static_cast<std::int32_t>(c.bits)));
        break;
    }
    case cell_kind::real:
        reserve(48);
        utf_json::write_float(std::bit_cast<float>(static_cast<std::uint32_t>(c.bits)));
        break;
    case cell_kind::text: utf_json::write_text(c.text, std::strlen(c.text)); break;
    case cell_kind::data:
        reserve(48);
        utf_json::write_data_cell_head(c.data);
        if (row_walk != nullptr && c.data.size != 0) {
            utf_json::json_output nested;
            if (walk_table(nested, every_row, row_walk->stream, c.position, row_walk->depth + 1, c.data.size).valid == 0)
                write_json_blob(row_walk->stream, c);
        }
        write_literal("}");
        break;
    case cell_kind::undefined: write_literal("null"); break;
    }
}

// {"name": value, ...} of the cells under their names.
void write_json_fields(const std::vector<std::string>& names, const std::vector<cell>& cells,
                       const table_walk* row_walk = nullptr)
{
    write_literal("{");
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i != 0)
            write_literal(",");
        write_json_string(names[i]);
        write_literal(":");
        write_json_value(cells[i], row_walk);
    }
    write_literal("}");
}

bool key_columns(const diff_run& run, const side& s, std::vector<std::uint32_t>& columns);

// A column added per row carries its value in each row of the new table, in
// that table's order, with the row's key where the comparison has one: one
// more walk of the rows, a row at a time.
void write_json_column_values(const diff_run& run, side& s, std::uint32_t column)
{
    std::vector<std::uint32_t> key;
    const bool keyed = key_columns(run, s, key);
    std::vector<cell> key_cells;
    write_literal(",\"rows\":[");
    for (std::uint32_t r = 0; r < s.rows(); ++r) {
        const std::vector<cell>& cells = s.decode(r);
        if (r != 0)
            write_literal(",");
        write_literal("{");
        if (keyed) {
            key_cells.clear();
            for (std::uint32_t k : key)
                key_cells.push_back(cells[k]);
            write_literal("\"key\":");
            write_json_fields(run.key, key_cells);
            write_literal(",");
        }
        write_literal("\"value\":");
        write_json_value(cells[column], &s.walk);
        write_literal("}");
    }
    write_literal("]");
}

void write_json_shown(const diff_run& run, const shown& s)
{
    switch (s.kind) {
    case shown::what::nothing: write_literal("null"); break;
    case shown::what::value: write_json_value(*s.value); break;
    case shown::what::column: {
        const utf_column& column = s.walk->column(s.column);
        write_literal("{\"type\":");
        utf_json::write_unsigned(column.type);
        write_literal(",\"storage\":");
        const char* storage = utf_json::storage_name(column.type);
        write_bytes(storage, std::strlen(storage));
        write_literal(",\"code\":");
        utf_json::write_unsigned(type_code(column.type));
        if (storage_class(column.type) == class_constant) {
            write_literal(",\"value\":");
            write_json_value(constant_cell(*s.walk, column));
        }
        if (s.values_of != nullptr)
            write_json_column_values(run, *s.values_of, s.column);
        write_literal("}");
        break;
    }
    case shown::what::row: write_json_fields(*s.keys, *s.cells, s.walk); break;
    case shown::what::table: {
        write_literal("{\"name\":");
        const char* name = s.walk->strings.at(s.walk->header.name_offset);
        utf_json::write_text(name, name != nullptr ? std::strlen(name) : 0);
        write_literal(",\"rows\":");
        utf_json::write_unsigned(s.walk->header.rows);
        write_literal(",\"columns\":");
        utf_json::write_unsigned(s.walk->header.columns);
        write_literal("}");
        break;
    }
    case shown::what::number: utf_json::write_unsigned(s.number); break;
    case shown::what::blob:
        write_literal("{\"size\":");
        utf_json::write_unsigned(s.value->data.size);
        write_json_blob(s.walk->stream, *s.value);
        write_literal("}");
        break;
    case shown::what::rows:
        write_literal("{\"rows\":[");
        for (std::size_t i = 0; i < s.rows->size(); ++i) {
            if (i != 0)
                write_literal(",");
            utf_json::write_unsigned((*s.rows)[i]);
        }
        write_literal("]}");
        break;
    }
}

void write_json_steps(const diff_run& run)
{
    write_literal(",\"at\":[");
    for (std::size_t i = 0; i < run.at.size(); ++i) {
        const step& s = run.at[i];
        if (i != 0)
            write_literal(",");
        write_literal("{\"table\":");
        write_json_string(s.table);
        if (s.has_row) {
            write_literal(",\"row\":");
            utf_json::write_unsigned(s.row);
            write_literal(",\"new_row\":");
            utf_json::write_unsigned(s.new_row);
            if (!s.key.empty()) {
                write_literal(",\"key\":");
                write_json_fields(*s.key_names, s.key);
            }
        }
        if (!s.column.empty()) {
            write_literal(",\"column\":");
            write_json_string(s.column);
        }
        write_literal("}");
    }
    write_literal("]");
}

// ---- Telling a change --------------------------------------------------------------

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

void tell(diff_run& run, const change_facts& change)
{
    const bool first = run.changes++ == 0;
    if (run.options.json) {
        if (!first)
            write_literal(",");
        write_literal("\n{\"path\":");
        write_json_string(path_text(run, run.at.size()));
        write_literal(",\"kind\":\"");
        write_bytes(change.kind, std::strlen(change.kind));
        write_literal("\"");
        write_json_steps(run);
        if (change.has_offset) {
            write_literal(",\"offset\":");
            utf_json::write_unsigned(change.offset);
        }
        if (change.placed) {
            write_literal(",\"after\":");
            if (change.after != nullptr)
                write_json_fields(run.key, *change.after);
            else
                write_literal("null");
        }
        write_literal(",\"old\":");
        write_json_shown(run, change.old_side);
        write_literal(",\"new\":");
        write_json_shown(run, change.new_side);
        write_literal("}");
        return;
    }
    // The table's path: the steps before the table's own, and its name.
    std::size_t table_steps = run.at.size();
    std::string table = path_text(run, table_steps - 1);
    table += (table_steps > 1 ? " \xe2\x86\x92 " : "") + shown_text(run, run.at.back().table.c_str());
    const auto [entry, added] = run.stat_of.emplace(table, run.stats.size());
    if (added)
        run.stats.push_back({table});
    ++run.stats[entry->second].counts[static_cast<int>(change.what)];
    const colours& paint = run.paint;
    if (table != run.last_table) {
        write_string(std::string(paint.frag) + "@@ " + table + " @@" + paint.reset + "\n");
        run.last_table = table;
    }
    const std::string path = path_text(run, run.at.size());
    const std::string old_text = listed(run, change.old_side);
    const std::string new_text = listed(run, change.new_side);
    std::string line;
    switch (change.what) {
    case sort::insertion: line = std::string(paint.new_text) + "+" + path + ": " + new_text + paint.reset; break;
    case sort::deletion: line = std::string(paint.old_text) + "-" + path + ": " + old_text + paint.reset; break;
    case sort::change:
        line = "~" + path + ": ";
        if (change.text != nullptr)
            line += std::string(paint.note) + change.text + paint.reset + " ";
        if (change.has_offset)
            line += "from byte " + hex_32(change.offset) + ", ";
        if (change.new_side.kind == shown::what::nothing)
            line += old_text;
        else if (change.old_side.kind == shown::what::nothing)
            line += new_text;
        else
            line += std::string(paint.old_text) + old_text + paint.reset + " -> " + paint.new_text + new_text + paint.reset;
    }
    write_string(line + "\n");
}

// ---- The comparison ---------------------------------------------------------------

void diff_table(diff_run& run, side& a, side& b);

// Compares the bytes of two data cells that hold no table.
void diff_bytes(diff_run& run, const side& outer_a, const cell& a, const side& outer_b, const cell& b)
{
    std::FILE* stream_a = outer_a.walk.stream;
    std::FILE* stream_b = outer_b.walk.stream;
    constexpr std::uint32_t chunk = 64 * 1024;
    std::vector<unsigned char> bytes_a(chunk), bytes_b(chunk);
    const std::uint32_t common = std::min(a.data.size, b.data.size);
    std::uint64_t differs_at = common;
    for (std::uint32_t done = 0; done < common && differs_at == common;) {
        const std::uint32_t count = std::min(chunk, common - done);
        get_bytes_seek(a.position + done, stream_a, bytes_a.data(), count);
        get_bytes_seek(b.position + done, stream_b, bytes_b.data(), count);
        const auto mismatch = std::mismatch(bytes_a.begin(), bytes_a.begin() + count, bytes_b.begin());
        if (mismatch.first != bytes_a.begin() + count)
            differs_at = done + static_cast<std::uint64_t>(mismatch.first - bytes_a.begin());
        done += count;
    }
    if (differs_at == common && a.data.size == b.data.size)
        return;
    change_facts change{"data_changed", sort::change, of_blob(outer_a, a), of_blob(outer_b, b)};
    change.has_offset = true;
    change.offset = differs_at;
    change.text = "bytes differ";
    tell(run, change);
}

// Compares two data cells: the tables they hold, or their bytes.
void diff_data(diff_run& run, const side& outer_a, const cell& a, const side& outer_b, const cell& b)
{
    if (a.data.size == 0 && b.data.size == 0)
        return;
    const int depth = outer_a.walk.depth + 1;
    side inner_a, inner_b;
    if (a.data.size != 0)
        inner_a.open(outer_a.walk.stream, a.position, depth, a.data.size);
    if (b.data.size != 0)
        inner_b.open(outer_b.walk.stream, b.position, depth, b.data.size);
    if (inner_a.found && inner_b.found) {
        diff_table(run, inner_a, inner_b);
        return;
    }
    if (inner_a.found || inner_b.found) {
        run.at.push_back({inner_a.found ? inner_a.name() : inner_b.name()});
        if (inner_a.found)
            tell(run, {"table_removed", sort::deletion, of_table(inner_a), {}});
        else
            tell(run, {"table_added", sort::insertion, {}, of_table(inner_b)});
        run.at.pop_back();
        return;
    }
    diff_bytes(run, outer_a, a, outer_b, b);
}

// The pairs of columns that both tables have, by their keys, in the old
// table's order.
struct column_pair {
    std::uint32_t a, b;
};

std::vector<column_pair> diff_columns(diff_run& run, side& a, side& b)
{
    std::vector<column_pair> pairs;
    step& table = run.at.back();
    for (std::uint32_t i = 0; i < a.keys.size(); ++i) {
        table.column = a.keys[i];
        const std::int64_t j = b.column_of(a.keys[i]);
        if (j < 0) {
            tell(run, {"column_removed", sort::deletion, of_column(a, i), {}});
            continue;
        }
        const auto k = static_cast<std::uint32_t>(j);
        pairs.push_back({i, k});
        const utf_column& ca = a.walk.column(i);
        const utf_column& cb = b.walk.column(k);
        const bool both_constant = storage_class(ca.type) == class_constant && storage_class(cb.type) == class_constant;
        if (ca.type != cb.type) {
            tell(run, {"column_changed", sort::change, of_column(a, i), of_column(b, k)});
        } else if (both_constant) {
            const cell va = constant_cell(a.walk, ca);
            const cell vb = constant_cell(b.walk, cb);
            if (va.kind == cell_kind::data)
                diff_data(run, a, va, b, vb);
            else if (!same_value(va, vb))
                tell(run, {"column_changed", sort::change, of_column(a, i), of_column(b, k)});
        }
    }
    for (std::uint32_t k = 0; k < b.keys.size(); ++k)
        if (a.column_of(b.keys[k]) < 0) {
            table.column = b.keys[k];
            tell(run, {"column_added", sort::insertion, {}, of_added_column(b, k)});
        }
    table.column.clear();
    return pairs;
}

// Compares the cells of two rows just decoded.
void diff_cells(diff_run& run, side& a, side& b, const std::vector<column_pair>& pairs)
{
    step& row = run.at.back();
    for (const column_pair& pair : pairs) {
        const cell& ca = a.row.cells[pair.a];
        const cell& cb = b.row.cells[pair.b];
        if (storage_class(a.walk.column(pair.a).type) == class_constant &&
            storage_class(b.walk.column(pair.b).type) == class_constant)
            continue;  // compared once, with the columns
        if (ca.kind == cell_kind::data && cb.kind == cell_kind::data) {
            if (ca.data.size == 0 && cb.data.size == 0)
                continue;
            row.column = a.keys[pair.a];
            // The tables inside are walked by walks of their own: the rows'
            // cells stay as they are.
            diff_data(run, a, ca, b, cb);
            continue;
        }
        if (same_value(ca, cb))
            continue;
        row.column = a.keys[pair.a];
        tell(run, {"cell_changed", sort::change, of_value(ca), of_value(cb)});
    }
    row.column.clear();
}

void set_row(step& s, std::uint32_t old_row, std::uint32_t new_row)
{
    s.has_row = true;
    s.row = old_row;
    s.new_row = new_row;
}

void diff_rows_by_index(diff_run& run, side& a, side& b, const std::vector<column_pair>& pairs)
{
    step& table = run.at.back();
    const std::uint32_t rows = std::max(a.rows(), b.rows());
    for (std::uint32_t r = 0; r < rows; ++r) {
        set_row(run.at.back(), r, r);
        if (r < a.rows() && r < b.rows()) {
            a.decode(r);
            b.decode(r);
            diff_cells(run, a, b, pairs);
        } else if (r < a.rows()) {
            a.decode(r);
            tell(run, {"row_deleted", sort::deletion, of_row(a), {}});
        } else {
            b.decode(r);
            tell(run, {"row_inserted", sort::insertion, {}, of_row(b)});
        }
    }
    table.has_row = false;
}

// A row's key as bytes that compare equal where the cells do.
void append_key(std::string& key, const cell& c)
{
    if (c.kind == cell_kind::data)
        die_in_diff("a key column holds data cells");
    const char kind = is_integer(c.kind) ? (is_negative(c) ? '-' : 'i') : static_cast<char>('a' + static_cast<int>(c.kind));
    key += kind;
    if (c.kind == cell_kind::text) {
        key.append(c.text, std::strlen(c.text) + 1);
    } else {
        for (int shift = 56; shift >= 0; shift -= 8)
            key += static_cast<char>(c.bits >> shift & 0xff);
    }
}

constexpr std::uint32_t unmatched = UINT32_MAX;
constexpr std::uint32_t duplicate = UINT32_MAX - 1;

// The keys of one side's rows, back to back in one text, and a table of open
// addressing over them: a few bytes for each row beside the keys' own.
struct key_index {
    std::string keys;
    std::vector<std::uint64_t> ends;   // where each row's key ends in keys
    std::vector<std::uint32_t> slots;  // a row + 1 for each distinct key; 0 for none

    std::string_view key(std::uint32_t row) const
    {
        const std::uint64_t start = row == 0 ? 0 : ends[row - 1];
        return {keys.data() + start, static_cast<std::size_t>(ends[row] - start)};
    }
    std::size_t slot_of(std::string_view wanted) const
    {
        const std::size_t mask = slots.size() - 1;
        std::size_t at = std::hash<std::string_view>{}(wanted) & mask;
        while (slots[at] != 0 && key(slots[at] - 1) != wanted)
            at = (at + 1) & mask;
        return at;
    }
    // The first row with the key, or unmatched.
    std::uint32_t find(std::string_view wanted) const
    {
        const std::uint32_t slot = slots[slot_of(wanted)];
        return slot == 0 ? unmatched : slot - 1;
    }
};

// The rows of one side by their keys; rows whose key another row of the side
// has too are told as duplicates, and matched with nothing.
struct keyed_rows {
    key_index index;
    std::vector<std::uint32_t> match;  // row -> row of the other side, unmatched, or duplicate
};

keyed_rows index_keys(diff_run& run, side& s, const std::vector<std::uint32_t>& columns, const char* side_name)
{
    keyed_rows keyed;
    key_index& index = keyed.index;
    for (std::uint32_t r = 0; r < s.rows(); ++r) {
        const std::vector<cell>& cells = s.decode(r);
        for (std::uint32_t column : columns)
            append_key(index.keys, cells[column]);
        index.ends.push_back(index.keys.size());
    }
    // At most half full: a power of two at least twice the rows.
    index.slots.assign(std::bit_ceil(2 * std::size_t{s.rows()} + 1), 0);
    keyed.match.assign(s.rows(), unmatched);
    std::vector<std::vector<std::uint32_t>> duplicates;  // rows of each duplicated key, by first row
    std::unordered_map<std::uint32_t, std::size_t> duplicate_of;  // first row -> its entry
    for (std::uint32_t r = 0; r < s.rows(); ++r) {
        std::uint32_t& slot = index.slots[index.slot_of(index.key(r))];
        if (slot == 0) {
            slot = r + 1;
            continue;
        }
        const std::uint32_t first = slot - 1;
        const auto [entry, added] = duplicate_of.emplace(first, duplicates.size());
        if (added)
            duplicates.push_back({first});
        duplicates[entry->second].push_back(r);
        keyed.match[first] = duplicate;
        keyed.match[r] = duplicate;
    }
    step& table = run.at.back();
    for (const std::vector<std::uint32_t>& rows : duplicates) {
        const std::vector<cell>& cells = s.decode(rows[0]);
        table.key.clear();
        for (std::uint32_t column : columns)
            table.key.push_back(cells[column]);
        set_row(table, rows[0], rows[0]);
        // The old side's rows as its old value, the new side's as its new.
        const bool old = std::strcmp(side_name, "old") == 0;
        const std::string text = std::string("duplicate key in the ") + side_name + " table:";
        tell(run, {"duplicate_key", sort::change, old ? of_rows(rows) : shown{}, old ? shown{} : of_rows(rows), false, 0,
                   text.c_str()});
    }
    table.key.clear();
    table.has_row = false;
    return keyed;
}

void diff_rows_by_key(diff_run& run, side& a, side& b, const std::vector<column_pair>& pairs,
                      const std::vector<std::uint32_t>& key_a, const std::vector<std::uint32_t>& key_b)
{
    keyed_rows rows_a = index_keys(run, a, key_a, "old");
    keyed_rows rows_b = index_keys(run, b, key_b, "new");
    for (std::uint32_t r = 0; r < a.rows(); ++r) {
        const std::uint32_t other = rows_a.match[r] == unmatched ? rows_b.index.find(rows_a.index.key(r)) : unmatched;
        if (other == unmatched)
            continue;
        if (rows_b.match[other] == duplicate) {
            rows_a.match[r] = duplicate;
            continue;
        }
        rows_a.match[r] = other;
        rows_b.match[other] = r;
    }
    for (std::uint32_t r = 0; r < b.rows(); ++r) {
        const std::uint32_t other = rows_b.match[r] == unmatched ? rows_a.index.find(rows_b.index.key(r)) : unmatched;
        if (other != unmatched && rows_a.match[other] == duplicate)
            rows_b.match[r] = duplicate;
    }
    // The keys are done with; the comparison holds a match for each row.
    rows_a.index = {};
    rows_b.index = {};

    step& table = run.at.back();
    const auto set_key = [&](const side& s, const std::vector<std::uint32_t>& columns) {
        table.key.clear();
        for (std::uint32_t column : columns)
            table.key.push_back(s.row.cells[column]);
    };
    // Rows of the old table that no new row matches, up to end, in order.
    std::uint32_t next_old = 0;
    const auto deletions_before = [&](std::uint32_t end) {
        for (; next_old < end; ++next_old) {
            if (rows_a.match[next_old] != unmatched)
                continue;
            a.decode(next_old);
            set_key(a, key_a);
            set_row(table, next_old, next_old);
            tell(run, {"row_deleted", sort::deletion, of_row(a), {}});
        }
    };
    for (std::uint32_t r = 0; r < b.rows(); ++r) {
        const std::uint32_t old_row = rows_b.match[r];
        if (old_row == duplicate)
            continue;
        if (old_row == unmatched) {
            std::vector<cell> after;
            if (r != 0) {
                b.decode(r - 1);
                for (std::uint32_t column : key_b)
                    after.push_back(b.row.cells[column]);
            }
            b.decode(r);
            set_key(b, key_b);
            set_row(table, r, r);
            change_facts change{"row_inserted", sort::insertion, {}, of_row(b)};
            change.placed = true;
            change.after = r != 0 ? &after : nullptr;
            tell(run, change);
            continue;
        }
        deletions_before(old_row);
        next_old = std::max(next_old, old_row + 1);
        a.decode(old_row);
        b.decode(r);
        set_key(a, key_a);
        set_row(table, old_row, r);
        diff_cells(run, a, b, pairs);
    }
    deletions_before(a.rows());
    table.key.clear();
    table.has_row = false;
}

// The key's columns in a table, where it has all of them.
bool key_columns(const diff_run& run, const side& s, std::vector<std::uint32_t>& columns)
{
    columns.clear();
    for (const std::string& name : run.key) {
        const std::int64_t i = s.column_of(name);
        if (i < 0)
            return false;
        columns.push_back(static_cast<std::uint32_t>(i));
    }
    return !columns.empty();
}

void diff_table(diff_run& run, side& a, side& b)
{
    const char* name_a = a.name();
    const char* name_b = b.name();
    run.at.push_back({name_a});
    if (std::strcmp(name_a, name_b) != 0) {
        const cell old_name{cell_kind::text, 0, name_a};
        const cell new_name{cell_kind::text, 0, name_b};
        tell(run, {"table_name", sort::change, of_value(old_name), of_value(new_name), false, 0, "name"});
    }
    if (a.walk.header.row_width != b.walk.header.row_width)
        tell(run, {"row_width", sort::change, of_number(a.walk.header.row_width), of_number(b.walk.header.row_width), false,
                   0, "row width"});
    const std::vector<column_pair> pairs = diff_columns(run, a, b);
    std::vector<std::uint32_t> key_a, key_b;
    const bool keyed = key_columns(run, a, key_a) && key_columns(run, b, key_b);
    if (!keyed && a.walk.depth == 0 && !run.key.empty())
        die_in_diff("a key column is missing from one of the tables");
    run.at.back().key_names = &run.key;
    if (keyed)
        diff_rows_by_key(run, a, b, pairs, key_a, key_b);
    else
        diff_rows_by_index(run, a, b, pairs);
    run.at.pop_back();
}

void copy_stream(std::FILE* from, std::FILE* to)
{
    std::rewind(from);
    char chunk[64 * 1024];
    for (std::size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, from)) != 0;)
        if (std::fwrite(chunk, 1, got, to) != got)
            die_stream_at("rowgrid", __LINE__, "diff_utf", to, "fwrite");
    if (std::ferror(from) != 0)
        die_stream_at("rowgrid", __LINE__, "diff_utf", from, "fread");
}

// The summary of the text form, as git diff --stat writes it: each table's
// count of changes and a bar of them, then the totals.
void write_stats(const diff_run& run, std::FILE* out)
{
    // Widths on the terminal: a character's bytes after its first take none.
    const auto columns = [](const std::string& text) {
        return static_cast<std::size_t>(
            std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
    };
    std::size_t width = 0;
    std::uint64_t most = 0, totals[3] = {};
    for (const table_stat& stat : run.stats) {
        width = std::max(width, columns(stat.path));
        most = std::max(most, stat.counts[0] + stat.counts[1] + stat.counts[2]);
        for (int i = 0; i < 3; ++i)
            totals[i] += stat.counts[i];
    }
    constexpr std::uint64_t bar_width = 40;
    const colours& paint = run.paint;
    const char* marks = "+-~";
    const char* paints[3] = {paint.new_text, paint.old_text, paint.note};
    for (const table_stat& stat : run.stats) {
        const std::uint64_t count = stat.counts[0] + stat.counts[1] + stat.counts[2];
        std::fprintf(out, " %s%*s | %" PRIu64 " ", stat.path.c_str(), static_cast<int>(width - columns(stat.path)), "",
                     count);
        for (int i = 0; i < 3; ++i) {
            std::uint64_t marks_of = most <= bar_width ? stat.counts[i] : stat.counts[i] * bar_width / most;
            if (marks_of == 0 && stat.counts[i] != 0)
                marks_of = 1;
            if (marks_of != 0)
                std::fprintf(out, "%s%s%s", paints[i], std::string(marks_of, marks[i]).c_str(), paint.reset);
        }
        std::fputc('\n', out);
    }
    const auto plural = [](std::uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::fprintf(out, " %s, %s(+), %s(-), %s(~)\n", plural(run.stats.size(), "table changed", "tables changed").c_str(),
                 plural(totals[0], "insertion", "insertions").c_str(), plural(totals[1], "deletion", "deletions").c_str(),
                 plural(totals[2], "change", "changes").c_str());
}

// The bytes from the side's offset to the end of its file, so that a file too
// short to hold a table (an empty one, as git hands over for a file added)
// holds none rather than ending the comparison.
std::uint32_t room_at(const utf_diff_side& s)
{
    if (seek_position(s.stream, 0, SEEK_END) != 0)
        die_stream_at("rowgrid", __LINE__, "diff_utf", s.stream, "fseek");
    const file_position size = tell_position(s.stream);
    if (size < 0)
        die_errno_at("rowgrid", __LINE__, "diff_utf", "ftell");
    const file_position room = size > s.offset ? size - s.offset : 0;
    return room < file_position{UINT32_MAX} ? static_cast<std::uint32_t>(room) : UINT32_MAX;
}

} // namespace

std::uint64_t diff_utf(const utf_diff_side& old_side, const utf_diff_side& new_side, const utf_diff_options& options,
                       std::FILE* out)
{
    diff_run run{options, options.key};
    // Each level's step stays where it is while the tables inside push theirs.
    run.at.reserve(max_nesting_depth + 2);
    if (options.colour)
        run.paint = {"\x1b[1m", "\x1b[36m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[m"};
    if (options.json) {
        begin(out, "diff_utf");
        write_literal("{\"old\":{\"file\":");
        utf_json::write_text(old_side.name, std::strlen(old_side.name));
        write_literal(",\"offset\":");
        utf_json::write_unsigned(static_cast<std::uint64_t>(old_side.offset));
        write_literal("},\"new\":{\"file\":");
        utf_json::write_text(new_side.name, std::strlen(new_side.name));
        write_literal(",\"offset\":");
        utf_json::write_unsigned(static_cast<std::uint64_t>(new_side.offset));
        write_literal("},\"key\":[");
        for (std::size_t k = 0; k < options.key.size(); ++k) {
            if (k != 0)
                write_literal(",");
            write_json_string(options.key[k]);
        }
        write_literal("],\"changes\":[");
    } else {
        run.spool = open_temporary_stream();
        if (run.spool == nullptr)
            die_errno_at("rowgrid", __LINE__, "diff_utf", "tmpfile");
        begin(run.spool, "diff_utf");
    }

    side a, b;
    a.open(old_side.stream, old_side.offset, 0, room_at(old_side));
    b.open(new_side.stream, new_side.offset, 0, room_at(new_side));
    if (a.found && b.found) {
        // A header may claim more rows than any memory holds keys for.
        try {
            diff_table(run, a, b);
        } catch (const std::bad_alloc&) {
            die_in_diff("out of memory for the tables' keys");
        }
    } else if (a.found || b.found) {
        run.at.push_back({a.found ? a.name() : b.name()});
        if (a.found)
            tell(run, {"table_removed", sort::deletion, of_table(a), {}});
        else
            tell(run, {"table_added", sort::insertion, {}, of_table(b)});
        run.at.pop_back();
    }

    if (options.json) {
        write_literal("],\"count\":");
        utf_json::write_unsigned(run.changes);
        write_literal("}\n");
        end();
        return run.changes;
    }
    end();
    if (run.changes != 0) {
        write_stats(run, out);
        const std::string old_name = shown_text(run, old_side.name);
        const std::string new_name = shown_text(run, new_side.name);
        std::fprintf(out, "\n%s--- %s%s\n%s+++ %s%s\n", run.paint.meta, old_name.c_str(), run.paint.reset, run.paint.meta,
                     new_name.c_str(), run.paint.reset);
        copy_stream(run.spool, out);
    }
    std::fclose(run.spool);
    return run.changes;
}
