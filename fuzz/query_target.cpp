// Fuzz target for the lookups: every column of the first rows and the last
// one of the table at the start of the file, through query_utf and then the
// typed query of the cell's code, with the string table from
// load_utf_string_table; then the header summary. Status 0 after the
// lookups, 1 from a fatal report; a lookup that disagrees with another or
// with the schema aborts.
//
//   fuzz_query FILE
#include "rowgrid.h"
#include "util.h"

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

// Read here independently of the reader, to learn the column names.
std::uint32_t constant_width(std::uint8_t type)
{
    switch (type & 0x0f) {
    case 0: case 1: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 8: case 10: return 4;
    case 6: case 11: return 8;
    default: return 0;
    }
}

void require(bool holds)
{
    if (!holds)
        std::abort();
}

// The names of the columns, in the caller's string table buffer; a name
// beyond it is left out (the walk refuses it when comparing names).
std::vector<const char*> column_names(std::FILE* stream, const utf_walk_result& table, const char* strings)
{
    const std::uint32_t size = table.data_offset - table.string_table_offset;
    std::vector<const char*> names;
    file_position at = 32;
    for (std::uint32_t i = 0; i < table.columns; ++i) {
        const std::uint8_t type = get_byte_seek(at, stream);
        const std::uint32_t name_offset = get_32_be(stream);
        at += 5;
        if ((type >> 4) == 3)
            at += constant_width(type);
        if (name_offset <= size)
            names.push_back(strings + name_offset);
    }
    return names;
}

// One cell, looked up silently and then through its typed query, which must
// agree.
void look_up(std::FILE* stream, std::int32_t row, const char* name, const char* strings, std::uint32_t size,
             bool in_range)
{
    const utf_cell_key key{name, row};
    const utf_walk_result cell = query_utf(stream, 0, &key);
    require(cell.valid == 1);
    require(cell.found == (in_range ? 1 : 0));
    if (cell.found == 0)
        return;
    switch (cell.type) {
    case 2: require(query_utf_2byte(stream, 0, row, name) == cell.value.u16); break;
    case 4: require(query_utf_4byte(stream, 0, row, name) == cell.value.u32); break;
    case 6: require(query_utf_8byte(stream, 0, row, name) == cell.value.u64); break;
    case 10: {
        const char* text = query_utf_string(stream, 0, row, name, strings);
        require(text == strings + cell.value.string_offset && cell.value.string_offset <= size);
        require(std::strlen(text) <= size - cell.value.string_offset);
        break;
    }
    case 11: {
        const utf_data_cell data = query_utf_data(stream, 0, row, name);
        require(data.offset == cell.value.data.offset && data.size == cell.value.data.size);
        break;
    }
    default: require(query_utf_cell(stream, 0, row, name).type == cell.type); break;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    std::FILE* stream = std::fopen(argv[1], "rb");
    if (stream == nullptr)
        return 2;
    const utf_walk_result table = query_utf(stream, 0, nullptr);
    if (table.valid == 0)
        return 0;
    char* strings = load_utf_string_table(stream, 0);
    const std::uint32_t size = table.data_offset - table.string_table_offset;
    require(strings[size] == '\0');
    const std::vector<const char*> names = column_names(stream, table, strings);

    std::vector<std::int64_t> rows;
    for (std::uint32_t row = 0; row < table.rows && row < rows_visited; ++row)
        rows.push_back(row);
    if (table.rows > rows_visited)
        rows.push_back(table.rows - 1);
    rows.push_back(table.rows);  // one beyond the last: not found
    rows.push_back(-1);
    std::size_t lookups = 0;
    for (const std::int64_t row : rows) {
        if (row > std::numeric_limits<std::int32_t>::max())
            continue;
        for (const char* name : names) {
            if (++lookups > lookups_at_most)
                break;
            look_up(stream, static_cast<std::int32_t>(row), name, strings, size,
                    row >= 0 && row < static_cast<std::int64_t>(table.rows));
        }
    }
    // Last, since it refuses a table name beyond the string table.
    const utf_header_summary summary = query_utf_summary(stream, 0, strings);
    if (std::FILE* sink = std::fopen("/dev/null", "w")) {
        print_utf_summary(sink, &summary, 4);
        std::fclose(sink);
    }
    free_utf_string_table(strings);
    std::fclose(stream);
    return 0;
}
