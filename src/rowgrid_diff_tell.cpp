// The telling of a comparison's changes: for people, each change as a line
// in the listing's value forms under its table's "@@" line, after a summary
// of the tables changed; or as the members of one JSON document.
#include "rowgrid_diff_model.h"
#include "rowgrid_digest.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace utf_diff {
namespace {

// ---- The text form's pieces, in the listing's value forms ---------------------

// How a float is shown: in the listing's six decimals, or exactly, where
// those are the same on both sides of a change: the JSON form's shortest
// text, and a NaN's bits, which tell one payload from another.
enum class float_form { listing, exact };

char* put_float(char* out, std::uint32_t bits, float_form form)
{
    const float number = std::bit_cast<float>(bits);
    if (form == float_form::listing)
        return out + format_utf_float(number, out);
    out = utf_json::put_float_text(out, number);
    if (std::isnan(number))
        out = put_literal(put_hex_32(put_literal(out, " (0x"), bits), ")");
    return out;
}

std::string listed_value(const diff_run& run, const cell& c, float_form form = float_form::listing)
{
    char text[64];
    char* end = text;
    switch (c.kind) {
    case cell_kind::unsigned_number: end = put_unsigned(text, c.bits); break;
    case cell_kind::signed_number: end = put_decimal_32(text, static_cast<std::int32_t>(c.bits)); break;
    case cell_kind::wide_number: end = put_hex(put_literal(text, "0x"), c.bits, 1); break;
    case cell_kind::real: end = put_float(text, static_cast<std::uint32_t>(c.bits), form); break;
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
    // The put_ calls fill the buffer while the arguments are evaluated, before the string's
    // constructor reads it.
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
    if (s.column)
        text += "." + shown_text(run, s.column->c_str());
    return text;
}

// The path of the change, or with steps = at.size() - 1 the path of its table.
std::string path_text(const diff_run& run, std::size_t steps)
{
    // Zero steps give an empty path, which tell relies on for a change in the outermost table. The
    // separator is the UTF-8 form of a right arrow.
    std::string text;
    for (std::size_t i = 0; i < steps; ++i)
        text += (i == 0 ? "" : " \xe2\x86\x92 ") + step_text(run, run.at[i]);
    return text;
}

std::string listed(const diff_run& run, const shown& s, float_form form = float_form::listing)
{
    switch (s.kind) {
    case shown::what::nothing: return "";
    case shown::what::value: return listed_value(run, *s.value, form);
    case shown::what::column: {
        const utf_column& column = s.walk->column(s.column);
        char head[8];
        std::string text = "column " + std::string(head, put_hex_byte(head, column.type));
        const char* storage = utf_json::storage_name(column.type);
        text += " " + (std::strcmp(storage, "null") == 0 ? std::string("class ") + std::to_string(storage_class(column.type))
                                                           : std::string(storage + 1, std::strlen(storage) - 2));
        text += " code " + std::to_string(type_code(column.type));
        if (storage_class(column.type) == class_constant)
            text += " = " + listed_value(run, constant_cell(*s.walk, column), form);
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

} // namespace

// ---- The JSON form's pieces ----------------------------------------------------------

void write_json_string(const std::string& text) { utf_json::write_text(text.data(), text.size()); }

namespace {


// The bytes of a data cell that holds no table, as members of its object:
// their digest, and the bytes in hex up to a size that keeps the document
// small enough to read whole, so that applying the change can make them.
void write_json_blob(std::FILE* stream, const cell& c)
{
    // Each member written here starts with a comma, so the caller must already have put one into
    // the object: the size in write_json_shown, the cell's head in write_json_value.
    constexpr std::uint32_t chunk = 64 * 1024;
    std::vector<unsigned char> bytes(std::min(chunk, c.data.size));
    utf_digest::xxh3_stream digest;
    const bool carried = c.data.size <= utf_diff_carried_bytes;
    if (carried)
        write_literal(",\"bytes\":\"");
    // One pass feeds both the digest and the hex, so a large cell is never held whole. A cell of
    // 150000 bytes is read as 65536, 65536 and 18928 bytes; an empty one skips the loop and gets
    // the digest of no input.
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
    // The digest can be written only now, after the last chunk, and after the quote that closes
    // the hex string.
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
        // The longest value, -2147483648, takes 11 characters, well within the room reserved;
        // commit takes the end of what was written there.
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
        // Without a row's walk only the cell's head is written: so it is for single values,
        // constants and key cells. An empty cell has neither a table nor bytes to carry.
        if (row_walk != nullptr && c.data.size != 0) {
            // The nested walk draws on the same budget as the row's walk, so tables repeated
            // through shared cells still count against their file. The cell's size bounds the
            // table's room, and a result that is not valid means no table was found, so the raw
            // bytes are written instead.
            utf_json::json_output nested;
            nested.budget = row_walk->budget;
            if (walk_table(nested, every_row(row_walk->budget), row_walk->stream, c.position, row_walk->depth + 1,
                           c.data.size)
                    .valid == 0)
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
    // Names and cells are paired by index, so names must hold at least as many entries as cells.
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i != 0)
            write_literal(",");
        write_json_string(names[i]);
        write_literal(":");
        write_json_value(cells[i], row_walk);
    }
    write_literal("}");
}

// A column added per row carries its value in each row of the new table, in
// that table's order, with the row's key where the comparison has one: one
// more walk of the rows, a row at a time.
void write_json_column_values(const diff_run& run, side& s, std::uint32_t column)
{
    const std::vector<std::uint32_t>& key = s.key_columns;
    const bool keyed = !key.empty();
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
    case shown::what::value: write_json_value(*s.value, s.walk); break;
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
            // With its bytes or table, as a row's cell: applied, a
            // constant's data cell is made from them.
            write_literal(",\"value\":");
            write_json_value(constant_cell(*s.walk, column), s.walk);
        }
        if (s.added_to != nullptr) {
            // Applied, the column takes its name and its place after the
            // column that precedes it here, which its key alone does not tell.
            write_literal(",\"name\":");
            utf_json::write_text(column.name, column.name != nullptr ? std::strlen(column.name) : 0);
            write_literal(",\"after\":");
            if (s.column == 0)
                write_literal("null");
            else
                write_json_string(s.added_to->keys()[s.column - 1]);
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
        if (s.column) {
            write_literal(",\"column\":");
            write_json_string(*s.column);
        }
        write_literal("}");
    }
    write_literal("]");
}

} // namespace

// ---- Telling a change --------------------------------------------------------------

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
    std::string old_text = listed(run, change.old_side);
    std::string new_text = listed(run, change.new_side);
    if (old_text == new_text && change.old_side.kind != shown::what::nothing) {
        old_text = listed(run, change.old_side, float_form::exact);
        new_text = listed(run, change.new_side, float_form::exact);
    }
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

// The summary of the text form, as git diff --stat writes it: each table's
// count of changes and a bar of them, then the totals.
void write_stats(const diff_run& run, std::FILE* out)
{
    // Widths on the terminal: a character's bytes after its first take none.
    const auto columns = [](const std::string& text) {
        // UTF-8 continuation bytes have 10 as their top bits and are not counted, so the arrow
        // between steps, three bytes long, counts as one column.
        return static_cast<std::size_t>(
            std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
    };
    std::size_t width = 0;
    std::uint64_t most = 0, totals[3] = {};
    // The widest path and the largest count must be known before the first line is printed, hence
    // a pass of its own.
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
        // The padding is worked out by hand, since a field width in fprintf counts bytes. It
        // cannot be negative, as width is the largest of these values.
        std::fprintf(out, " %s%*s | %" PRIu64 " ", stat.path.c_str(), static_cast<int>(width - columns(stat.path)), "",
                     count);
        for (int i = 0; i < 3; ++i) {
            // Up to 40 changes in the largest table, each has its own mark; beyond that the bars
            // are scaled. With a largest count of 200, 150 insertions give 30 marks.
            std::uint64_t marks_of = most <= bar_width ? stat.counts[i] : stat.counts[i] * bar_width / most;
            // Scaling rounds down, so a sort with few changes is raised to one mark to stay
            // visible. A bar may thus pass 40: counts of 198, 1 and 1 give 39, 1 and 1.
            if (marks_of == 0 && stat.counts[i] != 0)
                marks_of = 1;
            if (marks_of != 0)
                std::fprintf(out, "%s%s%s", paints[i], std::string(static_cast<std::size_t>(marks_of), marks[i]).c_str(), paint.reset);
        }
        std::fputc('\n', out);
    }
    const auto plural = [](std::uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    // The strings from plural are temporaries that last until fprintf returns, so their pointers
    // hold for the call.
    std::fprintf(out, " %s, %s(+), %s(-), %s(~)\n", plural(run.stats.size(), "table changed", "tables changed").c_str(),
                 plural(totals[0], "insertion", "insertions").c_str(), plural(totals[1], "deletion", "deletions").c_str(),
                 plural(totals[2], "change", "changes").c_str());
}

} // namespace utf_diff
