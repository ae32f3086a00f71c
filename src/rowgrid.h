// The @UTF table reader: one walk that validates a table and, as asked,
// lists it on standard output, captures one cell, or only reports the
// header's facts.
#ifndef ROWLENS_ROWGRID_H
#define ROWLENS_ROWGRID_H

#include "util.h"

#include <cstdint>
#include <cstdio>

// A column descriptor, one per schema entry, owned by the walk that read it.
struct utf_column {
    std::uint8_t type;             // storage class (high nibble), type code (low nibble)
    std::uint32_t name_offset;     // into the string table
    const char* name;              // in the walk's string table copy; null when
                                   // name_offset lies beyond the string table
    file_position constant_offset; // storage class 3 only: where the value lies
};

// The cell that a lookup captures, owned by the caller.
struct utf_cell_key {
    const char* name;  // column name, compared byte for byte
    std::int32_t row;  // row index from 0
};

struct utf_data_cell {
    std::uint32_t offset; // from the start of the table's data area
    std::uint32_t size;   // in bytes; 0 holds no table
};

// The value of a captured cell; only the member of its type code is written.
union utf_value {
    std::uint8_t u8;
    std::uint16_t u16;
    std::uint32_t u32;
    std::uint64_t u64;
    float f32;                   // the 32 bits as stored
    std::uint32_t string_offset; // into the string table
    utf_data_cell data;
};

// Only numbers and offsets, never pointers into the walk's buffers.
struct utf_walk_result {
    int valid;  // a table was found and read at the offset
    int found;  // the key's cell was met; type and value carry it
    int type;   // type code of the cell met
    utf_value value;
    std::uint32_t rows;
    std::uint32_t name_offset;
    std::uint32_t string_table_offset; // from the table's base (its position + 8)
    std::uint32_t data_offset;         // from the table's base
};

// Walks the table whose magic should stand at offset. With list set, writes
// the listing to standard output, each line indented by at least indent
// spaces, nested tables included. With a key, captures that cell; a walk that
// does not list then decodes the key's row only and stops after it. With
// neither, reads the header, schema and string table only. Malformed tables
// end the process.
utf_walk_result analyze_utf(std::FILE* stream, file_position offset, int indent, bool list,
                            const utf_cell_key* key);

// Writes width spaces.
void print_indent(std::FILE* stream, int width);

#endif
