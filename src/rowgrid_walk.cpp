// The walk's reading of a table's header, schema and string table and of its
// rows in blocks.
#include "platform.h"
#include "rowgrid.h"
#include "rowgrid_walk.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

using rowlens_platform::seek_position;
using rowlens_platform::tell_position;

namespace utf_walk {

namespace {

// Buffers that grow only as far as the file really delivers, so that a
// header claiming gigabytes costs no more than the bytes behind it.
constexpr std::uint32_t string_table_chunk = 64 * 1024;
constexpr std::uint32_t column_chunk = 1024;

// The most bytes that the walk reads and drops to pass over them rather than
// seek.
constexpr file_position short_gap = 4096;

// The most bytes of rows that one read brings in: a few hundred reads for a
// table of some ten megabytes, and a block that stays within the L2 cache.
constexpr std::uint32_t row_block_size = 64 * 1024;

// The header's fields, each by its checked read, so that a table cut short
// in its header is reported at the first field missing.
table_header read_header(std::FILE* stream)
{
    return decode_header_fields([stream](header_field field) -> std::uint32_t {
        return field.width == 4 ? get_32_be(stream) : get_16_be(stream);
    });
}

// Reads the schema from the stream's position, which the header read left
// at T + 32. Names are resolved once the string table is in.
void read_schema(table_walk& walk)
{
    const std::uint32_t count = walk.header.columns;
    std::uint32_t capacity = count < column_chunk ? count : column_chunk;
    resize_block(walk.columns, capacity == 0 ? 1 : capacity, "analyze_utf");
    file_position position = walk.table + header_size;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i == capacity) {
            capacity = capacity * 2 < count ? capacity * 2 : count;
            resize_block(walk.columns, capacity, "analyze_utf");
        }
        utf_column& column = walk.columns.get()[i];
        column.type = get_byte(walk.stream);
        column.name_offset = get_32_be(walk.stream);
        column.name = nullptr;
        column.constant_offset = 0;
        position += schema_entry_size;
        if (storage_class(column.type) != class_constant)
            continue;
        const std::uint32_t width = value_width(type_code(column.type));
        if (width == 0)
            die_in_walk("unknown type for constant");
        column.constant_offset = position;
        // Kept, so that listing a constant in every row reads nothing.
        switch (type_code(column.type)) {
        case 0: case 1: column.constant.u8 = get_byte(walk.stream); break;
        case 2: case 3: column.constant.u16 = get_16_be(walk.stream); break;
        case 8: column.constant.f32 = std::bit_cast<float>(get_32_be(walk.stream)); break;
        case 6: {
            const std::uint64_t high = get_32_be(walk.stream);
            column.constant.u64 = high << 32 | get_32_be(walk.stream);
            break;
        }
        case code_data:
            column.constant.data.offset = get_32_be(walk.stream);
            column.constant.data.size = get_32_be(walk.stream);
            break;
        default: column.constant.u32 = get_32_be(walk.stream); break;  // codes 4, 5 and 10
        }
        position += width;
    }
    walk.at = position;
}

} // namespace

malloc_ptr<char> read_whole_string_table(std::FILE* stream, file_position start, file_position at,
                                         std::uint32_t size, const char* owner)
{
    malloc_ptr<char> text;
    std::uint32_t filled = size < string_table_chunk ? size : string_table_chunk;
    resize_block(text, std::size_t{filled} + 1 + string_table_slack, owner);
    // A string table a short gap ahead of the stream (a nested table's rows
    // lie between its schema and its string table, and in the stream's
    // buffer already) is reached by reading, since a seek costs a system
    // call. A gap is only read for a string table that has bytes to read, so
    // that the reads fail where a seek and the string table's read would.
    const file_position gap = start - at;
    if (at != unknown_position && filled != 0 && gap >= 0 && gap <= short_gap) {
        unsigned char dropped[short_gap];
        get_bytes(stream, dropped, static_cast<std::uint32_t>(gap));
        get_bytes(stream, text.get(), filled);
    } else {
        get_bytes_seek(start, stream, text.get(), filled);
    }
    while (filled < size) {
        // Doubling keeps the copy within twice the bytes read so far.
        const std::uint32_t remaining = size - filled;
        const std::uint32_t next = remaining < filled ? remaining : filled;
        resize_block(text, std::size_t{filled} + next + 1 + string_table_slack, owner);
        get_bytes(stream, text.get() + filled, next);
        filled += next;
    }
    std::memset(text.get() + size, 0, 1 + string_table_slack);
    return text;
}

const char* string_table::at_unheld(std::uint32_t offset) const
{
    static constexpr char no_text[1 + string_table_slack] = {};
    return offset <= size ? no_text : nullptr;
}

// Reads the window that serves offset, which no window read so far serves:
// the chunk of the table around it, or, where the text at offset runs past
// the chunk's end, that text from the chunk's last zero byte on to its own.
// The stream is left where it stood, so that the walk's idea of its
// position holds.
const char* string_table::window_at(std::uint32_t offset) const
{
    const auto next = windows.upper_bound(offset);
    const auto prev = next == windows.begin() ? windows.end() : std::prev(next);
    const auto serve = [this](const text_window& window, std::uint32_t into) {
        last_text = window.bytes.get() + (window.from - window.base);
        last_from = window.from;
        last_span = window.to - window.from;
        return last_text + (into - window.from);
    };
    if (prev != windows.end() && offset < prev->second.to)
        return serve(prev->second, offset);

    const file_position saved = tell_position(stream);
    if (saved < 0)
        die_errno_at("rowgrid", __LINE__, owner, "ftell");
    const std::uint32_t chunk_start = offset - offset % string_table_chunk;
    const std::uint32_t chunk_end = size - chunk_start < string_table_chunk ? size : chunk_start + string_table_chunk;
    text_window window{nullptr, chunk_start, chunk_start, std::uint64_t{size} + 1};
    std::size_t length = chunk_end - chunk_start;
    resize_block(window.bytes, length + 1 + string_table_slack, owner);
    get_bytes_seek(start + chunk_start, stream, window.bytes.get(), static_cast<std::uint32_t>(length));
    if (chunk_end != size) {
        // Texts that begin after the chunk's last zero byte end beyond it.
        std::size_t last_zero = length;
        while (last_zero > 0 && window.bytes.get()[last_zero - 1] != 0)
            --last_zero;
        window.to = chunk_start + last_zero;
        if (offset >= window.to) {
            const auto tail = static_cast<std::uint32_t>(window.to);
            length -= last_zero;
            std::memmove(window.bytes.get(), window.bytes.get() + last_zero, length);
            window.base = window.from = tail;
            window.to = std::uint64_t{size} + 1;
            for (std::uint32_t read_to = chunk_end; read_to != size;) {
                // Doubling keeps the window within twice the text's bytes.
                const std::uint32_t remaining = size - read_to;
                const std::size_t step = length > string_table_chunk ? length : string_table_chunk;
                const auto count = static_cast<std::uint32_t>(remaining < step ? remaining : step);
                resize_block(window.bytes, length + count + 1 + string_table_slack, owner);
                char* const arrived = window.bytes.get() + length;
                get_bytes(stream, arrived, count);
                length += count;
                read_to += count;
                if (const void* zero = std::memchr(arrived, 0, count)) {
                    window.to = tail + static_cast<std::uint64_t>(static_cast<const char*>(zero) - window.bytes.get()) + 1;
                    break;
                }
            }
        }
    }
    std::memset(window.bytes.get() + length, 0, 1 + string_table_slack);
    if (seek_position(stream, saved, SEEK_SET) != 0)
        die_errno_at("rowgrid", __LINE__, owner, "fseek");
    // Served ranges do not overlap: the windows around keep theirs.
    if (prev != windows.end() && window.from < prev->second.to)
        window.from = static_cast<std::uint32_t>(prev->second.to);
    if (next != windows.end() && window.to > next->first)
        window.to = next->first;
    const auto placed = windows.emplace_hint(next, window.from, std::move(window));
    return serve(placed->second, offset);
}

void read_table_schema(table_walk& walk, bool texts)
{
    walk.header = read_header(walk.stream);
    const table_header& header = walk.header;
    if (header.data_offset < header.string_table_offset)
        die_in_walk("data offset lies before the string table offset");
    walk.strings = {};
    walk.strings.size = header.data_offset - header.string_table_offset;
    walk.strings.held = texts;
    read_schema(walk);
}

void read_table_strings(table_walk& walk)
{
    const table_header& header = walk.header;
    string_table& strings = walk.strings;
    const file_position start = walk.base + header.string_table_offset;
    strings.stream = walk.stream;
    strings.start = start;
    if (strings.held && strings.size <= string_table_chunk) {
        strings.whole = read_whole_string_table(walk.stream, start, walk.at, strings.size, strings.owner);
        walk.at = start + strings.size;
    } else if (strings.size != 0) {
        // Its last byte read as a whole read would, so that a string table
        // that the file cuts short is reported alike before any text is
        // asked for.
        unsigned char last = 0;
        get_bytes_seek(start + strings.size - 1, walk.stream, &last, 1);
        walk.at = start + strings.size;
    }
    for (std::uint32_t i = 0; i < header.columns; ++i) {
        utf_column& column = walk.columns.get()[i];
        column.name = strings.held ? strings.at(column.name_offset) : strings.at_unheld(column.name_offset);
    }
    utf_walk_result& result = walk.result;
    result.valid = 1;
    result.rows = header.rows;
    result.name_offset = header.name_offset;
    result.string_table_offset = header.string_table_offset;
    result.data_offset = header.data_offset;
    result.table_size = header.table_size;
    result.rows_offset = header.rows_offset;
    result.columns = header.columns;
    result.row_width = header.row_width;
}

void plan_row_block(table_walk& walk)
{
    const table_header& header = walk.header;
    row_block& block = walk.block;
    block.start = walk.base + header.rows_offset + static_cast<file_position>(walk.first_row) * header.row_width;
    block.end = block.start;
    block.length = 0;
    // The bytes of a row that decoding it reads: its per-row values. A row
    // whose values overrun the header's row width is refused once listed, but
    // its values are read first.
    file_position decoded = 0;
    for (std::uint32_t i = 0; i < header.columns; ++i) {
        const std::uint8_t type = walk.column(i).type;
        if (storage_class(type) == class_per_row)
            decoded += value_width(type_code(type));
    }
    block.row_span = static_cast<std::uint32_t>(decoded);
    if (walk.end_row == walk.first_row || decoded == 0)
        return;
    block.end = block.start + static_cast<file_position>(walk.end_row - walk.first_row - 1) * header.row_width + decoded;
    const file_position span = block.end - block.start;
    block.capacity = span < row_block_size ? static_cast<std::uint32_t>(span) : row_block_size;
}

void plan_whole_rows(table_walk& walk)
{
    const table_header& header = walk.header;
    walk.value_offsets.reset();
    if (header.name_offset > walk.strings.size)
        return;
    for (std::uint32_t i = 0; i < header.columns; ++i) {
        const utf_column& column = walk.column(i);
        if (column.name == nullptr || !known_type(column.type))
            return;
    }
    resize_block(walk.value_offsets, header.columns == 0 ? 1 : header.columns, "analyze_utf");
    std::uint32_t offset = 0;
    for (std::uint32_t i = 0; i < header.columns; ++i) {
        const std::uint8_t type = walk.column(i).type;
        walk.value_offsets.get()[i] = offset;
        if (storage_class(type) == class_per_row)
            offset += value_width(type_code(type));
    }
}

const unsigned char* fill_row_block(table_walk& walk, file_position position, std::uint32_t width)
{
    row_block& block = walk.block;
    block.start = position;
    block.length = 0;
    if (position < 0 || position >= block.end)
        return nullptr;
    if (block.bytes == nullptr) {
        // Allocated only now, so that a walk that decodes no row costs none;
        // where it cannot be had, every value is read on its own.
        block.bytes.reset(static_cast<unsigned char*>(std::malloc(block.capacity)));
        if (block.bytes == nullptr)
            return nullptr;
    }
    const file_position left = block.end - position;
    const std::uint32_t count = left < block.capacity ? static_cast<std::uint32_t>(left) : block.capacity;
    if (walk.at != position && seek_position(walk.stream, position, SEEK_SET) != 0) {
        walk.at = unknown_position;
        return nullptr;
    }
    block.length = static_cast<std::uint32_t>(std::fread(block.bytes.get(), 1, count, walk.stream));
    walk.at = block.length == count ? position + count : unknown_position;
    if (walk.header.row_width != 0)
        spend(walk.budget, row_work(walk, block.length / walk.header.row_width + 1));
    return block.length >= width ? block.bytes.get() : nullptr;
}

namespace {

bool expansion_limited = true;

} // namespace

expansion_budget budget_for(std::FILE* stream)
{
    if (!expansion_limited)
        return {INT64_MAX};
    if (seek_position(stream, 0, SEEK_END) != 0)
        die_errno_at("rowgrid", __LINE__, "analyze_utf", "fseek");
    const file_position size = tell_position(stream);
    if (size < 0)
        die_errno_at("rowgrid", __LINE__, "analyze_utf", "ftell");
    const file_position most = (INT64_MAX - expansion_floor) / expansion_per_byte;
    return {expansion_floor + expansion_per_byte * (size < most ? size : most)};
}

void refuse_expansion()
{
    die_in_walk("the table repeats its bytes far beyond the file's size, as an expansion bomb does "
                "(rowlens --no-expansion-limit lifts the limit)");
}

} // namespace utf_walk

void set_utf_expansion_limit(bool on) { utf_walk::expansion_limited = on; }
