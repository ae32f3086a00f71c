// Lookups of one cell, the string table for callers, and the header summary.
#include "platform.h"
#include "rowgrid.h"
#include "rowgrid_walk.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

using rowlens_platform::seek_position;

// ---- Cell queries ---------------------------------------------------------

utf_walk_result query_utf(std::FILE* stream, file_position offset, const utf_cell_key* key)
{
    return analyze_utf(stream, offset, 0, false, key);
}

utf_walk_result query_utf_nofail(std::FILE* stream, file_position offset, const utf_cell_key* key)
{
    const utf_walk_result result = query_utf(stream, offset, key);
    if (result.valid == 0)
        die_message("didn't find valid @UTF table where one was expected");
    if (key != nullptr && result.found == 0)
        die_message("key not found");
    return result;
}

utf_walk_result query_utf_cell(std::FILE* stream, file_position offset, std::int32_t row, const char* name)
{
    const utf_cell_key key{name, row};
    return query_utf_nofail(stream, offset, &key);
}

// The typed queries differ only in code, member and message; each is a
// function of its own so that its type check reports under its own name.
#define DEFINE_TYPED_QUERY(name, Result, code, member, message)                                  \
    Result name(std::FILE* stream, file_position offset, std::int32_t row, const char* column)   \
    {                                                                                            \
        const utf_walk_result cell = query_utf_cell(stream, offset, row, column);                \
        if (cell.type != (code))                                                                 \
            die_message(message);                                                                \
        return cell.value.member;                                                                \
    }

DEFINE_TYPED_QUERY(query_utf_2byte, std::uint16_t, 2, u16, "value is not a 2 byte uint")
DEFINE_TYPED_QUERY(query_utf_4byte, std::uint32_t, 4, u32, "value is not a 4 byte uint")
DEFINE_TYPED_QUERY(query_utf_8byte, std::uint64_t, 6, u64, "value is not an 8 byte uint")
DEFINE_TYPED_QUERY(query_utf_data, utf_data_cell, utf_walk::code_data, data, "value is not data")

const char* query_utf_string(std::FILE* stream, file_position offset, std::int32_t row, const char* name,
                             const char* strings)
{
    const utf_walk_result cell = query_utf_cell(stream, offset, row, name);
    if (cell.type != utf_format::code_string)
        die_message("value is not a string");
    // The walk refuses a string cell whose offset lies beyond the string
    // table, so the text stays inside a buffer loaded for this table (an
    // offset equal to its size names the final zero byte).
    return strings + cell.value.string_offset;
}

char* load_utf_string_table(std::FILE* stream, file_position offset)
{
    const utf_walk_result table = query_utf_nofail(stream, offset, nullptr);
    // The walk has refused a data offset below the string table offset.
    return utf_walk::read_whole_string_table(stream, offset + utf_format::base_offset + table.string_table_offset,
                                             utf_walk::unknown_position, table.data_offset - table.string_table_offset,
                                             "load_utf_string_table")
        .release();
}

void free_utf_string_table(char* strings)
{
    std::free(strings);
}

// ---- Header summary -------------------------------------------------------

bool read_utf_name(std::FILE* stream, file_position offset, const utf_walk_result& table, std::string& name)
{
    const std::uint32_t strings_size = table.data_offset - table.string_table_offset;
    if (table.name_offset > strings_size)
        return false;
    name.clear();
    file_position at = offset + utf_walk::base_offset + table.string_table_offset + table.name_offset;
    std::uint32_t left = strings_size - table.name_offset;
    char chunk[64];
    while (left != 0) {
        const std::uint32_t wanted = left < sizeof chunk ? left : static_cast<std::uint32_t>(sizeof chunk);
        if (seek_position(stream, at, SEEK_SET) != 0)
            break;
        const std::size_t read = std::fread(chunk, 1, wanted, stream);
        const auto* zero = static_cast<const char*>(std::memchr(chunk, 0, read));
        name.append(chunk, zero != nullptr ? static_cast<std::size_t>(zero - chunk) : read);
        if (zero != nullptr || read != wanted)
            break;
        at += static_cast<file_position>(read);
        left -= static_cast<std::uint32_t>(read);
    }
    std::clearerr(stream);
    return true;
}

namespace {

utf_header_summary summary_of(const utf_walk_result& table, file_position offset, const char* name)
{
    utf_header_summary summary{};
    summary.table_offset = static_cast<std::uint64_t>(offset);
    summary.table_size = table.table_size;
    summary.schema_offset = utf_format::header_size - utf_format::base_offset;  // the schema follows the header
    summary.rows_offset = table.rows_offset;
    summary.string_table_offset = table.string_table_offset;
    summary.data_offset = table.data_offset;
    summary.name_offset = table.name_offset;
    summary.table_name = name;
    summary.columns = table.columns;
    summary.row_width = table.row_width;
    summary.rows = table.rows;
    return summary;
}

// The walk reads the name only to list it, so it is checked here.
[[noreturn]] void refuse_name()
{
    die_message_at("rowgrid", __LINE__, "query_utf_summary", "string offset beyond the string table");
}

} // namespace

utf_header_summary query_utf_summary(std::FILE* stream, file_position offset, const char* strings)
{
    const utf_walk_result table = query_utf_nofail(stream, offset, nullptr);
    if (table.name_offset > table.data_offset - table.string_table_offset)
        refuse_name();
    return summary_of(table, offset, strings + table.name_offset);
}

utf_header_summary read_utf_summary(std::FILE* stream, file_position offset, std::string& name)
{
    const utf_walk_result table = query_utf_nofail(stream, offset, nullptr);
    if (!read_utf_name(stream, offset, table, name))
        refuse_name();
    return summary_of(table, offset, name.c_str());
}

void print_utf_summary(std::FILE* stream, const utf_header_summary* summary, int indent)
{
    const utf_header_summary& s = *summary;
    // Sizes are differences of 32-bit fields and wrap when the fields are out of order.
    const auto size = [](std::uint32_t from, std::uint32_t to) { return static_cast<std::uint32_t>(to - from); };
    print_indent(stream, indent);
    std::fprintf(stream, "table: %s\n", s.table_name);
    // Each region line: its label padded to 20 columns, where it begins and how large it is.
    const struct {
        const char* label;
        std::uint64_t at;  // the table's own position may lie past 4 GiB
        const char* size_word;
        std::uint32_t size;
    } regions[] = {
        {"at offset", s.table_offset, "size ", s.table_size},
        {"schema offset", s.schema_offset, "size ", size(s.schema_offset, s.rows_offset)},
        {"rows offset", s.rows_offset, "size ", size(s.rows_offset, s.string_table_offset)},
        {"string table offset", s.string_table_offset, "size ", size(s.string_table_offset, s.data_offset)},
        {"data offset", s.data_offset, "", size(s.data_offset, s.table_size)},
    };
    for (const auto& region : regions) {
        print_indent(stream, indent);
        std::fprintf(stream, "%-20s0x%08" PRIx64 " (%s0x%08" PRIx32 ")\n", region.label, region.at, region.size_word,
                     region.size);
    }
    print_indent(stream, indent);
    std::fprintf(stream, "columns:            %u\n", unsigned{s.columns});
    print_indent(stream, indent);
    std::fprintf(stream, "rows:               %" PRIu32 "\n", s.rows);
    print_indent(stream, indent);
    std::fprintf(stream, "row width:          %#x bytes\n", unsigned{s.row_width});
}
