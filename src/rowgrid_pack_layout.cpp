#include "rowgrid_pack_layout.h"

#include "platform.h"
#include "rowgrid_format.h"

#include <cstring>
#include <string>

namespace utf_pack {

namespace {

using namespace utf_format;

// Where each text and cell of a table goes. A name that came after the
// columns goes in front of the string table, and its text where it stood
// among the others leaves; every offset behind it moves.
struct plan {
    std::vector<std::uint64_t> cell_offsets;  // by cell id
    std::vector<std::uint64_t> cell_sizes;    // by cell id
    std::vector<std::uint64_t> constant_ids;  // by column: a constant's cell id
    bool name_late = false;
    std::uint64_t name_room = 0;    // the name's bytes in front, its zero byte too
    std::uint64_t dropped = none;   // where the name's text stood among the others
    std::uint64_t dropped_room = 0;
    std::uint64_t strings_size = 0;
    std::uint64_t rows_offset = 0, string_table_offset = 0, data_offset = 0, table_size = 0;

    // A text's offset in the string table, from its id.
    std::uint64_t text_offset(std::uint64_t id) const
    {
        if (!name_late)
            return id;
        if (id == dropped)
            return 0;
        return id + name_room - (dropped != none && id > dropped ? dropped_room : 0);
    }
};

bool is_constant_of(const column_entry& c, std::uint8_t code)
{
    return storage_class(c.type) == class_constant && type_code(c.type) == code;
}

// The id that a row holds for a column's data cell.
std::uint32_t cell_id_in(const table_build& t, std::uint64_t row, const column_entry& c)
{
    return decode_be<std::uint32_t, 4>(t.row_bytes.data() + index_of(row * t.row_width) + c.row_offset);
}

// Visits the data cells in the data area's order: the constants', then the
// rows' by row and column, with the place of each one's "file" value.
template <typename Visit>
void visit_cells(const table_build& t, const plan& p, Visit&& visit)
{
    for (std::size_t i = 0; i < t.columns.size(); ++i)
        if (is_constant_of(t.columns[i], code_data))
            visit(p.constant_ids[i], [&] { return t.member_place + "columns[" + std::to_string(i) + "].value.file"; });
    for (std::uint64_t row = 0; row < t.rows; ++row)
        for (const column_entry& c : t.columns)
            if (c.row_offset != no_slot && type_code(c.type) == code_data)
                visit(cell_id_in(t, row, c), [&] {
                    return t.member_place + "rows[" + std::to_string(row) + "]" + member_text(c.row_key) + ".file";
                });
}

plan plan_of(table_build& t)
{
    plan p;
    std::uint64_t schema = 0;
    for (column_entry& c : t.columns) {
        std::uint64_t id = none;
        schema += schema_entry_size;
        if (storage_class(c.type) == class_constant) {
            schema += value_width(type_code(c.type));
            if (type_code(c.type) == code_data) {
                id = t.cells.size();
                t.cells.push_back(c.value.data);
            }
        }
        p.constant_ids.push_back(id);
    }
    p.cell_offsets.assign(t.cells.size(), 0);
    p.cell_sizes.assign(t.cells.size(), 0);
    p.strings_size = t.strings.bytes.size();
    if (!t.name_first) {
        p.name_late = true;
        p.name_room = t.name.size() + 1;
        p.dropped = t.strings.find(t.name);
        if (p.dropped != none)
            p.dropped_room = t.name.size() + 1;
        p.strings_size += p.name_room - p.dropped_room;
        if (p.strings_size > max_32)
            pack_fails(t.place, "the string table outgrows the format's 32-bit sizes");
    }
    p.rows_offset = header_size - base_offset + schema;
    p.string_table_offset = p.rows_offset + t.rows * t.row_width;
    p.data_offset = p.string_table_offset + p.strings_size;
    return p;
}

void seek_in(table_sink& out, std::uint64_t offset)
{
    if (out.memory != nullptr)
        out.at = index_of(offset);
    else if (seek_position(out.file, out.origin + static_cast<file_position>(offset), SEEK_SET) != 0)
        die_errno_in_pack("fseek");
}

void emit(table_sink& out, const void* bytes, std::size_t count)
{
    if (out.memory != nullptr) {
        if (out.memory->size() < out.at + count)
            out.memory->resize(out.at + count);
        if (count != 0)
            std::memcpy(out.memory->data() + out.at, bytes, count);
        out.at += count;
    } else if (count != 0) {
        put_bytes(out.file, bytes, static_cast<std::uint32_t>(count));
    }
}

void emit_be(table_sink& out, std::uint64_t value, std::uint32_t width)
{
    unsigned char bytes[8];
    encode_be(value, bytes, width);
    emit(out, bytes, width);
}

// A constant's value as its type code lays it out; a text and a cell by
// their place.
void emit_constant(table_sink& out, const column_entry& c, std::uint64_t cell_id, const plan& p)
{
    switch (type_code(c.type)) {
    case code_string: emit_be(out, p.text_offset(c.constant_text), 4); break;
    case code_data:
        emit_be(out, p.cell_offsets[index_of(cell_id)], 4);
        emit_be(out, p.cell_sizes[index_of(cell_id)], 4);
        break;
    default: emit_be(out, c.value.bits, value_width(type_code(c.type))); break;
    }
}

// The rows as they are held, each text's id turned into its offset where a
// late name moved them, and each cell's id into its offset and size.
void emit_rows(table_sink& out, const table_build& t, const plan& p)
{
    bool patched = false;
    for (const column_entry& c : t.columns)
        patched = patched || (c.row_offset != no_slot && (type_code(c.type) == code_data ||
                                                          (type_code(c.type) == code_string && p.name_late)));
    if (!patched) {
        emit(out, t.row_bytes.data(), t.row_bytes.size());
        return;
    }
    std::vector<unsigned char> row(index_of(t.row_width));
    for (std::uint64_t r = 0; r < t.rows; ++r) {
        std::memcpy(row.data(), t.row_bytes.data() + index_of(r * t.row_width), row.size());
        for (const column_entry& c : t.columns) {
            if (c.row_offset == no_slot)
                continue;
            unsigned char* at = row.data() + c.row_offset;
            if (type_code(c.type) == code_string) {
                encode_be(p.text_offset(decode_be<std::uint32_t, 4>(at)), at, 4);
            } else if (type_code(c.type) == code_data) {
                const std::uint32_t id = decode_be<std::uint32_t, 4>(at);
                encode_be(id == empty_cell ? 0 : p.cell_offsets[id], at, 4);
                encode_be(id == empty_cell ? 0 : p.cell_sizes[id], at + 4, 4);
            }
        }
        emit(out, row.data(), row.size());
    }
}

// The string table: the name in front where it came late.
void emit_strings(table_sink& out, const table_build& t, const plan& p)
{
    const std::string& bytes = t.strings.bytes;
    if (!p.name_late) {
        emit(out, bytes.data(), bytes.size());
        return;
    }
    emit(out, t.name.c_str(), t.name.size() + 1);
    const std::size_t cut = p.dropped == none ? bytes.size() : index_of(p.dropped);
    emit(out, bytes.data(), cut);
    const std::size_t rest = cut + index_of(p.dropped_room);
    emit(out, bytes.data() + rest, bytes.size() - rest);
}

// The table outgrows the format once its data area would end past 32 bits:
// refused before a byte of the cell that makes it so is copied.
void check_table_size(const table_build& t, std::uint64_t size)
{
    if (size > max_32)
        pack_fails(t.place, "the table outgrows the format's 32-bit sizes: it would take " +
                                std::to_string(size + base_offset) + " bytes");
}

// Copies a cell file to where the sink stands.
void emit_cell_file(table_sink& out, const cell_file& file)
{
    if (out.memory != nullptr) {
        if (out.memory->size() < out.at + file.size)
            out.memory->resize(out.at + index_of(file.size));
        get_bytes(file.stream, out.memory->data() + out.at, static_cast<std::uint32_t>(file.size));
        out.at += index_of(file.size);
    } else {
        dump(file.stream, out.file, 0, static_cast<std::uint32_t>(file.size));
    }
}

// The data area from the data offset on; the cells' offsets and sizes. A
// table that outgrows the sink's room copies no more cells, but opens the
// rest of its files for their sizes, so that its report can say how large
// it is.
void emit_data_area(table_sink& out, const table_build& t, plan& p, const cell_folder& folder)
{
    seek_in(out, base_offset + p.data_offset);
    std::uint64_t end = p.data_offset;
    check_table_size(t, end);
    const auto fits = [&](std::uint64_t size) { return end + size + base_offset <= out.room; };
    bool room_left = fits(0);
    visit_cells(t, p, [&](std::uint64_t id, const auto& place) {
        if (id == empty_cell)
            return;
        const data_source& cell = t.cells[index_of(id)];
        std::uint64_t size = cell.bytes.size();
        if (!cell.bytes.empty()) {
            check_table_size(t, end + size);
            room_left = room_left && fits(size);
            if (room_left)
                emit(out, cell.bytes.data(), cell.bytes.size());
        } else if (!cell.file.empty()) {
            const cell_file file = open_cell_file(folder, cell.file, place());
            size = file.size;
            check_table_size(t, end + size);
            room_left = room_left && fits(size);
            if (room_left)
                emit_cell_file(out, file);
            std::fclose(file.stream);
        }
        if (size == 0)
            return;
        p.cell_offsets[index_of(id)] = end - p.data_offset;
        p.cell_sizes[index_of(id)] = size;
        end += size;
    });
    p.table_size = end;
    if (!room_left)
        die_in_pack((out.too_large + std::to_string(end + base_offset) + " bytes").c_str());
}

} // namespace

std::uint64_t write_table(table_sink& out, table_build& t, const cell_folder& folder)
{
    plan p = plan_of(t);
    if (before_cell_files_are_read)
        before_cell_files_are_read();
    emit_data_area(out, t, p, folder);
    unsigned char header[header_size];
    std::memcpy(header, magic, magic_size);
    const auto put = [&](header_field field, std::uint64_t value) { encode_be(value, header + field.at, field.width); };
    put(table_size_field, p.table_size);
    put(rows_offset_field, p.rows_offset);
    put(string_table_offset_field, p.string_table_offset);
    put(data_offset_field, p.data_offset);
    put(name_offset_field, 0);
    put(column_count_field, t.columns.size());
    put(row_width_field, t.row_width);
    put(row_count_field, t.rows);
    seek_in(out, 0);
    emit(out, header, header_size);
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const column_entry& c = t.columns[i];
        emit_be(out, c.type, 1);
        emit_be(out, p.text_offset(c.name_text), 4);
        if (storage_class(c.type) == class_constant)
            emit_constant(out, c, p.constant_ids[i], p);
    }
    emit_rows(out, t, p);
    emit_strings(out, t, p);
    return p.table_size + base_offset;
}

std::vector<std::uint8_t> lay_out_nested(table_build& t, const cell_folder& folder)
{
    std::vector<std::uint8_t> bytes;
    table_sink out;
    out.memory = &bytes;
    write_table(out, t, folder);
    return bytes;
}

} // namespace utf_pack
