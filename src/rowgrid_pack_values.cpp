/*
 * Turns the JSON's scalars into the values a table stores, and completes a table's columns once
 * they are read. Each check returns a refusal, which is empty on success, and leaves it to the
 * caller to add the place and report it. scalar_value picks the conversion by column type:
 * integers go through integer_value, floats through float_bits, and texts through check_text.
 * complete_column checks one column by itself, while complete_columns works on the whole list,
 * fixing row keys, row offsets and the order of the schema's texts.
 */
#include "rowgrid_pack_values.h"

#include "rowgrid_json.h"
#include "rowgrid_pack_files.h"
#include "rowgrid_format.h"


#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace utf_pack {

namespace {

using namespace utf_format;

refusal out_of_range(const char* range) { return std::string("out of range for its type (") + range + ")"; }

// An integer as a number, or written as a decimal string: tools that read
// JSON numbers as doubles (JavaScript, jq 1.6, spreadsheets) round
// 9007199254740993 to 9007199254740992, but keep a string. A number whose
// digits pass 64 bits comes as a real with its text. False, with the
// refusal, when the scalar is no integer or out of any integer's range.
bool integer_of(const scalar& v, const char* range, scalar& integer, refusal& why)
{
    if (v.what == scalar::kind::natural || v.what == scalar::kind::negative) {
        integer = v;
        return true;
    }
    if (v.what != scalar::kind::string && v.what != scalar::kind::real) {
        why = std::string("must be a number (") + range + ")";
        return false;
    }
    const std::string_view text = v.text;
    const bool minus = text.starts_with('-');
    const char* first = text.data() + (minus ? 1 : 0);
    const char* last = text.data() + text.size();
    // Refuses an empty text, a lone minus, a plus sign, spaces, fractions and exponents, so a real
    // such as 1.0 is no integer even though its value is whole.
    if (first == last || !std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) {
        why = std::string(v.what == scalar::kind::real ? "not an integer (" : "must be a number (") + range + ")";
        return false;
    }
    std::uint64_t magnitude = 0;
    // from_chars reports a magnitude past 64 bits, such as 18446744073709551616. A negative may
    // reach 2^63 exactly, the magnitude of the lowest 64-bit integer.
    if (std::from_chars(first, last, magnitude).ec != std::errc{} ||
        (minus && magnitude > std::uint64_t{1} << 63)) {
        why = out_of_range(range);
        return false;
    }
    integer = {scalar::kind::natural, 0, magnitude};
    if (minus && magnitude != 0)
        integer = {scalar::kind::negative, static_cast<std::int64_t>(0 - magnitude)};
    return true;
}

// The text as written, read straight to single precision (through a double
// the value would be rounded twice), correctly rounded. What from_chars
// leaves to its caller, a value beyond a float's range at either end, the C
// library rounds, as it did for every text before: to a subnormal or zero, or
// to infinity. A C++ library without from_chars of floats has the C
// library's alone.
float float_of_text(std::string_view text)
{
#ifdef __cpp_lib_to_chars
    float number = 0;
    const char* const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, number);
    // A result counts only if the whole text was used; anything else goes on to strtof. 1e-50 is
    // out of from_chars' range, for instance, and becomes 0 there.
    if (error == std::errc{} && end == last)
        return number;
#endif
    // strtof needs a terminating zero, which a string_view does not promise.
    const std::string terminated(text);
    return std::strtof(terminated.c_str(), nullptr);
}

// Gives the float's bit pattern in the low 32 bits of value: 1.0 becomes 0x3f800000. Integers are
// rounded to the nearest float without a report, so 16777217 is stored as 16777216.
refusal float_bits(const scalar& v, std::uint64_t& value)
{
    constexpr const char* not_a_float = "a float must be a number or one of \"inf\", \"-inf\", \"nan\", \"-nan\"";
    float number = 0;
    switch (v.what) {
    case scalar::kind::natural: number = static_cast<float>(v.natural); break;
    case scalar::kind::negative: number = static_cast<float>(v.negative); break;
    case scalar::kind::real:
        number = float_of_text(v.text);
        // Only a number too large for a float gets here as infinity, such as 1e39. An intended
        // infinity is written as a word, and the integer kinds need no such test, since 64 bits
        // fit well within a float's range.
        if (std::isinf(number))
            return "out of range for a single-precision float";
        break;
    case scalar::kind::string: {
        // The words map straight to bits, so that the sign of a nan does not depend on how a
        // library makes one.
        static const std::pair<const char*, std::uint32_t> words[] = {
            {"inf", 0x7f800000}, {"-inf", 0xff800000}, {"nan", 0x7fc00000}, {"-nan", 0xffc00000}};
        for (const auto& [word, bits] : words)
            if (v.text == word) {
                value = bits;
                return {};
            }
        return not_a_float;
    }
    default: return not_a_float;
    }
    std::uint32_t bits = 0;
    std::memcpy(&bits, &number, sizeof bits);
    value = bits;
    return {};
}

} // namespace

// Takes an int, so that -1 can stand for any character that is not a digit in either case.
int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

refusal integer_value(const scalar& given, const integer_range& range, std::uint64_t& value)
{
    // A scalar that already fits is done here. Otherwise it is brought to an integer and tried
    // again, so a number out of range and a decimal text out of range end in the same report.
    if (integer_in_range(given, range, value))
        return {};
    scalar v{scalar::kind::null};
    refusal why;
    if (!integer_of(given, range.text, v, why))
        return why;
    if (!integer_in_range(v, range, value))
        return out_of_range(range.text);
    return {};
}

refusal natural_value(const scalar& v, std::uint64_t max, const char* range, std::uint64_t& value)
{
    return integer_value(v, {0, max, range}, value);
}

refusal scalar_value(std::uint8_t type, const scalar& v, cell_value& value)
{
    // Tested before the type code, because an undefined column stores no value whatever its code
    // is. value is left untouched.
    if (storage_class(type) == class_undefined) {
        if (v.what != scalar::kind::null)
            return "an undefined column's value must be null";
        return {};
    }
    switch (type_code(type)) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6:
        return integer_value(v, integer_ranges[type_code(type)], value.bits);
    case code_float: return float_bits(v, value.bits);
    case code_string:
        if (v.what != scalar::kind::string)
            return not_a_text;
        // The text is stored before it is checked, so value may be used only when the refusal is
        // empty.
        value.text = v.text;
        return check_text(value.text);
    default: return "a data cell must be an object with \"size\" and \"table\" or \"file\"";
    }
}

// A zero byte would cut the text short for whoever reads the table, so "ab\0cd" would come back as
// "ab".
refusal check_text(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return "a text holds a zero byte, which ends a text in the string table";
    return {};
}

refusal text_of_hex(std::string_view hex, std::string& text)
{
    const refusal why = bytes_of_hex(hex, text);
    return why.empty() ? check_text(text) : why;
}

// Two digits make a byte: "4a" gives 4 << 4 | 10 = 0x4a. An empty text gives no bytes and is no
// error. After a bad digit, text holds only the part decoded so far.
refusal bytes_of_hex(std::string_view hex, std::string& text)
{
    if (hex.size() % 2 != 0)
        return "\"bytes\" must hold an even count of hexadecimal digits";
    text.assign(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int high = hex_digit(hex[2 * i]);
        const int low = hex_digit(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return "\"bytes\" must hold hexadecimal digits only";
        text[i] = static_cast<char>(high << 4 | low);
    }
    return {};
}

refusal digest_of_hex(std::string_view hex, std::uint64_t& digest)
{
    digest = 0;
    for (const char c : hex)
        digest = digest << 4 | static_cast<std::uint64_t>(hex_digit(c) & 0x0f);
    if (hex.size() != 16 || !std::all_of(hex.begin(), hex.end(), [](char c) { return hex_digit(c) >= 0; }))
        return "must be a string of 16 hexadecimal digits";
    return {};
}

refusal complete_column(const column_entry& e)
{
    if (!e.has_name)
        return "missing key \"name\"";
    if (!e.has_type)
        return "missing key \"type\"";
    // Indexed by storage class: 1, 3 and 5 have names. "storage" and "code" may be left out; if
    // given, they must agree with what "type" already says.
    static const char* const storage_names[16] = {nullptr, "undefined", nullptr, "constant", nullptr, "per-row"};
    if (e.has_storage && e.storage != storage_names[storage_class(e.type)])
        return "\"storage\" " + quoted_text(e.storage) + " disagrees with \"type\" " +
               std::to_string(e.type) + ", which is authoritative";
    if (e.has_code && e.code != type_code(e.type))
        return "\"code\" " + std::to_string(e.code) + " disagrees with \"type\" " + std::to_string(e.type) +
               ", which is authoritative";
    // Only a constant column keeps its value in the schema, so only there is a missing one an
    // error.
    if (storage_class(e.type) == class_constant && !e.has_value)
        return "missing key \"value\"";
    return {};
}

// To be called once for a table: the row width, keys and text columns are added to, not reset.
// member is set only when the fault lies in one column's "key".
refusal complete_columns(table_build& t, std::string& member)
{
    if (t.columns.size() > max_16)
        return std::to_string(t.columns.size()) + " columns, more than the format's 65535";
    std::unordered_set<std::string> taken;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        column_entry& c = t.columns[i];
        std::string key = utf_json::row_key(c.name.c_str(), static_cast<std::uint32_t>(i), taken);
        // Each key is made with the earlier ones known, so the columns must be taken in order;
        // another order could give different keys.
        taken.insert(key);
        // Without a "key" the rows are expected under the key as made here.
        if (c.has_key && c.key != key) {
            member = "[" + std::to_string(i) + "].key";
            return "the rows' key of this column is " + quoted_text(key) + ", made from the names";
        }
        c.row_key = key;
        t.keys.emplace(key, static_cast<std::uint32_t>(i));
        if (storage_class(c.type) == class_per_row) {
            // The offset is the width so far, taken before the column's own is added: per-row
            // widths of 4, 2 and 4 give offsets 0, 4 and 6 and a row of 10 bytes. Other columns
            // take no room in the row.
            c.row_offset = static_cast<std::size_t>(t.row_width);
            t.row_width += value_width(type_code(c.type));
            if (type_code(c.type) == code_string) {
                // Numbers the per-row text columns by themselves: if columns 1 and 3 are such,
                // they get 0 and 1, and text_columns maps these back to 1 and 3.
                c.text_ordinal = static_cast<std::uint32_t>(t.text_columns.size());
                t.text_columns.push_back(static_cast<std::uint32_t>(i));
            }
        }
    }
    if (t.row_width > max_16)
        return "a row width of " + std::to_string(t.row_width) + " bytes, more than the format's 65535";
    // The texts of the schema, in the layout's order, before the rows'.
    t.name_first = t.has_name;
    if (t.has_name)
        t.strings.add(t.name, t.place);
    // Each column's name is followed at once by its constant text, if it has one. These calls set
    // the order in the string table, so they must not be split into two passes.
    for (column_entry& c : t.columns) {
        c.name_text = t.strings.add(c.name, t.place);
        if (storage_class(c.type) == class_constant && type_code(c.type) == code_string)
            c.constant_text = t.strings.add(c.value.text, t.place);
    }
    // One place for each per-row text column, addressed by its text_ordinal, so it can be sized
    // only once all columns have been numbered.
    t.early_texts.resize(t.text_columns.size());
    t.has_columns = true;
    return {};
}

} // namespace utf_pack
