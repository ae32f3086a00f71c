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
#include "rowgrid_pack_scanned.h"
#include "util.h"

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
    copy_target(out);
    write_back(out, dir, offset, extent);
    put_in_place(out);
}

void pack_utf_scanned(const char* dir, const char* file, bool force)
{
    scanned_pack pack = plan_scanned_pack(dir, file);
    if (pack.edited.empty())
        return;
    {
        replacement out;
        open_replacement(out, file);
        copy_target(out);
        note_archive_before(pack, out.stream);
        for (const scanned_table* table : pack.edited)
            write_back(out, std::string(dir) + path_separator + table->folder, table->offset, table->extent);
        if (check_archive_after(pack, out.stream, force))
            put_in_place(out);
    }
    record_scanned_pack(pack);
}
