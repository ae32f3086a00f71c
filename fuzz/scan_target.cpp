// Fuzz target for the scan: the tables that the scan's JSON form lists must
// be exactly the places of "@UTF" where the listing's walk takes a table
// (for the first of them, as far as a walk is cheap), each with the facts
// and the name that a query reads from its header, and in the place that a
// table found before it holds. The JSON form is the scan's visitor written
// out, so one scan checks both; a second would double the target's cost.
#include "driver.h"
#include "rowgrid.h"
#include "util.h"

#include <nlohmann/json.hpp>

#include <algorithm>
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
    const stream_ptr input = open_input(data, size);
    std::FILE* const stream = input.get();
    std::string text;
    {
        const stream_ptr out = open_output(1024 * 1024, &text);
        write_utf_scan_json(stream, out.get(), nullptr, nullptr);
    }
    const json tables = json::parse(text);
    require(tables.is_array(), "the JSON form is no array");

    // Every table found has the facts and the name of its header, and lies
    // in a table found before it or in none.
    std::vector<file_position> found;  // in file order
    {
        const reports_abort never;
        std::string name;
        for (const json& table : tables) {
            const auto offset = table.at("offset").get<file_position>();
            require(found.empty() || found.back() < offset, "tables out of order or found twice");
            const utf_walk_result queried = query_utf(stream, offset, nullptr);
            require(queried.valid == 1, "a table that a query does not take");
            require(table.at("rows").get<std::uint32_t>() == queried.rows &&
                        table.at("columns").get<std::uint32_t>() == queried.columns &&
                        table.at("size").get<std::uint32_t>() == queried.table_size &&
                        table.at("extent").get<file_position>() == file_position{queried.table_size} + 8,
                    "the scan's facts differ from the query's");
            const bool named = read_utf_name(stream, offset, queried, name);
            require(same_name(table.at("name"), named ? std::optional<std::string>(name) : std::nullopt),
                    "the scan names a table otherwise");
            const json& parent = table.at("parent");
            if (table.at("depth").get<int>() == 0)
                require(parent.is_null(), "a table at depth 0 with a parent");
            else
                require(std::binary_search(found.begin(), found.end(), parent.get<file_position>()),
                        "a table's parent is no table found before it");
            found.push_back(offset);
        }
    }

    // Every candidate that a walk takes was found, and no other.
    std::size_t walked = 0;
    std::size_t next_found = 0;
    for (std::size_t at = 0; at + 4 <= size && walked < candidates_walked; ++at) {
        if (std::memcmp(data + at, "@UTF", 4) != 0)
            continue;
        ++walked;
        while (next_found < found.size() && found[next_found] < static_cast<file_position>(at))
            ++next_found;
        const bool listed = next_found < found.size() && found[next_found] == static_cast<file_position>(at);
        const std::optional<bool> taken = walk_takes(stream, data, size, at);
        require(!taken || *taken == listed, listed ? "the scan found a table that the walk refuses"
                                                   : "the scan missed a table that the walk takes");
    }
}
