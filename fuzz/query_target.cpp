// Fuzz target for the lookups: every column of the first rows and the last
// one, through query_utf and then the typed query of the cell's code, with
// the string table from load_utf_string_table; first for the table at the
// start of the file, then for the tables that its data cells hold, queried
// at their own positions; last the outer table's header summary. A lookup
// that disagrees with another or with the schema aborts.
#include "driver.h"
#include "rowgrid.h"
#include "util.h"
#include "utf_widths.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// A table may claim four billion rows and 65535 columns; the first rows and
// the last one are enough to reach every path of a lookup.
constexpr std::uint32_t rows_visited = 16;
constexpr std::size_t lookups_at_most = 512;
constexpr std::size_t tables_at_most = 8;

struct table_under_test {
    std::FILE* stream;
    file_position offset;
    const char* strings;  // from load_utf_string_table
    std::uint32_t size;   // of the string table
};

// The names of the columns, in the string table buffer, read here apart from
// the reader; a name beyond it is left out (the walk refuses it when
// comparing names).
std::vector<const char*> column_names(const table_under_test& t, std::uint16_t columns)
{
    std::vector<const char*> names;
    file_position at = t.offset + 32;
    for (std::uint32_t i = 0; i < columns; ++i) {
        const std::uint8_t type = get_byte_seek(at, t.stream);
        const std::uint32_t name_offset = get_32_be(t.stream);
        at += 5;
        if ((type >> 4) == 3)
            at += width_of_code(type);
        if (name_offset <= t.size)
            names.push_back(t.strings + name_offset);
    }
    return names;
}

// One cell, looked up silently and then through its typed query, which must
// agree. Returns the cell as the silent lookup found it.
utf_walk_result look_up(const table_under_test& t, std::int32_t row, const char* name, bool in_range)
{
    std::FILE* const stream = t.stream;
    const file_position offset = t.offset;
    const utf_cell_key key{name, row};
    const utf_walk_result cell = query_utf(stream, offset, &key);
    require(cell.valid == 1);
    require(cell.found == (in_range ? 1 : 0));
    if (cell.found == 0)
        return cell;
    switch (cell.type) {
    case 2: require(query_utf_2byte(stream, offset, row, name) == cell.value.u16); break;
    case 4: require(query_utf_4byte(stream, offset, row, name) == cell.value.u32); break;
    case 6: require(query_utf_8byte(stream, offset, row, name) == cell.value.u64); break;
    case 10: {
        const char* text = query_utf_string(stream, offset, row, name, t.strings);
        require(text == t.strings + cell.value.string_offset && cell.value.string_offset <= t.size);
        require(std::strlen(text) <= t.size - cell.value.string_offset);
        break;
    }
    case 11: {
        const utf_data_cell data = query_utf_data(stream, offset, row, name);
        require(data.offset == cell.value.data.offset && data.size == cell.value.data.size);
        break;
    }
    default: require(query_utf_cell(stream, offset, row, name).type == cell.type); break;
    }
    return cell;
}

// Looks up the cells of the table at offset, if one is there, and adds the
// positions of the tables that its data cells may hold to nested.
void look_up_table(std::FILE* stream, file_position offset, std::size_t& lookups,
                   std::vector<file_position>& nested)
{
    const utf_walk_result table = query_utf(stream, offset, nullptr);
    if (table.valid == 0)
        return;
    const utf_string_table strings(load_utf_string_table(stream, offset));
    const table_under_test t{stream, offset, strings.get(), table.data_offset - table.string_table_offset};
    require(t.strings[t.size] == '\0');
    const std::vector<const char*> names = column_names(t, table.columns);

    std::vector<std::int64_t> rows;
    for (std::uint32_t row = 0; row < table.rows && row < rows_visited; ++row)
        rows.push_back(row);
    if (table.rows > rows_visited)
        rows.push_back(table.rows - 1);
    rows.push_back(table.rows);  // one beyond the last: not found
    rows.push_back(-1);
    for (const std::int64_t row : rows) {
        if (row > std::numeric_limits<std::int32_t>::max())
            continue;
        const bool in_range = row >= 0 && row < static_cast<std::int64_t>(table.rows);
        for (const char* name : names) {
            if (++lookups > lookups_at_most)
                break;
            const utf_walk_result cell = look_up(t, static_cast<std::int32_t>(row), name, in_range);
            if (cell.found == 1 && cell.type == 11 && cell.value.data.size != 0)
                nested.push_back(offset + 8 + table.data_offset + cell.value.data.offset);
        }
    }
}

} // namespace

void fuzz_one_input(const std::uint8_t* data, std::size_t size)
{
    const stream_ptr input = open_input(data, size);
    std::FILE* const stream = input.get();
    std::size_t lookups = 0;
    std::vector<file_position> tables{0};
    for (std::size_t next = 0; next < tables.size() && next < tables_at_most; ++next)
        look_up_table(stream, tables[next], lookups, tables);

    // Last, since it refuses a table name beyond the string table.
    if (query_utf(stream, 0, nullptr).valid == 1) {
        const utf_string_table strings(load_utf_string_table(stream, 0));
        const utf_header_summary summary = query_utf_summary(stream, 0, strings.get());
        print_utf_summary(open_output(4096).get(), &summary, 4);
    }
}
