// The @UTF table format, as this library reads and writes it: the grammar,
// the header's fields, the type codes and their widths, and the one decoder
// of a header that the walk, the check and the scan share. Integers are
// big-endian and unsigned, with no alignment between fields.
//
//   table   ::= header schema ... rows ... string-table data-area
//   header  ::= "@UTF"            at T + 0
//               u32 table-size    at T + 4, the bytes from the base to the table's end
//               u32 rows-offset   at T + 8
//               u32 strings       at T + 12
//               u32 data-offset   at T + 16
//               u32 name-offset   at T + 20, into the string table
//               u16 column-count  at T + 24
//               u16 row-width     at T + 26
//               u32 row-count     at T + 28
//             The three region offsets count from the base, T + 8.
//   schema  ::= entry{column-count}, from T + 32
//   entry   ::= u8 type  u32 name-offset  [constant value, class 3 only]
//   type    ::= storage class (high nibble) | type code (low nibble)
//                 class 1 undefined, 3 constant, 5 per-row
//                 code 0/1 u8, 2/3 u16, 4/5 s32, 6 u64, 8 f32,
//                      10 string (u32 offset), 11 data (u32 offset, u32 size)
//   row r   ::= the per-row values in schema order, at
//               base + rows-offset + r * row-width
//   strings ::= zero-terminated texts from base + strings up to base + data-offset
//   data    ::= from base + data-offset; a data cell's bytes may hold a
//               nested table
//
// Private to the library.
#ifndef ROWLENS_ROWGRID_FORMAT_H
#define ROWLENS_ROWGRID_FORMAT_H

#include "util.h"

#include <cstdint>

namespace utf_format {

inline constexpr char magic[] = "@UTF";
inline constexpr std::uint32_t magic_size = 4;

// The header's 32 bytes, whose offsets count from the base: the byte after
// the magic and the table size field. A schema entry is the type byte and
// the name offset, then a constant's value.
inline constexpr std::uint32_t header_size = 32;
inline constexpr std::uint32_t base_offset = 8;
inline constexpr std::uint32_t schema_entry_size = 5;

// A field of the header: where it stands from T, and its bytes.
struct header_field {
    std::uint32_t at;
    std::uint32_t width;
};

inline constexpr header_field table_size_field{4, 4};
inline constexpr header_field rows_offset_field{8, 4};
inline constexpr header_field string_table_offset_field{12, 4};
inline constexpr header_field data_offset_field{16, 4};
inline constexpr header_field name_offset_field{20, 4};
inline constexpr header_field column_count_field{24, 2};
inline constexpr header_field row_width_field{26, 2};
inline constexpr header_field row_count_field{28, 4};

inline constexpr std::uint8_t class_undefined = 1;
inline constexpr std::uint8_t class_constant = 3;
inline constexpr std::uint8_t class_per_row = 5;

inline constexpr std::uint8_t code_float = 8;
inline constexpr std::uint8_t code_string = 10;
inline constexpr std::uint8_t code_data = 11;

constexpr std::uint8_t storage_class(std::uint8_t type) { return static_cast<std::uint8_t>(type >> 4); }
constexpr std::uint8_t type_code(std::uint8_t type) { return static_cast<std::uint8_t>(type & 0x0f); }

// Bytes a value of the code takes; 0 for the codes that are not accepted.
inline constexpr std::uint8_t value_widths[16] = {1, 1, 2, 2, 4, 4, 8, 0, 4, 0, 4, 8, 0, 0, 0, 0};
constexpr std::uint32_t value_width(std::uint8_t code) { return value_widths[code & 0x0f]; }

constexpr bool known_storage_class(std::uint8_t type)
{
    const std::uint8_t c = storage_class(type);
    return c == class_undefined || c == class_constant || c == class_per_row;
}

// An undefined column has no value, so its type code is never examined.
constexpr bool known_type(std::uint8_t type)
{
    return known_storage_class(type) && (storage_class(type) == class_undefined || value_width(type_code(type)) != 0);
}

// Codes 1, 3 and 5 are integers of a second kind.
constexpr bool second_kind(std::uint8_t code) { return code == 1 || code == 3 || code == 5; }

// Every field of the header, the magic first, by the names that the JSON
// forms give them.
struct named_field {
    header_field field;
    const char* name;
};
inline constexpr named_field header_fields[] = {
    {{0, magic_size}, "magic"},
    {table_size_field, "table_size"},
    {rows_offset_field, "rows_offset"},
    {string_table_offset_field, "string_table_offset"},
    {data_offset_field, "data_offset"},
    {name_offset_field, "name_offset"},
    {column_count_field, "columns"},
    {row_width_field, "row_width"},
    {row_count_field, "rows"},
};

struct table_header {
    std::uint32_t table_size;
    std::uint32_t rows_offset;
    std::uint32_t string_table_offset;
    std::uint32_t data_offset;
    std::uint32_t name_offset;
    std::uint16_t columns;
    std::uint16_t row_width;
    std::uint32_t rows;
};

// The header's fields after the magic, each asked of field(header_field) in
// file order, so that a reader of a stream that stands after the magic may
// read them one after the other, and a reader of the header's bytes decode
// each where it stands.
template <typename Field>
table_header decode_header_fields(Field&& field)
{
    table_header header{};
    header.table_size = field(table_size_field);
    header.rows_offset = field(rows_offset_field);
    header.string_table_offset = field(string_table_offset_field);
    header.data_offset = field(data_offset_field);
    header.name_offset = field(name_offset_field);
    header.columns = static_cast<std::uint16_t>(field(column_count_field));
    header.row_width = static_cast<std::uint16_t>(field(row_width_field));
    header.rows = field(row_count_field);
    return header;
}

// The header whose header_size bytes, from T, are at hand.
inline table_header decode_header(const unsigned char* bytes)
{
    return decode_header_fields([bytes](header_field f) -> std::uint32_t {
        return f.width == 4 ? decode_be<std::uint32_t, 4>(bytes + f.at) : decode_be<std::uint16_t, 2>(bytes + f.at);
    });
}

} // namespace utf_format

#endif
