/*
 * Builds @UTF tables in memory and writes them as big-endian bytes for tests to read back. A table
 * collects columns and rows of cells. Its layout is planned first, giving each text and data cell
 * an offset, and write then visits the cells in the same order and takes those offsets one by one.
 * Nested tables go through the same steps recursively, each with a plan of its own. bytes_of sends
 * a table through a temporary file and returns its bytes, which the poke functions can then alter.
 */
#include "platform.h"
#include "utf_builder.h"
#include "utf_widths.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>

using rowlens_platform::seek_position;
using rowlens_platform::tell_position;

namespace utf_builder {

// Holds up to 64 bits; the column's type decides on writing how many of the low bytes are kept.
cell number(std::uint64_t value)
{
    cell c;
    c.bits = value;
    return c;
}

cell real(float value)
{
    // Copies the float's bit pattern rather than converting its value: 1.0f becomes 0x3f800000.
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return number(bits);
}

cell text(std::string value)
{
    cell c;
    c.what = cell::kind::text;
    c.string = std::move(value);
    return c;
}

cell data(const table& inside)
{
    cell c;
    c.what = cell::kind::nested;
    // The cell keeps a copy, so later changes to the table passed in do not show. Copies of the
    // cell share that one table.
    c.table_inside = std::make_shared<const table>(inside);
    return c;
}

cell data(std::vector<std::uint8_t> bytes)
{
    cell c;
    c.what = cell::kind::bytes;
    c.blob = std::move(bytes);
    return c;
}

// The kind stays a plain number, so plan_cell reserves no room and the pair is written exactly as
// given. A test can thus point a data cell at any place, also outside the table.
cell data_at(std::uint32_t offset, std::uint32_t size)
{
    cell c;
    c.bits = offset;
    c.size = size;
    return c;
}

namespace {


// The high four bits of a type tell where its value is stored and the low four its code: 0x5b is a
// per-row column with code 11, a data cell.
bool is_per_row(std::uint8_t type) { return (type >> 4) == 5; }
bool is_constant(std::uint8_t type) { return (type >> 4) == 3; }

std::uint32_t data_cell_size(const cell& c)
{
    switch (c.what) {
    case cell::kind::nested: return c.table_inside->size();
    case cell::kind::bytes: return static_cast<std::uint32_t>(c.blob.size());
    default: return c.size;
    }
}

// Where every text and data cell goes, in the one order in which both the
// plan and the writer visit cells: constants in schema order, then rows.
struct layout {
    // The texts back to back, each ended by a zero byte; all text offsets count from the start of
    // this string.
    std::string strings;
    std::unordered_map<std::string, std::uint32_t> text_offsets;
    std::vector<std::uint32_t> column_names;
    std::vector<std::uint32_t> texts;      // string cells, in visiting order
    // Offsets relative to the data area, to which the writer adds data_start to get a position in
    // the file.
    std::vector<std::uint32_t> data_cells; // data cells placed in the data area
    std::uint32_t data_size = 0;
};

// Each text once, where it first occurs.
std::uint32_t add_text(layout& plan, const std::string& s)
{
    // The offset offered is the length before the text is added. After "Items" at 0, which takes 6
    // bytes with its zero, the next new text gets 6; a second "Items" gets 0 again.
    const auto [entry, added] = plan.text_offsets.try_emplace(s, static_cast<std::uint32_t>(plan.strings.size()));
    if (added) {
        plan.strings += s;
        plan.strings += '\0';
    }
    return entry->second;
}

// Number cells take no entry in either list, and the writer must skip them likewise. Data cells
// follow each other without padding: sizes 5, 0 and 3 get offsets 0, 0 and 5, and data_size ends
// at 8.
void plan_cell(layout& plan, const cell& c)
{
    if (c.what == cell::kind::text) {
        plan.texts.push_back(add_text(plan, c.string));
    } else if (c.what == cell::kind::nested || c.what == cell::kind::bytes) {
        // An empty cell takes no room and has offset 0.
        const std::uint32_t size = data_cell_size(c);
        plan.data_cells.push_back(size == 0 ? 0 : plan.data_size);
        plan.data_size += size;
    }
}

layout plan_of(const table& t)
{
    layout plan;
    // The table's own name goes first and so has offset 0, which write relies on when it fills in
    // the header.
    add_text(plan, t.name);
    for (const column_spec& col : t.columns) {
        plan.column_names.push_back(add_text(plan, col.name));
        if (col.constant)
            plan_cell(plan, *col.constant);
    }
    for (const auto& cells : t.rows)
        for (const cell& c : cells)
            plan_cell(plan, c);
    return plan;
}

// Writes one table's cells, with two cursors that step through the plan's lists. It holds the plan
// by reference, so the plan must outlive it, and cells must come in the order in which plan_of saw
// them.
struct writer {
    std::FILE* out;
    file_position data_start;
    const layout& plan;
    std::size_t next_text = 0;
    std::size_t next_data = 0;

    void value(std::uint8_t type, const cell& c)
    {
        const std::uint8_t code = type & 0x0f;
        if (c.what == cell::kind::text) {
            // A text cell takes four bytes whatever the column's type says. at throws if the
            // writer asks for more texts than were planned.
            put_32_be(plan.texts.at(next_text++), out);
            return;
        }
        if (c.what == cell::kind::nested || c.what == cell::kind::bytes) {
            const std::uint32_t at = plan.data_cells.at(next_data++);
            put_32_be(at, out);
            put_32_be(data_cell_size(c), out);
            // The cell's content lies further on in the file. Without the return to this position,
            // the next cell would be written behind that content instead of behind this offset and
            // size.
            const file_position back = tell_position(out);
            if (c.what == cell::kind::nested)
                c.table_inside->write(out, data_start + at);
            else if (!c.blob.empty())
                put_bytes_seek(data_start + at, out, c.blob.data(), static_cast<std::uint32_t>(c.blob.size()));
            seek_position(out, back, SEEK_SET);
            return;
        }
        switch (width_of_code(type)) {
        case 1: put_byte(static_cast<std::uint8_t>(c.bits), out); break;
        case 2: put_16_be(static_cast<std::uint16_t>(c.bits), out); break;
        case 4: put_32_be(static_cast<std::uint32_t>(c.bits), out); break;
        case 8:
            // Both forms take eight bytes: a data cell is an offset and then a size, while any
            // other value is one 64-bit number, high half first.
            if (code == 11) {
                put_32_be(static_cast<std::uint32_t>(c.bits), out);
                put_32_be(c.size, out);
            } else {
                put_32_be(static_cast<std::uint32_t>(c.bits >> 32), out);
                put_32_be(static_cast<std::uint32_t>(c.bits), out);
            }
            break;
        default: break;
        }
    }
};

} // namespace

table& table::column(std::uint8_t type, std::string column_name)
{
    columns.push_back({type, std::move(column_name), std::nullopt});
    return *this;
}

// The type's high four bits have to be 3: write puts a value into the schema only for such a type,
// while plan_of reserves room for any value given.
table& table::constant(std::uint8_t type, std::string column_name, cell value)
{
    columns.push_back({type, std::move(column_name), std::move(value)});
    return *this;
}

table& table::row(std::vector<cell> cells)
{
    rows.push_back(std::move(cells));
    return *this;
}

std::uint32_t table::schema_size() const
{
    std::uint32_t size = 0;
    // A type byte and a four-byte name offset for each column, and for a constant its value too.
    // Two per-row columns take 10 bytes.
    for (const column_spec& col : columns)
        size += 5 + (is_constant(col.type) ? width_of_code(col.type) : 0);
    return size;
}

std::uint16_t table::row_width() const
{
    std::uint32_t width = 0;
    for (const column_spec& col : columns)
        if (is_per_row(col.type))
            width += width_of_code(col.type);
    return static_cast<std::uint16_t>(width);
}

std::uint32_t table::string_table_size() const
{
    return static_cast<std::uint32_t>(plan_of(*this).strings.size());
}

std::uint32_t table::data_size() const { return plan_of(*this).data_size; }

std::uint32_t table::size() const
{
    // One plan for both regions: each plan asks every nested table for its
    // size, so two would make the cost grow exponentially with the nesting.
    const layout plan = plan_of(*this);
    // The 32 bytes are the magic, the size field and 24 bytes of header fields. With 10 bytes of
    // schema, two rows of 6 bytes, 28 bytes of strings and no data, the table takes 32 + 10 + 12 +
    // 28 = 82.
    return 32 + schema_size() + row_width() * static_cast<std::uint32_t>(rows.size()) +
           static_cast<std::uint32_t>(plan.strings.size()) + plan.data_size;
}

// Returns the position where the table ends, which need not be where the stream is left: the
// strings are written last, although the data area lies behind them. Rows are checked against the
// columns only here, so a row of the wrong length throws after part of the table has been written.
file_position table::write(std::FILE* out, file_position offset) const
{
    const layout plan = plan_of(*this);
    // Header offsets count from byte 8, behind the magic and the size field, so the schema starts
    // at 24. The size field leaves out the same 8 bytes: a table of 82 bytes records 74.
    const std::uint32_t rows_offset = 24 + schema_size();
    const std::uint32_t string_table_offset = rows_offset + row_width() * static_cast<std::uint32_t>(rows.size());
    const auto data_offset = static_cast<std::uint32_t>(string_table_offset + plan.strings.size());

    put_bytes_seek(offset, out, "@UTF", 4);
    put_32_be(data_offset + plan.data_size, out);
    put_32_be(rows_offset, out);
    put_32_be(string_table_offset, out);
    put_32_be(data_offset, out);
    put_32_be(0, out);
    put_16_be(static_cast<std::uint16_t>(columns.size()), out);
    put_16_be(row_width(), out);
    put_32_be(static_cast<std::uint32_t>(rows.size()), out);

    writer w{out, offset + 8 + data_offset, plan};
    for (std::size_t i = 0; i < columns.size(); ++i) {
        put_byte(columns[i].type, out);
        put_32_be(plan.column_names[i], out);
        if (is_constant(columns[i].type) && columns[i].constant)
            w.value(columns[i].type, *columns[i].constant);
    }
    for (const auto& cells : rows) {
        std::size_t next = 0;
        for (const column_spec& col : columns) {
            // Only per-row columns use up a cell of the row; a constant's value is already in the
            // schema.
            if (!is_per_row(col.type))
                continue;
            if (next == cells.size())
                throw std::invalid_argument("row has fewer cells than per-row columns");
            w.value(col.type, cells[next++]);
        }
        if (next != cells.size())
            throw std::invalid_argument("row has more cells than per-row columns");
    }
    // No seek is needed: value returns from the data area after every cell, so the stream now
    // stands right behind the rows, where the string table begins.
    put_bytes(out, plan.strings.data(), static_cast<std::uint32_t>(plan.strings.size()));
    return offset + 8 + data_offset + plan.data_size;
}

namespace {

constexpr char temporary_prefix[] = "rowlens-test-";

bool is_temporary_name(const std::string& name)
{
    // The prefix without its zero byte has 13 characters and the hexadecimal number 16, so a name
    // of ours has 29.
    return name.size() == sizeof temporary_prefix - 1 + 16 && name.starts_with(temporary_prefix);
}

// Where an open file cannot be removed (Windows) the files of earlier test
// processes are still there; they go before a process makes its first. A
// file that another process still has open refuses to go and stays.
void remove_leftovers(const std::filesystem::path& directory)
{
    std::error_code error;
    std::filesystem::directory_iterator entry(directory, error);
    // A file that cannot be removed does not stop the loop, because increment overwrites the error
    // before it is tested again.
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        if (is_temporary_name(entry->path().filename().string()))
            std::filesystem::remove(entry->path(), error);
}

} // namespace

// Not std::tmpfile: the Windows C runtime makes its files in the root of
// the drive, where a user may not write, and names them after a clock, so
// that test processes running side by side can be handed one file and
// overwrite each other's tables. A random 64-bit name is a file of our own.
std::FILE* temporary_stream()
{
    namespace fs = std::filesystem;
    static std::mt19937_64 names(std::random_device{}() ^
                                 static_cast<std::uint64_t>(
                                     std::chrono::steady_clock::now().time_since_epoch().count()));
    std::error_code error;
    const fs::path directory = fs::temp_directory_path(error);
    if (error)
        return nullptr;
    // The static's initialiser runs the sweep once in each process, before its first file is made.
    [[maybe_unused]] static const bool swept = (remove_leftovers(directory), true);
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[sizeof temporary_prefix + 16];
        std::snprintf(name, sizeof name, "%s%016llx", temporary_prefix,
                      static_cast<unsigned long long>(names()));
        const fs::path path = directory / name;
        // Opening with "w+b" would empty a file that already exists, so a name in use is passed
        // over.
        if (fs::exists(path, error))
            continue;
        std::FILE* stream = std::fopen(path.string().c_str(), "w+b");
        if (stream == nullptr)
            continue;
        // Elsewhere the name goes at once, while the open stream keeps its content until it is
        // closed.
        fs::remove(path, error);  // fails on Windows while the stream is open
        return stream;
    }
    return nullptr;
}

// Builds from the inside out and returns the outermost table. For 2, Level2 with the leaf 7 goes
// into Level1 and that into Level0: levels + 1 tables in all.
table nested_chain(int levels)
{
    table inner("Level" + std::to_string(levels));
    inner.column(0x50, "leaf").row({number(7)});
    for (int level = levels - 1; level >= 0; --level) {
        table outer("Level" + std::to_string(level));
        outer.column(0x5b, "inner").row({data(inner)});
        inner = outer;
    }
    return inner;
}

std::vector<std::uint8_t> bytes_of(const table& t)
{
    std::FILE* scratch = temporary_stream();
    if (scratch == nullptr)
        throw std::runtime_error("no temporary file");
    // The length comes from write's return value, as the stream's position may lie before the data
    // area.
    const auto end = static_cast<std::size_t>(t.write(scratch, 0));
    std::vector<std::uint8_t> bytes(end);
    seek_position(scratch, 0, SEEK_SET);
    if (end != 0)
        get_bytes(scratch, bytes.data(), static_cast<std::uint32_t>(end));
    std::fclose(scratch);
    return bytes;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts too, since buffered bytes may fail only then.
    return std::fclose(out) == 0 && written;
}

// Overwrites in place, high byte first: 0x01020304 becomes 01 02 03 04. The vector does not grow;
// at throws beyond its end.
void poke_32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void poke_16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value)
{
    bytes.at(at) = static_cast<std::uint8_t>(value >> 8);
    bytes.at(at + 1) = static_cast<std::uint8_t>(value);
}

} // namespace utf_builder
