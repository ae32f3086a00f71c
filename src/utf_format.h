// Facts of the @UTF format that the reader, the packer and the checker share.
// Internal to the library: not installed.
#ifndef ROWLENS_UTF_FORMAT_H
#define ROWLENS_UTF_FORMAT_H

#include <cstdint>

namespace utf_format {

// A real file nests a few levels; a hostile one could chain enough to
// exhaust the stack.
inline constexpr int max_nesting_depth = 64;

// The header's 32 bytes; its offsets count from the byte after the magic and
// the table size field.
inline constexpr std::uint32_t header_size = 32;
inline constexpr std::uint32_t base_offset = 8;
// A schema entry without its constant value: type byte and name offset.
inline constexpr std::uint32_t schema_entry_size = 5;

inline constexpr std::uint8_t class_undefined = 1;
inline constexpr std::uint8_t class_constant = 3;
inline constexpr std::uint8_t class_per_row = 5;

inline constexpr std::uint8_t code_float = 8;
inline constexpr std::uint8_t code_string = 10;
inline constexpr std::uint8_t code_data = 11;

constexpr std::uint8_t storage_class(std::uint8_t type) { return static_cast<std::uint8_t>(type >> 4); }
constexpr std::uint8_t type_code(std::uint8_t type) { return static_cast<std::uint8_t>(type & 0x0f); }

// Bytes a value of the code takes; 0 for the codes that are not accepted.
// The table stands outside the function, so that no call builds it anew.
inline constexpr std::uint8_t value_widths[16] = {1, 1, 2, 2, 4, 4, 8, 0, 4, 0, 4, 8, 0, 0, 0, 0};
constexpr std::uint32_t value_width(std::uint8_t code) { return value_widths[code & 0x0f]; }

constexpr bool known_storage_class(std::uint8_t type)
{
    const std::uint8_t c = storage_class(type);
    return c == class_undefined || c == class_constant || c == class_per_row;
}

// Undefined columns have no value, so their type code is never examined.
constexpr bool known_type(std::uint8_t type)
{
    return known_storage_class(type) && (storage_class(type) == class_undefined || value_width(type_code(type)) != 0);
}

} // namespace utf_format

#endif
