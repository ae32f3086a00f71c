// A nested table written back at its own offset that outgrows its extent:
// the tables that hold it are found in the file, and the outermost of them
// is rebuilt with the new table in its cell. Each holder's data area grows
// by what its cell grows, the data cells after that cell move by as much,
// and the header sizes follow; zero bytes that end a holder's data area
// beyond its last cell (the room a write-back keeps) take the growth first.
// Every other byte stays as it was.
#ifndef ROWLENS_ROWGRID_PACK_GROW_H
#define ROWLENS_ROWGRID_PACK_GROW_H

#include "rowgrid_format.h"
#include "util.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace utf_pack {

// A data cell of a holder: where its offset field stands in the file, and
// the cell's offset (from the holder's data area) and size.
struct held_cell {
    file_position field;
    std::uint32_t offset;
    std::uint32_t size;
};

// A table that holds the table being written back in one of its data
// cells, or holds such a table.
struct holder {
    file_position position;
    std::uint32_t table_size;
    std::uint32_t data_offset;
    std::string name;
    std::vector<held_cell> cells;
};

// The header of the table at position, when its magic is there and its
// regions come in order within its table size.
bool header_at(std::FILE* stream, file_position position, utf_format::table_header& header);

// The name of the table at position, up to its zero byte, at most 256
// bytes; empty where it lies outside the string table.
std::string name_at(std::FILE* stream, file_position position, const utf_format::table_header& header);

// The tables that hold the table of extent bytes at offset, innermost
// first: each the nearest table before the one it holds whose data cell
// starts where that table starts and spans its extent. None where the
// table lies in no table's data cell.
std::vector<holder> holders_of(std::FILE* stream, file_position offset, std::uint64_t extent);

// The outermost holder's bytes with the table of extent bytes at offset
// replaced by table. Cells of a holder that overlap the grown cell are
// refused with a report that names file.
std::vector<std::uint8_t> grown_outer(std::FILE* stream, const std::string& file, const std::vector<holder>& holders,
                                      file_position offset, std::uint64_t extent, const std::vector<std::uint8_t>& table);

} // namespace utf_pack

#endif
