// The document's values and columns as the table model has them: scalars
// as values of a column's type, texts, and a column's members checked once
// its object ends. Each gives its result, or why the input is refused, which
// the reader reports at its place.
#ifndef ROWLENS_ROWGRID_PACK_VALUES_H
#define ROWLENS_ROWGRID_PACK_VALUES_H

#include "rowgrid_pack_model.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace utf_pack {

// A JSON scalar as the parser delivers it.
struct scalar {
    enum class kind { null, boolean, negative, natural, real, string } what;
    std::int64_t negative = 0;
    std::uint64_t natural = 0;
    std::string_view text = {};  // a string, or a real's text as written
};

// Why a scalar or a text is refused; empty when it is not.
using refusal = std::string;

// The values of an integer type, and their text for a refusal.
struct integer_range {
    std::int64_t low;
    std::uint64_t high;
    const char* text;
};

// The integer type codes' ranges, 0 to 6.
inline constexpr integer_range integer_ranges[] = {
    {0, 0xff, "0 to 255"},
    {0, 0xff, "0 to 255"},
    {0, max_16, "0 to 65535"},
    {0, max_16, "0 to 65535"},
    {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "-2147483648 to 2147483647"},
    {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "-2147483648 to 2147483647"},
    {0, none, "0 to 18446744073709551615"},
};

// An integer number within the range, as a row stores it: a negative one,
// which only a 32-bit range holds, as its 32 bits. The quick path of
// integer_value, for a number of a row.
inline bool integer_in_range(const scalar& v, const integer_range& range, std::uint64_t& value)
{
    if (v.what == scalar::kind::natural && v.natural <= range.high) {
        value = v.natural;
        return true;
    }
    if (v.what == scalar::kind::negative && v.negative >= range.low) {
        value = static_cast<std::uint32_t>(static_cast<std::int32_t>(v.negative));
        return true;
    }
    return false;
}

// An integer within the range: a number, or a decimal string.
refusal integer_value(const scalar& v, const integer_range& range, std::uint64_t& value);

// An integer from 0 to max; range is max's text, for the refusal.
refusal natural_value(const scalar& v, std::uint64_t max, const char* range, std::uint64_t& value);

// A scalar of a type other than the data cell's.
refusal scalar_value(std::uint8_t type, const scalar& v, cell_value& value);

// A hexadecimal digit's value, or -1.
int hex_digit(int c);

// A text of the string table: none holds a zero byte.
refusal check_text(std::string_view text);

// The bytes that a string of hexadecimal digits gives, zero bytes too.
refusal bytes_of_hex(std::string_view hex, std::string& bytes);

// The text that {"bytes": hex} gives.
refusal text_of_hex(std::string_view hex, std::string& text);

// A column whose object has ended: its members complete and agreeing.
refusal complete_column(const column_entry& column);

// The table's columns complete: each one's row key as the JSON form makes
// it, and the rows' slots and width. A refusal of one column's member names
// it in member ("[3].key"), after the columns' place.
refusal complete_columns(table_build& table, std::string& member);

// The digest that extraction writes beside a cell's "file": 16 hex digits.
refusal digest_of_hex(std::string_view hex, std::uint64_t& digest);

inline constexpr const char* not_a_text = "a text must be a JSON string or {\"bytes\": \"<hex>\"}";

} // namespace utf_pack

#endif
