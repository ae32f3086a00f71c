// The annotated dump: a table's bytes as xxd shows them, each line with what
// its bytes are. The labels come from the walk (header, schema, rows, cells,
// data cells, nested tables) and from the string table's copy that the walk
// holds; the faults from the layout check.
#include "rowgrid.h"
#include "rowgrid_json.h"
#include "rowgrid_output.h"
#include "platform.h"
#include "rowgrid_walk.h"
#include "util.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using rowlens_platform::seek_position;
using rowlens_platform::tell_position;

namespace {

using namespace utf_walk;

struct label {
    file_position start;
    int depth;  // of the table that the bytes belong to
    std::string text;
};

std::string hex_text(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

std::string quoted(const char* text) { return text == nullptr ? "(beyond the string table)" : "\"" + escape_utf_text(text) + "\""; }

// A type byte as a person reads it.
std::string type_text(std::uint8_t type)
{
    static const char* const codes[16] = {"u8",  "u8 (second kind)",  "u16", "u16 (second kind)",
                                          "s32", "s32 (second kind)",  "u64", nullptr,
                                          "f32", nullptr,              "string", "data"};
    const std::uint8_t c = storage_class(type);
    std::string text = hex_text(type) + " ";
    text += c == class_per_row ? "per-row" : c == class_constant ? "constant" : c == class_undefined ? "undefined"
                                                                                                    : "class " + std::to_string(c) + "?";
    const char* code = codes[type_code(type)];
    if (c != class_undefined)
        text += code != nullptr ? std::string(" ") + code : " code " + std::to_string(type_code(type)) + "?";
    return text;
}

struct walk_stopped {
    std::string report;
};

struct fault {
    file_position byte;
    std::string text;
};

void write_out(const std::string& text) { utf_output::write_bytes(text.data(), text.size()); }

// The dump, written line by line as the walk's labels arrive. A sound table
// gives them in the order of its bytes, but for the string table's texts and
// the data cells, which wait here until the dump reaches their lines.
struct dump_writer {
    std::FILE* stream;
    file_position offset;
    file_position end;
    const std::vector<fault>& faults;
    const char* mark_on;
    const char* mark_off;
    std::size_t next_fault = 0;
    file_position line;  // the next line to write

    dump_writer(std::FILE* from, file_position first, file_position last, const std::vector<fault>& found, bool colour)
        : stream(from), offset(first), end(last), faults(found), mark_on(colour ? "\x1b[1;31m" : ""),
          mark_off(colour ? "\x1b[0m" : ""), line(first)
    {
    }

    struct pending {
        label item;
        std::uint64_t order;  // labels of one byte keep the walk's order
        bool operator>(const pending& other) const
        {
            return item.start != other.item.start ? item.start > other.item.start : order > other.order;
        }
    };
    // Labels come mostly in stretches in the order of their bytes (the
    // header and rows, the string table's texts, the data cells): each such
    // stretch is a queue, up to a few of them, and the rest wait in a heap,
    // whose every step would move many labels.
    static constexpr std::size_t most_runs = 8;
    std::vector<std::deque<pending>> runs;
    std::priority_queue<pending, std::vector<pending>, std::greater<>> heap;
    std::uint64_t added = 0;

    void add(label item)
    {
        pending next{std::move(item), added++};
        for (std::deque<pending>& run : runs)
            if (run.back().item.start <= next.item.start) {
                run.push_back(std::move(next));
                return;
            }
        if (runs.size() < most_runs) {
            runs.emplace_back().push_back(std::move(next));
            return;
        }
        heap.push(std::move(next));
    }

    // The label that comes first, by its byte then the walk's order, or null;
    // taken_from names where it waits for take(): a run, or runs.size() for
    // the heap.
    const label* first_label(std::size_t& taken_from) const
    {
        const pending* first = heap.empty() ? nullptr : &heap.top();
        taken_from = runs.size();
        for (std::size_t i = 0; i < runs.size(); ++i)
            if (!runs[i].empty() && (first == nullptr || *first > runs[i].front())) {
                first = &runs[i].front();
                taken_from = i;
            }
        return first == nullptr ? nullptr : &first->item;
    }
    void take(std::size_t taken_from)
    {
        if (taken_from == runs.size()) {
            heap.pop();
            return;
        }
        runs[taken_from].pop_front();
        if (runs[taken_from].empty())
            runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(taken_from));
    }

    // Writes the lines that no label still to come can reach: those that end
    // at or before `known`. In the walk, only a stretch worth a read is
    // written, and the walk's place in the stream is given back after it.
    void write_until(file_position known)
    {
        for (; line < end && line + 16 <= known; line += 16)
            write_line();
    }
    void write_during_walk(file_position known)
    {
        constexpr file_position stretch = 64 * 1024;
        if (known - line < stretch || line >= end)
            return;
        const file_position place = tell_position(stream);
        if (place < 0)
            die_errno_at(__FILE__, __LINE__, "annotate_utf", "ftell");
        write_until(known);
        if (seek_position(stream, place, SEEK_SET) != 0)
            die_errno_at(__FILE__, __LINE__, "annotate_utf", "fseek");
    }
    // The extent's bytes, read a block at a time as the lines reach them.
    std::vector<unsigned char> block = std::vector<unsigned char>(64 * 1024);
    file_position block_start = 0;
    std::uint32_t block_length = 0;

    const unsigned char* line_bytes(std::uint32_t count)
    {
        if (line < block_start || line + count > block_start + block_length) {
            block_start = line;
            block_length = static_cast<std::uint32_t>(
                std::min<file_position>(static_cast<file_position>(block.size()), end - line));
            get_bytes_seek(block_start, stream, block.data(), block_length);
        }
        return block.data() + (line - block_start);
    }

    void write_line()
    {
        using namespace utf_output;
        const auto count = static_cast<std::uint32_t>(std::min<file_position>(16, end - line));
        const unsigned char* bytes = line_bytes(count);
        const bool faulty = next_fault < faults.size() && faults[next_fault].byte < line + 16;
        if (faulty) {
            write_bytes(mark_on, std::strlen(mark_on));
            write_literal("-> ");
            write_bytes(mark_off, std::strlen(mark_off));
        } else {
            write_literal("   ");
        }
        // "%08x: ", eight pairs of bytes in hex, each with a space after
        // it, a space, the bytes as text: at most 16 + 2 + 40 + 1 + 16.
        char* out = put_hex(reserve(80), static_cast<std::uint64_t>(line), 8);
        out = put_literal(out, ": ");
        for (std::uint32_t i = 0; i < 16; i += 2) {
            out = i < count ? put_hex_byte(out, bytes[i]) : put_literal(out, "  ");
            out = i + 1 < count ? put_hex_byte(out, bytes[i + 1]) : put_literal(out, "  ");
            *out++ = ' ';
        }
        *out++ = ' ';
        for (std::uint32_t i = 0; i < 16; ++i)
            *out++ = i < count ? (bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '.') : ' ';
        commit(out);
        bool first = true;
        std::size_t taken_from = 0;
        for (const label* next = first_label(taken_from); next != nullptr && next->start < line + 16;
             take(taken_from), next = first_label(taken_from)) {
            const label& l = *next;
            if (l.start < offset)
                continue;
            if (first)
                write_literal("  ");
            else
                write_literal("; ");
            first = false;
            for (int d = 0; d < l.depth; ++d)
                write_literal(">>");
            if (l.depth != 0)
                write_literal(" ");
            write_bytes(l.text.data(), l.text.size());
        }
        if (faulty) {
            write_literal("  ");
            write_bytes(mark_on, std::strlen(mark_on));
            write_literal("<- FAULT: ");
            for (bool first_fault = true; next_fault < faults.size() && faults[next_fault].byte < line + 16;
                 ++next_fault, first_fault = false) {
                if (!first_fault)
                    write_literal("; ");
                write_bytes(faults[next_fault].text.data(), faults[next_fault].text.size());
            }
            write_bytes(mark_off, std::strlen(mark_off));
        }
        write_literal("\n");
    }
};

// What the walk meets, as labels of the bytes that hold it.
struct annotate_output {
    static constexpr bool follows_nested = true;
    bool nested = false;  // label the tables inside data cells too
    dump_writer* dump = nullptr;
    // Whether the rows lie in the order of their bytes, so that a finished row
    // lets the dump write the lines before the next; where the check found a
    // fault, every line waits for the end of the walk.
    bool streamed = false;

    // Each level's row and where it starts; the cell being decoded.
    std::vector<std::uint32_t> rows = std::vector<std::uint32_t>(max_nesting_depth + 1);
    std::vector<file_position> row_starts = std::vector<file_position>(max_nesting_depth + 1);
    file_position cell_at = 0;
    bool cell_in_row = false;
    std::string inside;  // the table in the current data cell of the named table

    // Rows without a width all stand at one place: a header that claims
    // billions of them would make billions of labels for a few bytes.
    std::size_t most_labels = 0;

    bool wanted(const table_walk& walk) const { return nested || walk.depth == 0; }
    void add(const table_walk& walk, file_position start, std::string text)
    {
        if (dump->added == most_labels)
            throw walk_stopped{"annotate_utf: more labels than the dump's bytes can hold (rows without a width?): "
                               "the rest left out"};
        dump->add({start, walk.depth, std::move(text)});
    }
    std::string table_name(const table_walk& walk) const { return quoted(walk.strings.at(walk.header.name_offset)); }
    // The table's name as a row's label begins, as the listing writes it.
    std::string row_name(const table_walk& walk) const
    {
        const char* name = walk.strings.at(walk.header.name_offset);
        return name != nullptr ? escape_utf_text(name) : "?";
    }

    // A column's name as a cell's label begins: escaped as every text from
    // the file is, or "#" and its index where it lies beyond the string table.
    static std::string column_name(const table_walk& walk, std::uint32_t index)
    {
        const char* name = walk.column(index).name;
        return name != nullptr ? escape_utf_text(name) : "#" + std::to_string(index);
    }

    // The names of the table being walked at each depth, escaped once for
    // its labels rather than for each of them.
    struct table_names {
        std::string row_name;
        std::vector<std::string> columns;
    };
    std::vector<table_names> names = std::vector<table_names>(max_nesting_depth + 1);
    std::unordered_map<std::uint32_t, std::string> quoted_texts;  // by offset in the named table's string table

    void open_table(const table_walk&) {}
    void no_table(const table_walk&) {}
    void begin_rows(const table_walk& walk)
    {
        const table_header& h = walk.header;
        if (walk.depth == 1)
            inside = "holds table " + table_name(walk) + ", " + std::to_string(h.rows) + " rows";
        if (walk.depth == 0)
            quoted_texts.clear();
        if (!wanted(walk))
            return;
        table_names& table = names[static_cast<std::size_t>(walk.depth)];
        table.row_name = row_name(walk);
        table.columns.clear();
        for (std::uint32_t c = 0; c < h.columns; ++c)
            table.columns.push_back(column_name(walk, c));
        const std::uint32_t values[] = {0, h.table_size, h.rows_offset, h.string_table_offset, h.data_offset,
                                        h.name_offset, h.columns, h.row_width, h.rows};
        std::size_t i = 0;
        for (const utf_format::named_field& field : utf_format::header_fields) {
            std::string text = field.name;
            if (i == 0)
                text += " of table " + table_name(walk);
            else
                text += " " + std::to_string(values[i]) + " (" + hex_text(values[i]) + ")";
            add(walk, walk.table + field.field.at, std::move(text));
            ++i;
        }
        file_position entry = walk.table + header_size;
        for (std::uint32_t c = 0; c < h.columns; ++c) {
            const utf_column& column = walk.column(c);
            add(walk, entry,
                "column " + std::to_string(c) + " " + quoted(column.name) + ": type " + type_text(column.type) +
                    ", name_offset " + std::to_string(column.name_offset));
            entry += schema_entry_size;
            if (storage_class(column.type) == class_constant)
                entry += value_width(type_code(column.type));
        }
        // The string table's texts, as the walk reads them.
        const file_position strings = walk.base + h.string_table_offset;
        for (std::uint32_t at = 0; at < walk.strings.size;) {
            const char* text = walk.strings.at(at);
            add(walk, strings + at, "text " + std::to_string(at) + " " + quoted(text));
            at += static_cast<std::uint32_t>(std::strlen(text)) + 1;
        }
    }
    void begin_row(const table_walk& walk, std::uint32_t row)
    {
        const auto depth = static_cast<std::size_t>(walk.depth);
        rows[depth] = row;
        row_starts[depth] = walk.base + walk.header.rows_offset + static_cast<file_position>(row) * walk.header.row_width;
        if (wanted(walk))
            add(walk, row_starts[depth], names[depth].row_name + "[" + std::to_string(row) + "]");
    }
    void begin_cell(const table_walk& walk, std::uint32_t index, std::uint32_t offset)
    {
        const std::uint8_t type = walk.column(index).type;
        cell_in_row = storage_class(type) == class_per_row;
        cell_at = row_starts[static_cast<std::size_t>(walk.depth)] + offset;
    }
    // A per-row value, labelled where it lies; a constant's is labelled in
    // the schema, since every row shares its bytes.
    void value(const table_walk& walk, std::uint32_t index, std::string_view text)
    {
        const utf_column& column = walk.column(index);
        if (!wanted(walk))
            return;
        const std::string& name = names[static_cast<std::size_t>(walk.depth)].columns[index];
        std::string label;
        if (cell_in_row) {
            label.reserve(name.size() + 3 + text.size());
            add(walk, cell_at, std::move(label.append(name).append(" = ").append(text)));
        } else if (rows[static_cast<std::size_t>(walk.depth)] == walk.first_row) {
            add(walk, column.constant_offset, std::move(label.append("constant ").append(name).append(" = ").append(text)));
        }
    }

    // Numbers made by the listing's writers, each in room for its longest text.
    void unsigned_value(const table_walk& walk, std::uint32_t i, std::uint32_t v)
    {
        char text[16];
        value(walk, i, {text, static_cast<std::size_t>(utf_output::put_unsigned_32(text, v) - text)});
    }
    void signed_value(const table_walk& walk, std::uint32_t i, std::int32_t v)
    {
        char text[16];
        value(walk, i, {text, static_cast<std::size_t>(utf_output::put_decimal_32(text, v) - text)});
    }
    void wide_value(const table_walk& walk, std::uint32_t i, std::uint64_t v)
    {
        char text[24];
        value(walk, i, {text, static_cast<std::size_t>(utf_output::put_unsigned(text, v) - text)});
    }
    void float_value(const table_walk& walk, std::uint32_t i, float v)
    {
        char text[32];
        value(walk, i, {text, static_cast<std::size_t>(utf_json::put_float_text(text, v) - text)});
    }
    void text_value(const table_walk& walk, std::uint32_t i, const char* text)
    {
        if (walk.depth != 0 || text == nullptr) {
            value(walk, i, quoted(text));
            return;
        }
        // The named table's texts, quoted once each: rows draw them from a pool.
        const auto [found, first] = quoted_texts.try_emplace(walk.strings.offset_of(text));
        if (first)
            found->second = quoted(text);
        value(walk, i, found->second);
    }
    void data_value(const table_walk& walk, std::uint32_t i, utf_data_cell cell)
    {
        if (walk.depth == 0)
            inside.clear();
        char text[24];
        char* end = utf_output::put_unsigned_32(text, cell.size);
        *end++ = '@';
        end = utf_output::put_unsigned_32(end, cell.offset);
        value(walk, i, {text, static_cast<std::size_t>(end - text)});
    }
    void end_data_value(const table_walk& walk, std::uint32_t index, utf_data_cell cell)
    {
        if (!wanted(walk) || cell.size == 0)
            return;
        const table_names& table = names[static_cast<std::size_t>(walk.depth)];
        std::string text = "data cell of " + table.row_name + "[" +
                           std::to_string(rows[static_cast<std::size_t>(walk.depth)]) + "]." +
                           table.columns[index] + ", " + std::to_string(cell.size) + " bytes";
        if (walk.depth == 0 && !inside.empty())
            text += ", " + inside;
        add(walk, walk.data_position(cell), std::move(text));
    }
    void undefined_value(const table_walk&, std::uint32_t) {}
    void end_row(const table_walk& walk, std::uint32_t row)
    {
        // The next row, or what follows the rows; constants, labelled in the
        // first row, lie before both.
        if (streamed && walk.depth == 0)
            dump->write_during_walk(walk.base + walk.header.rows_offset +
                              (static_cast<file_position>(row) + 1) * walk.header.row_width);
    }
    void close_table(const table_walk&) {}
};

void note_fault(file_position byte, const char* text, void* context)
{
    static_cast<std::vector<fault>*>(context)->push_back({byte, text});
}

[[noreturn]] void stop_walk(const char* report) { throw walk_stopped{report}; }

} // namespace

void annotate_utf(std::FILE* stream, file_position offset, const utf_annotate_request& request, std::FILE* out)
{
    // The check first: it reads nothing that the file does not hold, and
    // tells every fault with its byte.
    std::vector<fault> faults;
    utf_check_request check;
    check.visit = note_fault;
    check.context = &faults;
    check_utf(stream, offset, nullptr, check);
    std::sort(faults.begin(), faults.end(), [](const fault& a, const fault& b) { return a.byte < b.byte; });

    if (seek_position(stream, 0, SEEK_END) != 0)
        die_errno_at(__FILE__, __LINE__, "annotate_utf", "fseek");
    const file_position file_size = tell_position(stream);
    if (file_size < 0)
        die_errno_at(__FILE__, __LINE__, "annotate_utf", "ftell");

    // The table's extent as its header gives it, within the file: the
    // listing reads no further, whatever a hostile header claims.
    file_position end = offset + 4;
    if (offset >= 0 && offset + 8 <= file_size) {
        unsigned char size_field[4] = {};
        get_bytes_seek(offset + 4, stream, size_field, 4);
        end = offset + 8 + decode_be<std::uint32_t, 4>(size_field);
    }
    end = std::max(offset, std::min(end, file_size));

    // The walk, with the listing's checks; where it stops at a fault, the
    // labels that it made stand and its report ends the dump.
    utf_output::begin(out, "annotate_utf");
    dump_writer dump(stream, offset, end, faults, request.colour);
    while (dump.next_fault < faults.size() && faults[dump.next_fault].byte < offset)
        ++dump.next_fault;
    annotate_output labels;
    labels.nested = request.nested;
    labels.dump = &dump;
    labels.streamed = faults.empty();
    labels.most_labels = 8 * static_cast<std::size_t>(end - offset) + 4096;
    std::string stopped;
    utf_walk_result table{};
    {
        // The listing's bound: rows without a width in a table that many
        // cells name would have the walk pass billions of rows per cell.
        expansion_budget budget = budget_for(stream);
        const die_handler previous = set_die_handler(stop_walk);
        try {
            table = walk_table(labels, {walk_scope::rows, nullptr, 0, all_rows, nullptr, &budget}, stream, offset, 0);
        } catch (const walk_stopped& report) {
            stopped = report.report;
            table.valid = 1;
        }
        set_die_handler(previous);
    }
    if (table.valid == 0)
        dump.end = std::min(end, offset + 4);  // the bytes that are not the magic
    dump.write_until(dump.end + 15);  // the last line, however short
    if (table.valid == 0)
        write_out("no @UTF table at " + hex_text(static_cast<std::uint64_t>(offset)) + "\n");
    for (std::size_t f = dump.next_fault; f < faults.size(); ++f)
        write_out(std::string(dump.mark_on) + "-> " + dump.mark_off + "beyond the dump, at byte " +
                           hex_text(static_cast<std::uint64_t>(faults[f].byte)) + ": " + faults[f].text + "\n");
    utf_output::end();
    if (!stopped.empty())
        die_message_at(__FILE__, __LINE__, "annotate_utf", ("the walk stopped: " + stopped).c_str());
}
