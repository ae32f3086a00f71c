// The listing: the indented text form of a table, written as the walk goes.
// Each writer names the printf format that it stands for.
#include "rowgrid_listing.h"
#include "rowgrid.h"
#include "rowgrid_output.h"
#include "rowgrid_text.h"
#include "rowgrid_walk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace utf_output;
using namespace utf_text;
using namespace utf_walk;

bool escape_controls = false;

// The spaces that "%*s" writes for an empty text: a negative width is a
// field width of its magnitude.
std::uint64_t field_width(int width)
{
    return width < 0 ? 0 - static_cast<std::uint64_t>(width) : static_cast<std::uint64_t>(width);
}

// "%*s" with an empty text.
void list_indent(int width)
{
    constexpr std::size_t run = 32;
    std::uint64_t count = field_width(width);
    while (count > run) {
        std::memset(reserve(run), ' ', run);
        held.used += run;
        count -= run;
    }
    // A whole run is written, whatever part of it the width takes.
    std::memset(reserve(run), ' ', run);
    held.used += static_cast<std::size_t>(count);
}


void list_escaped(const char* text, std::size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < length;)
        commit(put_shown_piece(reserve(shown_piece_room), bytes, i, length));
}

// "%s"
void list_text(const char* text)
{
    const std::size_t length = std::strlen(text);
    if (escape_controls && has_escapes(text, length))
        list_escaped(text, length);
    else
        write_bytes(text, length);
}

// The room that a column line's value takes at most, but for a text: the
// head of the line reserves it, so that the value writers need not.
constexpr std::size_t value_room = utf_float_text_size + 1;

// "\"%s\"\n" of a text in the walk's string table, where it fits the line's
// room; false otherwise, having written nothing.
bool list_short_string(const char* text, std::size_t length)
{
    if (length > string_table_slack || escape_controls)
        return false;
    static_assert(string_table_slack + 3 <= value_room);
    char* const end = put_quoted_short<string_table_slack>(output_end(), text, length);
    *end = '\n';
    commit(end + 1);
    return true;
}

// The same for any text.
void list_long_string(const char* text, std::size_t length)
{
    if (length + 3 > sizeof held.bytes || escape_controls) {
        write_literal("\"");
        list_text(text);
        write_literal("\"\n");
        return;
    }
    char* out = reserve(length + 3);
    *out++ = '"';
    std::memcpy(out, text, length);
    commit(put_literal(out + length, "\"\n"));
}

// "%d\n" of a byte: the line feed that follows its digits in the table.
void list_byte(std::uint8_t value) { commit(put_byte(output_end(), value) + 1); }

// "%d\n"
void list_number(std::int32_t value)
{
    char* const out = put_decimal_32(output_end(), value);
    *out = '\n';
    commit(out + 1);
}

void list_number(std::uint16_t value)
{
    char* const out = put_unsigned_below_10_8(output_end(), value);
    *out = '\n';
    commit(out + 1);
}

// "0x%" PRIx64 "\n"
void list_hex_number(std::uint64_t value)
{
    char* const out = put_hex(put_literal(output_end(), "0x"), value, 1);
    *out = '\n';
    commit(out + 1);
}

// "%f\n"
void list_float(float number)
{
    char* const out = output_end();
    char* const end = out + format_utf_float(number, out);
    *end = '\n';
    commit(end + 1);
}

// "[0x%08x] (size 0x%08x)\n"
void list_data_cell(utf_data_cell cell)
{
    char* out = put_hex_32(put_literal(output_end(), "[0x"), cell.offset);
    out = put_hex_32(put_literal(out, "] (size 0x"), cell.size);
    commit(put_literal(out, ")\n"));
}

// "%08x %02x "
char* put_offset_and_type(char* out, std::uint32_t offset, std::uint8_t type)
{
    out = put_hex_32(out, offset);
    *out++ = ' ';
    out = put_hex_byte(out, type);
    *out++ = ' ';
    return out;
}

// "%08x %02x %s = ": a column line after its indent, up to its value.
void list_column_head(std::uint32_t offset, std::uint8_t type, const char* name)
{
    commit(put_offset_and_type(reserve(12), offset, type));
    list_text(name);
    write_literal(" = ");
}

// What a column line writes between " = " and its value: "constant " for a
// constant, then "type 2 " for an integer of the second kind, both before the
// value is read.
char* put_value_prefix(char* out, std::uint8_t type)
{
    const std::uint8_t storage = storage_class(type);
    if (storage == class_constant)
        out = put_literal(out, "constant ");
    if ((storage == class_constant || storage == class_per_row) && second_kind(type_code(type)))
        out = put_literal(out, "type 2 ");
    return out;
}

// "%s[%u] = {\n": a row's first line after its indent.
void list_row_head(const char* name, std::uint32_t row)
{
    list_text(name);
    char* const out = put_unsigned_32(put_literal(reserve(27), "["), row);
    commit(put_literal(out, "] = {\n"));
}

// A column line's head, and whether it is the whole line: an undefined
// column's, its "UNDEFINED\n" included.
struct kept_head : kept_text {
    bool whole_line;
};

// The room of a column line with a kept head.
constexpr std::size_t kept_line_room = sizeof(kept_text::text) + value_room;
// The room of a row's first line with a kept head: the index and "] = {\n".
constexpr std::size_t row_head_room = sizeof(kept_text::text) + 16 + 6;
// The most that a row reserves at its start.
constexpr std::uint64_t most_row_room = 16 * 1024;

// What one level of nesting keeps: the column lines' heads (the line up to
// its value, indent included, as the walk lists it in every row), and the
// start of a row's first line and the row's last line.
struct kept_level {
    malloc_ptr<kept_head> heads;
    std::uint32_t head_capacity;
    kept_text row_head;  // up to the row's index: "  Name["
    kept_text row_end;   // "  }\n"
    // The most that a row's lines take where every text of the level is
    // kept, but for long texts and nested tables, after which it is reserved
    // again: reserved at the row's start, so that the column lines' heads
    // need not. 0 where some text is not kept.
    std::uint32_t row_room;
    // The decimal digits of the last row index listed at this level, in
    // digits[first, 16): the next row's are counted up from them. The rest
    // of the array is room for a copy of 16 bytes from first.
    char digits[32];
    std::uint32_t first;
    std::uint32_t next_row;  // whose digits one step counts up to; 0: none listed
};

// The digits of row in the level's counter: one step up from the last row's
// where row follows it.
void count_row(kept_level& level, std::uint32_t row)
{
    char* const digits = level.digits;
    if (row != level.next_row || row == 0) {
        level.first = static_cast<std::uint32_t>(put_digits_before_32(digits + 16, row) - digits);
    } else {
        std::uint32_t at = 15;
        while (digits[at] == '9')
            digits[at--] = '0';
        if (at < level.first) {
            digits[at] = '1';
            level.first = at;
        } else {
            ++digits[at];
        }
    }
    level.next_row = row + 1;
}

struct listing_output {
    static constexpr bool follows_nested = true;
    int indent;  // of the named table; each nested level lists 4 deeper
    // Each level's texts, reused from table to table.
    kept_level levels[max_nesting_depth + 1];
    kept_level* level = nullptr;  // the level of the table being listed
    kept_head* heads = nullptr;   // its column heads
    bool rows_reserved = false;   // its row_room is not 0: every head is kept

    // The texts of the table being listed are the level's.
    void enter_level(kept_level& entered)
    {
        level = &entered;
        heads = entered.heads.get();
        rows_reserved = entered.row_room != 0;
    }

    int indent_of(const table_walk& walk) const { return indent + 4 * walk.depth; }

    void open_table(const table_walk& walk)
    {
        list_indent(indent_of(walk));
        write_literal("{\n");
    }

    // A nested table's listing ends: the enclosing table's texts are the
    // current ones again.
    void leave_table(const table_walk& walk)
    {
        if (walk.depth > 0)
            enter_level(levels[walk.depth - 1]);
    }

    void no_table(const table_walk& walk)
    {
        list_indent(indent_of(walk) + 2);
        char* const out =
            put_hex(put_literal(reserve(37), "not a @UTF table at "), static_cast<std::uint64_t>(walk.table), 8);
        *out = '\n';
        commit(out + 1);
        list_indent(indent_of(walk));
        write_literal("}\n");
        leave_table(walk);
    }

    // Makes the texts that every row lists, where they fit a kept_text.
    // Columns without a name keep no head, nor a table without one its row
    // head: their line ends the walk where it is listed.
    void begin_rows(const table_walk& walk)
    {
        level = &levels[walk.depth];
        const std::uint32_t count = walk.header.columns;
        if (level->head_capacity < count || level->heads == nullptr) {
            resize_block(level->heads, count == 0 ? 1 : count, "analyze_utf");
            level->head_capacity = count;
        }
        heads = level->heads.get();
        const std::uint64_t spaces = field_width(indent_of(walk) + 4);
        std::uint32_t offset = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const utf_column& column = walk.column(i);
            kept_head& head = heads[i];
            head.length = 0;
            head.whole_line = false;
            const std::uint32_t at = offset;  // where the column's value lies in every row
            if (storage_class(column.type) == class_per_row)
                offset += value_width(type_code(column.type));
            if (column.name == nullptr)
                continue;
            const std::size_t name_length = std::strlen(column.name);
            if (spaces + 12 + name_length + 3 + 16 > sizeof head.text)
                continue;
            const bool undefined = storage_class(column.type) == class_undefined;
            if (escape_controls && has_escapes(column.name, name_length))
                continue;
            char line[sizeof head.text];
            char* out = put_offset_and_type(line, at, column.type);
            std::memcpy(out, column.name, name_length);
            out = put_value_prefix(put_literal(out + name_length, " = "), column.type);
            if (undefined)
                out = put_literal(out, "UNDEFINED\n");
            keep_text(head, spaces, line, static_cast<std::size_t>(out - line));
            head.whole_line = undefined && head.length != 0;
        }
        const std::uint64_t row_spaces = field_width(indent_of(walk) + 2);
        keep_text(level->row_end, row_spaces, "}\n", 2);
        const char* name = walk.strings.at(walk.header.name_offset);
        level->row_head.length = 0;
        const std::size_t name_length = name != nullptr ? std::strlen(name) : 0;
        if (name != nullptr && !(escape_controls && has_escapes(name, name_length)) &&
            row_spaces + name_length + 1 <= sizeof level->row_head.text) {
            char line[sizeof level->row_head.text];
            std::memcpy(line, name, name_length);
            line[name_length] = '[';
            keep_text(level->row_head, row_spaces, line, name_length + 1);
        }
        // The row's room, where every text is kept and the room fits.
        const std::uint64_t room = row_head_room + std::uint64_t{count} * kept_line_room + sizeof(kept_text::text);
        bool all_kept = level->row_head.length != 0 && level->row_end.length != 0 && room <= most_row_room;
        for (std::uint32_t i = 0; i < count && all_kept; ++i)
            all_kept = heads[i].length != 0;
        level->row_room = all_kept ? static_cast<std::uint32_t>(room) : 0;
        enter_level(*level);
    }

    void begin_row(const table_walk& walk, std::uint32_t row)
    {
        const kept_text& head = level->row_head;
        if (head.length == 0) {
            list_indent(indent_of(walk) + 2);
            list_row_head(text_at(walk.strings, walk.header.name_offset), row);
            return;
        }
        reserve(std::max<std::size_t>(level->row_room, row_head_room));
        put_kept(head);
        kept_level& counter = *level;
        count_row(counter, row);
        char* const out = held.bytes + held.used;
        std::memcpy(out, counter.digits + counter.first, 16);
        commit(put_literal(out + (16 - counter.first), "] = {\n"));
    }

    // Inlined into the walk's loop, but for a head that is not kept.
    [[gnu::always_inline]] void begin_cell(const table_walk& walk, std::uint32_t index, std::uint32_t offset)
    {
        const kept_head& head = heads[index];
        if (rows_reserved) {
            put_kept(head);
        } else if (head.length != 0) {
            write_kept(head, value_room);
        } else {
            list_column_line_head(walk, index, offset);
        }
    }

    [[gnu::noinline]] void list_column_line_head(const table_walk& walk, std::uint32_t index, std::uint32_t offset)
    {
        const utf_column& column = walk.column(index);
        list_indent(indent_of(walk) + 4);
        list_column_head(offset, column.type, name_of(column));
        char* const out = reserve(16 + value_room);
        commit(put_value_prefix(out, column.type));
    }

    void unsigned_value(const table_walk&, std::uint32_t, std::uint8_t value) { list_byte(value); }
    void unsigned_value(const table_walk&, std::uint32_t, std::uint16_t value) { list_number(value); }
    void signed_value(const table_walk&, std::uint32_t, std::int32_t value) { list_number(value); }
    void wide_value(const table_walk&, std::uint32_t, std::uint64_t value) { list_hex_number(value); }
    void float_value(const table_walk&, std::uint32_t, float value) { list_float(value); }
    void text_value(const table_walk&, std::uint32_t, const char* text)
    {
        const std::size_t length = std::strlen(text);
        if (list_short_string(text, length))
            return;
        list_long_string(text, length);
        reserve(level->row_room);
    }
    void data_value(const table_walk&, std::uint32_t, utf_data_cell cell) { list_data_cell(cell); }
    // After a nested table's lines, the rest of the row needs its room again.
    void end_data_value(const table_walk&, std::uint32_t, utf_data_cell cell)
    {
        if (cell.size != 0)
            reserve(level->row_room);
    }
    void undefined_value(const table_walk&, std::uint32_t index)
    {
        if (!heads[index].whole_line)
            commit(put_literal(output_end(), "UNDEFINED\n"));
    }

    void end_row(const table_walk& walk, std::uint32_t)
    {
        const kept_text& end = level->row_end;
        if (end.length != 0) {
            write_kept(end, 0);
            return;
        }
        list_indent(indent_of(walk) + 2);
        write_literal("}\n");
    }

    void close_table(const table_walk& walk)
    {
        list_indent(indent_of(walk));
        write_literal("}\n");
        leave_table(walk);
    }
};

} // namespace

namespace utf_walk {

utf_walk_result list_table(std::FILE* stream, file_position offset, int indent, const walk_plan& plan,
                           const char* owner)
{
    listing_output out{};
    out.indent = indent;
    expansion_budget budget = budget_for(stream);
    walk_plan bounded = plan;
    bounded.budget = &budget;
    begin(stdout, owner);
    const utf_walk_result result = walk_table(out, bounded, stream, offset, 0);
    end();
    return result;
}

} // namespace utf_walk

void list_utf_rows(std::FILE* stream, file_position offset, std::uint64_t first, std::uint64_t count)
{
    utf_walk::list_table(stream, offset, 0, {utf_walk::walk_scope::rows, nullptr, first, count}, __func__);
}

void set_utf_listing_escapes(bool on) { escape_controls = on; }

std::string escape_utf_text(const char* text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const std::size_t length = std::strlen(text);
    std::string shown;
    shown.reserve(length);
    for (std::size_t i = 0; i < length;) {
        char piece[shown_piece_room];
        shown.append(piece, static_cast<std::size_t>(put_shown_piece(piece, bytes, i, length) - piece));
    }
    return shown;
}

void print_indent(std::FILE* stream, int width)
{
    std::fprintf(stream, "%*s", width, "");
}

namespace {

// "%" PRIu64 of the whole part of a float of 2^40 or more, mantissa *
// 2^exponent: up to 128 bits, in 32-bit limbs from the lowest, turned into
// parts of eight digits from the last one on. Kept out of the common path,
// whose registers would go to its arrays.
[[gnu::noinline]] char* put_huge_whole(char* out, std::uint64_t mantissa, int exponent)
{
    std::uint32_t limbs[5] = {};
    const std::uint64_t shifted = mantissa << (exponent % 32);
    limbs[exponent / 32] = static_cast<std::uint32_t>(shifted);
    limbs[exponent / 32 + 1] = static_cast<std::uint32_t>(shifted >> 32);
    std::uint32_t parts[5];  // 2^128 has 39 digits
    int count = 0;
    for (bool more = true; more;) {
        std::uint64_t rest = 0;
        more = false;
        for (int i = 4; i >= 0; --i) {
            const std::uint64_t current = rest << 32 | limbs[i];
            limbs[i] = static_cast<std::uint32_t>(current / 100000000);
            rest = current % 100000000;
            more = more || limbs[i] != 0;
        }
        parts[count++] = static_cast<std::uint32_t>(rest);
    }
    out = put_unsigned_below_10_8(out, parts[--count]);
    while (count > 0) {
        store_text<8>(out, eight_digits(parts[--count]));
        out += 8;
    }
    return out;
}

} // namespace

std::size_t format_utf_float(float number, char* text)
{
    const auto bits = std::bit_cast<std::uint32_t>(number);
    const std::uint32_t exponent_field = bits >> 23 & 0xff;
    // The sign of every negative number, also of one that rounds to zero, as
    // printf has it; the digits are written over it when there is none.
    *text = '-';
    char* out = text + (bits >> 31);
    if (exponent_field == 0xff) {
        // Not left to printf: whether a NaN shows its sign is the C library's
        // choice (glibc's "-nan", mingw-w64's "nan").
        std::memcpy(out, (bits & 0x7fffff) != 0 ? "nan" : "inf", 3);
        return static_cast<std::size_t>(out + 3 - text);
    }
    // The value is mantissa * 2^exponent.
    // The implicit bit, 1 but for a zero exponent, by arithmetic: a branch
    // on it would be guessed wrong where zeros and other numbers mix.
    const std::uint32_t normal = (exponent_field + 0xff) >> 8;
    const std::uint64_t mantissa = (bits & 0x7fffff) | normal << 23;
    const int exponent = static_cast<int>(exponent_field) - static_cast<int>(normal) - 149;
    std::uint32_t fraction = 0;  // in millionths
    if (exponent < 0) {
        // The value in millionths, mantissa * 10^6 / 2^shift, rounded to
        // nearest, ties to even. Beyond a shift of 44 it is below half a
        // millionth, since mantissa * 10^6 < 2^44, and rounds to 0 as at 45:
        // the shift is at most 45, by arithmetic, since zeros are common.
        const int beyond = -exponent - 45;
        const int shift = 45 + (beyond & (beyond >> 31));
        const std::uint64_t scaled = mantissa * 1000000;
        const std::uint64_t truncated = scaled >> shift;
        const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        const auto up = static_cast<std::uint64_t>(rest > half) | (static_cast<std::uint64_t>(rest == half) & truncated);
        const std::uint64_t millionths = truncated + (up & 1);
        // Below 2^24: a whole part of at most 8 digits.
        out = put_unsigned_below_10_8(out, static_cast<std::uint32_t>(millionths / 1000000));
        fraction = static_cast<std::uint32_t>(millionths % 1000000);
    } else if (exponent < 40) {
        out = put_unsigned(out, mantissa << exponent);
    } else {
        out = put_huge_whole(out, mantissa, exponent);
    }
    // ".%06u": the text of 8 digits, "00" and the six, less its first "0"
    // and its second made the point: 7 characters in an 8-byte store, one
    // byte past the text.
    store_text<8>(out, (eight_digits(fraction) >> 8) - ('0' - '.'));
    return static_cast<std::size_t>(out + 7 - text);
}
