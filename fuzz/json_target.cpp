// Fuzz target for the JSON form: the first rows of the table at the start
// of the file as a document, which must parse, with one key per column in
// every row, and agree with the lookups on the row count and on every cell
// whose column name is the table's only one of that name. A document that
// outgrows the cap ends in the report of the refused write; a disagreement,
// or a document that does not parse, aborts.
#include "driver.h"
#include "rowgrid.h"
#include "util.h"

#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

using json = nlohmann::json;

// The named table's rows are a range; the tables inside them are written
// whole, and a few bytes can claim billions of rows of width 0 there.
constexpr std::uint64_t rows_checked = 16;
constexpr std::size_t output_cap = 1024 * 1024;

// A text of the document, in either of its forms, as its bytes.
std::string bytes_of(const json& text)
{
    if (text.is_string())
        return text.get<std::string>();
    require(text.is_object() && text.size() == 1);
    const std::string hex = text.at("bytes").get<std::string>();
    require(hex.size() % 2 == 0);
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::uint32_t float_bits(const json& value)
{
    if (value.is_string()) {
        const std::string name = value.get<std::string>();
        require(name == "inf" || name == "-inf" || name == "nan" || name == "-nan");
        return name == "inf" ? 0x7f800000u : name == "-inf" ? 0xff800000u : name == "nan" ? 0x7fc00000u : 0xffc00000u;
    }
    require(value.is_number_float());
    return std::bit_cast<std::uint32_t>(static_cast<float>(value.get<double>()));
}

void check_cell(std::FILE* stream, const char* strings, std::uint32_t row, const std::string& name, const json& value)
{
    const utf_walk_result cell = query_utf_cell(stream, 0, static_cast<std::int32_t>(row), name.c_str());
    switch (cell.type) {
    case 0: case 1: require(value.get<std::uint64_t>() == cell.value.u8); break;
    case 2: case 3: require(value.get<std::uint64_t>() == cell.value.u16); break;
    case 4: case 5: require(value.get<std::int64_t>() == static_cast<std::int32_t>(cell.value.u32)); break;
    case 6: require(value.get<std::uint64_t>() == cell.value.u64); break;
    case 8: {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(cell.value.f32);
        const bool nan = (bits & 0x7f800000u) == 0x7f800000u && (bits & 0x7fffffu) != 0;
        // A NaN is written by its sign alone.
        require(nan ? float_bits(value) == ((bits & 0x80000000u) | 0x7fc00000u) : float_bits(value) == bits);
        break;
    }
    case 10: require(bytes_of(value) == strings + cell.value.string_offset); break;
    case 11:
        require(value.at("offset").get<std::uint64_t>() == cell.value.data.offset);
        require(value.at("size").get<std::uint64_t>() == cell.value.data.size);
        break;
    default: std::abort();  // the walk lists no other code
    }
}

} // namespace

void fuzz_one_input(const std::uint8_t* data, std::size_t size)
{
    const stream_ptr input = open_input(data, size);
    std::FILE* const stream = input.get();
    std::string text;
    {
        const stream_ptr out = open_output(output_cap, &text);
        write_utf_json_rows(stream, 0, 0, rows_checked, out.get());
    }

    const json doc = json::parse(text);
    const utf_walk_result table = query_utf(stream, 0, nullptr);
    if (doc.is_null()) {
        require(table.valid == 0);
        return;
    }
    require(doc.at("row_count").get<std::uint64_t>() == table.rows);
    const json& columns = doc.at("columns");
    const json& rows = doc.at("rows");
    require(columns.size() == table.columns);
    require(rows.size() == (table.rows < rows_checked ? table.rows : rows_checked));

    // A name beyond the string table is null, and lists only without rows.
    std::map<std::string, int> uses;
    for (const json& column : columns) {
        if (column.at("name").is_null())
            require(rows.empty());
        else
            ++uses[bytes_of(column.at("name"))];
    }
    const utf_string_table strings(load_utf_string_table(stream, 0));
    for (std::uint32_t r = 0; r < rows.size(); ++r) {
        const json& row = rows[r];
        require(row.size() == columns.size());  // no key twice
        for (const json& column : columns) {
            const std::string name = bytes_of(column.at("name"));
            const std::string key = column.contains("key") ? column.at("key").get<std::string>() : name;
            if (column.at("storage") == "undefined")
                require(row.at(key).is_null());
            else if (uses[name] == 1)
                check_cell(stream, strings.get(), r, name, row.at(key));
        }
    }
}
