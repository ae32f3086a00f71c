#include "rowgrid_pack_reader.h"

#include "rowgrid.h"
#include "rowgrid_digest.h"
#include "rowgrid_format.h"

#include "rowgrid_pack_json.h"
#include "rowgrid_pack_layout.h"
#include "rowgrid_pack_values.h"
#include "rowgrid_paths.h"
#include "rowgrid_walk.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

namespace utf_pack {

namespace {

using namespace utf_format;

std::uint64_t digest_of(const std::vector<std::uint8_t>& bytes)
{
    utf_digest::xxh3_stream digest;
    digest.update(bytes.data(), bytes.size());
    return digest.value();
}

// An object or array being read. One that the packer does not read is
// passed over by a count of its depth alone, so that a deep one costs no
// frames.
enum class frame_kind { table, columns, column, rows, row, data_cell, text_bytes, layout, layout_texts, layout_list };

bool is_array(frame_kind kind)
{
    return kind == frame_kind::columns || kind == frame_kind::rows || kind == frame_kind::layout_texts ||
           kind == frame_kind::layout_list;
}

struct frame {
    // Each member as it says, and no more: a value-initialized frame would
    // first be zeroed whole, column entry's room too, once per row.
    frame() {}

    frame_kind kind = frame_kind::table;
    std::string key;             // an object's member being read
    std::uint64_t index = 0;     // an array's element being read
    std::uint32_t column = 0;    // a row's member being read: its column
    std::unique_ptr<table_build> table;  // a table's
    std::optional<column_entry> entry;   // a column's, only there: rows' frames are many
    // A data cell's members.
    bool has_table = false, has_file = false, has_size = false, has_digest = false, has_offset = false;
    data_source nested;
    std::string file;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint64_t digest = 0;  // of the file as extracted
    // A text object's.
    bool has_bytes = false;
    std::string bytes;
};

struct document_reader {
    std::string json_name;
    cell_folder* folder = nullptr;
    std::vector<frame> stack;
    std::uint64_t skipping = 0;  // the depth inside a value passed over
    std::unique_ptr<table_build> root;
    table_build* innermost = nullptr;  // the table of the innermost table frame
    cell_value number;  // a row's number being read: one value for all of them

    // ---- Places

    // The member or element being read, in the frames on the stack.
    std::string path_here() const
    {
        std::string path;
        const table_build* t = nullptr;
        for (const frame& f : stack) {
            if (f.kind == frame_kind::table)
                t = f.table.get();
            if (is_array(f.kind))
                path += "[" + std::to_string(f.index) + "]";
            else if (f.kind == frame_kind::row && f.key.empty() && t != nullptr && f.column < t->columns.size())
                path += member_text(t->columns[f.column].row_key);  // the key that found the column
            else
                path += member_text(f.key);
        }
        return path.starts_with('.') ? path.substr(1) : path;
    }

    // "table.json: rows[3].label".
    std::string here() const { return place_of(path_here()); }

    std::string place_of(const std::string& path) const
    {
        return json_name + ": " + (path.empty() ? "the top table" : path);
    }

    // Ends the pack when a conversion refused its scalar.
    void refuse(const refusal& why) const
    {
        if (!why.empty())
            pack_fails(here(), why);
    }

    table_build& table()
    {
        if (innermost == nullptr)
            die_in_pack("no table under construction");
        return *innermost;
    }

    // Found again when a table's frame ends.
    void find_innermost()
    {
        innermost = nullptr;
        for (std::size_t i = stack.size(); i-- > 0 && innermost == nullptr;)
            if (stack[i].kind == frame_kind::table)
                innermost = stack[i].table.get();
    }

    // ---- Values of a column's type

    const column_entry& column_of_row_member() { return table().columns[stack.back().column]; }

    // The type whose value is being read: a column's constant or a row's member.
    std::uint8_t type_being_read()
    {
        const frame& top = stack.back();
        if (top.kind == frame_kind::column) {
            if (!top.entry->has_type)
                pack_fails(here(), "\"type\" must come before \"value\"");
            return top.entry->type;
        }
        return column_of_row_member().type;
    }

    std::uint64_t natural(const scalar& v, std::uint64_t max, const char* range)
    {
        std::uint64_t value = 0;
        refuse(natural_value(v, max, range, value));
        return value;
    }

    cell_value value_of(std::uint8_t type, const scalar& v)
    {
        cell_value value;
        refuse(scalar_value(type, v, value));
        return value;
    }

    std::string_view text_of(const scalar& v)
    {
        if (v.what != scalar::kind::string)
            pack_fails(here(), not_a_text);
        refuse(check_text(v.text));
        return v.text;
    }

    // ---- Values delivered to their place

    // The bytes of a per-row column in the row being read.
    static std::uint8_t* row_slot(table_build& t, const column_entry& column)
    {
        return t.row_bytes.data() + (t.row_bytes.size() - static_cast<std::size_t>(t.row_width) + column.row_offset);
    }

    void take_value(cell_value&& value)
    {
        frame& top = stack.back();
        if (top.kind == frame_kind::column) {
            top.entry->value = std::move(value);
            top.entry->has_value = true;
            return;
        }
        table_build& t = table();
        column_entry& column = t.columns[top.column];
        switch (storage_class(column.type)) {
        case class_per_row: {
            if (type_code(column.type) == code_string) {
                add_row_text(t, column, value.text);
                break;
            }
            std::uint64_t stored = value.bits;
            std::uint32_t width = value_width(type_code(column.type));
            if (type_code(column.type) == code_data) {
                stored = empty_cell;
                width = 4;
                // An empty cell needs an entry of its own only for the offset it had.
                if (!value.data.empty() || (value.data.offset != none && value.data.offset != 0)) {
                    if (t.cells.size() >= empty_cell)
                        pack_fails(here(), "more data cells than the packer counts");
                    stored = t.cells.size();
                    t.cells.push_back(std::move(value.data));
                }
            }
            encode_be(stored, row_slot(t, column), width);
            break;
        }
        case class_constant:
            // A "table" decides over a "file" of the same cell, wherever the
            // two stand: the column's entry may name the file alone.
            if (type_code(column.type) == code_data && value.data.nested != column.value.data.nested) {
                if (value.data.nested)
                    column.value = std::move(value);
                break;
            }
            if (!(value == column.value))
                pack_fails(here(), "differs from the constant's \"value\" in columns[" + std::to_string(top.column) +
                                       "]; a constant column holds one value for every row");
            break;
        default: break;  // undefined: null, checked already
        }
    }

    // A row's text into the string table, in column order: one whose
    // column comes after a text column not given yet waits, copied.
    void add_row_text(table_build& t, const column_entry& column, std::string_view text)
    {
        if (column.text_ordinal != t.next_text) {
            t.early_texts[column.text_ordinal] = std::string(text);
            return;
        }
        encode_be(t.strings.add(text, t.place), row_slot(t, column), 4);
        while (++t.next_text < t.text_columns.size() && t.early_texts[t.next_text]) {
            std::optional<std::string>& early = t.early_texts[t.next_text];
            encode_be(t.strings.add(*early, t.place), row_slot(t, t.columns[t.text_columns[t.next_text]]), 4);
            early.reset();
        }
    }

    // Whether a row's member is its constant's value, or an undefined
    // column's null, as every row of the JSON form repeats it: told without a
    // value of its own. Anything else is taken, and refused, as a value.
    bool repeats_constant(const column_entry& column, const scalar& v)
    {
        if (storage_class(column.type) == class_undefined)
            return v.what == scalar::kind::null;
        if (storage_class(column.type) != class_constant)
            return false;
        switch (type_code(column.type)) {
        case code_string: return v.what == scalar::kind::string && v.text == column.value.text;
        case code_data: return false;
        default: return scalar_value(column.type, v, number).empty() && number.bits == column.value.bits;
        }
    }

    void take_text(std::string&& text)
    {
        frame& top = stack.back();
        if (top.kind == frame_kind::layout_texts) {
            table().layout->strings += text;
            table().layout->strings += '\0';
        } else if (top.kind == frame_kind::table) {
            top.table->name = std::move(text);
            top.table->has_name = true;
        } else if (top.kind == frame_kind::column && top.key == "name") {
            top.entry->name = std::move(text);
            top.entry->has_name = true;
        } else {
            cell_value value;
            value.text = std::move(text);
            take_value(std::move(value));
        }
    }

    // ---- Frames

    void push(frame_kind kind)
    {
        stack.emplace_back().kind = kind;
        if (kind == frame_kind::column)
            stack.back().entry.emplace();
    }

    void member_twice(bool given)
    {
        if (given)
            pack_fails(here(), "given twice");
    }

    void start_table()
    {
        const int depth = stack.empty() ? 0 : table().depth + 1;
        if (depth > utf_walk::max_nesting_depth)
            pack_fails(here(), "tables nested more than " + std::to_string(utf_walk::max_nesting_depth) +
                                   " deep, which the reader refuses");
        auto t = std::make_unique<table_build>();
        t->place = here();
        const std::string path = path_here();
        t->member_place = json_name + ": " + path + (path.empty() ? "" : ".");
        t->depth = depth;
        push(frame_kind::table);
        stack.back().table = std::move(t);
        innermost = stack.back().table.get();
    }

    // A row member's key: its column, checked once per row. Rows mostly give
    // their members in the columns' order, so the column after the last
    // member's is tried before the keys are looked up.
    void find_column(std::string_view key)
    {
        table_build& t = table();
        std::uint32_t column = t.next_column;
        if (column >= t.columns.size() || t.columns[column].row_key != key) {
            const auto found = t.keys.find(std::string(key));
            if (found == t.keys.end()) {
                // Told by the key itself, an empty one too, never by a column.
                stack.back().key = key;
                stack.back().column = UINT32_MAX;
                pack_fails(here(), "names no column (the columns' keys are their names, or as their \"key\" says)");
            }
            column = found->second;
        }
        take_column(t, column);
    }

    void take_column(table_build& t, std::uint32_t column)
    {
        stack.back().column = column;
        if (t.seen[column] != 0)
            pack_fails(here(), "given twice");
        t.seen[column] = 1;
        t.next_column = column + 1;
    }

    // ---- Events

    bool on_scalar(const scalar& v)
    {
        if (stack.empty())
            pack_fails(place_of(""), v.what == scalar::kind::null ? "the document is null: it holds no table"
                                                                  : "the document must be a table object");
        frame& top = stack.back();
        switch (top.kind) {
        case frame_kind::table:
            if (top.key == "name") {
                member_twice(top.table->has_name);
                take_text(std::string(text_of(v)));
            } else if (top.key == "columns" || top.key == "rows") {
                pack_fails(here(), "must be an array");
            } else if (top.key == "first_row") {
                pack_fails(here(), "a document of some rows only cannot be packed");
            } else if (top.table->depth == 0 && top.key == "offset") {
                top.table->recorded_offset = natural(v, max_offset, "0 to 9223372036854775807");
            } else if (top.table->depth == 0 && top.key == "size") {
                top.table->recorded_size = natural(v, max_32, "0 to 4294967295");
            }
            break;
        case frame_kind::columns: pack_fails(here(), "a column must be an object");
        case frame_kind::rows: pack_fails(here(), "a row must be an object");
        case frame_kind::column: column_member(top, v); break;
        case frame_kind::row: row_member(v); break;
        case frame_kind::data_cell: cell_member(top, v); break;
        case frame_kind::layout: layout_member(top, v); break;
        case frame_kind::layout_texts:
            // A count of empty texts: a run of zero bytes.
            if (v.what == scalar::kind::natural)
                table().layout->strings.append(index_of(natural(v, max_32, "0 to 4294967295")), '\0');
            else
                take_text(std::string(text_of(v)));
            ++top.index;
            break;
        case frame_kind::layout_list: layout_list_element(top, v); break;
        case frame_kind::text_bytes:
            if (top.key != "bytes")
                pack_fails(here(), "a text object holds \"bytes\" only");
            member_twice(top.has_bytes);
            if (v.what != scalar::kind::string)
                pack_fails(here(), "must be a string of hexadecimal digits");
            top.bytes = v.text;
            top.has_bytes = true;
            break;
        }
        return true;
    }

    // A row's scalar member, the most of a document's values.
    void row_member(const scalar& v)
    {
        const column_entry& column = column_of_row_member();
        if (column.type == (class_per_row << 4 | code_string) && v.what == scalar::kind::string) {
            // Straight into the string table: a text of a gigabyte is not copied on its way.
            refuse(check_text(v.text));
            add_row_text(table(), column, v.text);
        } else if (storage_class(column.type) == class_per_row && type_code(column.type) != code_string &&
                   type_code(column.type) != code_data) {
            // A number straight into the row's bytes, through no value of its own.
            table_build& t = table();
            const std::uint8_t code = type_code(column.type);
            if (code >= std::size(integer_ranges) || !integer_in_range(v, integer_ranges[code], number.bits))
                refuse(scalar_value(column.type, v, number));
            encode_be(number.bits, row_slot(t, column), value_width(code));
        } else if (!repeats_constant(column, v)) {
            take_value(value_of(column.type, v));
        }
    }

    void column_member(frame& top, const scalar& v)
    {
        column_entry& e = *top.entry;
        const std::string& key = top.key;
        if (key == "name") {
            member_twice(e.has_name);
            take_text(std::string(text_of(v)));
        } else if (key == "type") {
            member_twice(e.has_type);
            e.type = static_cast<std::uint8_t>(natural(v, 0xff, "0 to 255"));
            e.has_type = true;
            if (!known_storage_class(e.type))
                pack_fails(here(), "storage class " + std::to_string(storage_class(e.type)) +
                                       " is none of 1 (undefined), 3 (constant), 5 (per-row)");
            if (!known_type(e.type))
                pack_fails(here(), "type code " + std::to_string(type_code(e.type)) + " is none that the format has");
        } else if (key == "code") {
            member_twice(e.has_code);
            e.code = natural(v, 15, "0 to 15");
            e.has_code = true;
        } else if (key == "storage") {
            member_twice(e.has_storage);
            if (v.what != scalar::kind::string)
                pack_fails(here(), "must be \"per-row\", \"constant\" or \"undefined\"");
            e.storage = v.text;
            e.has_storage = true;
        } else if (key == "key") {
            member_twice(e.has_key);
            if (v.what != scalar::kind::string)
                pack_fails(here(), "must be a string");
            e.key = v.text;
            e.has_key = true;
        } else if (key == "value") {
            member_twice(e.has_value);
            take_value(value_of(type_being_read(), v));
        }
    }

    // The bytes that a layout's hexadecimal string gives.
    std::string hex_bytes(const scalar& v)
    {
        if (v.what != scalar::kind::string)
            pack_fails(here(), "must be a string of hexadecimal digits");
        std::string bytes;
        refuse(bytes_of_hex(v.text, bytes));
        return bytes;
    }

    void layout_member(frame& top, const scalar& v)
    {
        recorded_layout& layout = *table().layout;
        const std::string& key = top.key;
        if (key == "schema_gap")
            layout.schema_gap = hex_bytes(v);
        else if (key == "rows_gap")
            layout.rows_gap = hex_bytes(v);
        else if (key == "strings_tail")
            layout.strings_tail = hex_bytes(v);
        else if (key == "strings_padding")
            layout.strings_padding = natural(v, max_32, "0 to 4294967295");
        else if (key == "data_size")
            layout.data_size = natural(v, max_32, "0 to 4294967295");
        else if (key == "data_align") {
            layout.data_align = natural(v, std::uint64_t{1} << 31, "1 to 2147483648");
            if (layout.data_align == 0)
                pack_fails(here(), "out of range for its type (1 to 2147483648)");
        } else if (key == "strings" || key == "text_offsets" || key == "strings_unnamed" || key == "data_fills")
            pack_fails(here(), "must be an array");
    }

    // text_offsets and strings_unnamed: numbers; data_fills: an offset, then its bytes in hex, in turn.
    void layout_list_element(frame& top, const scalar& v)
    {
        recorded_layout& layout = *table().layout;
        const std::string& list = stack[stack.size() - 2].key;
        if (list == "text_offsets") {
            // Each place as counted from the first text: the pairs' order.
            std::uint64_t value = natural(v, max_32, "0 to 4294967295");
            if (top.index % 2 == 0 && top.index >= 2)
                value += layout.text_offsets[index_of(top.index - 2)];
            layout.text_offsets.push_back(value);
        }
        else if (list == "strings_unnamed")
            layout.strings_unnamed.push_back(natural(v, max_32, "0 to 4294967295"));
        else if (top.index % 2 == 0)
            layout.data_fills.emplace_back(natural(v, max_32, "0 to 4294967295"), std::string());
        else
            layout.data_fills.back().second = hex_bytes(v);
        ++top.index;
    }

    void cell_member(frame& top, const scalar& v)
    {
        if (top.key == "offset") {
            member_twice(top.has_offset);
            top.offset = natural(v, max_32, "0 to 4294967295");
            top.has_offset = true;
        } else if (top.key == "size") {
            member_twice(top.has_size);
            top.size = natural(v, max_32, "0 to 4294967295");
            top.has_size = true;
        } else if (top.key == "file") {
            member_twice(top.has_file);
            if (v.what != scalar::kind::string)
                pack_fails(here(), "must be a path relative to the directory");
            top.file = v.text;
            top.has_file = true;
        } else if (top.key == "xxh3") {
            member_twice(top.has_digest);
            if (v.what != scalar::kind::string)
                pack_fails(here(), "must be a string of 16 hexadecimal digits");
            refuse(digest_of_hex(v.text, top.digest));
            top.has_digest = true;
        } else if (top.key == "table" && v.what != scalar::kind::null) {
            pack_fails(here(), "must be a table object or null");
        }
    }

    bool on_start(bool array)
    {
        if (stack.empty()) {
            if (array)
                pack_fails(place_of(""), "the document must be a table object");
            start_table();
            return true;
        }
        frame& top = stack.back();
        const std::string& key = top.key;
        std::optional<frame_kind> next;  // none: passed over
        switch (top.kind) {
        case frame_kind::table:
            if (key == "name") {
                member_twice(top.table->has_name);
                if (array)
                    pack_fails(here(), not_a_text);
                next = frame_kind::text_bytes;
            } else if (key == "columns") {
                member_twice(top.table->has_columns);
                if (!array)
                    pack_fails(here(), "must be an array");
                next = frame_kind::columns;
            } else if (key == "rows") {
                member_twice(top.table->has_rows);
                if (!array)
                    pack_fails(here(), "must be an array");
                if (!top.table->has_columns)
                    pack_fails(here(), "comes before \"columns\"; the packer reads a table's columns first");
                next = frame_kind::rows;
            } else if (key == "first_row") {
                pack_fails(here(), "a document of some rows only cannot be packed");
            } else if (key == "layout") {
                member_twice(top.table->layout != nullptr);
                if (array)
                    pack_fails(here(), "must be an object");
                top.table->layout = std::make_unique<recorded_layout>();
                next = frame_kind::layout;
            }
            break;
        case frame_kind::layout:
            if (key == "strings" || key == "text_offsets" || key == "strings_unnamed" || key == "data_fills") {
                if (!array)
                    pack_fails(here(), "must be an array");
                next = key == "strings" ? frame_kind::layout_texts : frame_kind::layout_list;
            } else if (key == "schema_gap" || key == "rows_gap" || key == "strings_tail" ||
                       key == "strings_padding" || key == "data_size" || key == "data_align") {
                pack_fails(here(), array ? "must not be an array" : "must not be an object");
            }
            break;
        case frame_kind::layout_texts:
            if (array)
                pack_fails(here(), not_a_text);
            next = frame_kind::text_bytes;
            break;
        case frame_kind::layout_list: pack_fails(here(), "must not be an array or an object");
        case frame_kind::columns:
            if (array)
                pack_fails(here(), "a column must be an object");
            next = frame_kind::column;
            break;
        case frame_kind::column:
            if (key == "name") {
                member_twice(top.entry->has_name);
                if (array)
                    pack_fails(here(), not_a_text);
                next = frame_kind::text_bytes;
            } else if (key == "value") {
                member_twice(top.entry->has_value);
                next = value_object(type_being_read(), array);
            } else if (key == "type" || key == "code" || key == "storage" || key == "key") {
                pack_fails(here(), array ? "must not be an array" : "must not be an object");
            }
            break;
        case frame_kind::rows:
            if (array)
                pack_fails(here(), "a row must be an object");
            next = frame_kind::row;
            break;
        case frame_kind::row: next = value_object(column_of_row_member().type, array); break;
        case frame_kind::data_cell:
            if (key == "table") {
                member_twice(top.has_table);
                if (array)
                    pack_fails(here(), "must be a table object or null");
                start_table();
                return true;
            }
            if (key == "size" || key == "file")
                pack_fails(here(), array ? "must not be an array" : "must not be an object");
            break;
        case frame_kind::text_bytes: pack_fails(here(), "a text object holds \"bytes\" only, a string");
        }
        if (!next) {
            skipping = 1;
            return true;
        }
        push(*next);
        if (next == frame_kind::row)
            start_row();
        return true;
    }

    // What an object or array holds as a value of the type.
    frame_kind value_object(std::uint8_t type, bool array)
    {
        const std::uint8_t code = type_code(type);
        if (!array && storage_class(type) != class_undefined) {
            if (code == code_string)
                return frame_kind::text_bytes;
            if (code == code_data)
                return frame_kind::data_cell;
        }
        if (storage_class(type) == class_undefined)
            pack_fails(here(), "an undefined column's value must be null");
        if (code == code_string)
            pack_fails(here(), not_a_text);
        pack_fails(here(), "must be a number, as its type is");
    }

    bool on_key(std::string_view key)
    {
        frame& top = stack.back();
        // A row's member is known by its column, one of thousands of rows'.
        if (top.kind == frame_kind::row)
            find_column(key);
        else
            top.key = key;
        return true;
    }

    // The frame that ends leaves the stack first: the place of its reports
    // is then the member or element that it was.
    bool on_end()
    {
        const frame_kind kind = stack.back().kind;
        // Frames that hold nothing for their end, a row's among them, are not moved out.
        if (kind == frame_kind::columns || kind == frame_kind::rows || kind == frame_kind::row) {
            stack.pop_back();
            if (kind == frame_kind::columns)
                end_columns();
            else if (kind == frame_kind::rows)
                table().has_rows = true;
            else
                end_row();
            next_element();
            return true;
        }
        // So are a data cell's that names no bytes, as most rows' do.
        if (kind == frame_kind::data_cell && empty_data_cell(stack.back())) {
            stack.pop_back();
            take_value(cell_value{});
            next_element();
            return true;
        }
        frame done = std::move(stack.back());
        stack.pop_back();
        if (done.kind == frame_kind::table)
            find_innermost();
        switch (done.kind) {
        case frame_kind::table: end_table(done); break;
        case frame_kind::column: end_column(done); break;
        case frame_kind::columns:
        case frame_kind::rows:
        case frame_kind::row:
        case frame_kind::layout:
        case frame_kind::layout_texts:
        case frame_kind::layout_list: break;
        case frame_kind::data_cell: {
            cell_value value;
            value.data = end_data_cell(done);
            take_value(std::move(value));
            break;
        }
        case frame_kind::text_bytes: take_text(end_text_bytes(done)); break;
        }
        next_element();
        return true;
    }

    void next_element()
    {
        if (!stack.empty()) {
            frame& top = stack.back();
            if (is_array(top.kind))
                ++top.index;
        }
    }

    // ---- Objects and arrays complete

    void missing(bool given, const char* key)
    {
        if (!given)
            pack_fails(here(), std::string("missing key \"") + key + "\"");
    }

    void end_table(frame& done)
    {
        std::unique_ptr<table_build> t = std::move(done.table);
        missing(t->has_name, "name");
        missing(t->has_columns, "columns");
        missing(t->has_rows, "rows");
        if (stack.empty()) {
            root = std::move(t);
            return;
        }
        frame& cell = stack.back();
        cell.nested.nested = true;
        cell.nested.bytes = lay_out_nested(*t, *folder);
        cell.has_table = true;
    }

    void end_column(frame& done)
    {
        refuse(complete_column(*done.entry));
        table().columns.push_back(std::move(*done.entry));
    }

    void end_columns()
    {
        std::string member;
        const refusal why = complete_columns(table(), member);
        if (!why.empty())
            pack_fails(here() + member, why);
        for (column_entry& c : table().columns)
            c.row_key_plain = std::all_of(c.row_key.begin(), c.row_key.end(),
                                          [](char byte) { return plain_in_string[static_cast<unsigned char>(byte)]; });
    }

    void start_row()
    {
        table_build& t = table();
        t.row_bytes.resize(t.row_bytes.size() + static_cast<std::size_t>(t.row_width));
        t.seen.assign(t.columns.size(), 0);
        t.next_column = 0;
        t.next_text = 0;
    }

    void end_row()
    {
        table_build& t = table();
        for (std::size_t i = 0; i < t.columns.size(); ++i)
            if (t.seen[i] == 0)
                pack_fails(here(), "no value for the column of key " + quoted_text(t.columns[i].row_key));
        if (++t.rows > max_32)
            pack_fails(here(), "more rows than the format's 4294967295");
    }

    static bool empty_data_cell(const frame& cell)
    {
        return !cell.has_table && !cell.has_file && cell.size == 0 && cell.offset == 0;
    }

    // The cell's bytes, and where it stood when it was extracted.
    data_source end_data_cell(frame& done)
    {
        data_source source = cell_bytes(done);
        source.offset = done.has_offset ? done.offset : none;
        source.size = done.has_size ? done.size : none;
        return source;
    }

    data_source cell_bytes(frame& done)
    {
        if (done.has_table)
            return done.has_file && done.has_digest ? edited_side(done) : std::move(done.nested);
        data_source source;
        if (done.has_file) {
            if (const char* reason = utf_paths::unsafe_path(done.file))
                pack_fails(here() + ".file", "refused: " + quoted_text(done.file) + " holds " + reason);
            source.file = done.file;
            return source;
        }
        if (done.has_size && done.size != 0)
            pack_fails(here(), "a data cell of " + std::to_string(done.size) +
                                   " bytes names neither a \"table\" nor a \"file\" that holds them");
        return source;
    }

    // A cell that holds a table and names its file as extracted: the digest
    // that extraction recorded tells which of the two was edited. An edited
    // file gives the cell's bytes, an edited table is packed from the JSON,
    // and both edited is refused. A table of another layout than the
    // packer's is rebuilt to other bytes, so that it counts as edited.
    data_source edited_side(frame& done)
    {
        const std::string place = here();
        const cell_file file = open_cell_file(*folder, done.file, place + ".file");
        data_source bytes;
        bytes.nested = true;
        bytes.bytes.resize(index_of(file.size));
        get_bytes(file.stream, bytes.bytes.data(), static_cast<std::uint32_t>(file.size));
        // A cell may hold bytes after its table, which the file has and the table not.
        if (digest_of(bytes.bytes) == done.digest) {
            const std::vector<std::uint8_t>& table = done.nested.bytes;
            const bool unedited = table.size() <= bytes.bytes.size() &&
                                  std::equal(table.begin(), table.end(), bytes.bytes.begin());
            return unedited ? bytes : std::move(done.nested);
        }
        if (digest_of(done.nested.bytes) == done.digest)
            return bytes;
        pack_fails(place, "both its \"table\" and its file " + quoted_text(done.file) +
                              " differ from what was extracted; keep the edit of one of them");
    }

    std::string end_text_bytes(const frame& done)
    {
        missing(done.has_bytes, "bytes");
        std::string text;
        refuse(text_of_hex(done.bytes, text));
        return text;
    }

    // ---- The events of the document

    void deliver(const scalar& v)
    {
        if (skipping == 0)
            on_scalar(v);
    }
    void null() { deliver({scalar::kind::null}); }
    void boolean(bool) { deliver({scalar::kind::boolean}); }
    void number_integer(std::int64_t value)
    {
        if (value >= 0)
            number_unsigned(static_cast<std::uint64_t>(value));
        else
            deliver({scalar::kind::negative, value});
    }
    void number_unsigned(std::uint64_t value) { deliver({scalar::kind::natural, 0, value}); }
    void number_float(std::string_view text) { deliver({scalar::kind::real, 0, 0, text}); }
    void string(std::string_view text) { deliver({scalar::kind::string, 0, 0, text}); }
    void start_object() { start(false); }
    void key(std::string_view key)
    {
        if (skipping == 0)
            on_key(key);
    }
    // In a row, the key of the column after the last member's, which the
    // JSON form gives next, where it is plain.
    std::string_view expected_key() const
    {
        if (skipping != 0 || stack.empty() || stack.back().kind != frame_kind::row || innermost == nullptr ||
            innermost->next_column >= innermost->columns.size())
            return {};
        const column_entry& next = innermost->columns[innermost->next_column];
        return next.row_key_plain ? std::string_view(next.row_key) : std::string_view();
    }
    void expected_key_read() { take_column(*innermost, innermost->next_column); }
    void end_object() { end(); }
    void start_array() { start(true); }
    void end_array() { end(); }
    // A value passed over is counted by its depth alone.
    void start(bool array)
    {
        if (skipping != 0)
            ++skipping;
        else
            on_start(array);
    }
    void end()
    {
        if (skipping != 0)
            --skipping;
        else
            on_end();
    }
};

} // namespace

std::unique_ptr<table_build> read_document(std::FILE* json_stream, const std::string& json_name, cell_folder& folder)
{
    document_reader reader;
    reader.json_name = json_name;
    reader.folder = &folder;
    read_json_events(json_stream, json_name, reader);
    if (reader.root == nullptr)
        die_in_pack((json_name + ": holds no table").c_str());
    return std::move(reader.root);
}

} // namespace utf_pack
