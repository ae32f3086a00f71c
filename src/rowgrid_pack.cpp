// The packer: an @UTF table from its JSON form.
//
// The document is read through the JSON library's SAX interface, event by
// event, so that nothing of it is held as a document tree: each table under
// construction keeps its columns, its per-row values as numbers (texts and
// data cells as indices into its text pool and its cell list), each distinct
// text once, and the bytes of its nested tables, which are packed as soon as
// their JSON ends. The whole table is laid out when its JSON ends, and the
// top table is written only once the document has parsed to its end.
//
// The layout (README, "Packing"): header, schema, rows, string table, data
// area, with no padding anywhere. The string table holds the table's name,
// then each column's name followed by a constant's text, then the string
// cells in row order, each text once, where it first occurs. The data area
// holds the constants' cells in schema order, then the rows' cells in row
// order, back to back; an empty cell has offset 0. The table size ends at
// the data area's end.
#include "platform.h"
#include "rowgrid.h"
#include "rowgrid_json.h"
#include "rowgrid_walk.h"
#include "util.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using namespace utf_walk;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Every report of the packer names pack_utf, whichever helper holds the check.
#define die_in_pack(text) die_message_at(__FILE__, __LINE__, "pack_utf", (text))
#define die_errno_in_pack(what) die_errno_at(__FILE__, __LINE__, "pack_utf", (what))
#define die_stream_in_pack(stream, what) die_stream_at(__FILE__, __LINE__, "pack_utf", (stream), (what))
// A report about a place in the document: "table.json: rows[3].label: what".
#define pack_fails(place, what) die_in_pack(((place) + ": " + (what)).c_str())

constexpr std::uint64_t max_32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t max_16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
// The id that a row's empty data cell stores: it needs no entry of its own.
constexpr std::uint64_t empty_cell = none - 1;

// A text's or a cell's id, stored among the rows' 64-bit values, as an index:
// ids are counts of what is held in memory, so they fit a size_t.
constexpr std::size_t index_of(std::uint64_t id) { return static_cast<std::size_t>(id); }
// The slot of a column that a row holds no value of.
constexpr std::size_t no_slot = std::numeric_limits<std::size_t>::max();

// ---- Texts -----------------------------------------------------------------

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Each distinct text once; an id stays valid as the pool grows.
struct text_pool {
    std::unordered_map<std::string, std::uint64_t> ids;
    std::vector<const std::string*> texts;  // by id: the map's own key

    std::uint64_t add(std::string text)
    {
        const auto [entry, added] = ids.try_emplace(std::move(text), texts.size());
        if (added)
            texts.push_back(&entry->first);
        return entry->second;
    }
};

// ---- Values ----------------------------------------------------------------

// A data cell's bytes: a nested table packed already, a file in DIR, or none.
struct data_source {
    bool nested = false;
    std::vector<std::uint8_t> table;
    std::string file;        // relative to DIR, '/'-separated; empty for none
    std::uint64_t size = 0;
};

bool operator==(const data_source& a, const data_source& b)
{
    return a.nested == b.nested && a.table == b.table && a.file == b.file && a.size == b.size;
}

// One value of a column, as its type code has it.
struct cell_value {
    std::uint64_t bits = 0;  // an integer, a float's 32 bits
    std::string text;        // code 10
    data_source data;        // code 11
};

bool operator==(const cell_value& a, const cell_value& b)
{
    return a.bits == b.bits && a.text == b.text && a.data == b.data;
}

// A JSON scalar as the parser delivers it.
struct scalar {
    enum class kind { null, boolean, negative, natural, real, string } what;
    std::int64_t negative = 0;
    std::uint64_t natural = 0;
    const std::string* text = nullptr;  // a string, or a real's text as written
};

// ---- Tables under construction ---------------------------------------------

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
    std::size_t slot = no_slot;  // a per-row column's index among the row's values
};

struct table_build {
    std::string place;  // where the table's object stands in the document
    int depth = 0;
    bool has_name = false, has_columns = false, has_rows = false;
    std::string name;
    std::vector<column_entry> columns;
    std::unordered_map<std::string, std::uint32_t> keys;  // row key to column
    std::size_t per_row = 0;
    std::uint64_t row_width = 0;
    std::vector<std::uint64_t> values;  // per_row values a row; texts and cells by id
    std::uint64_t rows = 0;
    std::vector<char> seen;  // the row being read: which columns it gave
    text_pool texts;
    std::vector<data_source> cells;
};

// ---- Cell files ------------------------------------------------------------

bool is_reserved_on_windows(const std::string& component)
{
    std::string stem = component.substr(0, component.find('.'));
    for (char& c : stem)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : devices)
        if (stem == device)
            return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
           stem[3] <= '9';
}

// Why a "file" value from the document is refused, or null when it names a
// file below DIR by a plain relative path. The value comes from outside
// input, so it may neither climb out of DIR nor name a device.
const char* unsafe_path(const std::string& path)
{
    if (path.empty())
        return "an empty path";
    if (path.front() == '/')
        return "an absolute path";
    if (path.find('\\') != std::string::npos)
        return "a backslash (components are separated by '/')";
    if (path.find(':') != std::string::npos)
        return "a colon (a drive letter or a stream name)";
    for (const char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "a control character";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string component = path.substr(start, end - start);
        if (component.empty())
            return "an empty component";
        if (component == "." || component == "..")
            return "a \".\" or \"..\" component";
        if (component.back() == '.' || component.back() == ' ')
            return "a component that ends in a dot or a space";
        if (is_reserved_on_windows(component))
            return "a name that Windows reserves for a device";
        start = end + 1;
    }
    return nullptr;
}

// ---- The document's reader -------------------------------------------------

// An object or array being read. One that the packer does not read is
// passed over by a count of its depth alone, so that a deep one costs no
// frames.
enum class frame_kind { table, columns, column, rows, row, data_cell, text_bytes };

struct frame {
    frame_kind kind;
    std::string key;         // an object's member being read
    std::uint64_t index = 0; // an array's element being read
    std::uint32_t column = 0;  // a row's member being read: its column
    std::unique_ptr<table_build> table;  // a table's
    column_entry entry;                  // a column's
    // A data cell's members.
    bool has_table = false, has_file = false, has_size = false;
    data_source nested;
    std::string file;
    std::uint64_t size = 0;
    // A text object's.
    bool has_bytes = false;
    std::string bytes;
};

bool is_plain_key(const std::string& key)
{
    if (key.empty() || (key[0] >= '0' && key[0] <= '9'))
        return false;
    for (const char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

struct document_reader {
    std::string json_name;
    std::string dir;
    fs::path canonical_dir;  // once a cell file is read
    std::vector<frame> stack;
    std::uint64_t skipping = 0;  // the depth inside a value passed over
    std::unique_ptr<table_build> root;

    // ---- Places

    // The path of the member or element being read in the first `levels`
    // frames; the last of them without its member when `member` is false.
    std::string path(std::size_t levels, bool member) const
    {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) {
            const frame& f = stack[i];
            if (i + 1 == levels && !member)
                break;
            const bool array = f.kind == frame_kind::columns || f.kind == frame_kind::rows;
            if (array) {
                text += "[" + std::to_string(f.index) + "]";
            } else if (is_plain_key(f.key)) {
                text += (text.empty() ? "" : ".") + f.key;
            } else {
                text += "[" + json(f.key).dump() + "]";
            }
        }
        return text;
    }

    // "table.json: rows[3].label", the value being read.
    std::string here() const { return place_of(path(stack.size(), true)); }
    // The object or array on top of the stack as a whole.
    std::string this_object() const { return place_of(path(stack.size(), false)); }
    std::string place_of(const std::string& path) const
    {
        return json_name + ": " + (path.empty() ? "the top table" : path);
    }

    table_build& table()
    {
        for (std::size_t i = stack.size(); i-- > 0;)
            if (stack[i].kind == frame_kind::table)
                return *stack[i].table;
        die_in_pack("no table under construction");
    }

    // ---- Values of a column's type

    const column_entry& column_of_row_member() { return table().columns[stack.back().column]; }

    // The type whose value is being read: a column's constant or a row's member.
    std::uint8_t type_being_read()
    {
        const frame& top = stack.back();
        if (top.kind == frame_kind::column) {
            if (!top.entry.has_type)
                pack_fails(here(), "\"type\" must come before \"value\"");
            return top.entry.type;
        }
        return column_of_row_member().type;
    }

    std::uint64_t natural_in_range(const scalar& v, std::uint64_t max, const char* range)
    {
        if (v.what == scalar::kind::natural && v.natural <= max)
            return v.natural;
        if (v.what == scalar::kind::natural || v.what == scalar::kind::negative)
            pack_fails(here(), std::string("out of range for its type (") + range + ")");
        if (v.what == scalar::kind::real)
            pack_fails(here(), std::string("not an integer (") + range + ")");
        pack_fails(here(), std::string("must be a number (") + range + ")");
    }

    std::uint64_t signed_32(const scalar& v)
    {
        constexpr const char* range = "-2147483648 to 2147483647";
        if (v.what == scalar::kind::negative) {
            if (v.negative < std::numeric_limits<std::int32_t>::min())
                pack_fails(here(), std::string("out of range for its type (") + range + ")");
            return static_cast<std::uint32_t>(static_cast<std::int32_t>(v.negative));
        }
        return natural_in_range(v, std::numeric_limits<std::int32_t>::max(), range);
    }

    std::uint64_t float_bits(const scalar& v)
    {
        float number = 0;
        switch (v.what) {
        case scalar::kind::natural: number = static_cast<float>(v.natural); break;
        case scalar::kind::negative: number = static_cast<float>(v.negative); break;
        case scalar::kind::real:
            // The text as written, read straight to single precision: through
            // a double the value would be rounded twice.
            number = std::strtof(v.text->c_str(), nullptr);
            if (std::isinf(number))
                pack_fails(here(), "out of range for a single-precision float");
            break;
        case scalar::kind::string: {
            static const std::pair<const char*, std::uint32_t> words[] = {
                {"inf", 0x7f800000}, {"-inf", 0xff800000}, {"nan", 0x7fc00000}, {"-nan", 0xffc00000}};
            for (const auto& [word, bits] : words)
                if (*v.text == word)
                    return bits;
            pack_fails(here(), "a float must be a number or one of \"inf\", \"-inf\", \"nan\", \"-nan\"");
        }
        default: pack_fails(here(), "a float must be a number or one of \"inf\", \"-inf\", \"nan\", \"-nan\"");
        }
        std::uint32_t bits = 0;
        std::memcpy(&bits, &number, sizeof bits);
        return bits;
    }

    std::string checked_text(std::string text)
    {
        if (text.find('\0') != std::string::npos)
            pack_fails(here(), "a text holds a zero byte, which ends a text in the string table");
        return text;
    }

    [[noreturn]] void not_a_text() { pack_fails(here(), "a text must be a JSON string or {\"bytes\": \"<hex>\"}"); }

    cell_value scalar_value(std::uint8_t type, const scalar& v)
    {
        cell_value value;
        if (storage_class(type) == class_undefined) {
            if (v.what != scalar::kind::null)
                pack_fails(here(), "an undefined column's value must be null");
            return value;
        }
        switch (type_code(type)) {
        case 0: case 1: value.bits = natural_in_range(v, 0xff, "0 to 255"); break;
        case 2: case 3: value.bits = natural_in_range(v, max_16, "0 to 65535"); break;
        case 4: case 5: value.bits = signed_32(v); break;
        case 6: value.bits = natural_in_range(v, none, "0 to 18446744073709551615"); break;
        case code_float: value.bits = float_bits(v); break;
        case code_string:
            if (v.what != scalar::kind::string)
                not_a_text();
            value.text = checked_text(*v.text);
            break;
        default: pack_fails(here(), "a data cell must be an object with \"size\" and \"table\" or \"file\"");
        }
        return value;
    }

    // ---- Values delivered to their place

    void take_value(cell_value&& value)
    {
        frame& top = stack.back();
        if (top.kind == frame_kind::column) {
            top.entry.value = std::move(value);
            top.entry.has_value = true;
            return;
        }
        table_build& t = table();
        column_entry& column = t.columns[top.column];
        switch (storage_class(column.type)) {
        case class_per_row: {
            std::uint64_t stored = value.bits;
            if (type_code(column.type) == code_string) {
                stored = t.texts.add(std::move(value.text));
            } else if (type_code(column.type) == code_data) {
                stored = empty_cell;
                if (value.data.size != 0) {
                    stored = t.cells.size();
                    t.cells.push_back(std::move(value.data));
                }
            }
            t.values[t.values.size() - t.per_row + column.slot] = stored;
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

    void take_text(std::string&& text)
    {
        frame& top = stack.back();
        if (top.kind == frame_kind::table) {
            top.table->name = std::move(text);
            top.table->has_name = true;
        } else if (top.kind == frame_kind::column && top.key == "name") {
            top.entry.name = std::move(text);
            top.entry.has_name = true;
        } else {
            cell_value value;
            value.text = std::move(text);
            take_value(std::move(value));
        }
    }

    // ---- Frames

    void push(frame_kind kind)
    {
        frame f;
        f.kind = kind;
        stack.push_back(std::move(f));
    }

    void element_done()
    {
        if (!stack.empty())
            ++stack.back().index;
    }

    void member_twice(bool given)
    {
        if (given)
            pack_fails(here(), "given twice");
    }

    void start_table()
    {
        const int depth = stack.empty() ? 0 : table().depth + 1;
        if (depth > max_nesting_depth)
            pack_fails(here(), "tables nested more than " + std::to_string(max_nesting_depth) +
                                   " deep, which the reader refuses");
        auto t = std::make_unique<table_build>();
        t->place = stack.empty() ? place_of("") : here();
        t->depth = depth;
        push(frame_kind::table);
        stack.back().table = std::move(t);
    }

    // A row member's key: its column, checked once per row.
    void find_column(const std::string& key)
    {
        table_build& t = table();
        const auto found = t.keys.find(key);
        if (found == t.keys.end())
            pack_fails(here(), "names no column (the columns' keys are their names, or as their \"key\" says)");
        if (t.seen[found->second] != 0)
            pack_fails(here(), "given twice");
        t.seen[found->second] = 1;
        stack.back().column = found->second;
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
                if (v.what != scalar::kind::string)
                    not_a_text();
                take_text(checked_text(*v.text));
            } else if (top.key == "columns" || top.key == "rows") {
                pack_fails(here(), "must be an array");
            } else if (top.key == "first_row") {
                pack_fails(here(), "a document of some rows only cannot be packed");
            }
            break;
        case frame_kind::columns: pack_fails(here(), "a column must be an object");
        case frame_kind::rows: pack_fails(here(), "a row must be an object");
        case frame_kind::column: column_member(top, v); break;
        case frame_kind::row: take_value(scalar_value(column_of_row_member().type, v)); break;
        case frame_kind::data_cell: cell_member(top, v); break;
        case frame_kind::text_bytes:
            if (top.key != "bytes")
                pack_fails(here(), "a text object holds \"bytes\" only");
            member_twice(top.has_bytes);
            if (v.what != scalar::kind::string)
                pack_fails(here(), "must be a string of hexadecimal digits");
            top.bytes = *v.text;
            top.has_bytes = true;
            break;
        }
        return true;
    }

    void column_member(frame& top, const scalar& v)
    {
        column_entry& e = top.entry;
        const std::string& key = top.key;
        if (key == "name") {
            member_twice(e.has_name);
            if (v.what != scalar::kind::string)
                not_a_text();
            take_text(checked_text(*v.text));
        } else if (key == "type") {
            member_twice(e.has_type);
            e.type = static_cast<std::uint8_t>(natural_in_range(v, 0xff, "0 to 255"));
            e.has_type = true;
            if (!known_storage_class(e.type))
                pack_fails(here(), "storage class " + std::to_string(storage_class(e.type)) +
                                       " is none of 1 (undefined), 3 (constant), 5 (per-row)");
            if (!known_type(e.type))
                pack_fails(here(), "type code " + std::to_string(type_code(e.type)) + " is none that the format has");
        } else if (key == "code") {
            member_twice(e.has_code);
            e.code = natural_in_range(v, 15, "0 to 15");
            e.has_code = true;
        } else if (key == "storage") {
            member_twice(e.has_storage);
            if (v.what != scalar::kind::string)
                pack_fails(here(), "must be \"per-row\", \"constant\" or \"undefined\"");
            e.storage = *v.text;
            e.has_storage = true;
        } else if (key == "key") {
            member_twice(e.has_key);
            if (v.what != scalar::kind::string)
                pack_fails(here(), "must be a string");
            e.key = *v.text;
            e.has_key = true;
        } else if (key == "value") {
            member_twice(e.has_value);
            take_value(scalar_value(type_being_read(), v));
        }
    }

    void cell_member(frame& top, const scalar& v)
    {
        if (top.key == "size") {
            member_twice(top.has_size);
            top.size = natural_in_range(v, max_32, "0 to 4294967295");
            top.has_size = true;
        } else if (top.key == "file") {
            member_twice(top.has_file);
            if (v.what != scalar::kind::string)
                pack_fails(here(), "must be a path relative to the directory");
            top.file = *v.text;
            top.has_file = true;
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
                    not_a_text();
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
            }
            break;
        case frame_kind::columns:
            if (array)
                pack_fails(here(), "a column must be an object");
            next = frame_kind::column;
            break;
        case frame_kind::column:
            if (key == "name") {
                member_twice(top.entry.has_name);
                if (array)
                    not_a_text();
                next = frame_kind::text_bytes;
            } else if (key == "value") {
                member_twice(top.entry.has_value);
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
            not_a_text();
        pack_fails(here(), "must be a number, as its type is");
    }

    bool on_key(std::string& key)
    {
        frame& top = stack.back();
        top.key = key;
        if (top.kind == frame_kind::row)
            find_column(key);
        return true;
    }

    bool on_end()
    {
        frame done = std::move(stack.back());
        stack.pop_back();
        switch (done.kind) {
        case frame_kind::table: {
            stack.push_back(std::move(done));  // its place, for the reports
            std::unique_ptr<table_build> t = std::move(stack.back().table);
            end_table(*t);
            stack.pop_back();
            if (stack.empty()) {
                root = std::move(t);
            } else {
                frame& cell = stack.back();
                cell.nested.nested = true;
                cell.nested.table = lay_out_nested(*t);
                cell.nested.size = cell.nested.table.size();
                cell.has_table = true;
            }
            break;
        }
        case frame_kind::columns:
            stack.push_back(std::move(done));
            end_columns();
            stack.pop_back();
            break;
        case frame_kind::column:
            stack.push_back(std::move(done));
            end_column();
            stack.pop_back();
            break;
        case frame_kind::rows: table().has_rows = true; break;
        case frame_kind::row:
            stack.push_back(std::move(done));
            end_row();
            stack.pop_back();
            break;
        case frame_kind::data_cell: {
            stack.push_back(std::move(done));
            cell_value value;
            value.data = end_data_cell();
            stack.pop_back();
            take_value(std::move(value));
            break;
        }
        case frame_kind::text_bytes: {
            stack.push_back(std::move(done));
            std::string text = end_text_bytes();
            stack.pop_back();
            take_text(std::move(text));
            break;
        }
        }
        if (!stack.empty()) {
            frame& top = stack.back();
            if (top.kind == frame_kind::columns || top.kind == frame_kind::rows)
                ++top.index;
        }
        return true;
    }

    // ---- Objects and arrays complete

    void missing(bool given, const char* key)
    {
        if (!given)
            pack_fails(this_object(), std::string("missing key \"") + key + "\"");
    }

    void end_table(const table_build& t)
    {
        missing(t.has_name, "name");
        missing(t.has_columns, "columns");
        missing(t.has_rows, "rows");
    }

    void end_column()
    {
        const frame& top = stack.back();
        const column_entry& e = top.entry;
        missing(e.has_name, "name");
        missing(e.has_type, "type");
        static const char* const storage_names[16] = {nullptr, "undefined", nullptr, "constant", nullptr, "per-row"};
        if (e.has_storage && e.storage != storage_names[storage_class(e.type)])
            pack_fails(this_object(), "\"storage\" " + json(e.storage).dump() + " disagrees with \"type\" " +
                                          std::to_string(e.type) + ", which is authoritative");
        if (e.has_code && e.code != type_code(e.type))
            pack_fails(this_object(), "\"code\" " + std::to_string(e.code) + " disagrees with \"type\" " +
                                          std::to_string(e.type) + ", which is authoritative");
        if (storage_class(e.type) == class_constant)
            missing(e.has_value, "value");
        table().columns.push_back(e);
    }

    // Row keys as the JSON form makes them.
    void end_columns()
    {
        table_build& t = table();
        if (t.columns.size() > max_16)
            pack_fails(this_object(), std::to_string(t.columns.size()) + " columns, more than the format's 65535");
        std::unordered_set<std::string> taken;
        for (std::size_t i = 0; i < t.columns.size(); ++i) {
            column_entry& c = t.columns[i];
            std::string key = utf_json::row_key(c.name.c_str(), static_cast<std::uint32_t>(i), taken);
            taken.insert(key);
            // Without a "key" the rows are expected under the key as made here.
            if (c.has_key && c.key != key)
                pack_fails(place_of(path(stack.size(), false) + "[" + std::to_string(i) + "].key"),
                           "the rows' key of this column is " + json(key).dump() + ", made from the names");
            c.row_key = key;
            t.keys.emplace(key, static_cast<std::uint32_t>(i));
            if (storage_class(c.type) == class_per_row) {
                c.slot = t.per_row++;
                t.row_width += value_width(type_code(c.type));
            }
        }
        if (t.row_width > max_16)
            pack_fails(this_object(), "a row width of " + std::to_string(t.row_width) +
                                          " bytes, more than the format's 65535");
        t.has_columns = true;
    }

    void start_row()
    {
        table_build& t = table();
        t.values.resize(t.values.size() + t.per_row);
        t.seen.assign(t.columns.size(), 0);
    }

    void end_row()
    {
        table_build& t = table();
        for (std::size_t i = 0; i < t.columns.size(); ++i)
            if (t.seen[i] == 0)
                pack_fails(this_object(), "no value for the column of key " + json(t.columns[i].row_key).dump());
        if (++t.rows > max_32)
            pack_fails(this_object(), "more rows than the format's 4294967295");
    }

    data_source end_data_cell()
    {
        frame& top = stack.back();
        if (top.has_table)
            return std::move(top.nested);  // a "file" beside it is not read
        data_source source;
        if (top.has_file) {
            source.file = top.file;
            source.size = size_of_cell_file(top.file);
            return source;
        }
        if (top.has_size && top.size != 0)
            pack_fails(this_object(), "a data cell of " + std::to_string(top.size) +
                                          " bytes names neither a \"table\" nor a \"file\" that holds them");
        return source;
    }

    std::string end_text_bytes()
    {
        const frame& top = stack.back();
        missing(top.has_bytes, "bytes");
        const std::string& hex = top.bytes;
        if (hex.size() % 2 != 0)
            pack_fails(this_object(), "\"bytes\" must hold an even count of hexadecimal digits");
        std::string text(hex.size() / 2, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            const int high = hex_digit(hex[2 * i]);
            const int low = hex_digit(hex[2 * i + 1]);
            if (high < 0 || low < 0)
                pack_fails(this_object(), "\"bytes\" must hold hexadecimal digits only");
            text[i] = static_cast<char>(high << 4 | low);
        }
        return checked_text(std::move(text));
    }

    // ---- Cell files

    std::string full_path(const std::string& relative) const { return dir + path_separator + relative; }

    std::uint64_t size_of_cell_file(const std::string& relative)
    {
        if (const char* reason = unsafe_path(relative))
            pack_fails(this_object() + ".file", "refused: " + json(relative).dump() + " holds " + reason);
        const std::string full = full_path(relative);
        std::error_code error;
        if (canonical_dir.empty()) {
            canonical_dir = fs::canonical(fs::path(dir), error);
            if (error)
                pack_fails(this_object() + ".file", dir + ": " + error.message());
        }
        // Links may not lead out of the directory either.
        const fs::path target = fs::canonical(fs::path(full), error);
        if (error)
            pack_fails(this_object() + ".file", full + ": " + error.message());
        const fs::path relative_target = target.lexically_relative(canonical_dir);
        if (relative_target.empty() || *relative_target.begin() == "..")
            pack_fails(this_object() + ".file", "refused: " + full + " leads outside " + dir);
        if (!fs::is_regular_file(target, error))
            pack_fails(this_object() + ".file", full + ": not a regular file");
        const std::uintmax_t size = fs::file_size(target, error);
        if (error)
            pack_fails(this_object() + ".file", full + ": " + error.message());
        if (size > max_32)
            pack_fails(this_object() + ".file", full + ": " + std::to_string(size) +
                                                    " bytes, more than a data cell's 32-bit size holds");
        return size;
    }

    // ---- Layout

    // Where each text and cell of a table goes, from one visit in the
    // layout's order.
    struct plan {
        std::string strings;
        std::vector<std::uint64_t> text_offsets;  // by text id
        std::vector<std::uint64_t> cell_offsets;  // by cell id
        std::vector<std::uint64_t> cell_order;    // cell ids in the data area's order
        std::uint64_t name_text = 0;
        std::vector<std::uint64_t> column_texts;  // by column: its name's text
        std::vector<std::uint64_t> constant_ids;  // by column: a constant's text or cell id
        std::uint64_t rows_offset = 0, string_table_offset = 0, data_offset = 0, table_size = 0;
    };

    plan plan_of(table_build& t)
    {
        plan p;
        p.name_text = t.texts.add(t.name);
        std::uint64_t schema = 0;
        for (column_entry& c : t.columns) {
            p.column_texts.push_back(t.texts.add(c.name));
            std::uint64_t id = none;
            schema += schema_entry_size;
            if (storage_class(c.type) == class_constant) {
                schema += value_width(type_code(c.type));
                if (type_code(c.type) == code_string) {
                    id = t.texts.add(c.value.text);
                } else if (type_code(c.type) == code_data) {
                    id = t.cells.size();
                    t.cells.push_back(c.value.data);
                }
            }
            p.constant_ids.push_back(id);
        }
        p.text_offsets.assign(t.texts.texts.size(), none);
        p.cell_offsets.assign(t.cells.size(), 0);
        std::uint64_t data_size = 0;
        const auto place_text = [&](std::uint64_t id) {
            if (p.text_offsets[index_of(id)] != none)
                return;
            p.text_offsets[index_of(id)] = p.strings.size();
            p.strings += *t.texts.texts[index_of(id)];
            p.strings += '\0';
            if (p.strings.size() > max_32)
                pack_fails(t.place, "the string table outgrows the format's 32-bit sizes");
        };
        const auto place_cell = [&](std::uint64_t id) {
            if (id == empty_cell || t.cells[index_of(id)].size == 0)
                return;
            const std::uint64_t size = t.cells[index_of(id)].size;
            p.cell_offsets[index_of(id)] = data_size;
            p.cell_order.push_back(id);
            data_size += size;
        };
        place_text(p.name_text);
        for (std::size_t i = 0; i < t.columns.size(); ++i) {
            place_text(p.column_texts[i]);
            const std::uint8_t type = t.columns[i].type;
            if (storage_class(type) == class_constant && type_code(type) == code_string)
                place_text(p.constant_ids[i]);
        }
        for (std::size_t i = 0; i < t.columns.size(); ++i)
            if (storage_class(t.columns[i].type) == class_constant && type_code(t.columns[i].type) == code_data)
                place_cell(p.constant_ids[i]);
        for (std::uint64_t row = 0; row < t.rows; ++row) {
            const std::uint64_t* values = t.values.data() + row * t.per_row;
            for (const column_entry& c : t.columns) {
                if (c.slot == no_slot)
                    continue;
                if (type_code(c.type) == code_string)
                    place_text(values[c.slot]);
                else if (type_code(c.type) == code_data)
                    place_cell(values[c.slot]);
            }
        }
        p.rows_offset = header_size - base_offset + schema;
        p.string_table_offset = p.rows_offset + t.rows * t.row_width;
        p.data_offset = p.string_table_offset + p.strings.size();
        p.table_size = p.data_offset + data_size;
        if (p.table_size > max_32)
            pack_fails(t.place, "the table outgrows the format's 32-bit sizes: it would take " +
                                    std::to_string(p.table_size + base_offset) + " bytes");
        return p;
    }

    // ---- Output

    // Where a table's bytes go: the packed file, or a nested table's buffer.
    struct sink {
        std::FILE* file = nullptr;
        std::vector<std::uint8_t>* memory = nullptr;
    };

    static void emit(sink& out, const void* bytes, std::size_t count)
    {
        if (out.memory != nullptr) {
            const auto* first = static_cast<const std::uint8_t*>(bytes);
            out.memory->insert(out.memory->end(), first, first + count);
        } else if (count != 0) {
            put_bytes(out.file, bytes, static_cast<std::uint32_t>(count));
        }
    }

    // Big-endian, one byte at a time.
    static void emit_be(sink& out, std::uint64_t value, std::uint32_t width)
    {
        unsigned char bytes[8];
        for (std::uint32_t i = width; i-- > 0; value >>= 8)
            bytes[i] = static_cast<unsigned char>(value & 0xff);
        emit(out, bytes, width);
    }

    // A value as its type code lays it out; texts and cells by their place.
    static void emit_value(sink& out, std::uint8_t type, std::uint64_t stored, const plan& p,
                           const table_build& t)
    {
        switch (type_code(type)) {
        case code_string: emit_be(out, p.text_offsets[index_of(stored)], 4); break;
        case code_data:
            emit_be(out, stored == empty_cell ? 0 : p.cell_offsets[index_of(stored)], 4);
            emit_be(out, stored == empty_cell ? 0 : t.cells[index_of(stored)].size, 4);
            break;
        default: emit_be(out, stored, value_width(type_code(type))); break;
        }
    }

    void emit_cell_file(sink& out, const data_source& cell)
    {
        const std::string full = full_path(cell.file);
        std::error_code error;
        if (fs::file_size(fs::path(full), error) != cell.size || error)
            die_in_pack((full + ": changed while the table was packed").c_str());
        std::FILE* source = std::fopen(full.c_str(), "rb");
        if (source == nullptr)
            die_errno_in_pack(full.c_str());
        if (out.memory != nullptr) {
            const std::size_t at = out.memory->size();
            out.memory->resize(at + index_of(cell.size));
            get_bytes(source, out.memory->data() + at, static_cast<std::uint32_t>(cell.size));
        } else {
            dump(source, out.file, 0, static_cast<std::uint32_t>(cell.size));
        }
        std::fclose(source);
    }

    void emit_table(sink& out, table_build& t)
    {
        const plan p = plan_of(t);
        emit(out, "@UTF", 4);
        emit_be(out, p.table_size, 4);
        emit_be(out, p.rows_offset, 4);
        emit_be(out, p.string_table_offset, 4);
        emit_be(out, p.data_offset, 4);
        emit_be(out, p.text_offsets[index_of(p.name_text)], 4);
        emit_be(out, t.columns.size(), 2);
        emit_be(out, t.row_width, 2);
        emit_be(out, t.rows, 4);
        for (std::size_t i = 0; i < t.columns.size(); ++i) {
            const column_entry& c = t.columns[i];
            emit_be(out, c.type, 1);
            emit_be(out, p.text_offsets[index_of(p.column_texts[i])], 4);
            if (storage_class(c.type) == class_constant) {
                const bool by_id = type_code(c.type) == code_string || type_code(c.type) == code_data;
                emit_value(out, c.type, by_id ? p.constant_ids[i] : c.value.bits, p, t);
            }
        }
        for (std::uint64_t row = 0; row < t.rows; ++row) {
            const std::uint64_t* values = t.values.data() + row * t.per_row;
            for (const column_entry& c : t.columns)
                if (c.slot != no_slot)
                    emit_value(out, c.type, values[c.slot], p, t);
        }
        emit(out, p.strings.data(), p.strings.size());
        for (const std::uint64_t id : p.cell_order) {
            const data_source& cell = t.cells[index_of(id)];
            if (cell.nested)
                emit(out, cell.table.data(), cell.table.size());
            else
                emit_cell_file(out, cell);
        }
    }

    std::vector<std::uint8_t> lay_out_nested(table_build& t)
    {
        std::vector<std::uint8_t> bytes;
        sink out;
        out.memory = &bytes;
        emit_table(out, t);
        return bytes;
    }

    // ---- The SAX interface

    bool null() { return skipping != 0 || on_scalar({scalar::kind::null}); }
    bool boolean(bool) { return skipping != 0 || on_scalar({scalar::kind::boolean}); }
    bool number_integer(std::int64_t value)
    {
        if (skipping != 0)
            return true;
        scalar v{scalar::kind::negative};
        v.negative = value;
        if (value >= 0) {
            v.what = scalar::kind::natural;
            v.natural = static_cast<std::uint64_t>(value);
        }
        return on_scalar(v);
    }
    bool number_unsigned(std::uint64_t value)
    {
        if (skipping != 0)
            return true;
        scalar v{scalar::kind::natural};
        v.natural = value;
        return on_scalar(v);
    }
    bool number_float(double, const std::string& text)
    {
        if (skipping != 0)
            return true;
        scalar v{scalar::kind::real};
        v.text = &text;
        return on_scalar(v);
    }
    bool string(std::string& text)
    {
        if (skipping != 0)
            return true;
        scalar v{scalar::kind::string};
        v.text = &text;
        return on_scalar(v);
    }
    bool binary(json::binary_t&) { return skipping != 0 || on_scalar({scalar::kind::boolean}); }
    bool start_object(std::size_t) { return skipping != 0 ? (++skipping, true) : on_start(false); }
    bool key(std::string& key) { return skipping != 0 || on_key(key); }
    bool end_object() { return skipping != 0 ? (--skipping, true) : on_end(); }
    bool start_array(std::size_t) { return skipping != 0 ? (++skipping, true) : on_start(true); }
    bool end_array() { return skipping != 0 ? (--skipping, true) : on_end(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        // The library's text after its "[json.exception.parse_error.101] ".
        const char* text = error.what();
        if (const char* after = std::strstr(text, "] "))
            text = after + 2;
        die_in_pack((json_name + ": " + text).c_str());
    }
};

// ---- The document's bytes ---------------------------------------------------

// The document in blocks, for the parser's iterator input: its own input
// from a stream makes a call of the C library for every character.
struct block_reader {
    std::FILE* stream;
    std::size_t size = 0;
    std::size_t at = 0;
    char bytes[64 * 1024];

    // False at the end of the stream; a read that fails ends the pack.
    bool fill()
    {
        size = std::fread(bytes, 1, sizeof bytes, stream);
        at = 0;
        if (size == 0 && std::ferror(stream) != 0)
            die_stream_in_pack(stream, "fread");
        return size != 0;
    }
};

struct block_iterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    block_reader* reader;  // null at the end

    const char& operator*() const { return reader->bytes[reader->at]; }
    block_iterator& operator++()
    {
        if (++reader->at == reader->size && !reader->fill())
            reader = nullptr;
        return *this;
    }
    bool operator==(const block_iterator& other) const { return reader == other.reader; }
};

// ---- The file written beside the target ------------------------------------

// The temporary file of the pack in progress. A report ends the process
// through exit, which runs no destructor, so an exit handler removes it as
// well; a report that throws unwinds through the guard instead.
struct pending_output {
    std::FILE* stream = nullptr;
    std::string path;
};
pending_output pending;

void remove_pending_output()
{
    if (pending.stream != nullptr)
        std::fclose(pending.stream);
    if (!pending.path.empty())
        std::remove(pending.path.c_str());
    pending = {};
}

struct pending_guard {
    pending_guard()
    {
        static const bool registered = std::atexit(remove_pending_output) == 0;
        if (!registered)
            die_in_pack("atexit");
    }
    ~pending_guard() { remove_pending_output(); }
    pending_guard(const pending_guard&) = delete;
    pending_guard& operator=(const pending_guard&) = delete;
};

// A new file of a random name beside file, so that the rename stays within
// one file system and the target never holds a table in part.
void open_pending_output(const char* file)
{
    static std::mt19937_64 names(std::random_device{}());
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".pack-%016llx", static_cast<unsigned long long>(names()));
        std::string path = std::string(file) + suffix;
        errno = 0;
        std::FILE* stream = create_new_file(path.c_str());
        if (stream != nullptr) {
            pending.stream = stream;
            pending.path = std::move(path);
            return;
        }
        if (errno != EEXIST)
            die_errno_in_pack(path.c_str());
    }
    die_in_pack((std::string(file) + ": no temporary name beside it is free").c_str());
}

} // namespace

void pack_utf_json(std::FILE* json_stream, const char* json_name, const char* dir, const char* file)
{
    document_reader reader;
    reader.json_name = json_name;
    reader.dir = dir;
    const auto blocks = std::make_unique<block_reader>();
    blocks->stream = json_stream;
    const block_iterator first{blocks->fill() ? blocks.get() : nullptr};
    json::sax_parse(first, block_iterator{nullptr}, &reader, json::input_format_t::json, true);
    if (reader.root == nullptr)
        die_in_pack((std::string(json_name) + ": holds no table").c_str());

    const pending_guard guard;
    open_pending_output(file);
    document_reader::sink out;
    out.file = pending.stream;
    use_stream_without_locks(out.file);
    reader.emit_table(out, *reader.root);
    std::FILE* written = pending.stream;
    pending.stream = nullptr;
    const bool flushed = std::fflush(written) == 0 && std::ferror(written) == 0;
    if (std::fclose(written) != 0 || !flushed)
        die_errno_in_pack(pending.path.c_str());
    std::error_code error;
    // Replaces an existing target in one step, on Windows too.
    fs::rename(fs::path(pending.path), fs::path(file), error);
    if (error)
        die_in_pack((std::string(file) + ": " + error.message()).c_str());
    pending.path.clear();
}

void pack_utf(const char* dir, const char* file)
{
    const std::string json_name = std::string(dir) + path_separator + "table.json";
    std::FILE* json_stream = std::fopen(json_name.c_str(), "rb");
    if (json_stream == nullptr)
        die_errno_in_pack(json_name.c_str());
    pack_utf_json(json_stream, json_name.c_str(), dir, file);
    std::fclose(json_stream);
}
