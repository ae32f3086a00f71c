// A table's rows as --csv or --tsv writes them, edited elsewhere (in a
// spreadsheet, most often), read back into the table. The table's own rows
// are written by the same writer and read by the same reader as the edited
// file, so that a cell is changed only where the two texts differ and the
// value read differs from the table's; each change is checked and made by
// the edit model, and the table written by its rules.
#include "platform.h"
#include "rowgrid.h"
#include "rowgrid_edit.h"
#include "rowgrid_format.h"
#include "rowgrid_text.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using rowlens_platform::open_temporary_stream;

namespace {

using namespace utf_format;

// Makes in a table just the cell changes that an edited text asks for. The edited text and a fresh
// export of the table go through the same parser; the first record then maps each edited field to
// a column, and rows are paired by position or by key. Where a field's text differs from the
// export, it is decoded, turned into a scalar, converted for its column's type and set in the
// table held in memory. Writing comes last, after every record has been gone through, so a refusal
// on the way leaves the file as it was.
#define die_in_apply_csv(text) die_message_at("rowgrid", __LINE__, "apply_utf_csv", (text))

using closing_stream = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Fields are held with CSV quoting already undone, but TSV escapes and the other spellings of a
// cell still in place. The line is kept apart from the record's index because a quoted field may
// span several lines.
struct record {
    std::vector<std::string> fields;
    std::uint64_t line = 0;  // where it begins, from 1
};

std::string whole_stream(std::FILE* stream, const char* name)
{
    std::string text;
    char buffer[1 << 16];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stream)) != 0;)
        text.append(buffer, got);
    // A read of nothing means either the end or a failure, so the two are told apart here. Without
    // this a file cut short by an error would pass for a complete one.
    if (std::ferror(stream) != 0)
        die_errno_at("rowgrid", __LINE__, "apply_utf_csv", name);
    return text;
}

// Records as a spreadsheet saves them: after any UTF-8 byte order mark,
// lines ended by CR LF, LF or CR; in CSV, fields bare or quoted (a quote
// inside doubled). TSV's fields are never quoted: --tsv escapes instead.
std::vector<record> read_records(std::string_view text, bool tsv, const char* name)
{
    if (text.substr(0, 3) == "\xef\xbb\xbf")
        text.remove_prefix(3);
    const char separator = tsv ? '\t' : ',';
    std::vector<record> records;
    std::uint64_t line = 1;
    std::size_t at = 0;
    // Text that ends with a line end gives no further record, while an empty line gives a record
    // of one empty field. Empty text gives no records at all.
    while (at < text.size()) {
        record r;
        r.line = line;
        for (bool more = true; more;) {
            std::string field;
            // A quote opens a quoted field only as its first character; in a"b it is plain text.
            if (!tsv && text[at] == '"') {
                for (++at;; ++at) {
                    if (at == text.size())
                        die_in_apply_csv((std::string(name) + ": line " + std::to_string(r.line) + ": a quoted field is not closed").c_str());
                    // A quote closes the field unless another follows it. In "a""b" the second
                    // quote is followed by a third, so one is skipped and one kept, giving a"b;
                    // the last quote ends the field. The end of text is tested first, so that the
                    // look ahead stays within it.
                    if (text[at] == '"' && (at + 1 == text.size() || text[at + 1] != '"'))
                        break;
                    if (text[at] == '"')
                        ++at;
                    else if (text[at] == '\n')
                        ++line;
                    field += text[at];
                }
                ++at;
            }
            // This takes the whole of a bare field, and also whatever stands between a closing
            // quote and the separator: "a"b reads as ab.
            while (at < text.size() && text[at] != separator && text[at] != '\n' && text[at] != '\r')
                field += text[at++];
            r.fields.push_back(std::move(field));
            if (at < text.size() && text[at] == separator) {
                ++at;
                // Going round again with the flag still set is what gives a line ending in a
                // separator its last, empty field.
                continue;
            }
            more = false;
            // Taking an optional CR and then an optional LF makes CR LF one line end, and either
            // alone one too. At the end of the text neither is there and the record simply ends.
            if (at < text.size() && text[at] == '\r')
                ++at;
            if (at < text.size() && text[at] == '\n')
                ++at;
            ++line;
        }
        records.push_back(std::move(r));
    }
    return records;
}

// The table's rows as the writer writes them, read back.
std::vector<record> table_records(std::FILE* stream, file_position offset, bool tsv, bool safe)
{
    const closing_stream rows(open_temporary_stream(), std::fclose);
    if (rows == nullptr)
        die_errno_at("rowgrid", __LINE__, "apply_utf_csv", "a temporary file");
    utf_rows_request request;
    request.form = tsv ? utf_rows_form::tsv : utf_rows_form::csv;
    request.safe = safe;
    write_utf_rows(stream, offset, request, rows.get());
    // The stream stands at its end after the writing, and a C stream must be repositioned before
    // it turns from writing to reading.
    std::rewind(rows.get());
    return read_records(whole_stream(rows.get(), "a temporary file"), tsv, "the table's rows");
}

// A field's text as the writer made it of a text cell.
std::string text_of_field(std::string field, bool tsv, bool safe)
{
    // The guarding apostrophe goes only where a character that needs guarding follows it: '=1
    // becomes =1, while 'abc keeps its apostrophe.
    if (safe && field.size() > 1 && field[0] == '\'' && std::strchr("=+-@\t\r", field[1]) != nullptr)
        field.erase(0, 1);
    if (tsv) {
        std::string text;
        for (std::size_t i = 0; i < field.size(); ++i) {
            // A backslash that ends the field has nothing to escape and stands for itself.
            if (field[i] != '\\' || i + 1 == field.size()) {
                text += field[i];
                continue;
            }
            const char e = field[++i];
            if (e == 't' || e == 'n' || e == 'r' || e == '\\') {
                text += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : '\\';
            } else if (e == 'x' && i + 2 < field.size() && utf_pack::hex_digit(field[i + 1]) >= 0 &&
                       utf_pack::hex_digit(field[i + 2]) >= 0) {
                // For \x41 this gives 4 * 16 + 1 = 65, the letter A. The index then moves over
                // both digits, and the loop's own step passes the last.
                text += static_cast<char>(utf_pack::hex_digit(field[i + 1]) * 16 + utf_pack::hex_digit(field[i + 2]));
                i += 2;
            } else {
                // An escape that is not known keeps both its characters, so \q stays \q.
                text += '\\';
                text += e;
            }
        }
        return text;
    }
    // A text that is not UTF-8 stands as the JSON form's {"bytes":"<hex>"}.
    constexpr std::string_view open = "{\"bytes\":\"", close = "\"}";
    // The length test keeps the opening and closing parts from sharing a quote: {"bytes":"} has 11
    // characters, both begins and ends rightly, and is still no match, as 12 are needed.
    if (field.size() >= open.size() + close.size() && field.starts_with(open) && field.ends_with(close)) {
        std::string bytes;
        const std::string_view hex(field.data() + open.size(), field.size() - open.size() - close.size());
        // Only bytes that are not UTF-8 are taken from this form. {"bytes":"ff"} becomes one byte,
        // but {"bytes":"41"} would be plain text, so it is left as the literal text of the cell.
        if (utf_pack::bytes_of_hex(hex, bytes).empty() &&
            !utf_text::valid_utf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))
            return bytes;
    }
    return field;
}

// Takes an optional minus, digits, an optional point with digits after it, and an optional
// exponent. So -1.5e+3 passes, while +1, .5, 1. and inf do not.
bool decimal_number(std::string_view text)
{
    std::size_t i = text.starts_with('-') ? 1 : 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i > start;
    };
    if (!digits())
        return false;
    if (i < text.size() && text[i] == '.' && (++i, !digits()))
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    // Anything left over, such as a trailing space or a unit, makes the text no number.
    return i == text.size();
}

// A number's field as the scalar that the JSON form would hold: an integer,
// a float's text, or else a string, which the type's check takes or refuses.
utf_pack::scalar scalar_of_field(std::uint8_t type, const std::string& text)
{
    using kind = utf_pack::scalar::kind;
    // Settled before any number is tried, so that 12 in a string column stays text.
    if (type_code(type) == code_string)
        return {kind::string, 0, 0, text};
    const char* const last = text.data() + text.size();
    if (std::uint64_t natural = 0; !text.empty() && std::from_chars(text.data(), last, natural).ptr == last)
        return {kind::natural, 0, natural};
    if (std::int64_t negative = 0; text.starts_with('-') && std::from_chars(text.data(), last, negative).ptr == last)
        return {kind::negative, negative};
    // A text such as 12.5 comes this far because the integer parse stops at the point. It is
    // passed on as text, not converted here.
    if (type_code(type) == code_float && decimal_number(text))
        return {kind::real, 0, 0, text};
    return {kind::string, 0, 0, text};
}

// Each field is preceded by its length so that different fields cannot join to the same key: ab, c
// gives 2:ab1:c and a, bc gives 1:a2:bc. Fields are compared as text, and every index must lie
// within the record.
std::string joined_key(const record& r, const std::vector<std::size_t>& fields)
{
    std::string key;
    for (const std::size_t f : fields)
        key += std::to_string(r.fields[f].size()) + ':' + r.fields[f];
    return key;
}

} // namespace

using utf_format::class_constant;
using utf_format::class_undefined;
using utf_format::code_data;

// Returns the number of cells changed. It takes over the table's stream and closes it, but leaves
// the CSV stream open for the caller. Record 0 on both sides is the line of row keys, so row n of
// the table is record n + 1.
std::uint64_t apply_utf_csv(std::FILE* csv, const char* csv_name, std::FILE* stream, const char* file,
                            file_position offset, const utf_csv_request& request)
{
    const std::string name = csv_name;
    const auto refuse = [&](const std::string& why) { die_in_apply_csv((name + ": " + why).c_str()); };
    closing_stream table_stream(stream, std::fclose);
    std::vector<record> edited = read_records(whole_stream(csv, csv_name), request.tsv, csv_name);
    utf_edit::edit_table table = utf_edit::load_table(stream, offset);
    const std::vector<record> own = table_records(stream, offset, request.tsv, request.safe);
    table_stream.reset();  // before the write-back replaces the file
    // A spreadsheet may end the file with an empty line, which reads as a
    // record of one empty field; a table's own rows may end with one too.
    while (edited.size() > own.size() && edited.back().fields.size() == 1 && edited.back().fields[0].empty())
        edited.pop_back();
    // Tested before the sizes are compared, because the message below subtracts one from an
    // unsigned size and the mapping reads the first record.
    if (edited.empty())
        refuse("no line of row keys");
    if (edited.size() != own.size())
        refuse("holds " + std::to_string(edited.size() - 1) + " rows, the table " + std::to_string(table.rows) +
               ": rows are neither added nor removed from a CSV");

    const std::vector<std::string>& keys = own[0].fields;
    const auto key_text = [&](std::size_t column) { return escape_utf_text(keys[column].c_str()); };
    // Columns may be reordered or left out: for a table with columns a, b, c, a first line of c,a
    // gives 2, 0, and b is never looked at.
    std::vector<std::size_t> column_of;  // each edited field's column
    for (const std::string& field : edited[0].fields) {
        std::size_t column = 0;
        while (column < keys.size() && keys[column] != field)
            ++column;
        if (column == keys.size())
            refuse("the table has no column \"" + escape_utf_text(field.c_str()) + "\"");
        for (const std::size_t seen : column_of)
            if (seen == column)
                refuse("column \"" + key_text(column) + "\" given twice");
        column_of.push_back(column);
    }

    // Each edited record's row of the table.
    std::vector<std::uint64_t> row_of(edited.size() - 1);
    for (std::uint64_t r = 0; r < row_of.size(); ++r)
        row_of[r] = r;
    if (!request.key.empty()) {
        // The same key columns, in the same order, as places in the table's records and in the
        // edited ones. The two orders may differ, yet the joined keys must come out alike.
        std::vector<std::size_t> own_fields, edited_fields;
        for (const std::string& key : request.key) {
            std::size_t f = 0;
            while (f < column_of.size() && keys[column_of[f]] != key)
                ++f;
            if (f == column_of.size())
                refuse("no key column \"" + escape_utf_text(key.c_str()) + "\"");
            edited_fields.push_back(f);
            own_fields.push_back(column_of[f]);
        }
        std::map<std::string, std::uint64_t> rows;
        for (std::uint64_t r = 1; r < own.size(); ++r)
            if (!rows.emplace(joined_key(own[r], own_fields), r - 1).second)
                refuse("the table's rows " + std::to_string(rows[joined_key(own[r], own_fields)]) + " and " +
                       std::to_string(r - 1) + " hold the same key");
        // As both sides have equally many rows, refusing a second use of a row means that each is
        // matched exactly once.
        std::vector<bool> taken(row_of.size());
        for (std::uint64_t r = 1; r < edited.size(); ++r) {
            // A short record could be indexed past its end by the key. The rows after it keep
            // their default pairing, which is never used, since the loop below refuses at this
            // record first.
            if (edited[r].fields.size() != column_of.size())
                break;  // told below
            const auto found = rows.find(joined_key(edited[r], edited_fields));
            if (found == rows.end())
                refuse("line " + std::to_string(edited[r].line) + ": no row of the table holds its key");
            if (taken[found->second])
                refuse("line " + std::to_string(edited[r].line) + ": the key of an earlier line again");
            taken[found->second] = true;
            row_of[r - 1] = found->second;
        }
    }

    std::uint64_t changed = 0;
    for (std::uint64_t r = 1; r < edited.size(); ++r) {
        const record& line = edited[r];
        if (line.fields.size() != column_of.size())
            refuse("line " + std::to_string(line.line) + " holds " + std::to_string(line.fields.size()) +
                   " fields, the line of row keys " + std::to_string(column_of.size()));
        const std::uint64_t row = row_of[r - 1];
        for (std::size_t f = 0; f < column_of.size(); ++f) {
            const std::size_t column = column_of[f];
            // Text left alone is never decoded, so undefined, data and constant columns may stay
            // in the file as long as their fields are unchanged.
            if (line.fields[f] == own[row + 1].fields[column])
                continue;
            const auto cell_refused = [&](const std::string& why) {
                refuse("row " + std::to_string(row) + ", column \"" + key_text(column) + "\": " + why);
            };
            const utf_edit::edit_column& held = table.columns[column];
            if (storage_class(held.type) == class_undefined)
                cell_refused("an undefined column holds no value");
            if (type_code(held.type) == code_data)
                cell_refused("a data cell is left as it is");
            const std::string text = text_of_field(line.fields[f], request.tsv, request.safe);
            const utf_pack::scalar value = scalar_of_field(held.type, text);
            utf_pack::cell_value read;
            if (const utf_pack::refusal why = utf_pack::scalar_value(held.type, value, read); !why.empty())
                cell_refused(why);
            // A spreadsheet may respell a number, such as 1.5 as 1.50. The values are equal, so
            // nothing is set or counted. This stands before the test for constants so that a
            // respelled constant is not refused.
            if (read == utf_edit::cell_at(table, row, column))
                continue;
            if (storage_class(held.type) == class_constant)
                cell_refused("a constant is left as it is");
            if (const utf_pack::refusal why = utf_edit::set_cell(table, row, column, value); !why.empty())
                cell_refused(why);
            ++changed;
        }
    }
    // A separate output is written even when nothing changed, while the table's own file is
    // rewritten only for a real change.
    if (request.output != nullptr)
        utf_edit::write_new(table, request.output, false);
    else if (changed != 0)
        utf_edit::write_back(table, file, offset);
    return changed;
}
