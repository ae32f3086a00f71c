// The layout check: every region, row, text and data cell of a table and of
// the tables in its data cells, each problem on a line of its own.
//
// Nothing is read before its place is known to lie inside the file, so no
// read meets the file's end, and a header's claims cost nothing until the
// file bears them out. Tables are checked one after the other (the tables
// found in data cells wait in a queue), so that only one table's columns are
// held at a time, and no recursion follows a chain of nested tables.
//
// A table that many cells hold is checked once, against the file, for all
// of them. What depends on the cell is told apart: whether the table fits
// the smallest cell that holds it, and how deep it lies, since the listing
// refuses a table nested too deeply on any path that reaches it: a table
// reached again, deeper than before, has its cells looked at again for that
// alone. Overlapping string tables are searched for their last zero byte
// once, whatever their number.
#include "platform.h"
#include "rowgrid.h"
#include "rowgrid_json.h"
#include "rowgrid_output.h"
#include "rowgrid_walk.h"
#include "util.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using rowlens_platform::seek_position;
using rowlens_platform::tell_position;

namespace {

using namespace utf_walk;

// Problems written in full; the rest are counted.
constexpr std::uint64_t shown_problems = 100;
// Bytes of a name shown in a problem's line.
constexpr std::size_t shown_name = 64;
// Bytes of rows read at a time, or one row where a row is wider.
constexpr std::uint32_t rows_block_bytes = 64 * 1024;

// A table to check: where its magic stands, where its bytes must end (the
// file's end), how deep it is nested, and whether it was checked before, at
// a lesser depth, so that only the depth of its nested tables is news.
struct pending_table {
    file_position at;
    file_position limit;
    int depth;
    bool depth_only = false;
};

// What the check knows of a table that data cells hold.
struct reached_table {
    int depth;                    // the deepest of its paths so far
    std::uint64_t smallest_cell;  // the end of the smallest cell that holds it, absolute
    bool cell_too_small = false;  // told once
};

struct column_fact {
    std::uint8_t type;
    std::uint32_t name_offset;
    file_position entry;     // where its schema entry begins
    file_position constant;  // a constant's value, or -1
};

// Where a problem lies, beyond its byte.
struct place {
    file_position table;
    std::int64_t row = -1;
    std::int64_t column = -1;
};

struct checker {
    std::FILE* stream = nullptr;
    std::FILE* out = nullptr;
    bool json = false;
    std::string prefix;  // of each line
    void (*visit)(file_position byte, const char* text, void* context) = nullptr;
    void* context = nullptr;
    file_position file_size = 0;
    std::uint64_t problems = 0;
    std::deque<pending_table> queue;
    std::map<file_position, reached_table> reached;
    bool depth_only = false;  // of the table being checked
    // Stretches [start, end) of the file known to hold no zero byte, apart
    // and not touching: every string table's last zero byte is found by
    // reading back from its end, and no byte is read twice for it.
    std::map<std::uint64_t, std::uint64_t> no_zero;

    // The current table's facts, for the names in problem lines.
    file_position base = 0;
    std::uint64_t strings_start = 0;  // absolute
    std::uint64_t strings_size = 0;
    bool strings_readable = false;
    std::vector<column_fact> columns;

    bool inside(std::uint64_t start, std::uint64_t size, std::uint64_t limit) const
    {
        return start <= limit && size <= limit - start;
    }

    // A column's name, cut after shown_name bytes (cut then set); none
    // where the string table does not hold it.
    std::optional<std::string> column_name(std::int64_t index, bool& cut)
    {
        const column_fact& c = columns[static_cast<std::size_t>(index)];
        cut = false;
        if (!strings_readable || c.name_offset >= strings_size)
            return std::nullopt;
        std::string name;
        std::uint64_t at = strings_start + c.name_offset;
        const std::uint64_t end = strings_start + strings_size;
        for (; at < end; ++at) {
            const std::uint8_t byte =
                name.empty() ? get_byte_seek(static_cast<file_position>(at), stream) : get_byte(stream);
            if (byte == 0)
                break;
            if (name.size() == shown_name) {
                cut = true;
                break;
            }
            name += static_cast<char>(byte);
        }
        return name;
    }

    // A column's name for a problem line, as the listing shows it on a
    // terminal (control bytes as escapes).
    std::string column_label(std::int64_t index)
    {
        std::string label = " " + std::to_string(index);
        bool cut = false;
        const std::optional<std::string> name = column_name(index, cut);
        if (!name)
            return label;
        return label + " \"" + escape_utf_text(name->c_str()) + (cut ? "...\"" : "\"");
    }

    // The header's field, the schema entry's or the row cell's that holds
    // the byte.
    const char* field_at(const place& where, file_position byte) const
    {
        if (where.row >= 0 && where.column >= 0) {
            const std::uint8_t code = type_code(columns[static_cast<std::size_t>(where.column)].type);
            return code == code_string ? "string_offset" : code == code_data ? "data_offset" : nullptr;
        }
        if (where.row >= 0)
            return nullptr;
        if (where.column >= 0) {
            const column_fact& c = columns[static_cast<std::size_t>(where.column)];
            return byte == c.entry ? "type" : byte == c.entry + 1 ? "name_offset" : byte == c.constant ? "constant" : nullptr;
        }
        for (const utf_format::named_field& field : utf_format::header_fields)
            if (byte == where.table + field.field.at)
                return field.name;
        return nullptr;
    }

    void write_json_problem(const place& where, file_position byte, const std::string& text)
    {
        using namespace utf_output;
        // One line for the whole object, as a stream of objects has them.
        if (problems != 1)
            write_literal(",");
        write_literal("{\"table\":");
        utf_json::write_unsigned(static_cast<std::uint64_t>(where.table));
        write_literal(",\"row\":");
        if (where.row >= 0)
            utf_json::write_unsigned(static_cast<std::uint64_t>(where.row));
        else
            write_literal("null");
        write_literal(",\"column\":");
        if (where.column >= 0) {
            utf_json::write_unsigned(static_cast<std::uint64_t>(where.column));
            bool cut = false;
            if (const std::optional<std::string> name = column_name(where.column, cut)) {
                write_literal(",\"column_name\":");
                utf_json::write_text(name->data(), name->size());
            }
        } else {
            write_literal("null");
        }
        write_literal(",\"field\":");
        const char* field = field_at(where, byte);
        if (field != nullptr) {
            write_literal("\"");
            write_bytes(field, std::strlen(field));
            write_literal("\"");
        } else {
            write_literal("null");
        }
        write_literal(",\"byte\":");
        utf_json::write_unsigned(static_cast<std::uint64_t>(byte));
        write_literal(",\"text\":");
        utf_json::write_text(text.data(), text.size());
        write_literal("}");
    }

    // A problem of the table's own; told once, when the table is checked
    // the first time.
    template <typename Text>
    void problem(const place& where, file_position byte, Text&& make_text)
    {
        if (!depth_only)
            tell(where, byte, make_text);
    }

    template <typename Text>
    void tell(const place& where, file_position byte, Text&& make_text)
    {
        if (problems++ >= shown_problems)
            return;
        const std::string text = make_text();
        if (visit != nullptr) {
            visit(byte, text.c_str(), context);
            return;
        }
        if (json) {
            write_json_problem(where, byte, text);
            return;
        }
        std::string line = prefix + "table at 0x" + hex(static_cast<std::uint64_t>(where.table));
        if (where.row >= 0)
            line += ", row " + std::to_string(where.row);
        if (where.column >= 0)
            line += ", column" + column_label(where.column);
        line += ", byte 0x" + hex(static_cast<std::uint64_t>(byte)) + ": " + text + "\n";
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size())
            die_stream_at(__FILE__, __LINE__, "check_utf", out, "fwrite");
    }

    static std::string hex(std::uint64_t value)
    {
        char text[24];
        std::snprintf(text, sizeof text, "%08" PRIx64, value);
        return text;
    }

    void check_table(const pending_table& t);
    void check_schema(const pending_table& t, std::uint16_t count, std::uint64_t& schema_end, bool& complete);
    void check_text(const place& where, file_position byte, std::uint32_t offset, const char* what);
    void check_cell(const place& where, file_position byte, std::uint32_t offset, std::uint32_t size,
                    const pending_table& t);
    void reach(file_position at, std::uint64_t cell_end, int depth);
    void check_cell_room(file_position at, std::uint64_t cell_end);
    std::optional<std::uint64_t> last_zero_in(std::uint64_t start, std::uint64_t end);
    void note_no_zero(std::uint64_t start, std::uint64_t end);

    // The string table's last zero byte: a text at an offset up to it is
    // terminated within the table.
    std::uint64_t last_zero = 0;
    bool has_zero = false;
    std::uint64_t data_start = 0;  // absolute
    std::uint64_t data_size = 0;
    bool data_readable = false;
};

void checker::check_text(const place& where, file_position byte, std::uint32_t offset, const char* what)
{
    if (!strings_readable)
        return;
    if (offset >= strings_size) {
        problem(where, byte, [&] {
            return std::string(what) + " offset 0x" + hex(offset) + " lies beyond the string table (size 0x" +
                   hex(strings_size) + ")";
        });
    } else if (!has_zero || offset > last_zero) {
        problem(where, byte, [&] {
            return std::string(what) + " at string offset 0x" + hex(offset) +
                   " has no terminating zero byte in the string table";
        });
    }
}

void checker::check_cell(const place& where, file_position byte, std::uint32_t offset, std::uint32_t size,
                         const pending_table& t)
{
    if (size == 0 || !data_readable)
        return;
    if (!inside(offset, size, data_size)) {
        problem(where, byte, [&] {
            return "data cell at 0x" + hex(offset) + " of size 0x" + hex(size) +
                   " lies outside the data area (size 0x" + hex(data_size) + ")";
        });
        return;
    }
    const auto cell = static_cast<file_position>(data_start + offset);
    if (size < 4)
        return;
    unsigned char magic[4];
    get_bytes_seek(cell, stream, magic, 4);
    if (std::memcmp(magic, "@UTF", 4) != 0)
        return;
    if (t.depth + 1 > max_nesting_depth) {
        tell(where, byte, [&] {
            return "the table in this data cell is nested more than " + std::to_string(max_nesting_depth) +
                   " deep, and the listing refuses it";
        });
        return;
    }
    reach(cell, static_cast<std::uint64_t>(cell) + size, t.depth + 1);
}

void checker::reach(file_position at, std::uint64_t cell_end, int depth)
{
    const auto [found, first] = reached.try_emplace(at, reached_table{depth, cell_end});
    reached_table& table = found->second;
    if (first) {
        queue.push_back({at, file_size, depth});
        check_cell_room(at, cell_end);
        return;
    }
    if (cell_end < table.smallest_cell) {
        table.smallest_cell = cell_end;
        check_cell_room(at, cell_end);
    }
    if (depth > table.depth) {
        table.depth = depth;
        queue.push_back({at, file_size, depth, true});
    }
}

// Whether the table at `at` fits a cell that ends at cell_end: its header,
// and its bytes as its table size counts them. Told once for each table,
// for the first cell too small for it.
void checker::check_cell_room(file_position at, std::uint64_t cell_end)
{
    reached_table& table = reached.at(at);
    if (table.cell_too_small)
        return;
    const auto start = static_cast<std::uint64_t>(at);
    const place where{at};
    if (!inside(start, header_size, cell_end)) {
        table.cell_too_small = true;
        tell(where, at, [&] { return std::string("the 32-byte header runs past the end of its data cell"); });
        return;
    }
    const std::uint32_t table_size = get_32_be_seek(at + 4, stream);
    const std::uint64_t b = start + base_offset;
    if (!inside(b, table_size, cell_end)) {
        table.cell_too_small = true;
        tell(where, at + 4, [&] {
            return "the table size 0x" + hex(table_size) + " runs past the end of its data cell (0x" +
                   hex(cell_end - b) + " bytes from the table's position + 8)";
        });
    }
}

std::optional<std::uint64_t> checker::last_zero_in(std::uint64_t start, std::uint64_t end)
{
    unsigned char bytes[4096];
    std::size_t chunk = 64;  // a string table ends in a zero byte, as a rule: read little at first
    std::uint64_t at = end;  // the bytes [at, end) hold no zero
    while (at > start) {
        const auto after = no_zero.upper_bound(at - 1);
        std::uint64_t floor = 0;
        if (after != no_zero.begin()) {
            const auto known = std::prev(after);
            if (known->second >= at) {  // a known stretch holds the byte before at
                at = known->first > start ? known->first : start;
                continue;
            }
            floor = known->second;
        }
        std::uint64_t low = at - start > chunk ? at - chunk : start;
        low = low > floor ? low : floor;
        const auto count = static_cast<std::uint32_t>(at - low);
        get_bytes_seek(static_cast<file_position>(low), stream, bytes, count);
        for (std::uint32_t i = count; i-- > 0;)
            if (bytes[i] == 0) {
                note_no_zero(low + i + 1, end);
                return low + i;
            }
        at = low;
        chunk = chunk * 2 < sizeof bytes ? chunk * 2 : sizeof bytes;
    }
    note_no_zero(start, end);
    return std::nullopt;
}

void checker::note_no_zero(std::uint64_t start, std::uint64_t end)
{
    if (start >= end)
        return;
    // Every stretch that overlaps or touches [start, end) joins it.
    auto it = no_zero.upper_bound(start);
    if (it != no_zero.begin() && std::prev(it)->second >= start)
        --it;
    while (it != no_zero.end() && it->first <= end) {
        start = it->first < start ? it->first : start;
        end = it->second > end ? it->second : end;
        it = no_zero.erase(it);
    }
    no_zero.emplace(start, end);
}

// Reads the schema entries that the table's bytes hold; complete is false
// where one could not be read to its end.
void checker::check_schema(const pending_table& t, std::uint16_t count, std::uint64_t& schema_end, bool& complete)
{
    const place table{t.at};
    file_position at = t.at + header_size;
    complete = true;
    for (std::uint32_t i = 0; i < count; ++i) {
        const place where{t.at, -1, static_cast<std::int64_t>(i)};
        if (!inside(static_cast<std::uint64_t>(at), schema_entry_size, static_cast<std::uint64_t>(t.limit))) {
            problem(table, at, [&] {
                return "the schema's entry of column " + std::to_string(i) + " of " + std::to_string(count) +
                       " runs past the table's end";
            });
            complete = false;
            break;
        }
        column_fact c{};
        c.entry = at;
        c.type = get_byte_seek(at, stream);
        c.name_offset = get_32_be(stream);
        c.constant = -1;
        at += schema_entry_size;
        columns.push_back(c);
        if (!known_storage_class(c.type)) {
            problem(where, c.entry, [&] {
                return "storage class " + std::to_string(storage_class(c.type)) +
                       " is none of 1 (undefined), 3 (constant), 5 (per-row)";
            });
            continue;
        }
        if (!known_type(c.type)) {
            problem(where, c.entry,
                    [&] {
                        return "type code " + std::to_string(type_code(c.type)) + " is none that the format has";
                    });
            if (storage_class(c.type) == class_constant) {
                // Its value's width is unknown, so no later entry can be found.
                complete = false;
                break;
            }
            continue;
        }
        if (storage_class(c.type) != class_constant)
            continue;
        const std::uint32_t width = value_width(type_code(c.type));
        if (!inside(static_cast<std::uint64_t>(at), width, static_cast<std::uint64_t>(t.limit))) {
            problem(where, at, [&] { return "the constant's value runs past the table's end"; });
            complete = false;
            break;
        }
        columns.back().constant = at;
        at += width;
    }
    schema_end = static_cast<std::uint64_t>(at);
}

void checker::check_table(const pending_table& t)
{
    const place table{t.at};
    columns.clear();
    strings_readable = false;
    data_readable = false;
    const auto limit = static_cast<std::uint64_t>(t.limit);
    const auto start = static_cast<std::uint64_t>(t.at);
    // A nested table that runs past the file's end runs past its cell,
    // which was told when the cell was met.
    const bool told_by_cell = reached.at(t.at).cell_too_small;
    if (!inside(start, header_size, limit)) {
        if (!told_by_cell)
            problem(table, t.at, [&] { return std::string("the 32-byte header runs past the file's end"); });
        return;
    }
    base = t.at + base_offset;
    unsigned char header_bytes[header_size];
    get_bytes_seek(t.at, stream, header_bytes, header_size);
    const table_header header = decode_header(header_bytes);
    const std::uint32_t table_size = header.table_size;
    const std::uint32_t rows_offset = header.rows_offset;
    const std::uint32_t string_table_offset = header.string_table_offset;
    const std::uint32_t data_offset = header.data_offset;
    const std::uint32_t name_offset = header.name_offset;
    const std::uint16_t column_count = header.columns;
    const std::uint16_t row_width = header.row_width;
    const std::uint32_t rows = header.rows;
    const auto b = static_cast<std::uint64_t>(base);

    // The table as a whole, and its regions in order.
    const bool size_fits = inside(b, table_size, limit);
    if (!size_fits && !told_by_cell)
        problem(table, t.at + table_size_field.at, [&] {
            return "the table size 0x" + hex(table_size) + " runs past the file's end (0x" + hex(limit - b) +
                   " bytes from the table's position + 8)";
        });
    const std::uint64_t end = size_fits ? b + table_size : limit;
    // The string table's texts are terminated up to its last zero byte. Read
    // first, so that the schema's problems can name their columns.
    if (data_offset >= string_table_offset && inside(b + string_table_offset, data_offset - string_table_offset, end)) {
        strings_readable = true;
        strings_start = b + string_table_offset;
        strings_size = data_offset - string_table_offset;
        const std::optional<std::uint64_t> zero = last_zero_in(strings_start, strings_start + strings_size);
        has_zero = zero.has_value();
        last_zero = has_zero ? *zero - strings_start : 0;
    }
    std::uint64_t schema_end = 0;
    bool schema_complete = false;
    check_schema(t, column_count, schema_end, schema_complete);

    const struct {
        const char* name;
        std::uint64_t offset;  // from the base
        file_position field;
        bool inside_end;       // else the table size's problem, below
    } regions[] = {
        {"rows", rows_offset, t.at + rows_offset_field.at, true},
        {"string table", string_table_offset, t.at + string_table_offset_field.at, true},
        {"data area", data_offset, t.at + data_offset_field.at, false},
    };
    // Each offset against the last sound one before it, so that one bad field
    // is named alone; an offset past the table's end is the bad one.
    std::uint64_t previous = schema_end - b;
    std::string previous_label = "the end of the schema";
    bool ordered = schema_complete;
    for (const auto& region : regions) {
        const bool past_end = region.inside_end && region.offset > end - b;
        if (past_end || region.offset < previous) {
            problem(table, region.field, [&] {
                return std::string("the ") + region.name + " offset 0x" + hex(region.offset) +
                       (past_end ? " lies beyond the table's end (0x" + hex(end - b) + ")"
                                 : " lies before " + previous_label + " (0x" + hex(previous) + ")");
            });
            ordered = false;
            continue;
        }
        previous = region.offset;
        previous_label = std::string("the ") + region.name + " offset";
    }
    if (data_offset > table_size)
        problem(table, t.at + table_size_field.at, [&] {
            return "the table size 0x" + hex(table_size) + " ends before the data area's offset 0x" + hex(data_offset);
        });
    const bool regions_sound = ordered && data_offset <= table_size && size_fits;

    // Rows.
    const std::uint64_t rows_bytes = std::uint64_t{rows} * row_width;
    const bool rows_fit = rows_offset <= string_table_offset && rows_bytes <= string_table_offset - rows_offset;
    if (!rows_fit && rows_offset <= string_table_offset)
        problem(table, t.at + row_count_field.at, [&] {
            return std::to_string(rows) + " rows of " + std::to_string(row_width) + " bytes (0x" + hex(rows_bytes) +
                   ") do not fit the rows region (0x" + hex(string_table_offset - rows_offset) + " bytes)";
        });
    std::uint64_t widths = 0;
    bool widths_known = schema_complete;
    for (const column_fact& c : columns) {
        if (!known_type(c.type))
            widths_known = false;
        else if (storage_class(c.type) == class_per_row)
            widths += value_width(type_code(c.type));
    }
    if (widths_known && widths != row_width)
        problem(table, t.at + row_width_field.at, [&] {
            return "the per-row columns' widths add up to " + std::to_string(widths) + " bytes, the row width is " +
                   std::to_string(row_width);
        });

    if (data_offset <= table_size && size_fits) {
        data_readable = true;
        data_start = b + data_offset;
        data_size = table_size - data_offset;
    }

    check_text(table, t.at + name_offset_field.at, name_offset, "the table name");
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const column_fact& c = columns[i];
        const place where{t.at, -1, static_cast<std::int64_t>(i)};
        check_text(where, c.entry + 1, c.name_offset, "the column name");
        if (c.constant < 0)
            continue;
        if (type_code(c.type) == code_string) {
            check_text(where, c.constant, get_32_be_seek(c.constant, stream), "the constant text");
        } else if (type_code(c.type) == code_data) {
            const std::uint32_t offset = get_32_be_seek(c.constant, stream);
            check_cell(where, c.constant, offset, get_32_be(stream), t);
        }
    }

    // The rows' texts and cells, where the rows can be found at all.
    if (!(regions_sound && rows_fit && widths_known && widths == row_width))
        return;
    struct looked_at {
        std::uint32_t column;
        std::uint32_t offset;  // in the row
        std::uint8_t code;
    };
    std::vector<looked_at> cells;
    std::uint32_t running = 0;
    for (std::uint32_t i = 0; i < columns.size(); ++i) {
        const std::uint8_t type = columns[i].type;
        if (storage_class(type) != class_per_row)
            continue;
        if (type_code(type) == code_string || type_code(type) == code_data)
            cells.push_back({i, running, type_code(type)});
        running += value_width(type_code(type));
    }
    if (cells.empty())
        return;
    // The rows are read in blocks of whole rows, one seek and read for each:
    // a seek for every cell costs a system call, and the walk of a table
    // nested in a cell moves the stream between them.
    const std::uint32_t block_rows = std::max<std::uint32_t>(1, rows_block_bytes / row_width);
    std::vector<unsigned char> block(std::size_t{std::min(block_rows, rows)} * row_width);
    const file_position rows_start = base + rows_offset;
    for (std::uint32_t first = 0; first < rows; first += block_rows) {
        const std::uint32_t count = std::min(block_rows, rows - first);
        const file_position block_start = rows_start + static_cast<file_position>(first) * row_width;
        get_bytes_seek(block_start, stream, block.data(), count * std::uint32_t{row_width});
        for (std::uint32_t i = 0; i < count; ++i) {
            const unsigned char* row_bytes = block.data() + std::size_t{i} * row_width;
            const file_position row_start = block_start + static_cast<file_position>(i) * row_width;
            for (const looked_at& cell : cells) {
                const place where{t.at, first + i, cell.column};
                const file_position byte = row_start + cell.offset;
                const std::uint32_t value = decode_be<std::uint32_t, 4>(row_bytes + cell.offset);
                if (cell.code == code_string)
                    check_text(where, byte, value, "the text");
                else
                    check_cell(where, byte, value, decode_be<std::uint32_t, 4>(row_bytes + cell.offset + 4), t);
            }
        }
    }
}

} // namespace

std::uint64_t check_utf(std::FILE* stream, file_position offset, std::FILE* out, const utf_check_request& request)
{
    checker c{};
    c.stream = stream;
    c.out = out;
    c.json = request.json;
    c.visit = request.visit;
    c.context = request.context;
    if (request.file_name != nullptr)
        c.prefix = std::string(request.file_name) + ": ";
    if (c.json) {
        utf_output::begin(out, "check_utf");
        utf_output::write_literal("{");
        if (request.file_name != nullptr) {
            utf_output::write_literal("\"file\":");
            utf_json::write_text(request.file_name, std::strlen(request.file_name));
            utf_output::write_literal(",");
        }
        utf_output::write_literal("\"offset\":");
        utf_json::write_unsigned(static_cast<std::uint64_t>(offset < 0 ? 0 : offset));
        utf_output::write_literal(",\"problems\":[");
    }
    if (seek_position(stream, 0, SEEK_END) != 0)
        die_errno("fseek");
    c.file_size = tell_position(stream);
    if (c.file_size < 0)
        die_errno("ftell");
    unsigned char found[magic_size] = {};
    if (offset < 0 || offset >= c.file_size) {
        c.problem({offset}, offset, [&] { return "no @UTF table: the offset lies beyond the file's end"; });
    } else {
        // A magic cut by the file's end begins a header cut short.
        const std::uint32_t length =
            c.file_size - offset < magic_size ? static_cast<std::uint32_t>(c.file_size - offset) : magic_size;
        get_bytes_seek(offset, stream, found, length);
        if (std::memcmp(found, magic, length) != 0)
            c.problem({offset}, offset, [&] { return "no @UTF table: the bytes there are not \"@UTF\""; });
        else
            c.queue.push_back({offset, c.file_size, 0});
    }
    c.reached.emplace(offset, reached_table{0, static_cast<std::uint64_t>(c.file_size)});
    while (!c.queue.empty()) {
        const pending_table t = c.queue.front();
        c.queue.pop_front();
        c.depth_only = t.depth_only;
        c.check_table(t);
    }
    if (c.visit != nullptr)
        return c.problems;
    if (c.json) {
        utf_output::write_literal("],\"count\":");
        utf_json::write_unsigned(c.problems);
        utf_output::write_literal("}\n");
        utf_output::end();
        return c.problems;
    }
    if (c.problems == 0)
        std::fprintf(out, "%sok\n", c.prefix.c_str());
    else if (c.problems > shown_problems)
        std::fprintf(out, "%sand %" PRIu64 " more problems\n", c.prefix.c_str(), c.problems - shown_problems);
    if (std::fflush(out) != 0 || std::ferror(out) != 0)
        die_stream(out, "fwrite");
    return c.problems;
}
