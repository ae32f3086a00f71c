#include "rowgrid_pack_layout.h"

#include "rowgrid_walk.h"

#include <string>

namespace utf_pack {

namespace {

using namespace utf_walk;

// Where each text and cell of a table goes, from one visit in the layout's
// order.
struct plan {
    std::string strings;
    std::vector<std::uint64_t> text_offsets;  // by text id
    std::vector<std::uint64_t> cell_offsets;  // by cell id
    std::vector<std::uint64_t> cell_order;    // cell ids in the data area's order
    std::uint64_t name_text = 0;
    std::vector<std::uint64_t> column_texts;  // by column: its name's text
    std::vector<std::uint64_t> constant_ids;  // by column: a constant's text or cell id
    std::uint64_t rows_offset = 0, string_table_offset = 0, data_offset = 0, table_size = 0;
};

bool is_constant_of(const column_entry& c, std::uint8_t code)
{
    return storage_class(c.type) == class_constant && type_code(c.type) == code;
}

plan plan_of(table_build& t)
{
    plan p;
    p.name_text = t.texts.add(t.name);
    std::uint64_t schema = 0;
    for (column_entry& c : t.columns) {
        p.column_texts.push_back(t.texts.add(c.name));
        std::uint64_t id = none;
        schema += schema_entry_size;
        if (storage_class(c.type) == class_constant) {
            schema += value_width(type_code(c.type));
            if (type_code(c.type) == code_string) {
                id = t.texts.add(c.value.text);
            } else if (type_code(c.type) == code_data) {
                id = t.cells.size();
                t.cells.push_back(c.value.data);
            }
        }
        p.constant_ids.push_back(id);
    }
    p.text_offsets.assign(t.texts.texts.size(), none);
    p.cell_offsets.assign(t.cells.size(), 0);
    std::uint64_t data_size = 0;
    const auto place_text = [&](std::uint64_t id) {
        if (p.text_offsets[index_of(id)] != none)
            return;
        p.text_offsets[index_of(id)] = p.strings.size();
        p.strings += *t.texts.texts[index_of(id)];
        p.strings += '\0';
        if (p.strings.size() > max_32)
            pack_fails(t.place, "the string table outgrows the format's 32-bit sizes");
    };
    const auto place_cell = [&](std::uint64_t id) {
        if (id == empty_cell || t.cells[index_of(id)].size == 0)
            return;
        const std::uint64_t size = t.cells[index_of(id)].size;
        p.cell_offsets[index_of(id)] = data_size;
        p.cell_order.push_back(id);
        data_size += size;
    };
    place_text(p.name_text);
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        place_text(p.column_texts[i]);
        if (is_constant_of(t.columns[i], code_string))
            place_text(p.constant_ids[i]);
    }
    for (std::size_t i = 0; i < t.columns.size(); ++i)
        if (is_constant_of(t.columns[i], code_data))
            place_cell(p.constant_ids[i]);
    for (std::uint64_t row = 0; row < t.rows; ++row) {
        const std::uint64_t* values = t.values.data() + row * t.per_row;
        for (const column_entry& c : t.columns) {
            if (c.slot == no_slot)
                continue;
            if (type_code(c.type) == code_string)
                place_text(values[c.slot]);
            else if (type_code(c.type) == code_data)
                place_cell(values[c.slot]);
        }
    }
    p.rows_offset = header_size - base_offset + schema;
    p.string_table_offset = p.rows_offset + t.rows * t.row_width;
    p.data_offset = p.string_table_offset + p.strings.size();
    p.table_size = p.data_offset + data_size;
    if (p.table_size > max_32)
        pack_fails(t.place, "the table outgrows the format's 32-bit sizes: it would take " +
                                std::to_string(p.table_size + base_offset) + " bytes");
    return p;
}

void emit(table_sink& out, const void* bytes, std::size_t count)
{
    if (out.memory != nullptr) {
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        out.memory->insert(out.memory->end(), first, first + count);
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

// A value as its type code lays it out; texts and cells by their place.
void emit_value(table_sink& out, std::uint8_t type, std::uint64_t stored, const plan& p, const table_build& t)
{
    switch (type_code(type)) {
    case code_string: emit_be(out, p.text_offsets[index_of(stored)], 4); break;
    case code_data:
        emit_be(out, stored == empty_cell ? 0 : p.cell_offsets[index_of(stored)], 4);
        emit_be(out, stored == empty_cell ? 0 : t.cells[index_of(stored)].size, 4);
        break;
    default: emit_be(out, stored, value_width(type_code(type))); break;
    }
}

void emit_cell_file(table_sink& out, const data_source& cell, const cell_folder& folder)
{
    std::FILE* source = open_cell_file(folder, cell.file, cell.size);
    if (out.memory != nullptr) {
        const std::size_t at = out.memory->size();
        out.memory->resize(at + index_of(cell.size));
        get_bytes(source, out.memory->data() + at, static_cast<std::uint32_t>(cell.size));
    } else {
        dump(source, out.file, 0, static_cast<std::uint32_t>(cell.size));
    }
    std::fclose(source);
}

} // namespace

void write_table(table_sink& out, table_build& t, const cell_folder& folder)
{
    const plan p = plan_of(t);
    emit(out, "@UTF", 4);
    emit_be(out, p.table_size, 4);
    emit_be(out, p.rows_offset, 4);
    emit_be(out, p.string_table_offset, 4);
    emit_be(out, p.data_offset, 4);
    emit_be(out, p.text_offsets[index_of(p.name_text)], 4);
    emit_be(out, t.columns.size(), 2);
    emit_be(out, t.row_width, 2);
    emit_be(out, t.rows, 4);
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const column_entry& c = t.columns[i];
        emit_be(out, c.type, 1);
        emit_be(out, p.text_offsets[index_of(p.column_texts[i])], 4);
        if (storage_class(c.type) == class_constant) {
            const bool by_id = type_code(c.type) == code_string || type_code(c.type) == code_data;
            emit_value(out, c.type, by_id ? p.constant_ids[i] : c.value.bits, p, t);
        }
    }
    for (std::uint64_t row = 0; row < t.rows; ++row) {
        const std::uint64_t* values = t.values.data() + row * t.per_row;
        for (const column_entry& c : t.columns)
            if (c.slot != no_slot)
                emit_value(out, c.type, values[c.slot], p, t);
    }
    emit(out, p.strings.data(), p.strings.size());
    for (const std::uint64_t id : p.cell_order) {
        const data_source& cell = t.cells[index_of(id)];
        if (cell.nested)
            emit(out, cell.table.data(), cell.table.size());
        else
            emit_cell_file(out, cell, folder);
    }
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
