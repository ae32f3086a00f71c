// Fuzz target for the annotated dump (--annotate). An input whose first byte
// is below 64 is that byte's flags and the file after it; any other input is
// the file, dumped from its start, plain:
//
//   flags (1 byte) | the file
//
// flags bit 0: the tables inside data cells labelled too (--nested); bit 1:
// in colour, as on a terminal; bits 2-5: the offset of the table in the
// file. The dump goes to memory, capped.
//
// Whether the dump ends in a report or not (unless its output was refused at
// the cap): its lines from the offset on are the file's bytes, sixteen a
// line as xxd shows them, to the end of the table's extent (cut at the file's
// end), or to the end of the magic where no table starts; and no byte of the
// output is a control character but the line feeds and the colours' escapes.
#include "driver.h"
#include "rowgrid.h"
#include "util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t output_cap = 1024 * 1024;
constexpr std::string_view mark_on = "\x1b[1;31m";
constexpr std::string_view mark_off = "\x1b[0m";

// The text without the escapes that colour the faults.
std::string without_colours(std::string_view text)
{
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at, mark_on.size()) == mark_on)
            at += mark_on.size();
        else if (text.substr(at, mark_off.size()) == mark_off)
            at += mark_off.size();
        else
            plain += text[at++];
    }
    return plain;
}

char hex_digit(unsigned value) { return "0123456789abcdef"[value & 15]; }

// One line of the dump as it must begin: the mark of a fault or none, the
// position, the bytes in hex and as text.
bool dumps(std::string_view line, std::size_t at, const std::uint8_t* bytes, std::size_t count)
{
    if (line.size() < 3 + 8 + 2 + 40 + 1 + 16 || (line.substr(0, 3) != "   " && line.substr(0, 3) != "-> "))
        return false;
    char head[32];
    std::snprintf(head, sizeof head, "%08zx: ", at);
    if (line.substr(3, 10) != head)
        return false;
    std::size_t column = 13;
    for (std::size_t i = 0; i < 16; ++i, column += 2 + (i % 2 == 0 ? 1 : 0)) {
        const bool held = i < count;
        if (line[column] != (held ? hex_digit(bytes[i] >> 4) : ' ') || line[column + 1] != (held ? hex_digit(bytes[i]) : ' '))
            return false;
    }
    if (line[column++] != ' ')
        return false;
    for (std::size_t i = 0; i < 16; ++i) {
        const char shown = i >= count ? ' ' : bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '.';
        if (line[column + i] != shown)
            return false;
    }
    return true;
}

void require_dump(const std::string& output, bool colour, const std::uint8_t* file, std::size_t size, std::size_t offset)
{
    for (const char c : output)
        require(c == '\n' || c == '\x1b' || static_cast<unsigned char>(c) >= 0x20, "a control byte in the dump");
    const std::string text = colour ? without_colours(output) : output;
    if (colour)
        require(text.find('\x1b') == std::string::npos, "an escape in the dump other than a colour");
    else
        require(output.find('\x1b') == std::string::npos, "an escape in the dump without colour");
    require(text.empty() || text.back() == '\n', "the dump ends within a line");

    // The extent as the header gives it, within the file.
    std::size_t end = offset + 4;
    if (offset + 8 <= size)
        end = offset + 8 + std::size_t{decode_be<std::uint32_t, 4>(file + offset + 4)};
    end = std::max(offset, std::min(end, size));
    char no_table[64];
    std::snprintf(no_table, sizeof no_table, "\nno @UTF table at 0x%zx\n", offset);
    if (("\n" + text).find(no_table) != std::string::npos)
        end = std::min(end, offset + 4);

    std::size_t line_start = 0;
    for (std::size_t at = offset; at < end; at += 16) {
        const std::size_t line_end = text.find('\n', line_start);
        require(line_end != std::string::npos, "the dump stops before the table's end");
        require(dumps(std::string_view(text).substr(line_start, line_end - line_start), at, file + at,
                      std::min<std::size_t>(16, end - at)),
                "a line of the dump is not the file's bytes");
        line_start = line_end + 1;
    }
    // What may follow the dump.
    while (line_start < text.size()) {
        const std::size_t line_end = text.find('\n', line_start);
        const std::string_view line = std::string_view(text).substr(line_start, line_end - line_start);
        require(line.substr(0, 13) == "no @UTF table" || line.substr(0, 23) == "-> beyond the dump, at ",
                "a line after the dump that is neither a fault nor the want of a table");
        line_start = line_end + 1;
    }
}

} // namespace

void fuzz_one_input(const std::uint8_t* data, std::size_t size)
{
    const bool flagged = size != 0 && data[0] < 64;
    const std::uint8_t flags = flagged ? data[0] : 0;
    utf_annotate_request request;
    request.nested = (flags & 1) != 0;
    request.colour = (flags & 2) != 0;
    const std::size_t offset = flags >> 2;
    const std::uint8_t* const file = data + (flagged ? 1 : 0);
    const std::size_t file_size = size - (flagged ? 1 : 0);

    std::string output;
    const stream_ptr input = open_input(file, file_size);
    const stream_ptr out = open_output(output_cap, &output);
    try {
        annotate_utf(input.get(), static_cast<file_position>(offset), request, out.get());
    } catch (const report_thrown&) {
        // Where the output was refused, the dump stopped within it.
        if (std::fflush(out.get()) == 0 && std::ferror(out.get()) == 0)
            require_dump(output, request.colour, file, file_size, offset);
        throw;
    }
    require_dump(output, request.colour, file, file_size, offset);
}
