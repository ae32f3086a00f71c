// The @UTF table library. One walk validates a table and feeds every
// output: the listing (analyze_utf, list_utf_rows), the JSON form and rows
// as JSON, CSV or TSV, extraction into files, cell lookups and the string
// table, the silent check (verify_utf) and the scan for tables inside any
// file. Beside it: the header summary, the packer that builds a table from
// its JSON form, and the layout check that names every problem of a table.
// The checked binary I/O and the reports beneath them are util.h's.
#ifndef ROWLENS_ROWGRID_H
#define ROWLENS_ROWGRID_H

#include "rowlens_version.h"
#include "util.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// The cell that a lookup captures, owned by the caller.
struct utf_cell_key {
    const char* name;  // column name, compared byte for byte
    std::int32_t row;  // row index from 0
};

struct utf_data_cell {
    std::uint32_t offset; // from the start of the table's data area
    std::uint32_t size;   // in bytes; 0 holds no table
};

// The value of a captured cell; only the member of its type code is written.
union utf_value {
    std::uint8_t u8;
    std::uint16_t u16;
    std::uint32_t u32;
    std::uint64_t u64;
    float f32;                   // the 32 bits as stored
    std::uint32_t string_offset; // into the string table
    utf_data_cell data;
};

// A column descriptor, one per schema entry, owned by the walk that read it.
struct utf_column {
    std::uint8_t type;             // storage class (high nibble), type code (low nibble)
    std::uint32_t name_offset;     // into the string table
    const char* name;              // in the walk's string table copy; null when
                                   // name_offset lies beyond the string table
    file_position constant_offset; // storage class 3 only: where the value lies
    utf_value constant;            // storage class 3 only: the value, read with the
                                   // schema, in the member of its type code
};

// Only numbers and offsets, never pointers into the walk's buffers.
struct utf_walk_result {
    int valid;  // a table was found and read at the offset
    int found;  // the key's cell was met; type and value carry it
    int type;   // type code of the cell met
    utf_value value;
    std::uint32_t rows;
    std::uint32_t name_offset;
    std::uint32_t string_table_offset; // from the table's base (its position + 8)
    std::uint32_t data_offset;         // from the table's base
    std::uint32_t table_size;          // as the header stores it, from the base
    std::uint32_t rows_offset;         // from the table's base
    std::uint16_t columns;
    std::uint16_t row_width;
};

// Walks the table whose magic should stand at offset. With list set, writes
// the listing to standard output, each line indented by at least indent
// spaces, nested tables included. With a key, captures that cell; a walk that
// does not list then decodes the key's row only and stops after it. With
// neither, reads the header, schema and string table only. Malformed tables
// end the process, and so does a listing that standard output refuses.
utf_walk_result analyze_utf(std::FILE* stream, file_position offset, int indent, bool list,
                            const utf_cell_key* key);

// Lists only the rows [first, first + count) of the table at offset, as
// analyze_utf lists the whole table with indent 0 and no key; the tables
// inside their data cells are listed whole. Rows before first are passed
// over by arithmetic, unread.
void list_utf_rows(std::FILE* stream, file_position offset, std::uint64_t first, std::uint64_t count);

// With on set, the listing shows the control bytes in names and texts (C0,
// DEL, C1 as UTF-8 encodes it and the bytes 80 to 9F outside any UTF-8
// character), the bidirectional controls U+202A to U+202E and U+2066 to
// U+2069, and the backslash as escapes: "\n", "\t", "\r", "\\" and "\xHH"
// for each byte otherwise, so that a terminal shows a table's texts rather
// than obeying them. Off, the default, lists the texts' bytes as they are.
void set_utf_listing_escapes(bool on);
// The text as the listing shows it with escapes on, for other lines that a
// terminal shows (the summary's, the scan's).
std::string escape_utf_text(const char* text);

// With on set, the default, a listing or JSON form (extraction's table.json
// too) whose walk repeats the file's bytes far beyond its size (a table that
// many cells name, rows without a width: an expansion bomb) ends with a
// report once its work passes 256 units a byte of the file, and 4 Mi units
// more, a unit being a row, a cell or a byte of a header, schema or string
// table read. Off, such a walk goes on to its end.
void set_utf_expansion_limit(bool on);

// Writes width spaces.
void print_indent(std::FILE* stream, int width);

// Room that format_utf_float needs: the widest float in "%f" is 47
// characters, and the writer may leave a byte of no meaning past its text.
inline constexpr std::size_t utf_float_text_size = 48;

// Writes number into text as printf's "%f" writes it widened to double: six
// decimals of the exact binary value, rounded to nearest with ties to even,
// and the sign of every negative number. Infinities and NaN are "inf" and
// "nan", after a "-" when the sign bit is set, as glibc spells them, on every
// platform. Returns the count of characters; no terminating zero is written.
std::size_t format_utf_float(float number, char* text);

// ---- The JSON form --------------------------------------------------------
//
// One JSON document for the table at offset, written to out as the walk goes
// (never held whole), then a line feed; "null" where no table starts at
// offset. The walk's checks and reports are the listing's: a table that the
// listing refuses ends the process here too, with the document cut short.
// The form is described in the README.
void write_utf_json(std::FILE* stream, file_position offset, std::FILE* out);
// The same for the rows [first, first + count) of the table at offset only
// (the tables inside their data cells whole); its table adds "first_row".
void write_utf_json_rows(std::FILE* stream, file_position offset, std::uint64_t first, std::uint64_t count,
                         std::FILE* out);

// A text as the JSON form writes it (a JSON string, or {"bytes": hex}), for
// callers that wrap the library's JSON in their own.
void write_utf_json_text(std::FILE* out, const char* text);

// ---- Rows as JSON, CSV or TSV ----------------------------------------------

// json_lines: JSON Lines, a first line with the table's object without its
// rows (its header's fields and columns), then one line for each row object
// as the JSON document has it, for consumers that read a line at a time.
enum class utf_rows_form { json, csv, tsv, json_lines };

struct utf_rows_request {
    utf_rows_form form = utf_rows_form::json;
    std::uint64_t first = 0;           // the rows [first, first + count) of the table at the offset
    std::uint64_t count = UINT64_MAX;
    bool range = false;                // JSON: the table adds "first_row"
    std::vector<std::string> columns;  // the row keys to write, in order; empty for all
    // CSV and TSV: a text (a text cell, a row key, a nested table's name; never
    // a number) that begins with "=", "+", "-", "@", a tab or a carriage return,
    // which a spreadsheet would run as a formula, is written after a "'".
    bool safe = false;
};

// The table at offset in the form asked for, written as the walk goes, with
// the listing's checks and reports. JSON: the document of write_utf_json (or
// write_utf_json_rows), its rows holding the chosen keys only. CSV (RFC 4180,
// CRLF line ends) and TSV (\t, \n, \r, \\ escaped): a line of the row keys,
// then a line per row; the README describes the values. CSV and TSV are
// empty where no table starts at offset, JSON is null; a chosen key that the table lacks, or one chosen
// twice, ends the process. To a terminal, the texts show the listing's
// escapes (JSON: the bidirectional controls as \u escapes too); to a file
// or a pipe they keep their bytes.
void write_utf_rows(std::FILE* stream, file_position offset, const utf_rows_request& request, std::FILE* out);

// ---- Extraction -----------------------------------------------------------

// Writes into dir the table's JSON form as table.json, with each data cell
// that has bytes naming the file that holds them ("file", relative to dir),
// and those files, under names made safe (see the README). Creates dir when
// it is missing and refuses one that holds anything, unless force is set.
void extract_utf(std::FILE* stream, file_position offset, const char* dir, bool force);

// ---- The silent check -----------------------------------------------------

// Called for each table that verify_utf meets, once its header, schema and
// string table are read: the named table first (depth 0), then the tables
// inside its data cells in the order of the walk.
using utf_table_visitor = void (*)(file_position table, int depth, void* context);

// Walks every row of the table at offset and every table inside its data
// cells with all of the listing's checks, and writes nothing; a table that
// the listing refuses ends the process with the listing's report. valid is 0
// where no table starts at offset.
utf_walk_result verify_utf(std::FILE* stream, file_position offset, utf_table_visitor visit = nullptr,
                           void* context = nullptr);

// ---- The scan --------------------------------------------------------------

// A table that scan_utf found.
struct utf_scan_hit {
    file_position offset;   // where its magic stands in the file
    utf_walk_result table;  // its header's facts
    const char* name;       // its name, up to a zero byte; null where the name's
                            // offset lies beyond the string table. Valid only
                            // for the length of the call that gets it.
    file_position extent;   // the bytes that it spans: its table size and the 8 before it
    int depth;              // 0, or how deep in a data cell of a table found before it
    file_position parent;   // the table that holds it in a data cell; -1 at depth 0
    file_position file_size;  // of the file scanned, the same in every hit
    // Its path, which --table takes back to it (README, "Tables by name"):
    // NAME#N, after the holder's path and a '/' at a depth; empty where it
    // or a holder has no name. Valid as the name is.
    const char* path = nullptr;
};
using utf_scan_visitor = void (*)(const utf_scan_hit& hit, void* context);
// Told after each part of the file: the bytes scanned so far, and the file's size.
using utf_scan_progress = void (*)(file_position scanned, file_position size, void* context);

// Calls visit, in file order, for every position of the stream's file where a
// table starts that analyze_utf lists without a report (tables inside other
// tables' data cells included), and progress, when not null, as the scan
// goes. Reads the file once in windows of a fixed size, whatever its size.
// While it runs, a report of the walk turns a candidate down instead of
// ending the process (see set_die_handler); the visitor's own reports are
// made under the handler that the caller had set. The stream's position is
// left undefined.
void scan_utf(std::FILE* stream, utf_scan_visitor visit, utf_scan_progress progress, void* context);

// The scan's tables as one JSON array on out, then a line feed: one object
// per table, {"offset", "name", "path", "rows", "columns", "size", "extent",
// "depth", "parent"}, the name and path texts of the JSON form (the name null
// where it lies beyond the string table, the path where it is empty), size
// the header's table size and parent null at depth 0.
// progress, when not null, is told as by scan_utf, with context.
void write_utf_scan_json(std::FILE* stream, std::FILE* out, utf_scan_progress progress, void* context);
// The same objects as members of an array that the caller opens and closes,
// each with "file": file_name first when it is not null; a comma and a line
// feed stand before each unless first is set, which the first one clears.
void write_utf_scan_json_members(std::FILE* stream, const char* file_name, bool& first, std::FILE* out,
                                 utf_scan_progress progress, void* context);

// The hex digits of an offset in the scan's text: 8, or as many as the
// file's last position takes, so that the column keeps one width in a file
// past 4 GiB as well.
int utf_scan_offset_digits(file_position file_size);

// The scan's text, as the context of scan_utf's visitor and progress below:
// one line per table on out, and where progress_wanted is set, a progress
// line on progress once the scan has taken a second, cleared before each
// line; clear_utf_scan_progress clears it at the end.
struct utf_scan_text {
    std::FILE* out = stdout;
    std::FILE* progress = stderr;
    bool escaped = false;          // names and paths with the listing's escapes, for a terminal
    bool progress_wanted = false;  // progress is a terminal
    std::string prefix;            // of each line: the file's name, where several are scanned
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point shown_at{};
    int progress_length = 0;  // of the progress line shown, 0 when none
};
// "0xOFFSET NAME rows R columns C size 0xSIZE extent 0xEXTENT", then
// " depth D in 0xPARENT" inside a data cell and " path PATH" where it has one;
// the offsets have utf_scan_offset_digits digits.
void write_utf_scan_text(const utf_scan_hit& hit, void* context);
// "rowlens: scanned N of M MiB (P%)", at most ten times a second.
void show_utf_scan_progress(file_position scanned, file_position size, void* context);
void clear_utf_scan_progress(utf_scan_text& text);

// ---- Several files ---------------------------------------------------------

// The array that holds write_utf_scan_json_members' objects: "[", then "]" and a line feed.
void begin_utf_scan_json_array(std::FILE* out);
void end_utf_scan_json_array(std::FILE* out);

// A file of several that cannot be read, one result among the others:
// "NAME: cannot be read: FAILURE" and a line feed as text, else
// {"file","error"}: a member of the scan's array, after a comma and a line
// feed unless first is set (which it clears), or a line of its own.
enum class utf_file_form { text, json_member, json_line };
void write_utf_unreadable_file(std::FILE* out, const char* name, const char* failure, utf_file_form form, bool& first);

// Extracts into dir, as extract_utf does, every table that scan_utf finds in
// the stream's file that lies in no other table found (inside neither a data
// cell nor the extent of another), each into a folder of its own, named by
// its position (as the scan's text writes it), "-" and its name made safe.
// dir/scan.json lists them: {"tables":[{"offset", "extent", "name",
// "folder"}, ...]}, one table a line (see the README). All or nothing, as
// extract_utf: with force, what dir held is replaced once all is written.
// progress, when not null, is told as by scan_utf, with context.
void extract_utf_scan(std::FILE* stream, const char* dir, bool force, utf_scan_progress progress, void* context);

// ---- Tables by path -----------------------------------------------------------
//
// A path names a table as the scan finds it: NAME, the tables of that name
// anywhere in the file; NAME#N, the N-th of them in file order (from 1);
// OUTER/INNER, the tables named INNER in the data cells of the tables that
// OUTER names (INNER#N the N-th of that name in each); OUTER[ROW].COLUMN, the
// table in that data cell. A backslash takes the next character as it is.

// A table that the scan found, with the facts that its path is made of.
struct utf_found_table {
    file_position offset;
    std::string name;
    bool named;
    int depth;
    file_position parent;  // -1 at depth 0
    std::string path;      // as utf_scan_hit's
};

// Every table that scan_utf finds in the stream's file, in file order.
std::vector<utf_found_table> list_utf_tables(std::FILE* stream);

// The tables of the list that path names (indexes, in file order), or, for
// none, the step that nothing matched and the names that it could have
// taken there, closest first. A path that is not of the form is reported.
struct utf_path_match {
    std::vector<std::size_t> tables;
    std::string failed;
    std::vector<std::string> names;
};
utf_path_match match_utf_table_path(std::FILE* stream, const std::vector<utf_found_table>& tables, const char* path);

// The position of the one table of the stream's file that path names. None
// is reported with the names that there are, closest first; several with
// each one's position and path.
file_position resolve_utf_table_path(std::FILE* stream, const char* path);

// ---- Search ---------------------------------------------------------------------

// What find_utf looks for in every cell: a text that the value's text as the
// listing shows it contains (a string's bytes, without quotes; a number's
// digits), or with regex set one that the extended regular expression
// matches; or, with number set, a number equal to it in an integer or float
// column (a float column's value where it equals number read as a float).
// Data cells and undefined columns hold no value of their own: the tables
// inside data cells are searched instead. column, where not empty, is the
// row key (the JSON form's) of the one column searched in each table.
struct utf_find_request {
    std::string pattern;
    bool regex = false;
    const char* number = nullptr;  // as given: decimal, 0x hex, or a float's text
    std::string column;
    bool json = false;    // one JSON object per hit, a line each
    bool escape = false;  // texts with the listing's escapes, for a terminal
    const char* file_name = nullptr;  // named before each hit where not null
};

// Writes every hit in every table that scan_utf finds in the stream's file,
// nested tables included, one line each: the file (where named), the
// table's path and position, the row, the column and its value as the
// listing shows it; or as JSON {"file", "path", "offset", "row", "column",
// "value"}. Each table is searched once, as the scan walks it, so that a
// table named by many cells costs what its bytes do. Returns the count of hits.
std::uint64_t find_utf(std::FILE* stream, const utf_find_request& request, std::FILE* out);

// ---- Cell queries ---------------------------------------------------------
//
// Each query is one silent walk of the table whose magic stands at offset:
// it reads the header, the schema, the string table and the key's row only,
// and nothing is kept between calls.

// The walk's result unchanged; valid is 0 when no table starts at offset.
// The key may be null.
utf_walk_result query_utf(std::FILE* stream, file_position offset, const utf_cell_key* key);
// As query_utf, but a missing table, or a key whose cell was not met, ends
// the process.
utf_walk_result query_utf_nofail(std::FILE* stream, file_position offset, const utf_cell_key* key);
// The cell of the named column in the row (from 0); a missing one ends the
// process under query_utf_nofail.
utf_walk_result query_utf_cell(std::FILE* stream, file_position offset, std::int32_t row, const char* name);

// Typed lookups: each accepts exactly one type code and ends the process for
// any other, the second kind of the same width included (codes 1, 3 and 5).
// The names tell the width only:
// - query_utf_2byte: code 2, an unsigned 16-bit value ("value is not a 2 byte uint").
// - query_utf_4byte: code 4, a SIGNED 32-bit value, whose bits it returns
//   unsigned: cast the result to std::int32_t for the number. Its report,
//   "value is not a 4 byte uint", says uint all the same.
// - query_utf_8byte: code 6, an unsigned 64-bit value ("value is not an 8 byte uint").
// - query_utf_string: code 10; the cell's text in strings, a buffer from
//   load_utf_string_table for the same table ("value is not a string").
// - query_utf_data: code 11, a data cell's offset and size ("value is not data").
// There is none for 8-bit values or floats: query_utf_cell gives them.
std::uint16_t query_utf_2byte(std::FILE* stream, file_position offset, std::int32_t row, const char* name);
std::uint32_t query_utf_4byte(std::FILE* stream, file_position offset, std::int32_t row, const char* name);
std::uint64_t query_utf_8byte(std::FILE* stream, file_position offset, std::int32_t row, const char* name);
const char* query_utf_string(std::FILE* stream, file_position offset, std::int32_t row, const char* name,
                             const char* strings);
utf_data_cell query_utf_data(std::FILE* stream, file_position offset, std::int32_t row, const char* name);

// The table's string table followed by one zero byte, so that every text in
// it is terminated. The caller owns it and releases it with
// free_utf_string_table; a null buffer is ignored there.
char* load_utf_string_table(std::FILE* stream, file_position offset);
void free_utf_string_table(char* strings);
// The buffer held so that every way out releases it, a report that a
// handler throws included: utf_string_table strings(load_utf_string_table(...)).
struct utf_string_table_release {
    void operator()(char* strings) const { free_utf_string_table(strings); }
};
using utf_string_table = std::unique_ptr<char, utf_string_table_release>;

// ---- Header summary -------------------------------------------------------

// A table's layout. The four region offsets count from the base from which
// table_size counts (the table's position + 8), so each region ends where the
// next begins and the data area ends at table_size.
struct utf_header_summary {
    std::uint64_t table_offset; // where the magic stands in the file
    std::uint32_t table_size;
    std::uint32_t schema_offset;
    std::uint32_t rows_offset;
    std::uint32_t string_table_offset;
    std::uint32_t data_offset;
    std::uint32_t name_offset;  // the header's, into the string table; not printed
    const char* table_name;
    std::uint16_t columns;
    std::uint16_t row_width;
    std::uint32_t rows;
};

// The summary of the table at offset, from one silent walk. table_name
// points into strings, the caller's buffer from load_utf_string_table for
// the same table, and is valid as long as that buffer is.
utf_header_summary query_utf_summary(std::FILE* stream, file_position offset, const char* strings);

// The same with the name read alone into name, to which table_name then
// points: the string table is not loaded, so a table that claims gigabytes
// of them costs its name.
utf_header_summary read_utf_summary(std::FILE* stream, file_position offset, std::string& name);

// The table's name, up to its zero byte or the string table's end, read
// alone into name; false where its offset lies beyond the string table.
// table is the table's header facts (query_utf).
bool read_utf_name(std::FILE* stream, file_position offset, const utf_walk_result& table, std::string& name);

// A table and how deep it lies: 0 for the one named, 1 inside its data cells...
struct utf_table_place {
    file_position offset;
    int depth;
};

// The summaries of the tables as one JSON array, then a line feed: per table
// its "offset" (in the file) and "depth", then the summary's fields, "name",
// "size", "schema_offset", "schema_size", "rows_offset", "rows_size",
// "string_table_offset", "string_table_size", "data_offset", "data_size"
// (offsets from the table's position + 8, sizes as print_utf_summary takes
// them), "columns", "rows" and "row_width".
void write_utf_summary_json(std::FILE* stream, const std::vector<utf_table_place>& tables, std::FILE* out);

// Writes the nine lines of the summary to stream, each after indent spaces.
// Nothing is checked, neither the fields nor the writes.
void print_utf_summary(std::FILE* stream, const utf_header_summary* summary, int indent);

// The table at offset and each table inside its data cells, each once, in
// the walk's order, as write_utf_summary_json takes them.
std::vector<utf_table_place> utf_table_places(std::FILE* stream, file_position offset);
// The summary of the table at offset on out, then of each table inside it
// (as utf_table_places finds them) after an empty line and "nested table at
// 0xOFFSET, depth D:", indented 4 spaces a level. escaped: the names with the
// listing's escapes, for a terminal. The table's own summary comes before
// any report of the walk.
void print_utf_summaries(std::FILE* stream, file_position offset, std::FILE* out, bool escaped);

// ---- Packing ----------------------------------------------------------------
//
// Builds a table file from its JSON form (the form of write_utf_json, in
// which every data cell with bytes may name the file that holds them, as
// extract_utf writes it). The packer lays every table out in one way of its
// own (README, "Packing"), so that the offsets and sizes of the JSON are not
// read. The table is written to a new file beside `file` and renamed into
// place once it is whole: a pack that fails leaves no table behind and no
// existing file changed. Bad input ends the process with a report that names
// the JSON file and the place in it.

// Packs dir/table.json, whose data cells' files are relative to dir, into
// file. An existing file is replaced only where it is a lone table (its
// table size + 8 is the file's size), which the document records at offset
// 0, of the recorded size or name; else the pack is refused with the
// command that writes the table back at its offset. force replaces any.
void pack_utf(const char* dir, const char* file, bool force = false);
// The same from a JSON document open as json, named json_name in reports.
void pack_utf_json(std::FILE* json, const char* json_name, const char* dir, const char* file, bool force = false);

struct utf_write_back_options {
    bool force = false;   // into another table than the one extracted
    bool append = false;  // a table that outgrows its place at the end of file
};

// Where a write-back put a table that outgrew its place: the position of
// the table that it replaces (the outer one where a nested table grew), and
// where it went at the end of the file; both -1 where it went in place.
struct utf_appended_table {
    file_position from = -1;
    file_position to = -1;
};

// Puts the table of dir/table.json into the existing file in place of the
// table at offset, within that table's extent (its table size + 8), which
// it keeps: a smaller table's size is that of the extent, the bytes after
// it zero. Every other byte of file stays as it was. A table nested in a
// data cell that outgrows its extent is written by rebuilding the tables
// that hold it, which must fit the outermost one's extent. Refused, unless
// options.force, where the document records another offset, or the table at
// offset has another name or extent than the one that the document was
// extracted from. An outer table that does not fit is refused, or with
// options.append written at the end of the file, on a multiple of 2048
// bytes, its old place left as it was. The file is replaced whole, as
// pack_utf replaces it, so that a write-back that fails or is killed leaves
// it as it was.
utf_appended_table pack_utf_at(const char* dir, const char* file, file_position offset,
                               utf_write_back_options options = {});
// Puts every table that --scan --extract took from file into dir back at
// its offset, as dir/scan.json lists them, in one replacement of the file:
// only the tables whose folders changed since the extraction, and only where
// the file still holds, at each, the bytes that were extracted (force writes
// over bytes changed since). Every entry is checked before anything is
// written: one table each, within the file, in a folder of dir's own.
void pack_utf_scanned(const char* dir, const char* file, bool force);

// ---- Comparison ----------------------------------------------------------------
//
// Compares the table at one side's offset with the table at the other's: the
// header, the columns (by their keys in the JSON form), the rows matched by
// index or by the key's columns, each cell, the tables inside data cells
// (recursively) and the bytes of data cells that hold no table. Both tables
// are walked side by side, so that matching by index holds two rows at a time
// whatever the tables' sizes; matching by key holds a key and a match for
// each row. A malformed table ends the process with the listing's report.

struct utf_diff_side {
    std::FILE* stream;
    file_position offset;
    const char* name;  // as the output names the side
};

struct utf_diff_options {
    std::vector<std::string> key;  // columns whose values match rows; none: by index
    bool json = false;             // one JSON document rather than the text form
    bool colour = false;           // the text form in colours, as git's
    bool escape = false;           // texts with the listing's escapes, for a terminal
};

// The largest data cell (holding no table) whose bytes the JSON document
// carries in hex; of a larger one it carries the size and digest only.
inline constexpr std::uint32_t utf_diff_carried_bytes = 1u << 20;

// Writes the changes to out and returns their count: 0 where the tables are
// the same (or neither side holds one).
std::uint64_t diff_utf(const utf_diff_side& old_side, const utf_diff_side& new_side, const utf_diff_options& options,
                       std::FILE* out);

// Applies the changes of a diff_utf JSON document (patch, named patch_name
// in reports) to the table at offset of stream, the file `file`, which may be
// another version of the old table: each row found by the document's key (by
// its index where the document has none), each change made only where the
// table holds the change's old value; any other is a conflict, told on
// conflicts_out with its path. Without conflicts, or with skip_conflicts, the
// table is packed into the new file output, or with output null written back
// into file at offset (as pack_utf and pack_utf_at write: whole or not at
// all); otherwise nothing is written. Changes that the document does not
// carry the data for (a data cell's bytes, a table added, a per-row column
// added, a row whose data cells hold bytes that are not a table) are
// conflicts too. A document that is not one of changes (the same change
// given twice, a row number that is not a 32-bit integer, nesting deeper
// than any table's JSON form needs) ends the call with a report that names
// patch_name and the change's place, nothing written. The stream is closed
// once the table is taken apart, or by the report that ends the call; the
// folder that the table is taken apart into is gone before any report.
struct utf_patch_result {
    std::uint64_t applied;
    std::uint64_t conflicts;
};
utf_patch_result apply_utf_patch(std::FILE* patch, const char* patch_name, std::FILE* stream, const char* file,
                                 file_position offset, const char* output, bool skip_conflicts, std::FILE* conflicts_out);

// ---- Rows read back from CSV or TSV ------------------------------------------

// The rows of the table at offset of stream, as write_utf_rows writes them
// in CSV or TSV and a spreadsheet saves them again (after a byte order mark,
// lines ended by CR LF or LF, fields bare or quoted, an empty line last),
// read from csv back into the table: each line's row by its place, or by the
// values of the key columns; each field's column by its row key. A field
// whose text or value is the table's leaves its cell alone; any other is
// checked against its column's type and changes the cell. A changed field of
// a data cell, of a constant or of an undefined column, a row count other
// than the table's, a key that no row holds and a value that its column
// does not take end the call with a report that names csv_name and the cell
// (row, column), nothing written. Safe takes a text after a "'" back as
// write_utf_rows writes it with safe. The table is written into the new file
// output, or with output null back into file at offset by the write-back
// rules (as pack_utf_at writes), and only where a cell changed. The stream is
// read twice (it cannot be a pipe) and closed. Returns the cells changed.
struct utf_csv_request {
    bool tsv = false;
    bool safe = false;
    std::vector<std::string> key;   // row keys of the columns that find a line's row
    const char* output = nullptr;   // a new file, or null for file itself
};
std::uint64_t apply_utf_csv(std::FILE* csv, const char* csv_name, std::FILE* stream, const char* file,
                            file_position offset, const utf_csv_request& request);

// ---- Annotated dump ----------------------------------------------------------

// The bytes of the table at offset, from its magic to the end that its
// header gives (cut at the file's end), as xxd dumps them, sixteen a line,
// each line with labels for what begins in it: the header's fields, the
// schema's entries, the rows and their cells, the string table's texts, the
// data cells; with nested set, the tables inside data cells in full, their
// labels after ">>" per level. The lines that hold a byte at which
// check_utf finds a fault begin with "->" and end with the fault's text,
// in bold red where colour is set. Where the walk stops at a fault that the
// listing reports, the dump is written whole and that report follows it.
struct utf_annotate_request {
    bool nested = false;
    bool colour = false;
};
void annotate_utf(std::FILE* stream, file_position offset, const utf_annotate_request& request, std::FILE* out);

// ---- Layout check -----------------------------------------------------------

// Checks the whole layout of the table at offset and of the tables in its
// data cells, and writes every problem to out, one line each (after the
// first hundred only their count), or the one line "ok". Returns the count of
// problems. Reads the file only; a hostile file costs no more memory than a
// sound one.
//
// With json set, the problems are one JSON object instead, then a line feed:
// {"offset", "problems": [{"table", "row", "column", "column_name", "field",
// "byte", "text"}, ...], "count"} (README, "Layout check"). file_name, when
// given, is named: as "file" in the object, before each line otherwise.
// With visit set, the first hundred problems are handed to it instead, with
// the byte that holds each and its text, and nothing is written to out.
struct utf_check_request {
    bool json = false;
    const char* file_name = nullptr;
    void (*visit)(file_position byte, const char* text, void* context) = nullptr;
    void* context = nullptr;
};
std::uint64_t check_utf(std::FILE* stream, file_position offset, std::FILE* out, const utf_check_request& request = {});

#endif
