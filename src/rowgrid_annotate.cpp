// The annotated dump: a table's bytes as xxd shows them, each line with what
// its bytes are. The labels come from the walk (header, schema, rows, cells,
// data cells, nested tables) and from the string table's copy that the walk
// holds; the faults from the layout check.
#include "rowgrid.h"
#include "rowgrid_json.h"
#include "platform.h"
#include "rowgrid_walk.h"
#include "util.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <queue>
#include <string>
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

void write_out(std::FILE* out, const std::string& text)
{
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size())
        die_stream_at(__FILE__, __LINE__, "annotate_utf", out, "fwrite");
}

// The dump, written line by line as the walk's labels arrive. A sound table
// gives them in the order of its bytes, but for the string table's texts and
// the data cells, which wait here until the dump reaches their lines.
struct dump_writer {
    std::FILE* stream;
    std::FILE* out;
    file_position offset;
    file_position end;
    const std::vector<fault>& faults;
    const char* mark_on;
    const char* mark_off;
    std::size_t next_fault = 0;
    file_position line = 0;  // the next line to write

    struct pending {
        label item;
        std::uint64_t order;  // labels of one byte keep the walk's order
        bool operator>(const pending& other) const
        {
            return item.start != other.item.start ? item.start > other.item.start : order > other.order;
        }
    };
    std::priority_queue<pending, std::vector<pending>, std::greater<>> labels;
    std::uint64_t added = 0;

    void add(label item) { labels.push({std::move(item), added++}); }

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
    void write_line()
    {
        unsigned char bytes[16];
        const auto count = static_cast<std::uint32_t>(std::min<file_position>(16, end - line));
        get_bytes_seek(line, stream, bytes, count);
        std::string notes;
        for (; !labels.empty() && labels.top().item.start < line + 16; labels.pop()) {
            const label& l = labels.top().item;
            if (l.start < offset)
                continue;
            notes += (notes.empty() ? "" : "; ") + std::string(2 * static_cast<std::size_t>(l.depth), '>') +
                     (l.depth != 0 ? " " : "") + l.text;
        }
        std::string faulty;
        for (; next_fault < faults.size() && faults[next_fault].byte < line + 16; ++next_fault)
            faulty += (faulty.empty() ? "" : "; ") + faults[next_fault].text;
        char head[32];
        std::snprintf(head, sizeof head, "%08" PRIx64 ": ", static_cast<std::uint64_t>(line));
        std::string text = faulty.empty() ? "   " : std::string(mark_on) + "-> " + mark_off;
        text += head;
        for (std::size_t i = 0; i < 16; ++i) {
            char pair[4] = "  ";
            if (i < count)
                std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
            text += pair;
            if (i % 2 == 1)
                text += ' ';
        }
        text += ' ';
        for (std::size_t i = 0; i < 16; ++i)
            text += i < count ? (bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '.') : ' ';
        if (!notes.empty())
            text += "  " + notes;
        if (!faulty.empty())
            text += std::string("  ") + mark_on + "<- FAULT: " + faulty + mark_off;
        write_out(out, text + "\n");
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

    void open_table(const table_walk&) {}
    void no_table(const table_walk&) {}
    void begin_rows(const table_walk& walk)
    {
        const table_header& h = walk.header;
        if (walk.depth == 1)
            inside = "holds table " + table_name(walk) + ", " + std::to_string(h.rows) + " rows";
        if (!wanted(walk))
            return;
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
            add(walk, row_starts[depth], row_name(walk) + "[" + std::to_string(row) + "]");
    }
    void begin_cell(const table_walk& walk, std::uint32_t index, std::uint32_t offset)
    {
        const std::uint8_t type = walk.column(index).type;
        cell_in_row = storage_class(type) == class_per_row;
        cell_at = row_starts[static_cast<std::size_t>(walk.depth)] + offset;
    }
    // A per-row value, labelled where it lies; a constant's is labelled in
    // the schema, since every row shares its bytes.
    void value(const table_walk& walk, std::uint32_t index, const std::string& text)
    {
        const utf_column& column = walk.column(index);
        if (!wanted(walk))
            return;
        const std::string name = column_name(walk, index);
        if (cell_in_row)
            add(walk, cell_at, name + " = " + text);
        else if (rows[static_cast<std::size_t>(walk.depth)] == walk.first_row)
            add(walk, column.constant_offset, "constant " + name + " = " + text);
    }

    void unsigned_value(const table_walk& walk, std::uint32_t i, std::uint32_t v) { value(walk, i, std::to_string(v)); }
    void signed_value(const table_walk& walk, std::uint32_t i, std::int32_t v) { value(walk, i, std::to_string(v)); }
    void wide_value(const table_walk& walk, std::uint32_t i, std::uint64_t v) { value(walk, i, std::to_string(v)); }
    void float_value(const table_walk& walk, std::uint32_t i, float v)
    {
        char text[32];
        value(walk, i, std::string(text, utf_json::put_float_text(text, v)));
    }
    void text_value(const table_walk& walk, std::uint32_t i, const char* text) { value(walk, i, quoted(text)); }
    void data_value(const table_walk& walk, std::uint32_t i, utf_data_cell cell)
    {
        if (walk.depth == 0)
            inside.clear();
        value(walk, i, std::to_string(cell.size) + "@" + std::to_string(cell.offset));
    }
    void end_data_value(const table_walk& walk, std::uint32_t index, utf_data_cell cell)
    {
        if (!wanted(walk) || cell.size == 0)
            return;
        std::string text = "data cell of " + row_name(walk) + "[" +
                           std::to_string(rows[static_cast<std::size_t>(walk.depth)]) + "]." +
                           column_name(walk, index) + ", " + std::to_string(cell.size) + " bytes";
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
    dump_writer dump{stream, out, offset, end, faults, request.colour ? "\x1b[1;31m" : "", request.colour ? "\x1b[0m" : "", 0, offset, {}, 0};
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
        write_out(out, "no @UTF table at " + hex_text(static_cast<std::uint64_t>(offset)) + "\n");
    for (std::size_t f = dump.next_fault; f < faults.size(); ++f)
        write_out(out, std::string(dump.mark_on) + "-> " + dump.mark_off + "beyond the dump, at byte " +
                           hex_text(static_cast<std::uint64_t>(faults[f].byte)) + ": " + faults[f].text + "\n");
    if (std::fflush(out) != 0)
        die_stream_at(__FILE__, __LINE__, "annotate_utf", out, "fwrite");
    if (!stopped.empty())
        die_message_at(__FILE__, __LINE__, "annotate_utf", ("the walk stopped: " + stopped).c_str());
}
