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
#include "util_hooks.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <unordered_set>
#include <vector>

using rowlens_platform::seek_position;
using rowlens_util::set_held_output_flush;

namespace utf_json {

using namespace utf_walk;

// What table.json records of a table's layout, as its "layout", for the
// packer to lay the table out as it stood. Compact for a table that the
// packer's own rules nearly lay out: the string table's texts in their
// order, once each however many cells name them, and the offsets of only
// those texts that the rules below do not find; the data area's size and
// alignment, and its bytes between cells that are not zero (the cells give
// their own offsets). The rules, which the packer follows too: a text's
// place is the text after the one that the last text took, where that holds
// it, else the first that holds it.
struct text_facts {
    std::uint64_t length = 0;
    std::uint64_t first = 0;  // where the text first stands in the string table, once asked
    bool first_known = false;
};

struct layout_record {
    bool sound = false;  // a table whose regions come in order, its string table read
    std::string copy;    // the string table, where the walk does not hold it whole
    std::string_view strings;
    std::unordered_map<std::string_view, std::uint64_t> first;  // a text's first offset, once asked
    std::unordered_map<std::uint64_t, text_facts> known;         // by the offsets that texts name
    std::uint64_t next = 0;   // the text after the one that the last text took
    std::uint64_t count = 0;  // texts named so far
    // Pairs of a text's place among those named, counted from the last
    // pair's, and its offset.
    std::vector<std::uint64_t> text_offsets;
    std::uint64_t last_offset_given = 0;
    std::unordered_set<std::uint64_t> named;  // the texts that a text names, by their offsets
    std::uint64_t named_end = 0;  // the end of the furthest text named
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cells;  // offset and size, those with bytes
};

struct cell_files {
    utf_paths::staged_folder* stage = nullptr;
    std::string root;  // the table's folder in the stage: empty, or a name and '/'

    struct level {
        std::string folder;            // the table's, relative to dir, '/'-separated
        std::vector<std::string> bases; // each column's file name without ".bin"
        std::string cell_folder;       // the folder of the data cell whose table comes next
        bool cell_constant = false;    // and whether that cell is a constant
        layout_record layout;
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

// Bytes of the file that a table claims, read where the file holds them.
bool read_span(std::FILE* stream, file_position at, std::uint64_t size, std::string& bytes)
{
    if (size > (std::uint64_t{1} << 31) || seek_position(stream, at, SEEK_SET) != 0)
        return false;
    bytes.resize(static_cast<std::size_t>(size));
    return std::fread(bytes.data(), 1, bytes.size(), stream) == bytes.size();
}

std::uint64_t schema_size(const table_walk& walk)
{
    std::uint64_t size = 0;
    for (std::uint32_t i = 0; i < walk.header.columns; ++i) {
        const std::uint8_t type = walk.column(i).type;
        size += schema_entry_size + (storage_class(type) == class_constant ? value_width(type_code(type)) : 0);
    }
    return size;
}

inline constexpr std::uint64_t none_found = ~std::uint64_t{0};

// The text at offset, which a zero byte ends within the string table.
std::string_view recorded_text(const layout_record& record, std::uint64_t offset)
{
    const std::size_t end = record.strings.find('\0', offset);
    return record.strings.substr(offset, end - offset);
}

// A text that the table names at offset: recorded where the rules would not
// find it there.
void note_text(layout_record& record, std::uint64_t offset)
{
    if (!record.sound)
        return;
    const std::string_view strings = record.strings;
    // What is known of the text at the offset, which most cells of a table
    // name again and again, is found out once: its length, the text that
    // holds it, which a text then names, and where the text first stands.
    const auto [known, added] = record.known.try_emplace(offset);
    text_facts& facts = known->second;
    if (added) {
        const std::size_t end = offset < strings.size() ? strings.find('\0', offset) : std::string_view::npos;
        if (end == std::string_view::npos) {
            record.sound = false;
            return;
        }
        facts.length = end - offset;
        // The text that holds it starts after the zero byte before it (npos + 1 is 0).
        record.named.insert(offset == 0 || strings[offset - 1] == '\0' ? offset : strings.rfind('\0', offset - 1) + 1);
    }
    const std::string_view text = strings.substr(offset, facts.length);
    std::uint64_t found = record.next;
    const std::uint64_t after = record.next + facts.length;
    if (offset != record.next &&
        !(after < strings.size() && strings[after] == '\0' && strings.substr(record.next, facts.length) == text)) {
        if (!facts.first_known) {
            if (record.first.empty())
                for (std::size_t at = 0, stop = 0; (stop = strings.find('\0', at)) != std::string_view::npos;
                     at = stop + 1)
                    record.first.try_emplace(strings.substr(at, stop - at), at);
            const auto first = record.first.find(text);
            facts.first = first != record.first.end() ? first->second : none_found;
            facts.first_known = true;
        }
        found = facts.first;
    }
    if (found != offset) {
        record.text_offsets.push_back(record.count - record.last_offset_given);
        record.text_offsets.push_back(offset);
        record.last_offset_given = record.count;
    }
    record.next = offset + facts.length + 1;
    record.named_end = std::max(record.named_end, record.next);
    ++record.count;
}

// The regions of the table, and the texts that its schema names.
void begin_layout(layout_record& record, const table_walk& walk)
{
    record = {};
    const table_header& h = walk.header;
    const std::uint64_t schema_end = header_size - base_offset + schema_size(walk);
    record.sound = h.rows_offset >= schema_end &&
                   h.string_table_offset >= h.rows_offset + std::uint64_t{h.rows} * h.row_width &&
                   h.data_offset >= h.string_table_offset && h.table_size >= h.data_offset;
    if (!record.sound)
        return;
    // A string table larger than this is a claim that the walk bears out
    // a window at a time: held here, it would cost what the walk saves.
    constexpr std::uint64_t held_strings = std::uint64_t{64} << 20;
    if (walk.strings.whole != nullptr)
        record.strings = std::string_view(walk.strings.whole.get(), walk.strings.size);
    else if (walk.strings.size <= held_strings &&
             read_span(walk.stream, walk.base + h.string_table_offset, walk.strings.size, record.copy))
        record.strings = record.copy;
    else
        record.sound = false;
    note_text(record, h.name_offset);
    for (std::uint32_t i = 0; i < h.columns; ++i) {
        const utf_column& column = walk.column(i);
        note_text(record, column.name_offset);
        if (storage_class(column.type) == class_constant && type_code(column.type) == code_string)
            note_text(record, column.constant.string_offset);
    }
}

void note_text_cell(cell_files& files, const table_walk& walk, std::uint32_t index, const char* text)
{
    if (storage_class(walk.column(index).type) == class_per_row)
        note_text(files.levels[static_cast<std::size_t>(walk.depth)].layout, walk.strings.offset_of(text));
}

void write_hex_text(const std::string& bytes)
{
    utf_output::write_literal("\"");
    write_hex_pairs(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    utf_output::write_literal("\"");
}

// The stretches of the data area that no cell holds and that hold no zero
// byte, as offset and size: read a piece at a time, and again as they are
// written, so that a large gap costs no memory.
bool data_fills(const table_walk& walk, layout_record& record, std::vector<std::pair<std::uint64_t, std::uint64_t>>& fills)
{
    const std::uint64_t size = walk.header.table_size - walk.header.data_offset;
    std::sort(record.cells.begin(), record.cells.end());
    const file_position start = walk.base + walk.header.data_offset;
    std::uint64_t covered = 0;
    std::string piece;
    const auto gap_to = [&](std::uint64_t end) {
        for (std::uint64_t at = covered; at < end;) {
            const std::uint64_t count = std::min<std::uint64_t>(end - at, 64 * 1024);
            if (!read_span(walk.stream, start + static_cast<file_position>(at), count, piece))
                return false;
            for (std::size_t i = 0; i < piece.size();) {
                if (piece[i] == '\0') {
                    ++i;
                    continue;
                }
                std::size_t stop = i;
                while (stop < piece.size() && piece[stop] != '\0')
                    ++stop;
                // One that a piece's end cut goes on in the next piece.
                if (!fills.empty() && fills.back().first + fills.back().second == at + i)
                    fills.back().second += stop - i;
                else
                    fills.emplace_back(at + i, stop - i);
                i = stop;
            }
            at += count;
        }
        return true;
    };
    for (const auto& [offset, length] : record.cells) {
        if (offset > covered && !gap_to(std::min<std::uint64_t>(offset, size)))
            return false;
        covered = std::max<std::uint64_t>(covered, std::uint64_t{offset} + length);
    }
    return covered >= size || gap_to(size);
}

// The alignment of a cell that the packer moves: that of the cells, as far
// as the gaps between them show it.
std::uint64_t data_alignment(const layout_record& record)
{
    std::uint64_t offsets = 0, widest_gap = 0, end = 0;
    for (const auto& [offset, length] : record.cells) {
        offsets |= offset;
        if (offset > end)
            widest_gap = std::max<std::uint64_t>(widest_gap, offset - end);
        end = std::max<std::uint64_t>(end, std::uint64_t{offset} + length);
    }
    std::uint64_t align = 1;
    while (align <= widest_gap && (offsets & align) == 0 && align < 4096)
        align <<= 1;
    return align;
}

// The table's "layout" member: nothing for a table whose regions it cannot
// describe, which the packer then lays out by its own rules.
void end_layout(cell_files& files, const table_walk& walk, bool lines)
{
    using namespace utf_output;
    layout_record& record = files.levels[static_cast<std::size_t>(walk.depth)].layout;
    const table_header& h = walk.header;
    std::string schema_gap, rows_gap;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> fills;
    const std::uint64_t schema_end = header_size + schema_size(walk);
    const std::uint64_t rows_end = base_offset + h.rows_offset + std::uint64_t{h.rows} * h.row_width;
    if (!record.sound ||
        !read_span(walk.stream, walk.table + static_cast<file_position>(schema_end),
                   base_offset + h.rows_offset - schema_end, schema_gap) ||
        !read_span(walk.stream, walk.table + static_cast<file_position>(rows_end),
                   base_offset + h.string_table_offset - rows_end, rows_gap) ||
        !data_fills(walk, record, fills))
        return;
    // The texts up to the last that holds a byte other than zero or that a
    // cell names; after them, zeros of padding, or bytes that no zero ends.
    const std::string_view texts = record.strings;
    const std::size_t last_zero = texts.rfind('\0');
    const std::string tail(last_zero == std::string_view::npos ? texts : texts.substr(last_zero + 1));
    std::uint64_t used = texts.size() - tail.size();
    if (tail.empty()) {
        const std::size_t last_byte = texts.find_last_not_of('\0');
        used = std::max<std::uint64_t>(last_byte == std::string_view::npos ? 0 : last_byte + 2, record.named_end);
    }
    // The texts; a run of zero bytes, empty texts, as their count.
    write_literal(",");
    if (lines)
        write_literal("\n  ");
    write_literal("\"layout\":{\"strings\":[");
    std::vector<std::uint64_t> unnamed;
    for (std::size_t at = 0; at < used;) {
        if (at != 0)
            write_literal(",");
        const std::size_t zeros = std::min<std::size_t>(texts.find_first_not_of('\0', at), used) - at;
        if (zeros > 1) {
            write_unsigned(zeros);
            at += zeros;
            continue;
        }
        const std::string_view text = recorded_text(record, at);
        write_text(text.data(), text.size());
        // Only a text that holds something can take an edited one's place.
        if (!text.empty() && record.named.count(at) == 0)
            unnamed.push_back(at);
        at += text.size() + 1;
    }
    write_literal("],\"data_size\":");
    write_unsigned(h.table_size - h.data_offset);
    // The rest where it is not what the packer takes for none.
    const auto write_hex_member = [](const char* key, const std::string& bytes) {
        if (bytes.empty())
            return;
        write_bytes(key, std::strlen(key));
        write_hex_text(bytes);
    };
    const auto write_numbers = [](const char* key, const std::vector<std::uint64_t>& numbers) {
        if (numbers.empty())
            return;
        write_bytes(key, std::strlen(key));
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            if (i == 0)
                write_literal("[");
            else
                write_literal(",");
            write_unsigned(numbers[i]);
        }
        write_literal("]");
    };
    write_hex_member(",\"schema_gap\":", schema_gap);
    write_hex_member(",\"rows_gap\":", rows_gap);
    write_hex_member(",\"strings_tail\":", tail);
    if (tail.empty() && texts.size() != used) {
        write_literal(",\"strings_padding\":");
        write_unsigned(texts.size() - used);
    }
    write_numbers(",\"text_offsets\":", record.text_offsets);
    write_numbers(",\"strings_unnamed\":", unnamed);
    if (const std::uint64_t align = data_alignment(record); align != 1) {
        write_literal(",\"data_align\":");
        write_unsigned(align);
    }
    std::string fill;
    for (std::size_t i = 0; i < fills.size(); ++i) {
        if (i == 0)
            write_literal(",\"data_fills\":[");
        else
            write_literal(",");
        write_unsigned(fills[i].first);
        write_literal(",");
        // Read before: a file that fails now was cut short while it was read.
        if (!read_span(walk.stream, walk.base + h.data_offset + static_cast<file_position>(fills[i].first),
                       fills[i].second, fill))
            die_message("the data area changed while it was read");
        write_hex_text(fill);
    }
    if (!fills.empty())
        write_literal("]");
    write_literal("}");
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
    begin_layout(level.layout, walk);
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
    level.layout.cells.emplace_back(cell.offset, cell.size);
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
    out.files = {&files, begin_table_files, write_cell_file, note_text_cell, end_layout};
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
