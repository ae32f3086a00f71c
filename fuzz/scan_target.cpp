// Fuzz target for the scan: the tables that scan_utf finds in the input must
// be exactly the places of "@UTF" where the listing's walk takes a table
// (for the first of them, as far as a walk is cheap), each with the facts
// that a query reads from its header, and the scan's JSON form must list the
// same tables.
#include "driver.h"
#include "rowgrid.h"
#include "util.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// The candidates compared with a walk of their own, and the rows of width 0
// that such a walk reads (it reads every one; the scan reads one).
constexpr std::size_t candidates_walked = 16;
constexpr std::uint32_t rows_without_width_walked = 64;

struct found_table {
    file_position offset;
    utf_walk_result table;
    std::optional<std::string> name;
};

void keep_hit(const utf_scan_hit& hit, void* context)
{
    auto& found = *static_cast<std::vector<found_table>*>(context);
    require(found.empty() || found.back().offset < hit.offset, "tables out of order or found twice");
    found.push_back({hit.offset, hit.table,
                     hit.name != nullptr ? std::optional<std::string>(hit.name) : std::nullopt});
}

void require_same_facts(const utf_walk_result& scanned, const utf_walk_result& queried)
{
    require(queried.valid == 1 && scanned.valid == 1, "a table that a query does not take");
    require(scanned.rows == queried.rows && scanned.columns == queried.columns &&
                scanned.row_width == queried.row_width && scanned.table_size == queried.table_size &&
                scanned.name_offset == queried.name_offset &&
                scanned.string_table_offset == queried.string_table_offset &&
                scanned.data_offset == queried.data_offset && scanned.rows_offset == queried.rows_offset,
            "the scan's facts differ from the query's");
}

// Whether the listing's walk takes the table at `at`, where a magic stands;
// null when the walk would read too many rows for a fuzzer. The header's
// row width and count are read from the input itself: a header cut short
// is the walk's to refuse.
std::optional<bool> walk_takes(std::FILE* stream, const std::uint8_t* data, std::size_t size, std::size_t at)
{
    if (size - at >= 32) {
        const auto row_width = decode_be<std::uint16_t, 2>(data + at + 26);
        const auto rows = decode_be<std::uint32_t, 4>(data + at + 28);
        if (row_width == 0 && rows > rows_without_width_walked)
            return std::nullopt;
    }
    try {
        return verify_utf(stream, static_cast<file_position>(at)).valid == 1;
    } catch (const report_thrown&) {
        std::clearerr(stream);
        return false;
    }
}

// A table's name as the JSON form holds it: a text, or its bytes when it is
// not one that JSON can hold.
bool same_name(const json& name, const std::optional<std::string>& found)
{
    if (!found)
        return name.is_null();
    return name.is_string() ? name.get<std::string>() == *found : name.is_object() && name.contains("bytes");
}

} // namespace

void fuzz_one_input(const std::uint8_t* data, std::size_t size)
{
    std::vector<found_table> found;
    scan_utf(open_input(data, size).get(), keep_hit, nullptr, &found);

    // Every table found has the facts of its header, and every candidate
    // that a walk takes was found.
    const stream_ptr input = open_input(data, size);
    std::FILE* const stream = input.get();
    {
        const reports_abort never;
        for (const found_table& table : found)
            require_same_facts(table.table, query_utf(stream, table.offset, nullptr));
    }
    std::size_t walked = 0;
    std::size_t next_found = 0;
    for (std::size_t at = 0; at + 4 <= size && walked < candidates_walked; ++at) {
        if (std::memcmp(data + at, "@UTF", 4) != 0)
            continue;
        ++walked;
        while (next_found < found.size() && found[next_found].offset < static_cast<file_position>(at))
            ++next_found;
        const bool listed = next_found < found.size() && found[next_found].offset == static_cast<file_position>(at);
        const std::optional<bool> taken = walk_takes(stream, data, size, at);
        require(!taken || *taken == listed, listed ? "the scan found a table that the walk refuses"
                                                   : "the scan missed a table that the walk takes");
    }

    std::string text;
    {
        const stream_ptr out = open_output(1024 * 1024, &text);
        write_utf_scan_json(stream, out.get(), nullptr, nullptr);
    }
    const json tables = json::parse(text);
    require(tables.is_array() && tables.size() == found.size(), "the JSON form lists other tables");
    for (std::size_t i = 0; i < found.size(); ++i) {
        const json& table = tables[i];
        require(table.at("offset").get<file_position>() == found[i].offset &&
                    table.at("rows").get<std::uint32_t>() == found[i].table.rows &&
                    table.at("columns").get<std::uint32_t>() == found[i].table.columns &&
                    table.at("size").get<std::uint32_t>() == found[i].table.table_size &&
                    same_name(table.at("name"), found[i].name),
                "the JSON form lists a table otherwise");
    }
}
