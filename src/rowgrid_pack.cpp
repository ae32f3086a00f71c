// The packer: an @UTF table from its JSON form. The reader turns the
// document into a table model, the layout turns the model into bytes, and
// the top table is written only once the document has parsed to its end,
// into a file that replaces the target once it is whole: a new file, or a
// copy of the target with the table put in place of one that it holds.
#include "platform.h"
#include "rowgrid.h"
#include "rowgrid_format.h"
#include "rowgrid_pack_layout.h"
#include "rowgrid_pack_output.h"
#include "rowgrid_pack_reader.h"
#include "rowgrid_paths.h"
#include "util.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace utf_pack;

namespace {

std::string json_name_in(const std::string& dir) { return dir + path_separator + "table.json"; }

std::string hex_of(file_position offset)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(offset));
    return text;
}

// The extent of the table that starts at offset in the file: its header's
// table size + 8, every byte of it inside the file.
std::uint64_t extent_at(const std::string& file, file_position offset)
{
    std::FILE* stream = std::fopen(file.c_str(), "rb");
    if (stream == nullptr)
        die_errno_in_pack(file.c_str());
    unsigned char head[utf_format::base_offset] = {};
    const bool read = offset >= 0 && seek_position(stream, offset, SEEK_SET) == 0 &&
                      std::fread(head, 1, sizeof head, stream) == sizeof head;
    const bool sized = seek_position(stream, 0, SEEK_END) == 0;
    const file_position size = sized ? tell_position(stream) : -1;
    std::fclose(stream);
    if (!read || std::memcmp(head, utf_format::magic, utf_format::magic_size) != 0)
        die_in_pack((file + ": no table starts at " + hex_of(offset) + " to be replaced").c_str());
    const std::uint64_t extent =
        decode_be<std::uint32_t, 4>(head + utf_format::table_size_field.at) + std::uint64_t{utf_format::base_offset};
    if (size < 0 || static_cast<std::uint64_t>(size - offset) < extent)
        die_in_pack((file + ": the table at " + hex_of(offset) + " claims " + std::to_string(extent) +
                     " bytes, past the end of the file")
                        .c_str());
    return extent;
}

// Puts the table of dir into the replacement at offset, within the extent
// of the table that stood there, and zero-fills the rest of that extent.
void write_back(replacement& out, const std::string& dir, file_position offset, std::uint64_t extent)
{
    cell_folder folder;
    open_cell_folder(folder, dir.c_str(), out.target.c_str());
    const std::string json_name = json_name_in(dir);
    std::FILE* json_stream = open_document(folder, json_name);
    std::unique_ptr<table_build> table = read_document(json_stream, json_name, folder);
    std::fclose(json_stream);
    table_sink sink;
    sink.file = out.stream;
    sink.origin = offset;
    sink.room = extent;
    sink.too_large = out.target + ": the table of " + json_name + " does not fit the " + std::to_string(extent) +
                     " bytes of the table at " + hex_of(offset) + " (its table size + 8): it takes ";
    const std::uint64_t size = write_table(sink, *table, folder);
    table.reset();
    if (seek_position(out.stream, offset + static_cast<file_position>(size), SEEK_SET) != 0)
        die_errno_in_pack("fseek");
    static const unsigned char zeros[4096] = {};
    for (std::uint64_t left = extent - size; left != 0;) {
        const std::uint64_t count = std::min<std::uint64_t>(left, sizeof zeros);
        put_bytes(out.stream, zeros, static_cast<std::uint32_t>(count));
        left -= count;
    }
}

// A table that a scan found and extracted: where it stands in the file, and
// the folder of its extraction, relative to DIR.
struct scanned_table {
    file_position offset = 0;
    std::uint64_t extent = 0;
    std::string folder;
};

// DIR/scan.json, as --scan --extract writes it: an array of the tables, or
// an object whose "tables" are, each with its "offset", "extent" and
// "folder".
std::vector<scanned_table> read_scan(const std::string& dir)
{
    const std::string name = dir + path_separator + "scan.json";
    std::FILE* stream = std::fopen(name.c_str(), "rb");
    if (stream == nullptr)
        die_errno_in_pack(name.c_str());
    nlohmann::json scan = nlohmann::json::parse(stream, nullptr, false);
    std::fclose(stream);
    if (scan.is_object() && scan.contains("tables"))
        scan = scan["tables"];
    if (!scan.is_array())
        die_in_pack((name + ": not a list of the tables that a scan extracted").c_str());
    std::vector<scanned_table> tables;
    for (std::size_t i = 0; i < scan.size(); ++i) {
        const nlohmann::json& entry = scan[i];
        const std::string place = name + ": [" + std::to_string(i) + "]";
        const auto integer = [&](const char* key) {
            if (!entry.is_object() || !entry.contains(key))
                die_in_pack((place + ": missing key \"" + key + "\"").c_str());
            const nlohmann::json& value = entry[key];
            if (value.is_number_unsigned())
                return value.get<std::uint64_t>();
            if (value.is_string())
                return static_cast<std::uint64_t>(read_long64(value.get<std::string>().c_str()));
            die_in_pack((place + "." + key + ": must be a whole number").c_str());
        };
        scanned_table table;
        table.offset = static_cast<file_position>(integer("offset"));
        table.extent = integer("extent");
        if (!entry.contains("folder") || !entry["folder"].is_string())
            die_in_pack((place + ": missing key \"folder\"").c_str());
        table.folder = entry["folder"].get<std::string>();
        if (const char* reason = utf_paths::unsafe_path(table.folder))
            die_in_pack((place + ".folder: refused: " + quoted_text(table.folder) + " holds " + reason).c_str());
        tables.push_back(std::move(table));
    }
    return tables;
}

} // namespace

void pack_utf_json(std::FILE* json_stream, const char* json_name, const char* dir, const char* file)
{
    cell_folder folder;
    open_cell_folder(folder, dir, file);
    const std::unique_ptr<table_build> table = read_document(json_stream, json_name, folder);

    replacement out;
    open_replacement(out, file);
    table_sink sink;
    sink.file = out.stream;
    use_stream_without_locks(sink.file);
    write_table(sink, *table, folder);
    put_in_place(out);
}

void pack_utf(const char* dir, const char* file)
{
    const std::string json_name = json_name_in(dir);
    cell_folder folder;
    open_cell_folder(folder, dir, file);
    std::FILE* json_stream = open_document(folder, json_name);
    pack_utf_json(json_stream, json_name.c_str(), dir, file);
    std::fclose(json_stream);
}

void pack_utf_at(const char* dir, const char* file, file_position offset)
{
    replacement out;
    open_replacement(out, file);
    const std::uint64_t extent = extent_at(out.target, offset);
    watch_extent(out, offset, extent);
    copy_target(out);
    write_back(out, dir, offset, extent);
    put_in_place(out);
}

void pack_utf_scanned(const char* dir, const char* file)
{
    const std::vector<scanned_table> tables = read_scan(dir);
    replacement out;
    open_replacement(out, file);
    for (const scanned_table& table : tables)
        if (extent_at(out.target, table.offset) != table.extent)
            die_in_pack((out.target + ": the table at " + hex_of(table.offset) + " is no longer the one of " +
                         std::to_string(table.extent) + " bytes that " + dir + path_separator + "scan.json names")
                            .c_str());
    for (const scanned_table& table : tables) watch_extent(out, table.offset, table.extent);
    copy_target(out);
    for (const scanned_table& table : tables)
        write_back(out, std::string(dir) + path_separator + table.folder, table.offset, table.extent);
    put_in_place(out);
}
