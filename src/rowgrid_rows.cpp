// The rows of a table as CSV or TSV, and the rows of any row form in an
// order of columns that the caller chooses. Both are outputs of the one walk.
#include "rowgrid.h"
#include "rowgrid_json.h"
#include "rowgrid_output.h"
#include "rowgrid_text.h"
#include "rowgrid_walk.h"

#include <array>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace utf_output;
using namespace utf_walk;

#define die_in_rows(text) die_message_at("rowgrid", __LINE__, "write_utf_rows", (text))

// A cell's text as CSV (RFC 4180) or TSV writes it. A text that is not UTF-8
// keeps every byte: in CSV as the JSON form's {"bytes":"<hex>"}, in TSV with
// each byte outside a valid sequence as \xHH. On a terminal, a UTF-8 text
// stands in CSV as the listing shows it there.
void write_csv_text(const char* text, std::size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::string shown;
    if (held.terminal && utf_text::has_escapes(text, length) && utf_text::valid_utf8(bytes, length)) {
        for (std::size_t at = 0; at < length;) {
            char piece[utf_text::shown_piece_room];
            shown.append(piece, static_cast<std::size_t>(utf_text::put_shown_piece(piece, bytes, at, length) - piece));
        }
        text = shown.data();
        length = shown.size();
        bytes = reinterpret_cast<const unsigned char*>(text);
    }
    unsigned quoted = 0;
    unsigned high = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned c = bytes[i];
        quoted |= static_cast<unsigned>(c == ',' || c == '"' || c == '\n' || c == '\r');
        high |= c >> 7;
    }
    if (high != 0 && !utf_text::valid_utf8(bytes, length)) {
        write_literal("\"{\"\"bytes\"\":\"\"");
        utf_json::write_hex_pairs(bytes, length);
        write_literal("\"\"}\"");
        return;
    }
    if (quoted == 0) {
        write_bytes(text, length);
        return;
    }
    write_literal("\"");
    for (std::size_t start = 0; start < length;) {
        const char* quote = static_cast<const char*>(std::memchr(text + start, '"', length - start));
        const std::size_t end = quote != nullptr ? static_cast<std::size_t>(quote - text) + 1 : length;
        write_bytes(text + start, end - start);
        if (quote != nullptr)
            write_literal("\"");
        start = end;
    }
    write_literal("\"");
}

// On a terminal, a text shows also the listing's other escapes (the bytes
// that the terminal would obey, the bidirectional controls), which TSV's are
// a part of.
void write_tsv_text(const char* text, std::size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    unsigned special = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned c = bytes[i];
        special |= static_cast<unsigned>(c == '\t' || c == '\n' || c == '\r' || c == '\\' || c >= 0x80 ||
                                         (held.terminal && (c < 0x20 || c == 0x7f)));
    }
    if (special == 0) {
        write_bytes(text, length);
        return;
    }
    for (std::size_t at = 0; at < length;) {
        const unsigned char c = bytes[at];
        char* out = reserve(utf_text::shown_piece_room);
        if (held.terminal && utf_text::piece_at(bytes, at, length).escaped) {
            commit(utf_text::put_shown_piece(out, bytes, at, length));
            continue;
        }
        if (c >= 0x80) {
            const std::size_t size = utf_text::utf8_sequence(bytes + at, length - at);
            if (size == 0) {
                out = put_hex_byte(put_literal(out, "\\x"), c);
                ++at;
            } else {
                std::memcpy(out, bytes + at, size);
                out += size;
                at += size;
            }
        } else {
            const char escape = c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\\' ? '\\' : 0;
            if (escape != 0) {
                *out++ = '\\';
                *out++ = escape;
            } else {
                *out++ = static_cast<char>(c);
            }
            ++at;
        }
        commit(out);
    }
}

// The bytes that CSV quotes, or TSV escapes, and those of UTF-8 sequences,
// which are checked: a text without any of them is written as it is.
template <bool tsv>
inline constexpr auto special_bytes = [] {
    std::array<unsigned char, 256> table{};
    for (std::size_t i = 0x80; i < table.size(); ++i)
        table[i] = 1;
    table['\n'] = table['\r'] = 1;
    table[tsv ? '\t' : ','] = table[tsv ? '\\' : '"'] = 1;
    return table;
}();

template <bool tsv>
bool plain_text(const char* text, std::size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    unsigned char special = 0;
    for (std::size_t i = 0; i < length; ++i)
        special |= special_bytes<tsv>[bytes[i]];
    return special == 0;
}

// The rows of the named table, one line each, after a line of the JSON
// form's row keys; the tables inside data cells are walked (so that they are
// checked as the listing checks them) and shown by name and row count.
template <bool tsv>
struct delimited_output {
    static constexpr bool follows_nested = true;
    // Room that a cell's separator and any value but a long text take.
    static constexpr std::size_t value_room = 40;
    static_assert(value_room >= string_table_slack + 1);
    static constexpr char separator = tsv ? '\t' : ',';
    const std::vector<std::uint32_t>* order = nullptr;  // the columns written, or null for all

    bool safe = false;  // a text that a spreadsheet would run as a formula is written after a "'"
    // Every text is written by write_cell_text, none copied as it is: for
    // --safe, and on a terminal, whose escapes the copy would miss.
    bool careful = false;

    copied_texts copied;  // the named table's

    // The table in the current data cell, where one was met.
    bool nested = false;
    std::string nested_name;
    std::uint32_t nested_rows = 0;

    void write_cell_text(const char* text, std::size_t length) const
    {
        std::string quoted;
        if (safe && length != 0 && std::strchr("=+-@\t\r", text[0]) != nullptr) {
            quoted.reserve(length + 1);
            quoted.append(1, '\'').append(text, length);
            text = quoted.data();
            length = quoted.size();
        }
        if constexpr (tsv)
            write_tsv_text(text, length);
        else
            write_csv_text(text, length);
    }

    void open_table(const table_walk&) {}
    void no_table(const table_walk&) {}
    void begin_rows(const table_walk& walk)
    {
        if (walk.depth == 1) {
            nested = true;
            const char* name = walk.strings.at(walk.header.name_offset);
            nested_name = name != nullptr ? name : "";
            nested_rows = walk.header.rows;
        }
        if (walk.depth != 0)
            return;
        careful = safe || held.terminal;
        copied.reset(walk.strings.whole.get(), std::size_t{walk.strings.size} + 1);
        const std::vector<std::string> keys = utf_json::column_keys(walk);
        const std::size_t count = order != nullptr ? order->size() : keys.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (i != 0)
                write_literal(tsv ? "\t" : ",");
            const std::string& key = keys[order != nullptr ? (*order)[i] : i];
            write_cell_text(key.data(), key.size());
        }
        end_row(walk, 0);
    }
    void begin_row(const table_walk&, std::uint32_t) {}
    void begin_cell(const table_walk& walk, std::uint32_t index, std::uint32_t)
    {
        if (walk.depth != 0)
            return;
        char* out = reserve(value_room);
        *out = separator;
        commit(out + (index != 0 ? 1 : 0));
    }
    void unsigned_value(const table_walk& walk, std::uint32_t, std::uint8_t value)
    {
        if (walk.depth == 0)
            commit(put_byte(output_end(), value));
    }
    void unsigned_value(const table_walk& walk, std::uint32_t, std::uint16_t value)
    {
        if (walk.depth == 0)
            commit(put_unsigned_below_10_8(output_end(), value));
    }
    void signed_value(const table_walk& walk, std::uint32_t, std::int32_t value)
    {
        if (walk.depth == 0)
            commit(put_decimal_32(output_end(), value));
    }
    void wide_value(const table_walk& walk, std::uint32_t, std::uint64_t value)
    {
        if (walk.depth == 0)
            commit(put_unsigned(output_end(), value));
    }
    void float_value(const table_walk& walk, std::uint32_t, float value)
    {
        if (walk.depth == 0)
            commit(utf_json::put_float_text(output_end(), value));
    }
    void text_value(const table_walk& walk, std::uint32_t, const char* text)
    {
        if (walk.depth != 0)
            return;
        const std::uint8_t length_after =
            careful ? copied_texts::not_copied : copied.length_after(text, [](const char* t, std::size_t length) {
                return length <= string_table_slack && plain_text<tsv>(t, length);
            });
        if (length_after == copied_texts::not_copied) {
            write_cell_text(text, std::strlen(text));
            return;
        }
        char* const out = output_end();
        std::memcpy(out, text, string_table_slack);
        commit(out + length_after - 1);
    }
    void data_value(const table_walk& walk, std::uint32_t, utf_data_cell)
    {
        if (walk.depth == 0)
            nested = false;
    }
    // A cell that holds a table: its name and row count; any other, size@offset.
    void end_data_value(const table_walk& walk, std::uint32_t, utf_data_cell cell)
    {
        if (walk.depth != 0)
            return;
        if (!nested && cell.size == 0 && cell.offset == 0) {
            write_literal("0@0");  // an empty cell, the most common by far
            return;
        }
        if (!nested) {
            char* out = put_unsigned_32(reserve(24), cell.size);
            *out++ = '@';
            commit(put_unsigned_32(out, cell.offset));
            return;
        }
        std::string text = nested_name;
        text += " (" + std::to_string(nested_rows) + (nested_rows == 1 ? " row)" : " rows)");
        // The name keeps its bytes as a text cell does; the rest is ASCII.
        write_cell_text(text.data(), text.size());
    }
    void undefined_value(const table_walk&, std::uint32_t) {}
    // RFC 4180's line end, as sqlite3 -csv writes it; TSV's is the line feed.
    void end_row(const table_walk& walk, std::uint32_t)
    {
        if (walk.depth != 0)
            return;
        if constexpr (tsv)
            write_literal("\n");
        else
            write_literal("\r\n");
    }
    void close_table(const table_walk&) {}
};

// An output whose rows of the named table hold the chosen columns only, in
// the chosen order: each cell is written by the output as ever, but into a
// slot of its own, and the row's slots are written out at its end. Every
// output begins the text of a cell other than the first with a one-byte
// separator (the JSON form's comma, CSV's comma, TSV's tab), which the slots
// lose or gain as their new places ask. A data cell's slot holds its nested
// table whole.
template <class Output>
struct chosen_columns {
    static constexpr bool follows_nested = Output::follows_nested;
    Output& out;
    const std::vector<std::string>& wanted;  // keys, in the order to write
    char separator;
    std::vector<std::uint32_t> order;  // the wanted columns' indices
    std::vector<std::string> slots;    // one per column of the table

    // A report that a handler turns into an exception leaves no slot behind
    // in the output.
    ~chosen_columns() { capture_into(nullptr); }

    void open_table(const table_walk& walk) { out.open_table(walk); }
    void no_table(const table_walk& walk) { out.no_table(walk); }
    void begin_rows(const table_walk& walk)
    {
        if (walk.depth == 0) {
            const std::vector<std::string> keys = utf_json::column_keys(walk);
            for (const std::string& key : wanted) {
                std::uint32_t index = 0;
                while (index < keys.size() && keys[index] != key)
                    ++index;
                if (index == keys.size())
                    die_in_rows(("the table has no column \"" + escape_utf_text(key.c_str()) + "\"").c_str());
                order.push_back(index);
            }
            slots.resize(keys.size());
        }
        out.begin_rows(walk);
    }
    void begin_row(const table_walk& walk, std::uint32_t row) { out.begin_row(walk, row); }
    void begin_cell(const table_walk& walk, std::uint32_t index, std::uint32_t offset)
    {
        if (walk.depth == 0) {
            std::string& slot = slots[index];
            slot.clear();
            capture_into(&slot);
        }
        out.begin_cell(walk, index, offset);
    }
    void unsigned_value(const table_walk& walk, std::uint32_t index, std::uint8_t value) { out.unsigned_value(walk, index, value); }
    void unsigned_value(const table_walk& walk, std::uint32_t index, std::uint16_t value) { out.unsigned_value(walk, index, value); }
    void signed_value(const table_walk& walk, std::uint32_t index, std::int32_t value) { out.signed_value(walk, index, value); }
    void wide_value(const table_walk& walk, std::uint32_t index, std::uint64_t value) { out.wide_value(walk, index, value); }
    void float_value(const table_walk& walk, std::uint32_t index, float value) { out.float_value(walk, index, value); }
    void text_value(const table_walk& walk, std::uint32_t index, const char* text) { out.text_value(walk, index, text); }
    void data_value(const table_walk& walk, std::uint32_t index, utf_data_cell cell) { out.data_value(walk, index, cell); }
    void end_data_value(const table_walk& walk, std::uint32_t index, utf_data_cell cell)
    {
        out.end_data_value(walk, index, cell);
    }
    void undefined_value(const table_walk& walk, std::uint32_t index) { out.undefined_value(walk, index); }
    void end_row(const table_walk& walk, std::uint32_t row)
    {
        if (walk.depth == 0) {
            capture_into(nullptr);
            for (std::size_t i = 0; i < order.size(); ++i) {
                const std::string& slot = slots[order[i]];
                const std::size_t skip = order[i] != 0 ? 1 : 0;
                if (i != 0)
                    write_bytes(&separator, 1);
                write_bytes(slot.data() + skip, slot.size() - skip);
            }
        }
        out.end_row(walk, row);
    }
    void close_table(const table_walk& walk) { out.close_table(walk); }
};

template <class Output>
void walk_rows(Output& out, char separator, std::FILE* stream, file_position offset, const utf_rows_request& request,
               expansion_budget& budget)
{
    const walk_plan plan{walk_scope::rows, nullptr, request.first, request.count, nullptr, &budget};
    if (request.columns.empty()) {
        walk_table(out, plan, stream, offset, 0);
        return;
    }
    for (std::size_t i = 0; i < request.columns.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (request.columns[i] == request.columns[j])
                die_in_rows(("column \"" + escape_utf_text(request.columns[i].c_str()) + "\" chosen twice").c_str());
    chosen_columns<Output> chosen{out, request.columns, separator, {}, {}};
    if constexpr (!std::is_same_v<Output, utf_json::json_output>)
        out.order = &chosen.order;
    walk_table(chosen, plan, stream, offset, 0);
}

} // namespace

void write_utf_rows(std::FILE* stream, file_position offset, const utf_rows_request& request, std::FILE* target)
{
    expansion_budget budget = budget_for(stream);
    begin(target, __func__);
    if (request.form == utf_rows_form::json || request.form == utf_rows_form::json_lines) {
        utf_json::json_output json;
        json.range = request.range;
        json.budget = &budget;
        json.row_lines = request.form == utf_rows_form::json_lines;
        walk_rows(json, ',', stream, offset, request, budget);
        if (!json.row_lines)
            write_literal("\n");
    } else if (request.form == utf_rows_form::csv) {
        delimited_output<false> rows;
        rows.safe = request.safe;
        walk_rows(rows, rows.separator, stream, offset, request, budget);
    } else {
        delimited_output<true> rows;
        rows.safe = request.safe;
        walk_rows(rows, rows.separator, stream, offset, request, budget);
    }
    end();
}
