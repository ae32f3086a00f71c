#include "rowgrid_pack_grow.h"

#include "platform.h"
#include "rowgrid_format.h"
#include "rowgrid_pack_files.h"
#include "rowgrid_pack_model.h"

#include <algorithm>
#include <cstring>

using rowlens_platform::seek_position;
using rowlens_platform::tell_position;

namespace utf_pack {

using namespace utf_format;

namespace {

// A read that may fail: candidates found by their magic are often no tables.
bool read_at(std::FILE* stream, file_position position, void* bytes, std::size_t count)
{
    return position >= 0 && seek_position(stream, position, SEEK_SET) == 0 &&
           std::fread(bytes, 1, count, stream) == count;
}

file_position size_of(std::FILE* stream)
{
    if (seek_position(stream, 0, SEEK_END) != 0)
        die_errno_in_pack("fseek");
    return tell_position(stream);
}

// The data cells of the table at position, each by where its offset field
// stands; false where its schema or rows do not read as a table's.
bool cells_of(std::FILE* stream, file_position position, const table_header& header, file_position file_size,
              std::vector<held_cell>& cells)
{
    const file_position base = position + base_offset;
    if (base + header.table_size > file_size)
        return false;
    std::vector<unsigned char> schema(header.rows_offset + base_offset - header_size);
    if (!read_at(stream, position + header_size, schema.data(), schema.size()))
        return false;
    std::vector<std::uint32_t> row_cells;  // the data columns' places within a row
    std::size_t at = 0;
    std::uint64_t row_used = 0;
    const auto take_cell = [&](file_position field, const unsigned char* bytes) {
        cells.push_back({field, decode_be<std::uint32_t, 4>(bytes), decode_be<std::uint32_t, 4>(bytes + 4)});
    };
    for (std::uint16_t column = 0; column < header.columns; ++column) {
        if (at + schema_entry_size > schema.size())
            return false;
        const std::uint8_t type = schema[at];
        if (!known_type(type))
            return false;
        at += schema_entry_size;
        if (storage_class(type) == class_undefined)
            continue;
        const std::uint32_t width = value_width(type_code(type));
        if (storage_class(type) == class_constant) {
            if (at + width > schema.size())
                return false;
            if (type_code(type) == code_data)
                take_cell(position + header_size + static_cast<file_position>(at), schema.data() + at);
            at += width;
        } else {
            if (type_code(type) == code_data)
                row_cells.push_back(static_cast<std::uint32_t>(row_used));
            row_used += width;
        }
    }
    const std::uint64_t rows_size = std::uint64_t{header.rows} * header.row_width;
    if (row_used > header.row_width || rows_size > header.string_table_offset - header.rows_offset)
        return false;
    if (row_cells.empty())
        return true;
    const file_position rows_start = base + header.rows_offset;
    std::vector<unsigned char> block;
    const std::uint64_t rows_per_block = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / header.row_width);
    for (std::uint64_t row = 0; row < header.rows; row += rows_per_block) {
        const std::uint64_t count = std::min<std::uint64_t>(rows_per_block, header.rows - row);
        block.resize(static_cast<std::size_t>(count * header.row_width));
        const file_position start = rows_start + static_cast<file_position>(row * header.row_width);
        if (!read_at(stream, start, block.data(), block.size()))
            return false;
        for (std::uint64_t r = 0; r < count; ++r)
            for (const std::uint32_t place : row_cells) {
                const std::size_t into = static_cast<std::size_t>(r * header.row_width + place);
                take_cell(start + static_cast<file_position>(into), block.data() + into);
            }
    }
    return true;
}

// The table that holds the span of the file [offset, offset + extent) in a
// data cell that starts at offset and spans it at least.
bool holder_at(std::FILE* stream, file_position position, file_position offset, std::uint64_t extent,
               file_position file_size, holder& found)
{
    table_header header{};
    if (!header_at(stream, position, header))
        return false;
    const file_position data_start = position + base_offset + header.data_offset;
    const file_position data_end = position + base_offset + header.table_size;
    if (data_start > offset || data_end < offset || static_cast<std::uint64_t>(data_end - offset) < extent)
        return false;
    std::vector<held_cell> cells;
    if (!cells_of(stream, position, header, file_size, cells))
        return false;
    const bool holds = std::any_of(cells.begin(), cells.end(), [&](const held_cell& cell) {
        return data_start + cell.offset == offset && cell.size >= extent &&
               std::uint64_t{cell.offset} + cell.size <= header.table_size - header.data_offset;
    });
    if (!holds)
        return false;
    found = {position, header.table_size, header.data_offset, name_at(stream, position, header), std::move(cells)};
    return true;
}

// The nearest table before offset that holds it, searched back for its
// magic no further than a table's largest extent reaches.
bool nearest_holder(std::FILE* stream, file_position offset, std::uint64_t extent, file_position file_size,
                    holder& found)
{
    const std::int64_t reach = std::int64_t{0xffffffff} + base_offset;
    const file_position lowest = std::max<file_position>(0, offset + static_cast<file_position>(extent) - reach);
    constexpr file_position chunk = file_position{1} << 20;
    std::vector<unsigned char> bytes;
    for (file_position end = offset; end > lowest;) {
        const file_position start = std::max(lowest, end - chunk);
        // The chunk and the magic's last bytes after it.
        bytes.resize(static_cast<std::size_t>(end - start + magic_size - 1));
        if (!read_at(stream, start, bytes.data(), bytes.size()))
            die_errno_in_pack("fread");
        for (file_position at = end - 1; at >= start; --at)
            if (std::memcmp(bytes.data() + (at - start), magic, magic_size) == 0 &&
                holder_at(stream, at, offset, extent, file_size, found))
                return true;
        end = start;
    }
    return false;
}

} // namespace

bool header_at(std::FILE* stream, file_position position, table_header& header)
{
    unsigned char head[header_size];
    if (!read_at(stream, position, head, sizeof head) || std::memcmp(head, magic, magic_size) != 0)
        return false;
    header.table_size = decode_be<std::uint32_t, 4>(head + table_size_field.at);
    header.rows_offset = decode_be<std::uint32_t, 4>(head + rows_offset_field.at);
    header.string_table_offset = decode_be<std::uint32_t, 4>(head + string_table_offset_field.at);
    header.data_offset = decode_be<std::uint32_t, 4>(head + data_offset_field.at);
    header.name_offset = decode_be<std::uint32_t, 4>(head + name_offset_field.at);
    header.columns = decode_be<std::uint16_t, 2>(head + column_count_field.at);
    header.row_width = decode_be<std::uint16_t, 2>(head + row_width_field.at);
    header.rows = decode_be<std::uint32_t, 4>(head + row_count_field.at);
    return header.rows_offset >= header_size - base_offset && header.rows_offset <= header.string_table_offset &&
           header.string_table_offset <= header.data_offset && header.data_offset <= header.table_size;
}

std::string name_at(std::FILE* stream, file_position position, const table_header& header)
{
    if (header.name_offset >= header.data_offset - header.string_table_offset)
        return {};
    const std::uint32_t most = std::min<std::uint32_t>(256, header.data_offset - header.string_table_offset -
                                                                header.name_offset);
    std::string name(most, '\0');
    if (!read_at(stream, position + base_offset + header.string_table_offset + header.name_offset, name.data(), most))
        return {};
    name.resize(std::strlen(name.c_str()));
    return name;
}

std::vector<holder> holders_of(std::FILE* stream, file_position offset, std::uint64_t extent)
{
    const file_position file_size = size_of(stream);
    std::vector<holder> holders;
    holder found;
    while (nearest_holder(stream, offset, extent, file_size, found)) {
        offset = found.position;
        extent = std::uint64_t{found.table_size} + base_offset;
        holders.push_back(std::move(found));
    }
    return holders;
}

std::vector<std::uint8_t> grown_outer(std::FILE* stream, const std::string& file, const std::vector<holder>& holders,
                                      file_position offset, std::uint64_t extent, const std::vector<std::uint8_t>& table)
{
    const holder& outer = holders.back();
    std::vector<std::uint8_t> bytes(std::size_t{outer.table_size} + base_offset);
    if (!read_at(stream, outer.position, bytes.data(), bytes.size()))
        die_errno_in_pack(file.c_str());
    const auto at = [&](file_position position) { return static_cast<std::size_t>(position - outer.position); };
    const std::size_t start = at(offset);
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                bytes.begin() + static_cast<std::ptrdiff_t>(start + extent));
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(start), table.begin(), table.end());
    // The growth that the holder being rebuilt takes, and the table in it that grew.
    std::uint64_t growth = table.size() - extent;
    file_position child = offset;
    std::uint64_t child_extent = extent;
    for (const holder& h : holders) {
        const file_position data_start = h.position + base_offset + h.data_offset;
        const std::uint64_t cell_offset = static_cast<std::uint64_t>(child - data_start);
        std::uint64_t cell_size = 0;
        for (const held_cell& cell : h.cells)
            if (cell.offset == cell_offset && cell.size >= child_extent)
                cell_size = std::max<std::uint64_t>(cell_size, cell.size);
        std::uint64_t used = 0;  // the data area's bytes up to the end of its last cell
        for (const held_cell& cell : h.cells) {
            if (cell.size == 0)
                continue;
            std::uint64_t new_offset = cell.offset, new_size = cell.size;
            if (cell.offset == cell_offset && cell.size == cell_size)
                new_size += growth;
            else if (cell.offset >= cell_offset + cell_size)
                new_offset += growth;
            else if (std::uint64_t{cell.offset} + cell.size > cell_offset)
                die_in_pack((file + ": the data cell at " + hex_of(data_start + cell.offset) + " of the table at " +
                             hex_of(h.position) + " overlaps the cell of the table at " + hex_of(child) +
                             ", which grows: the table cannot be written there")
                                .c_str());
            if (new_offset + new_size > max_32)
                die_in_pack((file + ": the table at " + hex_of(h.position) +
                             " outgrows the format's 32-bit sizes with the table at " + hex_of(offset))
                                .c_str());
            encode_be(new_offset, bytes.data() + at(cell.field), 4);
            encode_be(new_size, bytes.data() + at(cell.field) + 4, 4);
            used = std::max(used, new_offset + new_size);
        }
        // Zero bytes after the last cell take what they can of the growth.
        const std::size_t end = at(h.position) + base_offset + h.table_size + static_cast<std::size_t>(growth);
        const std::size_t used_end = at(data_start) + static_cast<std::size_t>(used);
        std::size_t zeros = 0;
        while (zeros < growth && end - zeros > used_end && bytes[end - zeros - 1] == 0)
            ++zeros;
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(end - zeros),
                    bytes.begin() + static_cast<std::ptrdiff_t>(end));
        growth -= zeros;
        const std::uint64_t table_size = std::uint64_t{h.table_size} + growth;
        if (table_size > max_32)
            die_in_pack((file + ": the table at " + hex_of(h.position) +
                         " outgrows the format's 32-bit sizes with the table at " + hex_of(offset))
                            .c_str());
        encode_be(table_size, bytes.data() + at(h.position) + table_size_field.at, table_size_field.width);
        if (growth == 0)
            break;
        child = h.position;
        child_extent = std::uint64_t{h.table_size} + base_offset;
    }
    return bytes;
}

} // namespace utf_pack
