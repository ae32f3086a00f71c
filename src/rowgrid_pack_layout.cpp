#include "rowgrid_pack_layout.h"

#include "platform.h"
#include "rowgrid_format.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

using rowlens_platform::seek_position;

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
    std::uint64_t name_offset = 0;
    // Laid out as recorded: the recorded texts, with edited ones in place of
    // those that no text names any longer; the edited texts that found no
    // room there, after them; and the padding.
    std::string image;
    std::string appended;
    std::uint64_t padding = 0;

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

// The texts of a table laid out as recorded, each placed where the
// recorded string table has it, by the rules by which extraction recorded it
// (rowgrid_extract.cpp): at the offset that text_offsets gives for its place
// among the texts, where that offset holds it still; else in the text after
// the one that the last text took, where that holds it; else where it first
// stands. A text that it does not hold, an edit's, goes where a text stood
// that only edited cells named, if it fits there, else after the end.
struct text_placer {
    const recorded_layout& layout;
    std::string& image;  // the recorded texts, into which edited ones go
    std::vector<std::uint64_t> starts;  // where each of the recorded texts starts
    std::vector<char> named;            // by text: whether a text names it now, or none did
    std::unordered_map<std::string_view, std::size_t> first;  // a text's first among them
    std::size_t next = 0;
    std::uint64_t count = 0;     // texts placed
    std::size_t exception = 0;   // the pair of text_offsets that may be the next text's
    std::vector<std::string> edited;  // the texts that the recorded ones lack, each once
    std::unordered_map<std::string, std::uint64_t> edited_index;

    // What place() gives for an edited text: its index among them, above 32 bits.
    static constexpr std::uint64_t edited_mark = std::uint64_t{1} << 32;

    text_placer(const recorded_layout& recorded, std::string& strings) : layout(recorded), image(strings)
    {
        image = layout.strings;
        for (std::size_t at = 0; at < image.size(); at = image.find('\0', at) + 1) {
            starts.push_back(at);
            first.try_emplace(text_at(at), starts.size() - 1);
        }
        named.assign(starts.size(), 0);
        for (const std::uint64_t offset : layout.strings_unnamed)
            if (offset < image.size())
                named[index_of_text_at(offset)] = 1;
    }

    std::size_t first_of(std::string_view text) const
    {
        const auto found = first.find(text);
        return found != first.end() ? found->second : nowhere;
    }

    // Every recorded text ends in its zero byte.
    std::string_view text_at(std::uint64_t offset) const { return layout.strings.c_str() + offset; }

    std::size_t index_of_text_at(std::uint64_t offset) const
    {
        return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
    }

    std::uint64_t take(std::size_t index, std::uint64_t offset)
    {
        named[index] = 1;
        next = index + 1;
        return offset;
    }

    // A row's text, by its id in the packer's own string table, which many
    // cells share: where it first stands is looked up once.
    std::unordered_map<std::uint64_t, std::size_t> first_by_id;
    static constexpr std::size_t nowhere = ~std::size_t{0};

    std::uint64_t place(std::string_view text, std::uint64_t id = none)
    {
        const std::uint64_t index = count++;
        const std::vector<std::uint64_t>& pairs = layout.text_offsets;
        while (exception + 1 < pairs.size() && pairs[exception] < index)
            exception += 2;
        if (exception + 1 < pairs.size() && pairs[exception] == index) {
            const std::uint64_t offset = pairs[exception + 1];
            if (offset < layout.strings.size() && text_at(offset) == text)
                return take(index_of_text_at(offset), offset);
        }
        if (next < starts.size() && text_at(starts[next]) == text)
            return take(next, starts[next]);
        std::size_t found = nowhere;
        if (id != none) {
            const auto [known, added] = first_by_id.try_emplace(id, nowhere);
            if (added)
                known->second = first_of(text);
            found = known->second;
        } else {
            found = first_of(text);
        }
        if (found != nowhere)
            return take(found, starts[found]);
        // An edited text: the one that it replaced is passed over.
        ++next;
        const auto [at, added] = edited_index.try_emplace(std::string(text), edited.size());
        if (added)
            edited.emplace_back(text);
        return edited_mark + at->second;
    }

    // The edited texts' offsets, once every text is placed: each in the first
    // recorded text that no text names any longer and that has room for it,
    // else after the recorded texts, their tail and the edited texts before it.
    std::vector<std::uint64_t> place_edited(std::string& appended)
    {
        std::vector<std::uint64_t> offsets;
        std::size_t free = 0;
        for (const std::string& text : edited) {
            while (free < starts.size() && named[free] != 0)
                ++free;
            std::size_t fit = free;
            const auto room = [&](std::size_t i) {
                return (i + 1 < starts.size() ? starts[i + 1] : image.size()) - starts[i];
            };
            while (fit < starts.size() && (named[fit] != 0 || room(fit) < text.size() + 1))
                ++fit;
            if (fit < starts.size()) {
                named[fit] = 1;
                std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(starts[fit]), room(fit), '\0');
                std::copy(text.begin(), text.end(), image.begin() + static_cast<std::ptrdiff_t>(starts[fit]));
                offsets.push_back(starts[fit]);
                continue;
            }
            offsets.push_back(image.size() + layout.strings_tail.size() + appended.size());
            appended += text;
            appended += '\0';
        }
        return offsets;
    }
};

std::string_view packed_text(const table_build& t, std::uint64_t id) { return t.strings.bytes.c_str() + id; }

// Every text's offset as the recorded layout places it: the rows' in the
// rows themselves, the schema's in its columns.
void place_recorded_texts(table_build& t, plan& p)
{
    const recorded_layout& layout = *t.layout;
    text_placer placer(layout, p.image);
    // The schema's texts, then the rows' (by where they stand in the rows).
    std::vector<std::uint64_t> schema{placer.place(t.name)};
    for (column_entry& c : t.columns) {
        schema.push_back(placer.place(c.name));
        if (storage_class(c.type) == class_constant && type_code(c.type) == code_string)
            schema.push_back(placer.place(c.value.text));
    }
    std::vector<std::pair<std::size_t, std::uint64_t>> edited_cells;
    for (std::uint64_t row = 0; row < t.rows; ++row)
        for (const std::uint32_t column : t.text_columns) {
            const std::size_t at = index_of(row * t.row_width) + t.columns[column].row_offset;
            unsigned char* bytes = t.row_bytes.data() + at;
            const std::uint32_t id = decode_be<std::uint32_t, 4>(bytes);
            const std::uint64_t offset = placer.place(packed_text(t, id), id);
            if (offset >= text_placer::edited_mark)
                edited_cells.emplace_back(at, offset - text_placer::edited_mark);
            else
                encode_be(offset, bytes, 4);
        }
    const std::vector<std::uint64_t> edited = placer.place_edited(p.appended);
    const auto final_offset = [&](std::uint64_t offset) {
        return offset >= text_placer::edited_mark ? edited[index_of(offset - text_placer::edited_mark)] : offset;
    };
    for (const auto& [at, index] : edited_cells)
        encode_be(edited[index_of(index)], t.row_bytes.data() + at, 4);
    std::size_t next = 0;
    p.name_offset = final_offset(schema[next++]);
    for (column_entry& c : t.columns) {
        c.name_text = static_cast<std::uint32_t>(final_offset(schema[next++]));
        if (storage_class(c.type) == class_constant && type_code(c.type) == code_string)
            c.constant_text = static_cast<std::uint32_t>(final_offset(schema[next++]));
    }
    // The padding keeps the string table's size at the alignment that it had.
    std::uint64_t align = 1;
    while (align <= layout.strings_padding)
        align <<= 1;
    const std::uint64_t content = p.image.size() + layout.strings_tail.size() + p.appended.size();
    const std::uint64_t recorded_size = layout.strings.size() + layout.strings_tail.size() + layout.strings_padding;
    p.padding = (recorded_size % align + align - content % align) % align;
    p.strings_size = content + p.padding;
    if (p.strings_size > max_32)
        pack_fails(t.place, "the string table outgrows the format's 32-bit sizes");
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
    if (t.layout != nullptr) {
        place_recorded_texts(t, p);
    } else if (!t.name_first) {
        p.name_late = true;
        p.name_room = t.name.size() + 1;
        p.dropped = t.strings.find(t.name);
        if (p.dropped != none)
            p.dropped_room = t.name.size() + 1;
        p.strings_size += p.name_room - p.dropped_room;
        if (p.strings_size > max_32)
            pack_fails(t.place, "the string table outgrows the format's 32-bit sizes");
    }
    p.rows_offset = header_size - base_offset + schema + (t.layout != nullptr ? t.layout->schema_gap.size() : 0);
    p.string_table_offset = p.rows_offset + t.rows * t.row_width + (t.layout != nullptr ? t.layout->rows_gap.size() : 0);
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

void emit_zeros(table_sink& out, std::uint64_t count)
{
    static const unsigned char zeros[4096] = {};
    for (std::uint64_t left = count; left != 0;) {
        const std::size_t piece = index_of(std::min<std::uint64_t>(left, sizeof zeros));
        emit(out, zeros, piece);
        left -= piece;
    }
}

void emit_text(table_sink& out, const std::string& bytes) { emit(out, bytes.data(), bytes.size()); }

// The string table: the name in front where it came late; as recorded, the
// recorded texts, then an edit's.
void emit_strings(table_sink& out, const table_build& t, const plan& p)
{
    const std::string& bytes = t.strings.bytes;
    if (t.layout != nullptr) {
        emit_text(out, p.image);
        emit_text(out, t.layout->strings_tail);
        emit_text(out, p.appended);
        emit_zeros(out, p.padding);
        return;
    }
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

// The data area as recorded: each cell where it stood, where it still fits
// there, the others after the recorded data area's end, aligned as its cells
// were; the bytes between cells as they were, or zero.
void emit_recorded_data_area(table_sink& out, const table_build& t, plan& p, const cell_folder& folder)
{
    const recorded_layout& layout = *t.layout;
    const std::uint64_t start = base_offset + p.data_offset;
    std::uint64_t end = layout.data_size;
    check_table_size(t, p.data_offset + end);
    const auto fits = [&](std::uint64_t cell_end) { return p.data_offset + cell_end + base_offset <= out.room; };
    bool room_left = fits(end);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> written;  // offset and size, within the data area
    for (const auto& [offset, fill] : layout.data_fills)
        if (offset + fill.size() <= layout.data_size) {
            if (room_left) {
                seek_in(out, start + offset);
                emit_text(out, fill);
            }
            written.emplace_back(offset, fill.size());
        }
    visit_cells(t, p, [&](std::uint64_t id, const auto& place) {
        if (id == empty_cell)
            return;
        const data_source& cell = t.cells[index_of(id)];
        std::optional<cell_file> file;
        std::uint64_t size = cell.bytes.size();
        if (cell.bytes.empty() && !cell.file.empty()) {
            file = open_cell_file(folder, cell.file, place());
            size = file->size;
        }
        std::uint64_t at = 0;
        if (size == 0) {
            at = cell.offset != none && cell.offset <= layout.data_size ? cell.offset : 0;
        } else if (cell.offset != none && cell.size != none && size <= cell.size &&
                   cell.offset + cell.size <= layout.data_size) {
            at = cell.offset;
        } else {
            at = (end + layout.data_align - 1) / layout.data_align * layout.data_align;
            end = at + size;
        }
        check_table_size(t, p.data_offset + std::max(end, at + size));
        room_left = room_left && fits(std::max(end, at + size));
        if (room_left && size != 0) {
            seek_in(out, start + at);
            if (file)
                emit_cell_file(out, *file);
            else
                emit(out, cell.bytes.data(), cell.bytes.size());
        }
        p.cell_offsets[index_of(id)] = at;
        p.cell_sizes[index_of(id)] = size;
        if (size != 0)
            written.emplace_back(at, size);
    });
    p.table_size = p.data_offset + end;
    if (!room_left)
        die_in_pack((out.too_large + std::to_string(p.table_size + base_offset) + " bytes").c_str());
    // Zero wherever no cell and no recorded byte went: a cell that shrank
    // leaves no trace of what it held.
    std::sort(written.begin(), written.end());
    std::uint64_t covered = 0;
    const auto zero_to = [&](std::uint64_t offset) {
        if (offset > covered) {
            seek_in(out, start + covered);
            emit_zeros(out, offset - covered);
        }
    };
    for (const auto& [offset, size] : written) {
        zero_to(offset);
        covered = std::max(covered, offset + size);
    }
    zero_to(end);
}

} // namespace

std::uint64_t write_table(table_sink& out, table_build& t, const cell_folder& folder)
{
    plan p = plan_of(t);
    if (before_cell_files_are_read)
        before_cell_files_are_read();
    if (t.layout != nullptr)
        emit_recorded_data_area(out, t, p, folder);
    else
        emit_data_area(out, t, p, folder);
    unsigned char header[header_size];
    std::memcpy(header, magic, magic_size);
    const auto put = [&](header_field field, std::uint64_t value) { encode_be(value, header + field.at, field.width); };
    put(table_size_field, p.table_size);
    put(rows_offset_field, p.rows_offset);
    put(string_table_offset_field, p.string_table_offset);
    put(data_offset_field, p.data_offset);
    put(name_offset_field, p.name_offset);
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
    if (t.layout != nullptr)
        emit_text(out, t.layout->schema_gap);
    emit_rows(out, t, p);
    if (t.layout != nullptr)
        emit_text(out, t.layout->rows_gap);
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
