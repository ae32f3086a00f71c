// The packer: an @UTF table from its JSON form. The reader turns the
// document into a table model, the layout turns the model into bytes, and
// the top table is written only once the document has parsed to its end,
// into a file that replaces the target once it is whole: a new file, or a
// copy of the target with the table put in place of one that it holds.
#include "platform.h"
#include "rowgrid.h"
#include "rowgrid_format.h"
#include "rowgrid_pack_grow.h"
#include "rowgrid_pack_layout.h"
#include "rowgrid_pack_output.h"
#include "rowgrid_pack_reader.h"
#include "rowgrid_pack_scanned.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using rowlens_platform::seek_position;
using rowlens_platform::tell_position;
using rowlens_platform::use_stream_without_locks;
using rowlens_platform::opened_file;
using rowlens_platform::open_regular_file;

using namespace utf_pack;

namespace {

std::string json_name_in(const std::string& dir) { return dir + path_separator + "table.json"; }

// The file that a write-back reads, as it stands: a regular file only, so
// that a FIFO is never waited on.
std::FILE* open_target(const std::string& file)
{
    const opened_file target = open_regular_file(file);
    if (target.outcome == opened_file::not_regular)
        die_in_pack((file + ": not a regular file").c_str());
    if (target.outcome != opened_file::opened) {
        errno = target.error;
        die_errno_in_pack(file.c_str());
    }
    return target.stream;
}

// A stream that is closed however its scope ends: a report thrown to a
// caller that goes on (--apply, the Python module) leaves no file open,
// which Windows would not let it remove.
struct read_stream {
    std::FILE* stream;
    explicit read_stream(std::FILE* opened) : stream(opened) {}
    ~read_stream() { std::fclose(stream); }
    read_stream(const read_stream&) = delete;
    read_stream& operator=(const read_stream&) = delete;
};

// The extent of the table that starts at offset in the file: its header's
// table size + 8, every byte of it inside the file.
std::uint64_t extent_at(const std::string& file, file_position offset)
{
    const read_stream target(open_target(file));
    std::FILE* stream = target.stream;
    unsigned char head[utf_format::base_offset] = {};
    const bool read = offset >= 0 && seek_position(stream, offset, SEEK_SET) == 0 &&
                      std::fread(head, 1, sizeof head, stream) == sizeof head;
    const bool sized = seek_position(stream, 0, SEEK_END) == 0;
    const file_position size = sized ? tell_position(stream) : -1;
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

constexpr std::uint64_t write_back_chunk = std::uint64_t{1} << 30;

void put_zeros(std::FILE* stream, std::uint64_t count)
{
    static const unsigned char zeros[4096] = {};
    for (std::uint64_t left = count; left != 0;) {
        const std::uint64_t part = std::min<std::uint64_t>(left, sizeof zeros);
        put_bytes(stream, zeros, static_cast<std::uint32_t>(part));
        left -= part;
    }
}

// A table of size bytes written at offset keeps the whole extent of the one
// it replaced: its table size says so, and the bytes after it are zero, so
// that the next write-back has the room that this one had.
void keep_slot(std::FILE* stream, file_position offset, std::uint64_t size, std::uint64_t extent)
{
    if (seek_position(stream, offset + static_cast<file_position>(size), SEEK_SET) != 0)
        die_errno_in_pack("fseek");
    put_zeros(stream, extent - size);
    if (size < extent)
        put_32_be_seek(static_cast<std::uint32_t>(extent - utf_format::base_offset), offset + 4, stream);
}

// Puts the table of dir into the replacement at offset, within the extent
// of the table that stood there, which it keeps.
void write_back(replacement& out, const std::string& dir, file_position offset, std::uint64_t extent)
{
    cell_folder folder;
    open_cell_folder(folder, dir.c_str(), out.target.c_str());
    const std::string json_name = json_name_in(dir);
    std::unique_ptr<table_build> table;
    {
        const read_stream document(open_document(folder, json_name));
        table = read_document(document.stream, json_name, folder);
    }
    table_sink sink;
    sink.file = out.stream;
    sink.origin = offset;
    sink.room = extent;
    sink.too_large = out.target + ": the table of " + json_name + " does not fit the " + std::to_string(extent) +
                     " bytes of the table at " + hex_of(offset) + " (its table size + 8): it takes ";
    const std::uint64_t size = write_table(sink, *table, folder);
    table.reset();
    keep_slot(out.stream, offset, size, extent);
}

// The table's name as a report shows it.
std::string shown_name(const table_build& table) { return table.has_name ? quoted_text(table.name) : "the table"; }

struct file_table {
    bool found = false;  // a table starts there
    std::uint64_t extent = 0;
    std::string name;
    file_position file_size = 0;
};

// The table that starts at offset of file, if any, and the file's size.
file_table table_in(const std::string& file, file_position offset)
{
    const read_stream target{open_target(file)};
    file_table found;
    utf_format::table_header header{};
    found.found = header_at(target.stream, offset, header);
    if (found.found) {
        found.extent = std::uint64_t{header.table_size} + utf_format::base_offset;
        found.name = name_at(target.stream, offset, header);
    }
    if (seek_position(target.stream, 0, SEEK_END) != 0)
        die_errno_in_pack("fseek");
    found.file_size = tell_position(target.stream);
    return found;
}

// The refusal of a pack that would replace the whole of a file that holds
// more than the table, or another table than the one extracted.
void refuse_other_file(const std::string& target, const table_build& table, const char* dir, const char* file,
                       const std::string& json_name)
{
    const file_table there = table_in(target, 0);
    const std::uint64_t offset = table.recorded_offset == none ? 0 : table.recorded_offset;
    const std::string again = ": to write " + shown_name(table) + " back at " + hex_of(static_cast<file_position>(offset)) +
                              ": rowlens --pack " + dir + " " + file + " " + hex_of(static_cast<file_position>(offset)) +
                              " (--force replaces " + file + " whole)";
    const bool lone = there.found && static_cast<std::uint64_t>(there.file_size) == there.extent;
    if (!lone)
        die_in_pack((target + " holds more than the table, which " + json_name + " records at " +
                     hex_of(static_cast<file_position>(offset)) + again)
                        .c_str());
    if (offset != 0)
        die_in_pack((target + " is a table alone, and " + json_name + " records the table at " +
                     hex_of(static_cast<file_position>(offset)) + " of a larger file" + again)
                        .c_str());
    const std::uint64_t recorded = table.recorded_size == none ? none : table.recorded_size + utf_format::base_offset;
    if (recorded != none && recorded != there.extent && (!table.has_name || there.name != table.name))
        die_in_pack((target + " is the table " + quoted_text(there.name) + " of " + std::to_string(there.extent) +
                     " bytes, not " + shown_name(table) + " of " + std::to_string(recorded) + " bytes that " +
                     json_name + " was extracted from (--force replaces it)")
                        .c_str());
}

// The refusal of a write-back into another table than the one extracted:
// at another offset, or of another name or extent.
void refuse_other_table(const std::string& target, const table_build& table, const char* dir, const char* file,
                        const std::string& json_name, file_position offset, std::uint64_t extent)
{
    const file_table there = table_in(target, offset);
    const std::string found = "the table at " + hex_of(offset) + " is " + quoted_text(there.name) + " of " +
                              std::to_string(extent) + " bytes";
    if (table.recorded_offset != none && table.recorded_offset != static_cast<std::uint64_t>(offset)) {
        const file_position recorded = static_cast<file_position>(table.recorded_offset);
        die_in_pack((target + ": " + json_name + " was extracted from the table at " + hex_of(recorded) +
                     ", not at " + hex_of(offset) + " (" + found + "): to write " + shown_name(table) +
                     " back: rowlens --pack " + dir + " " + file + " " + hex_of(recorded) + "; --force writes it at " +
                     hex_of(offset))
                        .c_str());
    }
    const std::uint64_t recorded = table.recorded_size == none ? none : table.recorded_size + utf_format::base_offset;
    if ((recorded != none && recorded != extent) || (table.has_name && there.name != table.name))
        die_in_pack((target + ": " + found + ", not " + shown_name(table) +
                     (recorded != none ? " of " + std::to_string(recorded) + " bytes" : std::string()) + " that " +
                     json_name + " was extracted from; --force writes it there")
                        .c_str());
}

// Copies count bytes at position of the target into the replacement at the same place.
void restore(replacement& out, file_position position, std::uint64_t count)
{
    const read_stream source{open_target(out.target)};
    if (seek_position(out.stream, position, SEEK_SET) != 0)
        die_errno_in_pack("fseek");
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t part = std::min(count - done, write_back_chunk);
        dump(source.stream, out.stream, position + static_cast<file_position>(done), static_cast<std::uint32_t>(part));
        done += part;
    }
}

std::vector<std::uint8_t> bytes_at(std::FILE* stream, file_position position, std::uint64_t count)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t part = std::min(count - done, write_back_chunk);
        get_bytes_seek(position + static_cast<file_position>(done), stream, bytes.data() + done,
                       static_cast<std::uint32_t>(part));
        done += part;
    }
    return bytes;
}

void put_all(std::FILE* stream, file_position position, const std::vector<std::uint8_t>& bytes)
{
    for (std::uint64_t done = 0; done < bytes.size();) {
        const std::uint64_t part = std::min<std::uint64_t>(bytes.size() - done, write_back_chunk);
        put_bytes_seek(position + static_cast<file_position>(done), stream, bytes.data() + done,
                       static_cast<std::uint32_t>(part));
        done += part;
    }
}

// Where --append puts a table: the end of the file, on a multiple of this.
constexpr std::int32_t append_alignment = 0x800;

// Writes bytes at the end of the target's bytes in the replacement,
// aligned, over whatever a table too large for its slot wrote there.
file_position append(replacement& out, file_position file_size, const std::vector<std::uint8_t>& bytes)
{
    if (seek_position(out.stream, file_size, SEEK_SET) != 0)
        die_errno_in_pack("fseek");
    const file_position at = pad_to_alignment(file_size, append_alignment, out.stream);
    put_all(out.stream, at, bytes);
    return at;
}

} // namespace

void pack_utf_json(std::FILE* json_stream, const char* json_name, const char* dir, const char* file, bool force)
{
    cell_folder folder;
    open_cell_folder(folder, dir, file);
    const std::unique_ptr<table_build> table = read_document(json_stream, json_name, folder);
    write_table_new(*table, folder, file, [&](const std::string& target) {
        if (!force)
            refuse_other_file(target, *table, dir, file, json_name);
    });
}

void utf_pack::write_table_new(table_build& table, const cell_folder& folder, const char* file,
                               const std::function<void(const std::string&)>& check_existing)
{
    replacement out;
    open_replacement(out, file);
    if (out.exists)
        check_existing(out.target);
    table_sink sink;
    sink.file = out.stream;
    use_stream_without_locks(sink.file);
    write_table(sink, table, folder);
    put_in_place(out);
}

void pack_utf(const char* dir, const char* file, bool force)
{
    const std::string json_name = json_name_in(dir);
    cell_folder folder;
    open_cell_folder(folder, dir, file);
    const read_stream document(open_document(folder, json_name));
    pack_utf_json(document.stream, json_name.c_str(), dir, file, force);
}

utf_appended_table pack_utf_at(const char* dir, const char* file, file_position offset, utf_write_back_options options)
{
    const std::string json_name = json_name_in(dir);
    cell_folder folder;
    open_cell_folder(folder, dir, file);
    std::unique_ptr<table_build> table;
    {
        const read_stream document(open_document(folder, json_name));
        table = read_document(document.stream, json_name, folder);
    }
    const auto check = [&](const std::string& target, std::uint64_t extent) {
        if (!options.force)
            refuse_other_table(target, *table, dir, file, json_name, offset, extent);
    };
    return write_table_back(table, folder, file, offset, options, "the table of " + json_name, check);
}

utf_appended_table utf_pack::write_table_back(std::unique_ptr<table_build>& table, const cell_folder& folder,
                                              const char* file, file_position offset, utf_write_back_options options,
                                              const std::string& what,
                                              const std::function<void(const std::string&, std::uint64_t)>& check)
{
    replacement out;
    open_replacement(out, file);
    const std::uint64_t extent = extent_at(out.target, offset);
    check(out.target, extent);
    watch_extent(out, offset, extent);
    copy_target(out);
    // Written where it goes, whatever its size: one that outgrows the slot
    // is read back, and what it wrote over is put back from the target.
    table_sink sink;
    sink.file = out.stream;
    sink.origin = offset;
    const std::uint64_t size = write_table(sink, *table, folder);
    table.reset();
    if (size <= extent) {
        keep_slot(out.stream, offset, size, extent);
        put_in_place(out);
        return {};
    }
    const std::vector<std::uint8_t> bytes = bytes_at(out.stream, offset, size);
    // The target is read, and closed, before the replacement takes its name.
    std::vector<holder> holders;
    std::vector<std::uint8_t> outer_bytes;
    file_position file_size = 0;
    {
        const read_stream target{open_target(out.target)};
        if (seek_position(target.stream, 0, SEEK_END) != 0)
            die_errno_in_pack("fseek");
        file_size = tell_position(target.stream);
        holders = holders_of(target.stream, offset, extent);
        if (holders.empty() && !options.append)
            die_in_pack((out.target + ": " + what + " does not fit the " + std::to_string(extent) +
                         " bytes of the table at " + hex_of(offset) + " (its table size + 8): it takes " +
                         std::to_string(size) + " bytes")
                            .c_str());
        if (!holders.empty())
            outer_bytes = grown_outer(target.stream, out.target, holders, offset, extent, bytes);
    }
    restore(out, offset, std::min<std::uint64_t>(size, static_cast<std::uint64_t>(file_size - offset)));
    if (holders.empty()) {
        const utf_appended_table appended{offset, append(out, file_size, bytes)};
        put_in_place(out);
        return appended;
    }
    const holder& outer = holders.back();
    const std::uint64_t outer_extent = std::uint64_t{outer.table_size} + utf_format::base_offset;
    if (outer_bytes.size() == outer_extent) {
        put_all(out.stream, outer.position, outer_bytes);
        put_in_place(out);
        return {};
    }
    if (!options.append)
        die_in_pack((out.target + ": the table " + quoted_text(outer.name) + " at " + hex_of(outer.position) +
                     ", which holds the table at " + hex_of(offset) + ", does not fit its " +
                     std::to_string(outer_extent) + " bytes (its table size + 8) with " + what +
                     ": it takes " + std::to_string(outer_bytes.size()) + " bytes")
                            .c_str());
    const utf_appended_table appended{outer.position, append(out, file_size, outer_bytes)};
    put_in_place(out);
    return appended;
}

void pack_utf_scanned(const char* dir, const char* file, bool force)
{
    scanned_pack pack = plan_scanned_pack(dir, file);
    if (pack.edited.empty())
        return;
    {
        replacement out;
        open_replacement(out, file);
        for (const scanned_table* table : pack.edited)
            watch_extent(out, table->offset, table->extent);
        copy_target(out);
        note_archive_before(pack, out.stream);
        for (const scanned_table* table : pack.edited)
            write_back(out, std::string(dir) + path_separator + table->folder, table->offset, table->extent);
        if (check_archive_after(pack, out.stream, force))
            put_in_place(out);
    }
    record_scanned_pack(pack);
}
