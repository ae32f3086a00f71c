// Extraction: the JSON form as table.json, and each data cell's bytes in a
// file of its own, under names taken from the table and made safe.
//
//   DIR/table.json
//   DIR/<table>/<row>/<column>.bin            a data cell's bytes
//   DIR/<table>/constant/<column>.bin         a constant data cell's, once
//   DIR/<table>/<row>/<column>/<table>/...    the cells of the table inside it
//   DIR/<table>/constant/<column>/<table>/... those inside a constant, once
#include "rowgrid_digest.h"
#include "rowgrid_json.h"
#include "rowgrid_paths.h"
#include "rowgrid_scan_record.h"

#include "util.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <algorithm>
#include <optional>
#include <utility>
#include <unordered_set>
#include <vector>

namespace utf_json {

using namespace utf_walk;

struct cell_files {
    utf_paths::staged_folder* stage = nullptr;
    std::string root;  // the table's folder in the stage: empty, or a name and '/'

    struct level {
        std::string folder;            // the table's, relative to dir, '/'-separated
        std::vector<std::string> bases; // each column's file name without ".bin"
        std::string cell_folder;       // the folder of the data cell whose table comes next
        bool cell_constant = false;    // and whether that cell is a constant
    };
    std::vector<level> levels = std::vector<level>(max_nesting_depth + 1);
    cell_file last;  // the last cell's
    // Each cell's file, by the place and size of its bytes: a table that
    // many cells hold is walked for each (inside a constant's cell, in every
    // row), and names the same cells each time, whose bytes are written once.
    std::map<std::pair<file_position, std::uint32_t>, cell_file> written;
};

namespace {

using utf_paths::folded;
using utf_paths::safe_name;

bool ends_with_folded(const std::string& name, const char* tail)
{
    const std::size_t length = std::strlen(tail);
    return name.size() >= length && folded(name.substr(name.size() - length)) == tail;
}

std::string told_apart(std::string name, std::uint32_t index, std::unordered_set<std::string>& taken)
{
    // Windows and macOS see "A" and "a" as one name.
    const std::string mark = "~" + std::to_string(index);
    while (taken.count(folded(name)) != 0)
        name += mark;
    taken.insert(folded(name));
    return name;
}

// A report's text for a file that failed, by its path in the folder: the
// stage's name is no concern of the user's.
std::string failure(const std::string& path) { return path + ": " + std::strerror(errno); }

// The cell's bytes into a new file, and their digest.
cell_file write_file(const cell_files& files, const table_walk& walk, const std::string& path, utf_data_cell cell)
{
    spend(walk.budget, cell.size);  // the JSON form's work, which the files' bytes are part of
    std::FILE* out = files.stage->create_file(files.root + path);
    if (out == nullptr)
        die_message(failure(files.root + path).c_str());
    utf_digest::xxh3_stream digest;
    std::vector<unsigned char> chunk(std::min<std::uint32_t>(cell.size, 64 * 1024));
    file_position at = walk.data_position(cell);
    for (std::uint32_t left = cell.size; left != 0;) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(left, chunk.size()));
        get_bytes_seek(at, walk.stream, chunk.data(), piece);
        digest.update(chunk.data(), piece);
        if (std::fwrite(chunk.data(), 1, piece, out) != piece) {
            const int error = errno;
            std::fclose(out);
            errno = error;
            die_message(failure(files.root + path).c_str());
        }
        at += piece;
        left -= piece;
    }
    if (std::fclose(out) != 0)
        die_message(failure(files.root + path).c_str());
    return {path, digest.hex()};
}

// A table's header, schema and string table are read: its folder is set up.
void begin_table_files(cell_files& files, const table_walk& walk)
{
    cell_files::level& level = files.levels[static_cast<std::size_t>(walk.depth)];
    std::string name = safe_name(walk.strings.at(walk.header.name_offset));
    if (walk.depth == 0) {
        if (folded(name) == "table.json")
            name += '_';
        level.folder = name;
    } else {
        const cell_files::level& outer = files.levels[static_cast<std::size_t>(walk.depth - 1)];
        level.folder = outer.cell_folder + "/" + name;
    }
    // A column's file is its base and ".bin", the folder of the table inside
    // it its base alone: no base ends in ".bin", so the two never meet.
    std::unordered_set<std::string> taken{"constant"};
    level.bases.clear();
    for (std::uint32_t i = 0; i < walk.header.columns; ++i) {
        std::string base = safe_name(walk.column(i).name);
        if (ends_with_folded(base, ".bin"))
            base += '_';
        level.bases.push_back(told_apart(std::move(base), i, taken));
    }
}

const cell_file& write_cell_file(cell_files& files, const table_walk& walk, std::uint32_t index, std::uint32_t row,
                                 utf_data_cell cell)
{
    cell_files::level& level = files.levels[static_cast<std::size_t>(walk.depth)];
    const std::string& base = level.bases[index];
    level.cell_constant = storage_class(walk.column(index).type) == class_constant;
    level.cell_folder = level.folder + "/" + (level.cell_constant ? std::string("constant") : std::to_string(row)) +
                        "/" + base;
    files.last = {};
    if (cell.size == 0)
        return files.last;
    const auto [found, first] = files.written.try_emplace({walk.data_position(cell), cell.size});
    if (first)
        found->second = write_file(files, walk, level.cell_folder + ".bin", cell);
    return found->second;
}

struct closing_file {
    std::FILE* stream;
    ~closing_file()
    {
        if (stream != nullptr)
            std::fclose(stream);
    }
};

std::FILE* create_stage_file(utf_paths::staged_folder& stage, const std::string& path)
{
    std::FILE* stream = stage.create_file(path);
    if (stream == nullptr)
        die_message(failure(path).c_str());
    return stream;
}

void close_stage_file(closing_file& file, const std::string& path)
{
    std::FILE* const stream = std::exchange(file.stream, nullptr);
    if (std::fclose(stream) != 0)
        die_message(failure(path).c_str());
}

// Where a data cell's bytes stand in the file, and how many.
using cell_extent = std::pair<file_position, std::uint32_t>;

// The table at offset taken apart into the stage's folder root: its
// table.json, and the cell files that it names relative to root. The data
// cells whose bytes it wrote, its nested tables' among them, in no order.
std::vector<cell_extent> extract_table(utf_paths::staged_folder& stage, const std::string& root, std::FILE* stream,
                                       file_position offset, const char* caller)
{
    const std::string json_path = root + "table.json";
    closing_file json{create_stage_file(stage, json_path)};
    cell_files files;
    files.stage = &stage;
    files.root = root;
    json_output out;
    out.files = {&files, begin_table_files, write_cell_file};
    out.laid_out = true;
    write_document(out, stream, offset, 0, all_rows, false, json.stream, caller);
    close_stage_file(json, json_path);
    std::vector<cell_extent> cells;
    cells.reserve(files.written.size());
    for (const auto& written : files.written)
        cells.push_back(written.first);
    return cells;
}

// A report made while the folder is staged: caught, so that the stage is
// removed before it is passed on.
struct staged_report {
    std::string text;
};

[[noreturn]] void catch_staged_report(const char* report) { throw staged_report{report}; }

// Builds dir's new contents in a stage and puts them in place when whole.
template <typename Build>
void build_staged(const char* dir, bool force, Build build)
{
    const die_handler previous = set_die_handler(catch_staged_report);
    try {
        utf_paths::staged_folder stage(dir, force);
        build(stage);
        stage.put_in_place();
    } catch (const staged_report& report) {
        // The held output is a file of the stage, closed with it: the
        // report must not flush it.
        set_held_output_flush(nullptr);
        set_die_handler(previous);
        forward_report(report.text.c_str());
    }
    set_die_handler(previous);
}

// A table that the scan found at depth 0, outside every data cell that a
// table before it holds.
struct outer_table {
    file_position offset;
    file_position extent;
    std::optional<std::string> name;
    std::vector<outer_table> within;  // of an entry: the tables found inside its extent
};

// The tables of scan.json: each found at depth 0 where no entry before it
// spans, with those found within its extent, which are written back with it
// only where they lie inside one of its data cells.
struct outer_tables {
    std::vector<outer_table> entries;
    file_position file_size = 0;
    utf_scan_progress progress;
    void* context;
};

void note_outer_table(const utf_scan_hit& hit, void* context)
{
    auto& found = *static_cast<outer_tables*>(context);
    found.file_size = hit.file_size;
    // A table inside a data cell of one found before is that table's, whatever
    // the extent that it claims.
    if (hit.depth != 0)
        return;
    outer_table table{hit.offset, hit.extent,
                      hit.name != nullptr ? std::optional<std::string>(hit.name) : std::nullopt, {}};
    // Tables come in file order, and entries do not overlap.
    if (!found.entries.empty() && hit.offset < found.entries.back().offset + found.entries.back().extent)
        found.entries.back().within.push_back(std::move(table));
    else
        found.entries.push_back(std::move(table));
}

void tell_progress(file_position scanned, file_position size, void* context)
{
    const auto& found = *static_cast<const outer_tables*>(context);
    if (found.progress != nullptr)
        found.progress(scanned, size, found.context);
}

// A position as the scan's text writes it, ready to be given as an OFFSET.
std::string position_text(file_position offset, int digits)
{
    char position[24];
    std::snprintf(position, sizeof position, "0x%0*llx", digits, static_cast<unsigned long long>(offset));
    return position;
}

// The folder of a table found by the scan: its position, as the scan's text
// has it, and its name made safe.
std::string folder_of(const outer_table& table, int digits)
{
    return position_text(table.offset, digits) + "-" + utf_paths::safe_name(table.name ? table.name->c_str() : nullptr);
}

// Every table found within the entry's extent lies inside one of the data
// cells whose bytes its extraction wrote, and so comes back with it: one in
// the rest of the extent would be zero-filled or overwritten by a write-back
// of the entry, and is refused by name.
void keep_tables_within(const outer_table& entry, std::vector<cell_extent> cells, int digits)
{
    if (entry.within.empty())
        return;
    std::sort(cells.begin(), cells.end());
    // The furthest end of the cells that begin at or before each table.
    std::size_t next = 0;
    file_position furthest = -1;
    for (const outer_table& table : entry.within) {
        for (; next < cells.size() && cells[next].first <= table.offset; ++next)
            furthest = std::max(furthest, cells[next].first + file_position{cells[next].second});
        if (furthest >= table.offset + table.extent)
            continue;
        const auto named = [](const outer_table& t) {
            return t.name && !t.name->empty() ? " (" + escape_utf_text(t.name->c_str()) + ")" : std::string();
        };
        die_message(("the table at " + position_text(table.offset, digits) + named(table) +
                     " lies within the extent of the table at " + position_text(entry.offset, digits) + named(entry) +
                     ", up to " + position_text(entry.offset + entry.extent, digits) +
                     ", outside its data cells: writing that table back would not keep it; take each out "
                     "with --extract DIR FILE OFFSET")
                        .c_str());
    }
}

// The table's entry of scan.json. Where its bytes cannot be read, a list
// without their digest would let a pack write over what it cannot check:
// none is made. A folder whose files cannot be read back (paths past what
// the system lists) goes without the digest of its files, and counts as
// edited at every pack, which then writes only where its bytes differ.
utf_scan_record::scan_entry entry_of(const outer_table& table, const std::string& folder, std::FILE* stream,
                                     const utf_paths::staged_folder& stage)
{
    utf_scan_record::scan_entry entry;
    entry.offset = table.offset;
    entry.extent = static_cast<std::uint64_t>(table.extent);
    entry.name = table.name;
    entry.folder = folder;
    entry.digest = utf_scan_record::extent_digest(stream, table.offset, entry.extent);
    entry.files = utf_scan_record::folder_digest(stage.held.front().folder, folder);
    if (!entry.digest)
        die_message((folder + ": the digest of its table's bytes could not be made").c_str());
    return entry;
}

} // namespace

} // namespace utf_json

void extract_utf(std::FILE* stream, file_position offset, const char* dir, bool force)
{
    // Before anything is created: an offset that holds no table is a mistake here.
    query_utf_nofail(stream, offset, nullptr);
    utf_json::build_staged(dir, force, [&](utf_paths::staged_folder& stage) {
        utf_json::extract_table(stage, "", stream, offset, __func__);
    });
}

void extract_utf_scan(std::FILE* stream, const char* dir, bool force, utf_scan_progress progress, void* context)
{
    utf_json::outer_tables found{{}, 0, progress, context};
    scan_utf(stream, utf_json::note_outer_table, utf_json::tell_progress, &found);
    const int digits = utf_scan_offset_digits(found.file_size);
    utf_json::build_staged(dir, force, [&](utf_paths::staged_folder& stage) {
        std::vector<std::string> folders;
        for (const utf_json::outer_table& table : found.entries) {
            folders.push_back(utf_json::folder_of(table, digits));
            utf_json::keep_tables_within(
                table, utf_json::extract_table(stage, folders.back() + "/", stream, table.offset, __func__), digits);
        }
        std::vector<utf_scan_record::scan_entry> entries;
        for (std::size_t i = 0; i < found.entries.size(); ++i)
            entries.push_back(utf_json::entry_of(found.entries[i], folders[i], stream, stage));
        const std::string list_path = "scan.json";
        utf_json::closing_file list{utf_json::create_stage_file(stage, list_path)};
        utf_scan_record::write_scan_list(list.stream, entries, __func__);
        utf_json::close_stage_file(list, list_path);
    });
}
