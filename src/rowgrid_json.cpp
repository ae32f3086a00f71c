// The JSON form: a table as one document, written as the walk goes.
#include "rowgrid_json.h"

#include "rowgrid_output.h"
#include "rowgrid_text.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_set>

namespace utf_json {

using namespace utf_output;
using namespace utf_walk;

std::string row_key(const char* name, std::uint32_t index, const std::unordered_set<std::string>& taken)
{
    const bool usable =
        name != nullptr && utf_text::valid_utf8(reinterpret_cast<const unsigned char*>(name), std::strlen(name));
    std::string key = usable ? name : "";
    if (!usable || taken.count(key) != 0) {
        const std::string mark = "#" + std::to_string(index);
        do
            key += mark;
        while (taken.count(key) != 0);
    }
    return key;
}

namespace {

// The escape of each byte that a JSON string cannot hold as it is; 0 for
// the bytes that need none, 'u' for those written as \u00XX.
constexpr auto escapes = [] {
    std::array<char, 256> table{};
    for (std::size_t i = 0; i < 0x20; ++i)
        table[i] = 'u';
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table[0x7f] = 'u';  // DEL, and C1 below: valid as they are, but a terminal obeys them
    return table;
}();

// A piece of a text small enough for the buffer however it is escaped.
constexpr std::size_t text_piece = 8 * 1024;

// The character at bytes[at] of a valid UTF-8 text, escaped where it must be
// or where a terminal would obey it, and, for a terminal, a bidirectional
// control, which would reorder the line: at most 6 characters. Moves at past it.
char* put_escaped(char* out, const unsigned char* bytes, std::size_t& at)
{
    const unsigned char byte = bytes[at++];
    const char escape = escapes[byte];
    if (escape == 0) {
        if (byte == 0xc2 && bytes[at] <= 0x9f)  // C1: a continuation byte follows, the text being valid
            return put_hex_byte(put_literal(out, "\\u00"), bytes[at++]);
        if (byte == 0xe2 && held.terminal) {  // two continuation bytes follow
            const std::uint32_t point = utf_text::code_point(bytes + at - 1, 3);
            if (utf_text::bidi_control(point)) {
                at += 2;
                return put_hex_byte(put_hex_byte(put_literal(out, "\\u"), point >> 8), point);
            }
        }
        *out++ = static_cast<char>(byte);
        return out;
    }
    if (escape == 'u')
        return put_hex_byte(put_literal(out, "\\u00"), byte);
    *out++ = '\\';
    *out++ = escape;
    return out;
}

void write_escaped(const unsigned char* bytes, std::size_t length)
{
    write_literal("\"");
    for (std::size_t at = 0; at < length;) {
        const std::size_t end = length - at < text_piece ? length : at + text_piece;
        // A C1 pair may end one byte past the piece.
        char* out = reserve(6 * (end - at) + 6);
        while (at < end)
            out = put_escaped(out, bytes, at);
        commit(out);
    }
    write_literal("\"");
}

void write_hex_bytes(const unsigned char* bytes, std::size_t length)
{
    write_literal("{\"bytes\":\"");
    write_hex_pairs(bytes, length);
    write_literal("\"}");
}

// Whether the first length of the count bytes are printable ASCII without a
// quote or backslash, so that the text's JSON string is the text in quotes.
// Every one of the count bytes is looked at, without a branch for each, so
// that the compiler checks many at a time; Count is the width it counts in.
template <typename Count>
bool plain_text(const unsigned char* bytes, Count count, Count length)
{
    unsigned char special = 0;
    for (Count i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        const bool bad = c < 0x20 || c >= 0x7f || c == '"' || c == '\\';
        special |= static_cast<unsigned char>(bad & (i < length));
    }
    return special == 0;
}

// The same for a text of the string table of at most string_table_slack
// bytes: all string_table_slack of them, which the slack after the text lets
// it read, whatever the length, counted in bytes, the vector lanes' width.
bool plain_short_text(const char* text, std::size_t length)
{
    constexpr unsigned char window = string_table_slack;
    static_assert(window == string_table_slack);
    return plain_text<unsigned char>(reinterpret_cast<const unsigned char*>(text), window,
                                     static_cast<unsigned char>(length));
}

} // namespace

void write_unsigned(std::uint64_t value) { commit(put_unsigned(reserve(20), value)); }

void write_float(float number)
{
    static_assert(json_output::value_room >= 34);
    char* out = output_end();
    // The texts of the values that are not finite are JSON strings.
    const bool finite = (std::bit_cast<std::uint32_t>(number) >> 23 & 0xff) != 0xff;
    if (!finite)
        *out++ = '"';
    out = put_float_text(out, number);
    if (!finite)
        *out++ = '"';
    commit(out);
}

// In the room of a value: 38 bytes at most.
void write_data_cell_head(utf_data_cell cell)
{
    static_assert(json_output::value_room >= 38);
    if (cell.offset == 0 && cell.size == 0) {  // an empty cell, the most common by far
        commit(put_literal(output_end(), "{\"offset\":0,\"size\":0"));
        return;
    }
    char* const out = put_unsigned_32(put_literal(output_end(), "{\"offset\":"), cell.offset);
    commit(put_unsigned_32(put_literal(out, ",\"size\":"), cell.size));
}

void write_view(std::string_view text) { write_bytes(text.data(), text.size()); }

void write_file_key(const cell_file& file)
{
    if (file.path.empty())
        return;
    write_literal(",\"file\":");
    write_text(file.path.c_str(), file.path.size());
    write_literal(",\"xxh3\":\"");
    write_bytes(file.digest.data(), file.digest.size());
    write_literal("\"");
}

const char* storage_name(std::uint8_t type)
{
    switch (storage_class(type)) {
    case class_per_row: return "\"per-row\"";
    case class_constant: return "\"constant\"";
    case class_undefined: return "\"undefined\"";
    default: return "null";  // only a table without rows lists without refusing it
    }
}

// The key of each column: its name, unless the name is not valid UTF-8 (or
// missing) or an earlier column has the key already; then the name (or the
// empty text) and "#" and the column's index, as often as it takes to find a
// key that no earlier column has.
std::vector<std::string> row_keys(const table_walk& walk, std::vector<bool>& differs)
{
    const std::uint32_t count = walk.header.columns;
    std::vector<std::string> keys;
    keys.reserve(count);
    differs.assign(count, false);
    std::unordered_set<std::string> taken;
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* name = walk.column(i).name;
        std::string key = row_key(name, i, taken);
        differs[i] = name == nullptr || key != name;
        taken.insert(key);
        keys.push_back(std::move(key));
    }
    return keys;
}

namespace {

// The decimals d x 10^q, q at most 0, that read back as a float: those of d
// in [low, high]. The midpoints to the float's neighbours stand at below and
// above in units of 2^-shift, and read back as it where ends_read_back.
struct decimal_range {
    std::uint64_t low;
    std::uint64_t high;
};

decimal_range decimals_at(int q, std::uint64_t below, std::uint64_t above, int shift, bool ends_read_back)
{
    const std::uint64_t scale = powers_of_ten[static_cast<std::size_t>(-q)];
    const std::uint64_t low_scaled = below * scale;
    const std::uint64_t high_scaled = above * scale;
    const std::uint64_t part = (std::uint64_t{1} << shift) - 1;
    decimal_range range{(low_scaled >> shift) + ((low_scaled & part) != 0 ? 1 : 0), high_scaled >> shift};
    if (!ends_read_back) {
        range.low += (low_scaled & part) == 0 ? 1 : 0;
        range.high -= (high_scaled & part) == 0 ? 1 : 0;
    }
    return range;
}

} // namespace

void write_hex_pairs(const unsigned char* bytes, std::size_t length)
{
    for (std::size_t start = 0; start < length; start += text_piece) {
        const std::size_t end = length - start < text_piece ? length : start + text_piece;
        char* out = reserve(2 * (end - start));
        for (std::size_t i = start; i < end; ++i)
            out = put_hex_byte(out, bytes[i]);
        commit(out);
    }
}

std::vector<std::string> column_keys(const table_walk& walk)
{
    std::vector<bool> differs;
    return row_keys(walk, differs);
}

namespace {

// put_shortest_float, telling whether its text is written as an integer's
// is, without a point or an exponent.
char* put_shortest_float_telling(char* out, float number, bool& integral)
{
    const auto bits = std::bit_cast<std::uint32_t>(number);
    integral = (bits & 0x7fffffff) == 0;
    if (integral)
        return bits == 0 ? put_literal(out, "0") : put_literal(out, "-0");
    const std::uint32_t exponent_field = bits >> 23 & 0xff;
    if (exponent_field < 117 || exponent_field > 149)
        return nullptr;
    // The magnitude is m x 2^e, e from -33 to -1; its neighbours' midpoints
    // lie half a step away, but a quarter below the first of a binade.
    const std::uint32_t fraction = bits & 0x7fffff;
    const std::uint64_t m = fraction | 0x800000;
    const int e = static_cast<int>(exponent_field) - 150;
    const int shift = 2 - e;
    const std::uint64_t below = 4 * m - (fraction == 0 ? 1 : 2);
    const std::uint64_t above = 4 * m + 2;
    const bool ends_read_back = (m & 1) == 0;
    // 10^q0 <= 2^e < 10^(q0 + 1), 1233 / 4096 being just below log10(2).
    const int q0 = (e * 1233) >> 12;
    // The decimals that read back span less than 10^(q0 + 1): of that step
    // they hold one at most, the shortest of all once its zeros are dropped.
    int q = q0 + 1;
    decimal_range range = decimals_at(q, below, above, shift, ends_read_back);
    std::uint64_t digits = range.low;
    if (range.low <= range.high) {
        while (digits % 10 == 0) {
            digits /= 10;
            ++q;
        }
    } else {
        // They span at least 0.75 x 10^q0: of the step below, several.
        q = q0;
        range = decimals_at(q, below, above, shift, ends_read_back);
        if (range.low > range.high) {
            q = q0 - 1;
            range = decimals_at(q, below, above, shift, ends_read_back);
        }
        // The nearest to the float, ties to even, where it reads back; else
        // the nearest of those that do.
        const std::uint64_t scaled = 4 * m * powers_of_ten[static_cast<std::size_t>(-q)];
        const std::uint64_t whole = scaled >> shift;
        const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        const std::uint64_t nearest = whole + (rest > half || (rest == half && (whole & 1) != 0) ? 1 : 0);
        digits = nearest < range.low ? range.low : nearest > range.high ? range.high : nearest;
    }

    char text[32];  // a digit at most 9 bytes in, and 16 bytes after it to copy whole
    // A float's shortest digits are at most 9: the 32-bit writer's.
    const int count = static_cast<int>(put_unsigned_32(text, static_cast<std::uint32_t>(digits)) - text);
    const int exponent = count - 1 + q;  // of the first digit: from -4 to 6
    // Fixed or scientific ("d.ddde-04"), whichever is shorter, fixed on a tie.
    const int scientific_length = count + (count > 1 ? 1 : 0) + 4;
    const int fixed_length = exponent < 0 ? 1 - exponent + count : q >= 0 ? count + q : count + 1;
    if (bits >> 31 != 0)
        *out++ = '-';
    // Of at most 9 digits, copied by a copy of 16 bytes: the caller's room
    // takes the text's 16 characters and the copy's rest.
    const auto copy = [&out, &text](int first, int length) {
        std::memcpy(out, text + first, 16);
        out += length;
    };
    if (fixed_length <= scientific_length) {
        if (exponent < 0) {
            *out++ = '0';
            *out++ = '.';
            for (int i = exponent + 1; i < 0; ++i)
                *out++ = '0';
            copy(0, count);
        } else if (q >= 0) {
            integral = true;
            copy(0, count);
            for (int i = 0; i < q; ++i)
                *out++ = '0';
        } else {
            copy(0, exponent + 1);
            *out++ = '.';
            copy(exponent + 1, count - exponent - 1);
        }
        return out;
    }
    copy(0, 1);
    if (count > 1) {
        *out++ = '.';
        copy(1, count - 1);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    *out++ = '0';
    *out++ = static_cast<char>('0' + (exponent < 0 ? -exponent : exponent));
    return out;
}

} // namespace

char* put_shortest_float(char* out, float number)
{
    bool integral = false;
    return put_shortest_float_telling(out, number, integral);
}

char* put_float_text(char* out, float number)
{
    const auto bits = std::bit_cast<std::uint32_t>(number);
    if ((bits >> 23 & 0xff) == 0xff) {
        const bool negative = bits >> 31 != 0;
        if ((bits & 0x7fffff) != 0)
            return negative ? put_literal(out, "-nan") : put_literal(out, "nan");
        return negative ? put_literal(out, "-inf") : put_literal(out, "inf");
    }
    // The shortest text that reads back as the same float.
    bool integral = false;
    char* end = put_shortest_float_telling(out, number, integral);
    if (end == nullptr) {
        end = std::to_chars(out, out + 30, number).ptr;
        integral = std::find_if(out, end, [](char c) { return c == '.' || c == 'e'; }) == end;
    }
    // "1" and "-0" would read back as integers, and -0 as 0.
    if (integral)
        end = put_literal(end, ".0");
    return end;
}

void write_text(const char* text, std::size_t length)
{
    if (text == nullptr) {
        write_literal("null");
        return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    // Most texts are printable ASCII: checked, then copied whole.
    if (length <= text_piece && plain_text<std::size_t>(bytes, length, length)) {
        char* const out = reserve(length + 2);
        out[0] = '"';
        std::memcpy(out + 1, text, length);
        out[1 + length] = '"';
        commit(out + length + 2);
        return;
    }
    if (utf_text::valid_utf8(bytes, length))
        write_escaped(bytes, length);
    else
        write_hex_bytes(bytes, length);
}

void json_output::no_table(const table_walk& walk)
{
    if (walk.depth == 0)
        write_literal("null");
    leave_table(walk);
}

void json_output::leave_table(const table_walk& walk)
{
    if (walk.depth > 0)
        level_keys = kept_keys[static_cast<std::size_t>(walk.depth - 1)].data();
}

void json_output::begin_rows(const table_walk& walk)
{
    const table_header& header = walk.header;
    if (walk.depth == 0)
        named_texts.reset(walk.strings.whole.get(), std::size_t{walk.strings.size} + 1);
    if (files.files != nullptr)
        files.begin_table(*files.files, walk);
    // Laid out, the named table's fields and columns stand on lines of their own.
    const bool lines = laid_out && walk.depth == 0;
    const std::string_view field = lines ? ",\n  " : ",";
    const std::string_view column_line = lines ? "\n    " : "";
    if (walk.depth == 0)
        write_view(lines ? "{\n  \"offset\":" : "{\"offset\":");
    else
        write_literal(",\"table\":{\"offset\":");
    write_unsigned(static_cast<std::uint64_t>(walk.table));
    write_view(field);
    write_literal("\"name\":");
    const char* name = walk.strings.at(header.name_offset);
    write_text(name, name != nullptr ? std::strlen(name) : 0);
    const struct {
        std::string_view key;
        std::uint32_t value;
    } facts[] = {{"\"size\":", header.table_size},
                 {"\"rows_offset\":", header.rows_offset},
                 {"\"string_table_offset\":", header.string_table_offset},
                 {"\"data_offset\":", header.data_offset},
                 {"\"row_width\":", header.row_width},
                 {"\"row_count\":", header.rows}};
    for (const auto& fact : facts) {
        write_view(field);
        write_view(fact.key);
        write_unsigned(fact.value);
    }
    if (walk.depth == 0 && range) {
        write_view(field);
        write_literal("\"first_row\":");
        write_unsigned(walk.first_row);
    }

    // A constant's cell files go where the first row's go.
    rows[static_cast<std::size_t>(walk.depth)] = walk.first_row;
    std::vector<bool> differs;
    std::vector<std::string> names = row_keys(walk, differs);
    write_view(field);
    write_literal("\"columns\":[");
    std::uint32_t row_offset = 0;
    for (std::uint32_t i = 0; i < header.columns; ++i) {
        const utf_column& column = walk.column(i);
        if (i != 0)
            write_literal(",");
        write_view(column_line);
        write_literal("{\"name\":");
        write_text(column.name, column.name != nullptr ? std::strlen(column.name) : 0);
        if (differs[i]) {
            write_literal(",\"key\":");
            write_text(names[i].data(), names[i].size());
        }
        write_literal(",\"type\":");
        write_unsigned(column.type);
        write_literal(",\"storage\":");
        const char* storage = storage_name(column.type);
        write_bytes(storage, std::strlen(storage));
        write_literal(",\"code\":");
        write_unsigned(type_code(column.type));
        const std::uint8_t code = type_code(column.type);
        if (storage_class(column.type) == class_per_row) {
            write_literal(",\"row_offset\":");
            write_unsigned(row_offset);
            row_offset += value_width(code);
        } else if (storage_class(column.type) == class_constant) {
            write_literal(",\"value\":");
            reserve(value_room);
            // As a row has it.
            const utf_value& value = column.constant;
            switch (code) {
            case 0: case 1: unsigned_value(walk, i, value.u8); break;
            case 2: case 3: unsigned_value(walk, i, value.u16); break;
            case 4: case 5: signed_value(walk, i, static_cast<std::int32_t>(value.u32)); break;
            case 6: wide_value(walk, i, value.u64); break;
            case code_float: float_value(walk, i, value.f32); break;
            case code_string: {
                // Refused by the walk only in a row, so missing in a table without rows.
                const char* text = walk.strings.at(value.string_offset);
                write_text(text, text != nullptr ? std::strlen(text) : 0);
                break;
            }
            default:  // code_data, the only other code that a constant may have
                data_value(walk, i, value.data);
                if (value.data.size != 0)
                    walk_table(*this, {walk_scope::rows, nullptr, 0, all_rows, nullptr, budget}, walk.stream,
                               walk.data_position(value.data), walk.depth + 1, value.data.size);
                end_data_value(walk, i, value.data);
            }
        }
        write_literal("}");
    }
    write_view(lines ? "\n  ]" : "]");
    if (row_lines && walk.depth == 0) {
        write_literal("}\n");
    } else {
        write_view(field);
        write_literal("\"rows\":[");
    }

    // Each key as it stands before its value in a row.
    std::vector<std::string>& level = keys[static_cast<std::size_t>(walk.depth)];
    std::vector<kept_text>& kept = kept_keys[static_cast<std::size_t>(walk.depth)];
    level.resize(header.columns);
    kept.resize(header.columns);
    for (std::uint32_t i = 0; i < header.columns; ++i) {
        std::string& text = level[i];
        text.clear();
        if (i != 0)
            text += ',';
        text += '"';
        const auto* bytes = reinterpret_cast<const unsigned char*>(names[i].c_str());
        for (std::size_t at = 0; at < names[i].size();) {
            char piece[6];
            text.append(piece, static_cast<std::size_t>(put_escaped(piece, bytes, at) - piece));
        }
        text += "\":";
        keep_text(kept[i], 0, text.data(), text.size());
    }
    level_keys = kept.data();
}

void json_output::begin_row(const table_walk& walk, std::uint32_t row)
{
    rows[static_cast<std::size_t>(walk.depth)] = row;
    if (row != walk.first_row && !(row_lines && walk.depth == 0))
        write_literal(",");
    // Laid out, each of the named table's rows is a line.
    if (laid_out && walk.depth == 0)
        write_literal("\n    ");
    write_literal("{");
}

void json_output::write_key(const table_walk& walk, std::uint32_t index)
{
    const std::string& key = keys[static_cast<std::size_t>(walk.depth)][index];
    write_bytes(key.data(), key.size());
    reserve(value_room);
}

void json_output::wide_value(const table_walk&, std::uint32_t, std::uint64_t value)
{
    // Extraction's table.json is for editors too, and JavaScript, jq 1.6 and
    // spreadsheets read numbers as doubles: one past 2^53 comes through them
    // only as a string, which the packer takes.
    constexpr std::uint64_t exact_in_double = std::uint64_t{1} << 53;
    if (files.files != nullptr && value > exact_in_double) {
        write_literal("\"");
        write_unsigned(value);
        write_literal("\"");
        return;
    }
    static_assert(json_output::value_room >= 20);
    commit(put_unsigned(output_end(), value));
}

void json_output::float_value(const table_walk&, std::uint32_t, float value) { write_float(value); }

void json_output::text_value(const table_walk& walk, std::uint32_t index, const char* text)
{
    if (files.files != nullptr)
        files.text_cell(*files.files, walk, index, text);
    const auto copied = [](const char* t, std::size_t length) {
        return length <= string_table_slack && plain_short_text(t, length);
    };
    // The named table's texts are looked at once each; a nested table's each time.
    const std::uint8_t length_after =
        walk.depth == 0 ? named_texts.length_after(text, copied) : copied_texts{}.length_after(text, copied);
    if (length_after == copied_texts::not_copied) {
        write_text(text, std::strlen(text));
        return;
    }
    static_assert(json_output::value_room >= string_table_slack + 2);
    commit(put_quoted_short<string_table_slack>(output_end(), text, length_after - 1u));
}

void json_output::data_value(const table_walk& walk, std::uint32_t index, utf_data_cell cell)
{
    write_data_cell_head(cell);
    if (files.files != nullptr)
        write_file_key(files.write_cell(*files.files, walk, index, rows[static_cast<std::size_t>(walk.depth)], cell));
}

void json_output::end_data_value(const table_walk&, std::uint32_t, utf_data_cell) { write_literal("}"); }

void json_output::undefined_value(const table_walk&, std::uint32_t) { write_literal("null"); }

void json_output::end_row(const table_walk& walk, std::uint32_t)
{
    if (row_lines && walk.depth == 0)
        write_literal("}\n");
    else
        write_literal("}");
}

void json_output::close_table(const table_walk& walk)
{
    if (!(row_lines && walk.depth == 0)) {
        const bool lines = laid_out && walk.depth == 0;
        write_view(lines ? "\n  ]" : "]");
        if (files.files != nullptr)
            files.end_table(*files.files, walk, lines);
        write_view(lines ? "\n}" : "}");
    }
    leave_table(walk);
}

void write_document(json_output& out, std::FILE* stream, file_position offset, std::uint64_t first,
                    std::uint64_t count, bool range, std::FILE* target, const char* owner)
{
    out.range = range;
    expansion_budget budget = budget_for(stream);
    out.budget = &budget;
    begin(target, owner);
    walk_table(out, {walk_scope::rows, nullptr, first, count, nullptr, &budget}, stream, offset, 0);
    write_literal("\n");
    end();
}

} // namespace utf_json

void write_utf_json(std::FILE* stream, file_position offset, std::FILE* out)
{
    utf_json::json_output json;
    utf_json::write_document(json, stream, offset, 0, utf_walk::all_rows, false, out, __func__);
}

void write_utf_json_rows(std::FILE* stream, file_position offset, std::uint64_t first, std::uint64_t count,
                         std::FILE* out)
{
    utf_json::json_output json;
    utf_json::write_document(json, stream, offset, first, count, true, out, __func__);
}

void write_utf_json_text(std::FILE* out, const char* text)
{
    utf_output::begin(out, __func__);
    utf_json::write_text(text, text != nullptr ? std::strlen(text) : 0);
    utf_output::end();
}

void write_utf_summary_json(std::FILE* stream, const std::vector<utf_table_place>& tables, std::FILE* out)
{
    using namespace utf_output;
    begin(out, __func__);
    write_literal("[");
    std::string name;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const utf_header_summary summary = read_utf_summary(stream, tables[i].offset, name);
        if (i != 0)
            write_literal(",\n");
        write_literal("{\"offset\":");
        utf_json::write_unsigned(static_cast<std::uint64_t>(tables[i].offset));
        write_literal(",\"depth\":");
        utf_json::write_unsigned(static_cast<std::uint64_t>(tables[i].depth));
        write_literal(",\"name\":");
        utf_json::write_text(summary.table_name, std::strlen(summary.table_name));
        // The printed summary's fields and sizes, the sizes in 32 bits as it takes them.
        const struct {
            const char* key;
            std::uint32_t value;
        } facts[] = {{",\"size\":", summary.table_size},
                     {",\"schema_offset\":", summary.schema_offset},
                     {",\"schema_size\":", summary.rows_offset - summary.schema_offset},
                     {",\"rows_offset\":", summary.rows_offset},
                     {",\"rows_size\":", summary.string_table_offset - summary.rows_offset},
                     {",\"string_table_offset\":", summary.string_table_offset},
                     {",\"string_table_size\":", summary.data_offset - summary.string_table_offset},
                     {",\"data_offset\":", summary.data_offset},
                     {",\"data_size\":", summary.table_size - summary.data_offset},
                     {",\"columns\":", summary.columns},
                     {",\"rows\":", summary.rows},
                     {",\"row_width\":", summary.row_width}};
        for (const auto& fact : facts) {
            write_bytes(fact.key, std::strlen(fact.key));
            utf_json::write_unsigned(fact.value);
        }
        write_literal("}");
    }
    write_literal("]\n");
    end();
}
