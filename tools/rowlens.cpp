// rowlens [options] FILE [OFFSET]: lists the @UTF table at OFFSET of FILE.
// The command line's work; main (rowlens_main.cpp) sets up the streams.
#include "rowlens.h"

#include "platform.h"
#include "rowgrid.h"
#include "rowlens_version.h"
#include "util.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <getopt.h>
#include <initializer_list>
#include <string>
#include <vector>

using rowlens_platform::seek_position;
using rowlens_platform::tell_position;
using rowlens_platform::is_terminal;
using rowlens_platform::open_temporary_stream;
using rowlens_platform::use_stream_without_locks;

namespace {

// Every report of the command line names main, whichever helper holds the check.
#define die_in_main(text) die_message_at(__FILE__, __LINE__, "main", (text))
#define die_errno_in_main(what) die_errno_at(__FILE__, __LINE__, "main", (what))
#define die_stream_in_main(stream, what) die_stream_at(__FILE__, __LINE__, "main", (stream), (what))

constexpr const char* usage_report = "Incorrect program usage\n\nusage: rowlens [options] file [offset]";

// The banner's line, which --version writes alone.
constexpr const char* version_line = "rowlens " ROWLENS_VERSION_TEXT;

// The banner: its line and an empty one.
void print_banner() { std::printf("%s\n\n", version_line); }

// What the command line asks for. The options that a mode may or may not take
// are each one bit of option_set, which the mode's entry below names.
enum class mode { listing, summary, scan, extract, scan_extract, pack, check, diff, apply, apply_csv, annotate, find };

enum class flag : unsigned {
    none,  // a mode's own option, --help and --version: every mode takes them
    json,
    lines,
    csv,
    tsv,
    safe,
    columns,
    rows,
    force,
    append,
    unbounded,
    key,
    output,
    skip_conflicts,
    table,
    column,
    nested,
};

struct option_set {
    std::uint32_t bits = 0;
    constexpr option_set() = default;
    constexpr option_set(std::initializer_list<flag> flags)
    {
        for (const flag f : flags)
            bits |= 1u << static_cast<unsigned>(f);
    }
    constexpr bool has(flag f) const { return (bits & (1u << static_cast<unsigned>(f))) != 0; }
};

struct command_line {
    mode what = mode::listing;
    const char* mode_option = nullptr;  // the option that chose the mode, as written in full
    option_set given;                   // of the options that some modes do not take
    bool json = false;
    bool lines = false;  // --lines: JSON Lines
    bool csv = false;
    bool tsv = false;
    bool safe = false;  // --safe: formula-like texts of CSV or TSV quoted
    bool force = false;
    bool append = false;  // --pack: a table that outgrows its place at the end of FILE
    bool unbounded = false;  // --no-expansion-limit
    const char* columns = nullptr;    // A,B,..., as given
    bool nested = false;              // --annotate: the tables inside data cells too
    const char* rows = nullptr;       // FIRST:COUNT, as given
    const char* directory = nullptr;  // of --extract or --pack
    std::vector<std::string> key;     // --key columns, in order
    const char* patch = nullptr;      // of --apply
    const char* output = nullptr;     // --apply's new file
    bool skip_conflicts = false;
    std::vector<const char*> tables;  // --table PATH, in place of OFFSET (of A, then B, for --diff)
    const char* pattern = nullptr;    // of --find or --find-re
    bool regex = false;
    const char* number = nullptr;     // --number
    const char* column = nullptr;     // --column, of --find
    std::vector<const char*> operands;  // FILE [OFFSET], or --diff's A [OFFSET_A] B [OFFSET_B]
};

// --diff's status, as diff(1) and cmp(1) have it: 0 the same, 1 different,
// 2 trouble, which every report is then; --find's too, as grep(1)'s.
constexpr int diff_trouble = 2;

void report_diff_trouble(const char* report)
{
    std::fputs(report, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::exit(diff_trouble);
}

// The usage report, with the line that says what is wrong after its first.
[[noreturn]] void refuse_usage(const std::string& wrong)
{
    print_banner();
    const std::string report = "Incorrect program usage\nrowlens: " + wrong + "; try 'rowlens --help'" +
                               std::strchr(usage_report, '\n');
    die_in_main(report.c_str());
}

void choose_mode(command_line& line, mode what, const char* option)
{
    // --scan with --extract takes apart every table that the scan finds.
    const auto both = [&](mode one, mode other) {
        return (line.what == one && what == other) || (line.what == other && what == one);
    };
    if (line.mode_option != nullptr && both(mode::scan, mode::extract)) {
        line.what = mode::scan_extract;
        line.mode_option = "--scan --extract";
        return;
    }
    if (line.mode_option != nullptr && line.what != what)
        refuse_usage(std::string(line.mode_option) + " and " + option + ": one mode at a time");
    line.what = what;
    line.mode_option = option;
}

// Output written with stdio's own calls reaches its end here or not at all.
void finish_output()
{
    if (std::fflush(stdout) != 0)
        die_stream_in_main(stdout, "fflush");
}

void print_help();

// Whether the text is a number as read_long64 reads it (its range aside).
bool is_number_text(const char* text)
{
    char* end = nullptr;
    (void)std::strtoll(text, &end, 0);
    return *end == '\0';
}

// FIRST:COUNT with a part that is no number is a mistake of the command
// line; the other faults of a range are told where the rows are read.
void check_row_numbers(const char* text)
{
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr)
        return;
    const std::string first(text, colon);
    for (const char* part : {first.c_str(), colon + 1})
        if (!is_number_text(part))
            refuse_usage(std::string("--rows ") + text + ": \"" + part + "\" is not a number");
}

// ---- The options ------------------------------------------------------------

struct option_entry {
    const char* name;        // the long name, without its "--"
    char short_name;         // its one-letter twin, or 0
    const char* argument;    // the argument's name in the help, or null for none
    flag bit;                // which modes take it, by their entries
    const char* help;
    void (*apply)(command_line& line, const char* argument);
};

constexpr option_entry options[] = {
    {"json", 0, nullptr, flag::json,
     "the table, the summaries, the scan's tables or the check's problems as JSON; no banner",
     [](command_line& line, const char*) { line.json = true; }},
    {"csv", 0, nullptr, flag::csv, "the table's rows as CSV (RFC 4180) after a line of their keys; no banner",
     [](command_line& line, const char*) { line.csv = true; }},
    {"tsv", 0, nullptr, flag::tsv, "the table's rows as TSV after a line of their keys; no banner",
     [](command_line& line, const char*) { line.tsv = true; }},
    {"safe", 0, nullptr, flag::safe,
     "with --csv or --tsv: a text that a spreadsheet would run as a formula (=, +, -, @, tab or CR first) after a '",
     [](command_line& line, const char*) { line.safe = true; }},
    {"lines", 0, nullptr, flag::lines,
     "with --json: JSON Lines, the table's fields and columns on the first line, then one row object a line",
     [](command_line& line, const char*) { line.lines = true; }},
    {"columns", 0, "A,B,...", flag::columns,
     "with --csv, --tsv or --json: only these columns (row keys), in this order",
     [](command_line& line, const char* argument) { line.columns = argument; }},
    {"rows", 0, "FIRST:COUNT", flag::rows, "only the rows FIRST to FIRST+COUNT-1 (from 0), nested tables whole",
     [](command_line& line, const char* argument) {
         check_row_numbers(argument);
         line.rows = argument;
     }},
    {"summary", 0, nullptr, flag::none, "the header summary of the table, then of each table nested in it",
     [](command_line& line, const char*) { choose_mode(line, mode::summary, "--summary"); }},
    {"scan", 0, nullptr, flag::none, "every position of FILE where a table starts, one line each; no OFFSET",
     [](command_line& line, const char*) { choose_mode(line, mode::scan, "--scan"); }},
    {"extract", 0, "DIR", flag::none,
     "the table's JSON form and its data cells' bytes as files in DIR; with --scan, every table's",
     [](command_line& line, const char* argument) {
         choose_mode(line, mode::extract, "--extract");
         line.directory = argument;
     }},
    {"force", 0, nullptr, flag::force,
     "--extract into a DIR that already holds files, replacing them; --pack into another table or file than the one "
     "DIR was extracted from, or over tables changed in FILE since a --scan --extract",
     [](command_line& line, const char*) { line.force = true; }},
    {"append", 0, nullptr, flag::append,
     "--pack DIR FILE OFFSET: a table that no longer fits its place written at the end of FILE instead",
     [](command_line& line, const char*) { line.append = true; }},
    {"pack", 0, "DIR", flag::none,
     "FILE built from DIR/table.json and the files it names (--extract's form); with OFFSET, put into FILE in place of "
     "the table there; from a DIR of --scan --extract, every table put back",
     [](command_line& line, const char* argument) {
         choose_mode(line, mode::pack, "--pack");
         line.directory = argument;
     }},
    {"no-expansion-limit", 0, nullptr, flag::unbounded,
     "list, write as JSON, compare or annotate a table that repeats its bytes far beyond the file's size to its end",
     [](command_line& line, const char*) { line.unbounded = true; }},
    {"check", 0, nullptr, flag::none, "every problem of the table's layout, nested tables' too, or \"ok\"; no banner",
     [](command_line& line, const char*) { choose_mode(line, mode::check, "--check"); }},
    {"diff", 0, nullptr, flag::none, "the changes from table A to table B: operands A [OFFSET_A] B [OFFSET_B]",
     [](command_line& line, const char*) {
         set_die_handler(report_diff_trouble);
         choose_mode(line, mode::diff, "--diff");
     }},
    {"key", 0, "COLUMN", flag::key, "--diff: rows matched by the column's value, not by index; repeatable",
     [](command_line& line, const char* argument) { line.key.emplace_back(argument); }},
    {"apply", 0, "PATCH", flag::none, "the changes of a --diff --json document made to the table, packed again",
     [](command_line& line, const char* argument) {
         choose_mode(line, mode::apply, "--apply");
         line.patch = argument;
     }},
    // --apply-csv: its file held in line.patch, as --apply's is.
    {"apply-csv", 0, "EDITED", flag::none,
     "the rows of a --csv or --tsv file (TSV by the .tsv extension or with --tsv) edited and read back into the table",
     [](command_line& line, const char* argument) {
         choose_mode(line, mode::apply_csv, "--apply-csv");
         line.patch = argument;
     }},
    {"output", 0, "NEW", flag::output, "--apply: the table packed into the new file NEW, not back into FILE",
     [](command_line& line, const char* argument) { line.output = argument; }},
    {"skip-conflicts", 0, nullptr, flag::skip_conflicts, "--apply: the other changes made where some conflict",
     [](command_line& line, const char*) { line.skip_conflicts = true; }},
    {"table", 0, "PATH", flag::table,
     "the table of FILE at PATH (NAME, NAME#N, OUTER/INNER, OUTER[ROW].COLUMN, as --scan writes it) in place of "
     "OFFSET; --diff: of both files, or given twice, of A then B",
     [](command_line& line, const char* argument) { line.tables.push_back(argument); }},
    {"find", 0, "PATTERN", flag::none,
     "every cell of every table in FILE... whose value as the listing shows it contains PATTERN, one line each",
     [](command_line& line, const char* argument) {
         set_die_handler(report_diff_trouble);
         choose_mode(line, mode::find, "--find");
         line.pattern = argument;
     }},
    {"find-re", 0, "REGEX", flag::none, "--find with an extended regular expression",
     [](command_line& line, const char* argument) {
         set_die_handler(report_diff_trouble);
         choose_mode(line, mode::find, "--find-re");
         line.pattern = argument;
         line.regex = true;
     }},
    {"number", 0, "N", flag::none, "--find of the cells that equal N, in integer and float columns alike",
     [](command_line& line, const char* argument) {
         set_die_handler(report_diff_trouble);
         choose_mode(line, mode::find, "--number");
         line.number = argument;
     }},
    {"column", 0, "KEY", flag::column, "--find in the column of that row key only, in each table",
     [](command_line& line, const char* argument) { line.column = argument; }},
    {"annotate", 0, nullptr, flag::none,
     "the table's bytes as xxd dumps them, each line labelled, faults marked; no banner",
     [](command_line& line, const char*) { choose_mode(line, mode::annotate, "--annotate"); }},
    {"nested", 0, nullptr, flag::nested, "with --annotate: label the tables inside data cells too",
     [](command_line& line, const char*) { line.nested = true; }},
    {"help", 'h', nullptr, flag::none, "this text on standard output",
     [](command_line&, const char*) { print_help(); }},
    {"version", 0, nullptr, flag::none, "the version on standard output",
     [](command_line&, const char*) {
         std::puts(version_line);
         finish_output();
         std::exit(0);
     }},
};

constexpr std::size_t option_count = sizeof options / sizeof options[0];

// The option that sets the bit, as written in full.
std::string option_of(flag bit)
{
    for (const option_entry& option : options)
        if (option.bit == bit)
            return std::string("--") + option.name;
    return {};
}

void print_help()
{
    std::fputs("usage: rowlens [options] FILE [OFFSET]\n"
               "Lists the @UTF table that begins at byte OFFSET of FILE on standard output,\n"
               "after a banner and an empty line. OFFSET is decimal, 0x hexadecimal or\n"
               "leading-0 octal, 0 when left out; FILE \"-\" is standard input.\n"
               "Options may stand before or after FILE; \"--\" ends them, and an argument of\n"
               "\"-\" and a digit is an offset. A long option may be shortened to any start\n"
               "of its name that no other option's name shares.\n"
               "\n",
               stdout);
    for (const option_entry& option : options) {
        std::string names = std::string("--") + option.name;
        if (option.short_name != 0)
            names = std::string{'-', option.short_name} + ", " + names;
        if (option.argument != nullptr)
            names += std::string(" ") + option.argument;
        // Names that fill their column put the help on a line of its own, as GNU tools do.
        if (names.size() >= 20)
            std::printf("  %s\n  %-20s%s\n", names.c_str(), "", option.help);
        else
            std::printf("  %-20s%s\n", names.c_str(), option.help);
    }
    std::fputs("\n"
               "Exit status: 0 after the listing, also where no table begins at OFFSET\n"
               "(the listing says so); 1 after a report on standard error: a wrong command\n"
               "line, a file that cannot be read, a malformed table; 1 also after --check\n"
               "has found a problem, and after --scan or --check of several files when one\n"
               "could not be read. --scan and --check take several files (FILE...); with\n"
               "two operands --check reads the second as OFFSET where it reads as a number.\n"
               "--diff: 0 the same, 1 different, 2 after a report. --find: 0 found,\n"
               "1 not found, 2 after a report or a file that cannot be read.\n",
               stdout);
    finish_output();
    std::exit(0);
}

// getopt_long's codes: a long option's is its index in the table past every
// character, so that a missing argument names its option.
constexpr int first_long_code = 256;

// What getopt_long refused, as the usage report's hint. An unknown long
// option is the argument just passed over, up to any "=".
std::string refused_option(char** argv)
{
    if (optopt >= first_long_code) {
        const option_entry& option = options[optopt - first_long_code];
        if (option.argument != nullptr)
            return std::string("--") + option.name + " needs " + option.argument;
        return std::string("--") + option.name + " takes no argument";
    }
    if (optopt != 0)
        return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    std::string word = argv[optind - 1];
    word = word.substr(0, word.find('='));
    int starts = 0;
    for (const option_entry& option : options)
        starts += std::strncmp(option.name, word.c_str() + 2, word.size() - 2) == 0 ? 1 : 0;
    return (starts > 1 ? "ambiguous option '" : "unknown option '") + word + "'";
}

// Options before and after the operands, as GNU tools take them, through
// getopt_long: "--" ends them, and each operand comes back in its place
// ("-" leads the short options), so none is moved. "-" alone is an operand
// (standard input), and so is "-" followed by a digit: an offset, which is
// then refused as negative. The digits are short options with an optional
// argument for that, the argument being the rest of the word.
command_line parse_command_line(int argc, char** argv)
{
    std::string short_options = "-:";
    std::vector<::option> long_options;
    for (std::size_t i = 0; i < option_count; ++i) {
        const int code = first_long_code + static_cast<int>(i);
        long_options.push_back({options[i].name, options[i].argument != nullptr ? required_argument : no_argument,
                                nullptr, code});
        if (options[i].short_name != 0)
            short_options += options[i].short_name;
    }
    long_options.push_back({nullptr, 0, nullptr, 0});
    for (char digit = '0'; digit <= '9'; ++digit)
        short_options += std::string{digit, ':', ':'};
    command_line line;
    opterr = 0;  // the usage report says what is wrong, in place of getopt's own message
    optind = 0;  // starts the parse afresh, where a process runs more than one command line
    for (;;) {
        const int code = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr);
        if (code == -1)
            break;
        if (code == 1) {
            line.operands.push_back(optarg);
            continue;
        }
        if (code >= '0' && code <= '9') {
            line.operands.push_back(argv[optind - 1]);  // the whole word, whatever its rest
            continue;
        }
        if (code == '?' || code == ':')
            refuse_usage(refused_option(argv));
        const option_entry* found = nullptr;
        for (const option_entry& option : options)
            if (code == option.short_name || code == first_long_code + (&option - options))
                found = &option;
        if (found->bit != flag::none)
            line.given.bits |= option_set{found->bit}.bits;
        found->apply(line, optarg);
    }
    for (int i = optind; i < argc; ++i)
        line.operands.push_back(argv[i]);
    return line;
}

// ---- The input ------------------------------------------------------------------

// Standard input as a stream that can be positioned: itself when it is a
// file, else a copy of all of it in a temporary file, since the walk seeks.
std::FILE* spool_standard_input()
{
    if (seek_position(stdin, 0, SEEK_END) == 0 && tell_position(stdin) != -1) {
        std::rewind(stdin);
        return stdin;
    }
    std::clearerr(stdin);
    std::FILE* spool = open_temporary_stream();
    if (spool == nullptr)
        die_errno_in_main("tmpfile");
    static char chunk[64 * 1024];
    for (;;) {
        const std::size_t count = std::fread(chunk, 1, sizeof chunk, stdin);
        if (count != 0 && std::fwrite(chunk, 1, count, spool) != count)
            die_stream_in_main(spool, "fwrite");
        if (count < sizeof chunk)
            break;
    }
    if (std::ferror(stdin) != 0)
        die_stream_in_main(stdin, "fread");
    std::rewind(spool);
    return spool;
}

// The input stream, or null with errno set and failed naming the call that
// failed, for a file that cannot be opened or positioned.
std::FILE* open_input_or_null(const char* path, const char*& failed)
{
    std::FILE* stream = nullptr;
    if (std::strcmp(path, "-") == 0) {
        stream = spool_standard_input();
    } else {
        stream = std::fopen(path, "rb");
        failed = "fopen";
        if (stream == nullptr)
            return nullptr;
        // Only to make sure that the file can be positioned.
        failed = seek_position(stream, 0, SEEK_END) != 0 ? "fseek" : tell_position(stream) == -1 ? "ftell" : nullptr;
        if (failed != nullptr) {
            const int error = errno;
            std::fclose(stream);
            errno = error;
            return nullptr;
        }
        std::rewind(stream);
    }
    use_stream_without_locks(stream);
    return stream;
}

std::FILE* open_input(const char* path)
{
    const char* failed = nullptr;
    std::FILE* stream = open_input_or_null(path, failed);
    if (stream == nullptr)
        die_errno_in_main(failed);
    return stream;
}

file_position read_offset(const char* text)
{
    const file_position offset = read_long64(text);
    if (offset < 0)
        die_in_main("negative offset");
    return offset;
}

// ---- The modes --------------------------------------------------------------------

// A range of rows, FIRST:COUNT, each read as an offset is.
struct row_range {
    std::uint64_t first;
    std::uint64_t count;
};

row_range read_row_range(const char* text)
{
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr)
        die_in_main("rows are FIRST:COUNT");
    const std::string first(text, colon);
    const std::int64_t from = read_long64(first.c_str());
    const std::int64_t count = read_long64(colon + 1);
    if (from < 0 || count < 0)
        die_in_main("negative row number or count");
    return {static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(count)};
}

// A range that starts past the table's end lists no row, as a range of the
// rows there would: a line on standard error after the listing says why, so
// that the empty listing does not hide a mistake. FIRST at the end with
// COUNT 0 asks for nothing and gets it.
void tell_rows_past_end(std::FILE* stream, file_position offset, const char* text, const row_range& range)
{
    // The listing has read the header already, or reported what it could not read.
    const utf_walk_result table = query_utf(stream, offset, nullptr);
    if (table.valid == 0 || range.first < table.rows || (range.first == table.rows && range.count == 0))
        return;
    finish_output();
    std::fprintf(stderr, "rowlens: --rows %s: the table has %" PRIu32 " rows\n", text, table.rows);
}

// A,B,... as keys; an empty key stands between two commas.
std::vector<std::string> read_columns(const char* text)
{
    std::vector<std::string> keys;
    for (const char* start = text;;) {
        const char* comma = std::strchr(start, ',');
        keys.emplace_back(start, comma != nullptr ? comma : start + std::strlen(start));
        if (comma == nullptr)
            return keys;
        start = comma + 1;
    }
}

void show_listing(const command_line& line, std::FILE* stream, file_position offset)
{
    if (!line.json && !line.csv && !line.tsv) {
        if (line.rows == nullptr) {
            analyze_utf(stream, offset, 0, true, nullptr);
        } else {
            const row_range rows = read_row_range(line.rows);
            list_utf_rows(stream, offset, rows.first, rows.count);
            tell_rows_past_end(stream, offset, line.rows, rows);
        }
        return;
    }
    utf_rows_request request;
    request.form = line.csv     ? utf_rows_form::csv
                   : line.tsv   ? utf_rows_form::tsv
                   : line.lines ? utf_rows_form::json_lines
                                : utf_rows_form::json;
    const row_range rows = line.rows != nullptr ? read_row_range(line.rows) : row_range{};
    if (line.rows != nullptr) {
        request.first = rows.first;
        request.count = rows.count;
        request.range = true;
    }
    if (line.columns != nullptr)
        request.columns = read_columns(line.columns);
    request.safe = line.safe;
    write_utf_rows(stream, offset, request, stdout);
    if (line.rows != nullptr)
        tell_rows_past_end(stream, offset, line.rows, rows);
}

void show_extraction(const command_line& line, std::FILE* stream, file_position offset)
{
    extract_utf(stream, offset, line.directory, line.force);
}

void show_summary(const command_line& line, std::FILE* stream, file_position offset)
{
    if (line.json)
        write_utf_summary_json(stream, utf_table_places(stream, offset), stdout);
    else
        print_utf_summaries(stream, offset, stdout, is_terminal(stdout));
}

// The scan's text on the standard streams, its progress line where standard error is a terminal.
utf_scan_text scan_text()
{
    utf_scan_text text;
    text.escaped = is_terminal(stdout);
    text.progress_wanted = is_terminal(stderr);
    return text;
}

void show_scan_extraction(const command_line& line, std::FILE* stream, file_position)
{
    utf_scan_text text = scan_text();
    extract_utf_scan(stream, line.directory, line.force, show_utf_scan_progress, &text);
    clear_utf_scan_progress(text);
}

// Where --append put a table, which the archive's own index must be made to name.
void show_appended(const char* file, file_position offset, const utf_appended_table& appended)
{
    std::printf("the table at 0x%" PRIx64, static_cast<std::uint64_t>(appended.from));
    if (appended.from != offset)
        std::printf(", which holds the one at 0x%" PRIx64 " (now at 0x%" PRIx64 "),", static_cast<std::uint64_t>(offset),
                    static_cast<std::uint64_t>(appended.to + offset - appended.from));
    std::printf(" written at 0x%" PRIx64 " of %s, the old one left as it was: the archive's own index must be pointed "
                "at 0x%" PRIx64 "\n",
                static_cast<std::uint64_t>(appended.to), file, static_cast<std::uint64_t>(appended.to));
}

// FILE is the table that --pack writes, or the file that it writes a table
// into: its stream is not opened.
void show_pack(const command_line& line, std::FILE*, file_position offset)
{
    if (std::strcmp(line.operands[0], "-") == 0)
        die_in_main("--pack writes a file, not standard output");
    const std::string folder = std::string(line.directory) + path_separator;
    std::error_code error;
    if (line.operands.size() == 2) {
        const utf_appended_table appended =
            pack_utf_at(line.directory, line.operands[0], offset, {line.force, line.append});
        if (appended.to >= 0)
            show_appended(line.operands[0], offset, appended);
    } else if (line.append) {
        die_in_main("--append writes a table back at an OFFSET of FILE");
    } else if (!std::filesystem::exists(folder + "table.json", error) && std::filesystem::exists(folder + "scan.json", error)) {
        pack_utf_scanned(line.directory, line.operands[0], line.force);
    } else {
        pack_utf(line.directory, line.operands[0], line.force);
    }
}

void show_annotation(const command_line& line, std::FILE* stream, file_position offset)
{
    utf_annotate_request request;
    request.nested = line.nested;
    request.colour = is_terminal(stdout);
    annotate_utf(stream, offset, request, stdout);
}

// ---- Several files -------------------------------------------------------------

// A file name as the lines that a terminal shows write it.
std::string shown_name(const char* path) { return is_terminal(stdout) ? escape_utf_text(path) : path; }

// --scan and --check of each file in turn; a file that cannot be read is
// told of and passed over. The status is 1 where any file could not be
// read, or had a problem that --check found.
int show_files(const command_line& line, file_position offset, std::size_t files)
{
    const bool several = files > 1;
    const bool scan_json = line.what == mode::scan && line.json;
    bool failed = false;
    bool first = true;
    // One file that cannot be read is a fatal report, as in every other
    // mode, and before any output, so that no JSON is left open.
    std::FILE* only = several ? nullptr : open_input(line.operands[0]);
    if (scan_json)
        begin_utf_scan_json_array(stdout);
    for (std::size_t i = 0; i < files; ++i) {
        const char* path = line.operands[i];
        const char* call = nullptr;
        std::FILE* stream = several ? open_input_or_null(path, call) : only;
        if (stream == nullptr) {
            const int error = errno;
            const std::string failure = std::string(call) + ": " + std::strerror(error);
            const utf_file_form form = !line.json                ? utf_file_form::text
                                       : line.what == mode::scan ? utf_file_form::json_member
                                                                 : utf_file_form::json_line;
            const std::string name = line.json ? path : shown_name(path);
            write_utf_unreadable_file(stdout, name.c_str(), failure.c_str(), form, first);
            failed = true;
            continue;
        }
        if (line.what == mode::check) {
            const std::string name = line.json ? path : shown_name(path);
            const utf_check_request request{line.json, line.json || several ? name.c_str() : nullptr};
            failed |= check_utf(stream, offset, stdout, request) != 0;
        } else {
            utf_scan_text text = scan_text();
            if (scan_json) {
                write_utf_scan_json_members(stream, path, first, stdout, show_utf_scan_progress, &text);
            } else {
                text.prefix = several ? shown_name(path) + ": " : "";
                scan_utf(stream, write_utf_scan_text, show_utf_scan_progress, &text);
            }
            clear_utf_scan_progress(text);
        }
        if (stream != stdin)
            std::fclose(stream);
    }
    if (scan_json)
        end_utf_scan_json_array(stdout);
    return failed ? 1 : 0;
}

// A [OFFSET_A] B [OFFSET_B]: of three operands, the second is OFFSET_A
// where it begins with a digit, else OFFSET_B is the third.
void show_diff(const command_line& line, std::FILE*, file_position)
{
    const std::vector<const char*>& operands = line.operands;
    const bool offset_a = operands.size() == 4 || (operands.size() == 3 && operands[1][0] >= '0' && operands[1][0] <= '9');
    const char* file_b = operands[offset_a ? 2 : 1];
    const std::size_t at_offset_b = offset_a ? 3 : 2;
    if (std::strcmp(operands[0], "-") == 0 && std::strcmp(file_b, "-") == 0)
        die_in_main("standard input can be only one of the tables");
    utf_diff_side a{nullptr, offset_a ? read_offset(operands[1]) : 0, operands[0]};
    utf_diff_side b{nullptr, at_offset_b < operands.size() ? read_offset(operands[at_offset_b]) : 0, file_b};
    a.stream = open_input(a.name);
    b.stream = open_input(b.name);
    // Two files with no table where they are compared are no two tables
    // that are the same: archives, most often, whose tables lie further in.
    if (query_utf(a.stream, a.offset, nullptr).valid == 0 && query_utf(b.stream, b.offset, nullptr).valid == 0)
        die_in_main("neither file has a table at the offset compared: --diff compares two tables; rowlens --scan "
                    "lists a file's tables, and --table PATH chooses one");
    utf_diff_options how;
    how.key = line.key;
    how.json = line.json;
    how.colour = !line.json && is_terminal(stdout);
    how.escape = is_terminal(stdout);
    const std::uint64_t changes = diff_utf(a, b, how, stdout);
    finish_output();
    std::exit(changes != 0 ? 1 : 0);
}

// --find in each file in turn: 0 where a cell was found, 1 where none, 2
// where a file could not be read, as grep has it.
int show_found(const command_line& line)
{
    utf_find_request request;
    if (line.pattern != nullptr)
        request.pattern = line.pattern;
    request.regex = line.regex;
    request.number = line.number;
    if (line.column != nullptr)
        request.column = line.column;
    request.json = line.json;
    request.escape = !line.json && is_terminal(stdout);
    std::uint64_t hits = 0;
    bool trouble = false;
    for (const char* path : line.operands) {
        const char* call = nullptr;
        std::FILE* stream = open_input_or_null(path, call);
        if (stream == nullptr) {
            const int error = errno;
            finish_output();  // the hits before it come first
            std::fprintf(stderr, "rowlens: %s: cannot be read: %s: %s\n", path, call, std::strerror(error));
            trouble = true;
            continue;
        }
        request.file_name = line.operands.size() > 1 ? path : nullptr;
        hits += find_utf(stream, request, stdout);
        if (stream != stdin)
            std::fclose(stream);
    }
    return trouble ? diff_trouble : hits != 0 ? 0 : 1;
}

// The position of the table at PATH in FILE, as the OFFSET operand's text.
std::string offset_of_table(const char* file, const char* path)
{
    if (std::strcmp(file, "-") == 0)
        die_in_main("--table reads FILE twice: not standard input");
    std::FILE* stream = open_input(file);
    const file_position offset = resolve_utf_table_path(stream, path);
    std::fclose(stream);
    return std::to_string(offset);
}

// Into --output, or back into FILE at OFFSET.
void show_apply(const command_line& line, std::FILE* stream, file_position offset)
{
    if (line.output == nullptr && std::strcmp(line.operands[0], "-") == 0)
        die_in_main("--apply writes standard input's table only into --output NEW");
    std::FILE* patch = std::fopen(line.patch, "rb");
    if (patch == nullptr)
        die_errno_in_main(line.patch);
    const utf_patch_result result = apply_utf_patch(patch, line.patch, stream, line.operands[0], offset, line.output,
                                                    line.skip_conflicts, stderr);
    std::fclose(patch);
    if (result.conflicts != 0 && !line.skip_conflicts)
        die_in_main((std::to_string(result.conflicts) + " conflicts: nothing written").c_str());
    std::printf("%" PRIu64 " changes applied, %" PRIu64 " skipped: %s\n", result.applied, result.conflicts,
                line.output != nullptr ? line.output : line.operands[0]);
}

// --apply-csv: into --output, or back into FILE at OFFSET.
void show_apply_csv(const command_line& line, std::FILE* stream, file_position offset)
{
    if (std::strcmp(line.operands[0], "-") == 0)
        die_in_main("--apply-csv reads FILE twice: not standard input");
    const std::string edited = line.patch;
    std::FILE* csv = std::fopen(line.patch, "rb");
    if (csv == nullptr)
        die_errno_in_main(line.patch);
    utf_csv_request request;
    request.tsv = line.tsv || edited.ends_with(".tsv");
    request.safe = line.safe;
    request.key = line.key;
    request.output = line.output;
    const std::uint64_t changed = apply_utf_csv(csv, line.patch, stream, line.operands[0], offset, request);
    std::fclose(csv);
    std::printf("%" PRIu64 " cells changed: %s\n", changed, line.output != nullptr ? line.output : line.operands[0]);
}

// What each mode takes: its options beside those that choose it, and how
// many operands (FILE, an OFFSET, further files). The banner comes first
// where the mode writes one, unless the output is JSON, CSV or TSV. A mode
// that takes several files runs through show_files, the others through run.
struct mode_entry {
    mode what;
    option_set takes;
    std::size_t least_operands = 1;
    std::size_t most_operands = 2;  // FILE OFFSET
    bool takes_offset = true;       // as the operand after FILE
    bool takes_files = false;       // FILE... in place of FILE OFFSET, or beside it
    bool reads_file = true;         // else FILE is written, or opened by the mode itself
    bool writes_banner = false;
    void (*run)(const command_line& line, std::FILE* stream, file_position offset) = nullptr;
};

constexpr std::size_t any_number = static_cast<std::size_t>(-1);

// --table PATH stands for the OFFSET, and --no-expansion-limit goes with the
// modes that write a table again for each cell that names it.
constexpr mode_entry modes[] = {
    {.what = mode::listing,
     .takes = {flag::json, flag::lines, flag::csv, flag::tsv, flag::safe, flag::columns, flag::rows, flag::unbounded,
               flag::table},
     .writes_banner = true,
     .run = show_listing},
    {.what = mode::summary, .takes = {flag::json, flag::table}, .writes_banner = true, .run = show_summary},
    {.what = mode::scan, .takes = {flag::json}, .most_operands = any_number, .takes_offset = false,
     .takes_files = true, .writes_banner = true},
    {.what = mode::extract, .takes = {flag::force, flag::unbounded, flag::table}, .writes_banner = true,
     .run = show_extraction},
    {.what = mode::scan_extract, .takes = {flag::force, flag::unbounded}, .most_operands = 1,
     .takes_offset = false, .writes_banner = true, .run = show_scan_extraction},
    {.what = mode::pack, .takes = {flag::force, flag::append, flag::table}, .reads_file = false,
     .writes_banner = true, .run = show_pack},
    {.what = mode::check, .takes = {flag::json, flag::table}, .most_operands = any_number, .takes_files = true},
    {.what = mode::diff, .takes = {flag::json, flag::unbounded, flag::key, flag::table}, .least_operands = 2,
     .most_operands = 4, .reads_file = false, .run = show_diff},
    {.what = mode::apply, .takes = {flag::output, flag::skip_conflicts, flag::table}, .run = show_apply},
    {.what = mode::apply_csv, .takes = {flag::output, flag::key, flag::tsv, flag::safe, flag::table},
     .run = show_apply_csv},
    {.what = mode::annotate, .takes = {flag::unbounded, flag::nested, flag::table}, .run = show_annotation},
    {.what = mode::find, .takes = {flag::json, flag::column}, .most_operands = any_number, .takes_offset = false,
     .takes_files = true},
};

// Whether the text reads as an offset: as read_long64 takes it, without a report.
bool reads_as_offset(const char* text)
{
    if (*text == '\0')
        return true;
    char* end = nullptr;
    errno = 0;
    (void)std::strtoll(text, &end, 0);
    return errno == 0 && *end == '\0';
}

// What the mode makes of the options and operands given, where they do not fit.
void check_usage(const command_line& line, const mode_entry& entry)
{
    const char* mode_name = line.mode_option != nullptr ? line.mode_option : "the listing";
    for (const option_entry& option : options)
        if (option.bit != flag::none && line.given.has(option.bit) && !entry.takes.has(option.bit))
            refuse_usage(std::string(mode_name) + " does not take --" + option.name);
    // CSV and TSV are forms of the listing's rows, as is JSON; one form at a time.
    std::vector<std::string> forms;
    for (const flag form : {flag::json, flag::csv, flag::tsv})
        if (line.given.has(form))
            forms.push_back(option_of(form));
    if (forms.size() > 1)
        refuse_usage(forms[0] + " and " + forms[1] + ": one form at a time");
    if (line.safe && !line.csv && !line.tsv && line.what != mode::apply_csv)
        refuse_usage("--safe goes with --csv or --tsv");
    if (line.lines && !line.json)
        refuse_usage("--lines goes with --json");
    if (line.columns != nullptr && forms.empty())
        refuse_usage("--columns goes with --csv, --tsv or --json");
    if (line.pattern != nullptr && line.number != nullptr)
        refuse_usage("--find and --number: one search at a time");
    const std::size_t count = line.operands.size();
    if (count < entry.least_operands)
        refuse_usage(entry.least_operands == 1 ? "FILE is missing" : "--diff compares two files, A and B");
    if (!line.tables.empty() && count != entry.least_operands)
        refuse_usage("--table PATH stands in place of OFFSET");
    if (line.tables.size() > entry.least_operands)
        refuse_usage(entry.least_operands == 1 ? "--table is given once" : "--table is given once, or once for each file");
    if (count > entry.most_operands)
        refuse_usage(line.what == mode::diff ? "--diff compares A [OFFSET_A] B [OFFSET_B]"
                                             : "several files are read by --scan and --check only");
}

} // namespace

int run_rowlens(int argc, char** argv)
{
    command_line line = parse_command_line(argc, argv);
    const mode_entry* entry = nullptr;
    for (const mode_entry& candidate : modes)
        if (candidate.what == line.what)
            entry = &candidate;
    check_usage(line, *entry);
    // --table PATH stands for the OFFSET of its table: A OFFSET_A B OFFSET_B for --diff.
    // One PATH given to --diff is of both files.
    std::vector<std::string> table_offsets;
    if (!line.tables.empty()) {
        const std::vector<const char*> files = line.operands;
        for (std::size_t i = 0; i < files.size(); ++i)
            table_offsets.push_back(offset_of_table(files[i], line.tables[std::min(i, line.tables.size() - 1)]));
        line.operands.clear();
        for (std::size_t i = 0; i < files.size(); ++i) {
            line.operands.push_back(files[i]);
            line.operands.push_back(table_offsets[i].c_str());
        }
    }
    // --check FILE OFFSET reads one file at an offset; FILE FILE... several at 0.
    const std::size_t count = line.operands.size();
    const bool two_tables = line.what == mode::diff;
    const bool offset_given = !two_tables && entry->takes_offset && count == 2 &&
                              (!entry->takes_files || reads_as_offset(line.operands[1]));
    const std::size_t files = offset_given ? 1 : count;
    if (entry->writes_banner && !line.json && !line.csv && !line.tsv)
        print_banner();
    set_utf_listing_escapes(is_terminal(stdout));
    set_utf_expansion_limit(!line.unbounded);
    const file_position offset = offset_given ? read_offset(line.operands[1]) : 0;
    if (line.what == mode::find) {
        const int status = show_found(line);
        finish_output();
        return status;
    }
    if (entry->takes_files) {
        const int status = show_files(line, offset, files);
        finish_output();
        return status;
    }
    std::FILE* stream = entry->reads_file ? open_input(line.operands[0]) : nullptr;
    entry->run(line, stream, offset);
    finish_output();
    return 0;
}
