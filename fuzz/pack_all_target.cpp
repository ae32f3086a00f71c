// Fuzz target for putting every table of a scan's extraction back into its
// file (--pack DIR FILE, where DIR holds scan.json). One input is a file, a
// scan.json and a table.json:
//
//   the file's length F (2 bytes, big-endian) | F bytes of file |
//   scan.json's length S (2 bytes) | S bytes of scan.json | table.json
//
// The file is extracted as --scan --extract takes it apart, into DIR in a
// scratch folder of the process's own; then the input's scan.json, where S
// is not 0, stands in for the extraction's, and the input's table.json,
// where there is one, for the table.json of the first table that the
// extraction listed. A length past the input's end takes what there is.
// Files whose tables' JSON forms pass 64 KiB are not extracted.
//
// A pack-all that ends in a report leaves FILE as it was. One that ends
// without leaves FILE's size and every byte outside the extents that
// scan.json lists, and at each listed offset a table that the listing's walk
// takes. With neither document from the input (no edit), every table that
// the walk takes in the file at an offset that the scan lists at depth 0
// (the first of them, as far as a walk is cheap) is still taken there.
#include "driver.h"
#include "rowgrid.h"
#include "util.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct scratch_paths {
    scratch_folder folder{"pack-all"};
    fs::path file = folder.root / "file.bin";
    fs::path dir = folder.root / "dir";
};

// One part of the input: its length, then its bytes.
struct part {
    const std::uint8_t* data;
    std::size_t size;
};

part take_part(const std::uint8_t*& data, std::size_t& size)
{
    const std::size_t head = std::min<std::size_t>(size, 2);
    const std::size_t claimed = size >= 2 ? decode_be<std::uint16_t, 2>(data) : 0;
    const part taken{data + head, std::min(claimed, size - head)};
    data += head + taken.size;
    size -= head + taken.size;
    return taken;
}

// The tables that the walk is asked about: rows of width 0 are each walked,
// and a header may claim billions of them.
constexpr std::size_t tables_walked = 16;
constexpr std::size_t json_cap = 64 * 1024;
constexpr std::uint32_t rows_without_width_walked = 64;

bool cheap_walk(const std::uint8_t* data, std::size_t size, file_position at)
{
    const auto from = static_cast<std::size_t>(at);
    if (size - from < 32)
        return true;
    return decode_be<std::uint16_t, 2>(data + from + 26) != 0 ||
           decode_be<std::uint32_t, 4>(data + from + 28) <= rows_without_width_walked;
}

bool walk_takes(const std::uint8_t* data, std::size_t size, file_position at)
{
    const stream_ptr stream = open_input(data, size);
    try {
        return verify_utf(stream.get(), at).valid == 1;
    } catch (const report_thrown&) {
        return false;
    }
}

// The offsets of the tables that the scan lists at depth 0.
std::vector<file_position> top_tables(const std::uint8_t* data, std::size_t size)
{
    std::string text;
    {
        const stream_ptr out = open_output(1024 * 1024, &text);
        write_utf_scan_json(open_input(data, size).get(), out.get(), nullptr, nullptr);
    }
    std::vector<file_position> tops;
    for (const json& table : json::parse(text))
        if (table.at("depth").get<int>() == 0)
            tops.push_back(table.at("offset").get<file_position>());
    return tops;
}

// Of those, the ones that the walk takes, as far as the walks are cheap.
std::vector<file_position> tables_taken(const std::uint8_t* data, std::size_t size, const std::vector<file_position>& tops)
{
    std::vector<file_position> taken;
    for (const file_position at : tops) {
        if (taken.size() == tables_walked)
            break;
        if (cheap_walk(data, size, at) && walk_takes(data, size, at))
            taken.push_back(at);
    }
    return taken;
}

// An entry's number as the packer reads it: a whole number, or its text.
std::uint64_t number_of(const json& value)
{
    return value.is_string() ? static_cast<std::uint64_t>(read_long64(value.get<std::string>().c_str()))
                             : value.get<std::uint64_t>();
}

std::string first_folder(const fs::path& scan)
{
    std::string text;
    require(read_whole_file(scan, text), "the extraction wrote no scan.json");
    const json tables = json::parse(text).at("tables");
    return tables.empty() ? std::string() : tables.at(0).at("folder").get<std::string>();
}

} // namespace

void fuzz_one_input(const std::uint8_t* data, std::size_t size)
{
    static const scratch_paths s;
    const cleared_after clearing{s.folder};
    const part file = take_part(data, size);
    const part scan = take_part(data, size);
    const part table = {data, size};
    const bool edited = scan.size != 0 || table.size != 0;

    const std::vector<file_position> tops = top_tables(file.data, file.size);
    if (!json_forms_within(open_input(file.data, file.size).get(), tops, json_cap))
        return;
    write_whole_file(s.file, file.data, file.size);
    extract_utf_scan(open_input(file.data, file.size).get(), s.dir.string().c_str(), false, nullptr, nullptr);
    const fs::path scan_path = s.dir / "scan.json";
    if (table.size != 0) {
        const std::string folder = first_folder(scan_path);
        if (!folder.empty())
            write_whole_file(s.dir / folder / "table.json", table.data, table.size);
    }
    if (scan.size != 0)
        write_whole_file(scan_path, scan.data, scan.size);
    const std::vector<file_position> taken = edited ? std::vector<file_position>() : tables_taken(file.data, file.size, tops);

    try {
        pack_utf_scanned(s.dir.string().c_str(), s.file.string().c_str(), false);
    } catch (const report_thrown&) {
        std::string bytes;
        require(read_whole_file(s.file, bytes) && same_bytes(bytes, file.data, file.size),
                "FILE was changed by a pack-all that failed");
        throw;
    }

    std::string bytes;
    require(read_whole_file(s.file, bytes) && bytes.size() == file.size, "FILE changed its size");
    const auto* packed = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::string listed_text;
    require(read_whole_file(scan_path, listed_text), "scan.json is gone");
    json listed = json::parse(listed_text);
    if (listed.is_object())
        listed = listed.at("tables");
    std::vector<bool> inside(file.size, false);
    std::size_t walked = 0;
    {
        const reports_abort never;
        for (const json& entry : listed) {
            const std::uint64_t offset = number_of(entry.at("offset"));
            const std::uint64_t extent = number_of(entry.at("extent"));
            require(offset <= file.size && extent <= file.size - offset, "an extent past FILE's end was written");
            std::fill(inside.begin() + static_cast<std::ptrdiff_t>(offset),
                      inside.begin() + static_cast<std::ptrdiff_t>(offset + extent), true);
            if (walked < tables_walked && cheap_walk(packed, bytes.size(), static_cast<file_position>(offset))) {
                ++walked;
                require(walk_takes(packed, bytes.size(), static_cast<file_position>(offset)),
                        "a table written back is not one that the walk takes");
            }
        }
    }
    for (std::size_t at = 0; at < file.size; ++at)
        require(inside[at] || packed[at] == file.data[at], "a byte outside the listed extents changed");
    for (const file_position at : taken)
        require(walk_takes(packed, bytes.size(), at), "a table that no edit touched is lost");
}
