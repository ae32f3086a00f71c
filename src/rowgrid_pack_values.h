// The document's values and columns as the table model has them: scalars
// as values of a column's type, texts, and a column's members checked once
// its object ends. Each gives its result, or why the input is refused, which
// the reader reports at its place.
#ifndef ROWLENS_ROWGRID_PACK_VALUES_H
#define ROWLENS_ROWGRID_PACK_VALUES_H

#include "rowgrid_pack_model.h"

#include <cstdint>
#include <string>

namespace utf_pack {

// A JSON scalar as the parser delivers it.
struct scalar {
    enum class kind { null, boolean, negative, natural, real, string } what;
    std::int64_t negative = 0;
    std::uint64_t natural = 0;
    const std::string* text = nullptr;  // a string, or a real's text as written
};

// Why a scalar or a text is refused; empty when it is not.
using refusal = std::string;

// An integer from 0 to max; range is max's text, for the refusal.
refusal natural_value(const scalar& v, std::uint64_t max, const char* range, std::uint64_t& value);

// A scalar of a type other than the data cell's.
refusal scalar_value(std::uint8_t type, const scalar& v, cell_value& value);

// A hexadecimal digit's value, or -1.
int hex_digit(int c);

// A text of the string table: none holds a zero byte.
refusal check_text(const std::string& text);

// The text that {"bytes": hex} gives.
refusal text_of_hex(const std::string& hex, std::string& text);

// A column whose object has ended: its members complete and agreeing.
refusal complete_column(const column_entry& column);

// The table's columns complete: each one's row key as the JSON form makes
// it, and the rows' slots and width. A refusal of one column's member names
// it in member ("[3].key"), after the columns' place.
refusal complete_columns(table_build& table, std::string& member);

// The digest that extraction writes beside a cell's "file": 16 hex digits.
refusal digest_of_hex(const std::string& hex, std::uint64_t& digest);

inline constexpr const char* not_a_text = "a text must be a JSON string or {\"bytes\": \"<hex>\"}";

} // namespace utf_pack

#endif
