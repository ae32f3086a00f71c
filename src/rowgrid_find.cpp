// The search: every cell of every table that the scan finds, matched against
// the value's text as the listing shows it, or against a number.
//
// The scan lists the file's tables first, with their paths; each table that
// lies in no data cell is then walked once, the tables in its data cells
// with it, each table searched once however many cells name it, as the scan
// walks them: a table that repeats its bytes costs what its bytes do.
#include "platform.h"
#include "rowgrid.h"
#include "rowgrid_json.h"
#include "rowgrid_output.h"
#include "rowgrid_table_path.h"
#include "rowgrid_text.h"
#include "rowgrid_walk.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using rowlens_platform::seek_position;
using rowlens_platform::tell_position;

namespace {

using namespace utf_walk;
using namespace utf_output;

// The number that --number compares: its integer, where it has one, and the
// float that a float column holds of it.
struct wanted_number {
    bool integral = false;
    bool negative = false;
    std::uint64_t magnitude = 0;
    float as_float = 0;

    bool equals(std::uint64_t value) const { return integral && !negative && value == magnitude; }
    bool equals(std::int32_t value) const
    {
        if (!integral)
            return false;
        return value < 0 ? negative && magnitude == 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(value))
                         : !negative && magnitude == static_cast<std::uint64_t>(value);
    }
};

wanted_number read_number(const char* text)
{
    wanted_number number;
    const char* digits = text;
    number.negative = *digits == '-';
    if (*digits == '-' || *digits == '+')
        ++digits;
    char* end = nullptr;
    errno = 0;
    const unsigned long long magnitude = *digits >= '0' && *digits <= '9' ? std::strtoull(digits, &end, 0) : 0;
    if (end != nullptr && end != digits && *end == '\0' && errno == 0) {
        number.integral = true;
        number.magnitude = magnitude;
        number.as_float = static_cast<float>(magnitude) * (number.negative ? -1.0f : 1.0f);
        return number;
    }
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || *text == '\0')
        die_message("--number takes a decimal, 0x hexadecimal or floating-point number");
    number.as_float = static_cast<float>(value);
    // A whole number written as a float (4410.0) is the integer as well.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 0x1p64) {
        number.integral = true;
        number.negative = value < 0;
        number.magnitude = static_cast<std::uint64_t>(std::fabs(value));
    }
    return number;
}

// What a table being searched keeps, one per depth.
struct level {
    const std::string* path = nullptr;  // null: none
    bool searched = true;               // false: searched before, where a cell named it first
    std::int64_t column = -1;           // the one column searched, or -1 for every one
    std::uint32_t row = 0;
    std::vector<std::string> keys;      // the columns' row keys, where the JSON form or --column wants them
    // What a regular expression made of each text of the table's string
    // table met so far: a table's texts recur from row to row, and a match
    // costs a hundred times what a look-up does.
    std::unordered_map<const char*, bool> matched;
};

struct find_output {
    static constexpr bool follows_nested = true;
    static constexpr bool repeats = false;
    static constexpr bool reads_texts = true;

    const utf_find_request* request;
    std::string_view pattern;
    std::regex expression;
    bool by_number = false;
    wanted_number number;
    // Whether the pattern can be in a number's text at all: most texts
    // searched for cannot, and their numbers are then not written out.
    bool in_decimal = false;
    bool in_hex = false;
    bool in_float = false;
    const std::unordered_map<file_position, const std::string*>* paths = nullptr;
    std::unordered_set<file_position> searched;
    level levels[max_nesting_depth + 1];
    std::uint64_t hits = 0;
    file_position size = 0;

    void open_table(const table_walk&) {}
    void no_table(const table_walk&) {}
    void begin_rows(const table_walk& walk)
    {
        level& at = levels[walk.depth];
        const auto path = paths->find(walk.table);
        at.path = path != paths->end() && !path->second->empty() ? path->second : nullptr;
        at.searched = searched.insert(walk.table).second;
        at.column = -1;
        at.keys.clear();
        at.matched.clear();
        if (request->json || !request->column.empty())
            at.keys = utf_json::column_keys(walk);
        if (!request->column.empty()) {
            const auto key = std::find(at.keys.begin(), at.keys.end(), request->column);
            at.searched = at.searched && key != at.keys.end();
            at.column = key - at.keys.begin();
        }
    }
    void begin_row(const table_walk& walk, std::uint32_t row) { levels[walk.depth].row = row; }
    void begin_cell(const table_walk&, std::uint32_t, std::uint32_t) {}

    bool wanted(const table_walk& walk, std::uint32_t index) const
    {
        const level& at = levels[walk.depth];
        return at.searched && (at.column < 0 || at.column == index);
    }

    bool matches(const char* text, std::size_t length) const
    {
        if (request->regex)
            return std::regex_search(text, text + length, expression);
        return std::string_view(text, length).find(pattern) != std::string_view::npos;
    }

    void unsigned_value(const table_walk& walk, std::uint32_t index, std::uint32_t value)
    {
        if (!wanted(walk, index))
            return;
        if (by_number ? number.equals(std::uint64_t{value}) : in_decimal && matches_shown(put_unsigned_32, value))
            tell(walk, index, [&] { utf_json::write_unsigned(value); }, [&](char* out) { return put_unsigned_32(out, value); });
    }
    void signed_value(const table_walk& walk, std::uint32_t index, std::int32_t value)
    {
        if (!wanted(walk, index))
            return;
        if (by_number ? number.equals(value) : in_decimal && matches_shown(put_decimal_32, value)) {
            const auto text = [&](char* out) { return put_decimal_32(out, value); };
            tell(walk, index, [&] { commit(text(reserve(11))); }, text);
        }
    }
    void wide_value(const table_walk& walk, std::uint32_t index, std::uint64_t value)
    {
        if (!wanted(walk, index))
            return;
        // The listing's "0x%" PRIx64.
        const auto text = [&](char* out) { return put_hex(put_literal(out, "0x"), value, 1); };
        if (by_number ? number.equals(value) : in_hex && matches_shown(text))
            tell(walk, index, [&] { utf_json::write_unsigned(value); }, text);
    }
    void float_value(const table_walk& walk, std::uint32_t index, float value)
    {
        if (!wanted(walk, index))
            return;
        const auto text = [&](char* out) { return out + format_utf_float(value, out); };
        if (by_number ? value == number.as_float : in_float && matches_shown(text))
            tell(walk, index, [&] { utf_json::write_float(value); }, text);
    }
    void text_value(const table_walk& walk, std::uint32_t index, const char* text)
    {
        if (!wanted(walk, index) || by_number)
            return;
        const std::size_t length = std::strlen(text);
        if (!request->regex ? !matches(text, length) : !matched_before(walk, text, length))
            return;
        tell(walk, index, [&] { utf_json::write_text(text, length); }, [&](char*) -> char* {
            write_literal("\"");
            write_shown(text, length);
            write_literal("\"");
            return nullptr;
        });
    }
    void data_value(const table_walk&, std::uint32_t, utf_data_cell) {}
    void end_data_value(const table_walk&, std::uint32_t, utf_data_cell) {}
    void undefined_value(const table_walk&, std::uint32_t) {}
    void end_row(const table_walk&, std::uint32_t) {}
    void close_table(const table_walk&) {}

    bool matched_before(const table_walk& walk, const char* text, std::size_t length)
    {
        const auto [known, added] = levels[walk.depth].matched.try_emplace(text, false);
        if (added)
            known->second = matches(text, length);
        return known->second;
    }

    // Whether the value's text as the listing writes it holds the pattern.
    template <class Write, class... Value>
    bool matches_shown(Write write, Value... value) const
    {
        char text[utf_float_text_size + 16];
        const char* end = write(text, value...);
        return matches(text, static_cast<std::size_t>(end - text));
    }

    // A text as the listing shows it: with its escapes where asked for.
    void write_shown(const char* text, std::size_t length) const
    {
        if (!request->escape || !utf_text::has_escapes(text, length)) {
            write_bytes(text, length);
            return;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(text);
        for (std::size_t i = 0; i < length;)
            commit(utf_text::put_shown_piece(reserve(utf_text::shown_piece_room), bytes, i, length));
    }

    // One hit's line: "FILE: 0xOFFSET PATH[ROW].COLUMN = VALUE", or its object.
    // The value's writers: its JSON form, and its text into room of the
    // float's size (or written on its own, returning null).
    template <class Json, class Text>
    void tell(const table_walk& walk, std::uint32_t index, Json json, Text text)
    {
        ++hits;
        const level& at = levels[walk.depth];
        const char* column = walk.column(index).name;
        if (request->json) {
            write_literal("{");
            if (request->file_name != nullptr) {
                write_literal("\"file\":");
                utf_json::write_text(request->file_name, std::strlen(request->file_name));
                write_literal(",");
            }
            write_literal("\"path\":");
            if (at.path == nullptr)
                write_literal("null");
            else
                utf_json::write_text(at.path->data(), at.path->size());
            write_literal(",\"offset\":");
            utf_json::write_unsigned(static_cast<std::uint64_t>(walk.table));
            write_literal(",\"row\":");
            utf_json::write_unsigned(at.row);
            write_literal(",\"column\":");
            utf_json::write_text(at.keys[index].data(), at.keys[index].size());
            write_literal(",\"value\":");
            json();
            write_literal("}\n");
            return;
        }
        if (request->file_name != nullptr) {
            write_shown(request->file_name, std::strlen(request->file_name));
            write_literal(": ");
        }
        commit(put_hex(put_literal(reserve(18), "0x"), static_cast<std::uint64_t>(walk.table),
                       utf_scan_offset_digits(size)));
        write_literal(" ");
        if (at.path == nullptr)
            write_literal("-");
        else
            write_shown(at.path->data(), at.path->size());
        commit(put_literal(put_unsigned_32(put_literal(reserve(12), "["), at.row), "]."));
        std::string escaped;
        utf_table_paths::append_escaped(escaped, column);
        write_shown(escaped.data(), escaped.size());
        write_literal(" = ");
        char* const room = reserve(utf_float_text_size + 16);
        char* const end = text(room);
        if (end != nullptr)
            commit(end);
        write_literal("\n");
    }
};

} // namespace

std::uint64_t find_utf(std::FILE* stream, const utf_find_request& request, std::FILE* out)
{
    const std::vector<utf_found_table> tables = list_utf_tables(stream);
    std::unordered_map<file_position, const std::string*> paths;
    for (const utf_found_table& table : tables)
        paths.emplace(table.offset, &table.path);
    auto search = std::make_unique<find_output>();
    find_output& find = *search;
    find.request = &request;
    find.paths = &paths;
    find.pattern = request.pattern;
    find.by_number = request.number != nullptr;
    if (find.by_number)
        find.number = read_number(request.number);
    if (request.regex && !find.by_number) {
        try {
            find.expression = std::regex(request.pattern, std::regex::extended | std::regex::nosubs);
        } catch (const std::regex_error& error) {
            die_message((std::string("--find-re: ") + error.what()).c_str());
        }
    }
    // The characters of the numbers' texts: decimal digits and a sign; "0x"
    // and lowercase hex digits; a float's point, "inf" and "nan".
    const auto only = [&](const char* characters) {
        return request.regex || request.pattern.find_first_not_of(characters) == std::string::npos;
    };
    find.in_decimal = only("0123456789-");
    find.in_hex = only("0123456789abcdefx");
    find.in_float = only("0123456789-.infa");
    if (seek_position(stream, 0, SEEK_END) != 0)
        die_errno("fseek");
    find.size = tell_position(stream);
    walked_tables walked;
    begin(out, __func__);
    for (const utf_found_table& table : tables)
        if (table.depth == 0)
            walk_table(find, {walk_scope::rows, nullptr, 0, all_rows, &walked}, stream, table.offset, 0);
    end();
    return find.hits;
}
