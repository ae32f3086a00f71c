// rowlens [options] FILE [OFFSET]: lists the @UTF table at OFFSET of FILE.
// The command line's work; main (rowlens_main.cpp) sets up the streams.
#include "rowlens.h"

#include "platform.h"
#include "rowgrid.h"
#include "rowlens_version.h"
#include "util.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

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

// What the command line asks for. Each option of the table below sets one
// field; the mode's entry then decides which of them it takes.
enum class mode { listing, summary, scan, extract, scan_extract, pack, check, diff, apply, apply_csv, annotate, find };

struct command_line {
    mode what = mode::listing;
    bool mode_given = false;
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

[[noreturn]] void refuse_usage()
{
    print_banner();
    die_in_main(usage_report);
}

void choose_mode(command_line& line, mode what)
{
    // --scan with --extract takes apart every table that the scan finds.
    const auto both = [&](mode one, mode other) {
        return (line.what == one && what == other) || (line.what == other && what == one);
    };
    if (line.mode_given && both(mode::scan, mode::extract)) {
        line.what = mode::scan_extract;
        return;
    }
    if (line.mode_given && line.what != what)
        refuse_usage();
    line.what = what;
    line.mode_given = true;
}

// Output written with stdio's own calls reaches its end here or not at all.
void finish_output()
{
    if (std::fflush(stdout) != 0)
        die_stream_in_main(stdout, "fflush");
}

void print_help();

// ---- The options ------------------------------------------------------------

struct option_entry {
    const char* name;        // as written on the command line
    const char* short_name;  // its one-letter twin, or null
    const char* argument;    // the argument's name in the help, or null for none
    const char* help;
    void (*apply)(command_line& line, const char* argument);
};

constexpr option_entry options[] = {
    {"--json", nullptr, nullptr, "the table, the summaries, the scan's tables or the check's problems as JSON; no banner",
     [](command_line& line, const char*) { line.json = true; }},
    {"--csv", nullptr, nullptr, "the table's rows as CSV (RFC 4180) after a line of their keys; no banner",
     [](command_line& line, const char*) { line.csv = true; }},
    {"--tsv", nullptr, nullptr, "the table's rows as TSV after a line of their keys; no banner",
     [](command_line& line, const char*) { line.tsv = true; }},
    {"--safe", nullptr, nullptr,
     "with --csv or --tsv: a text that a spreadsheet would run as a formula (=, +, -, @, tab or CR first) after a '",
     [](command_line& line, const char*) { line.safe = true; }},
    {"--lines", nullptr, nullptr,
     "with --json: JSON Lines, the table's fields and columns on the first line, then one row object a line",
     [](command_line& line, const char*) { line.lines = true; }},
    {"--columns", nullptr, "A,B,...", "with --csv, --tsv or --json: only these columns (row keys), in this order",
     [](command_line& line, const char* argument) { line.columns = argument; }},
    {"--rows", nullptr, "FIRST:COUNT", "only the rows FIRST to FIRST+COUNT-1 (from 0), nested tables whole",
     [](command_line& line, const char* argument) { line.rows = argument; }},
    {"--summary", nullptr, nullptr, "the header summary of the table, then of each table nested in it",
     [](command_line& line, const char*) { choose_mode(line, mode::summary); }},
    {"--scan", nullptr, nullptr, "every position of FILE where a table starts, one line each; no OFFSET",
     [](command_line& line, const char*) { choose_mode(line, mode::scan); }},
    {"--extract", nullptr, "DIR", "the table's JSON form and its data cells' bytes as files in DIR; with --scan, every table's",
     [](command_line& line, const char* argument) {
         choose_mode(line, mode::extract);
         line.directory = argument;
     }},
    {"--force", nullptr, nullptr,
     "--extract into a DIR that already holds files, replacing them; --pack into another table or file than the one "
     "DIR was extracted from, or over tables changed in FILE since a --scan --extract",
     [](command_line& line, const char*) { line.force = true; }},
    {"--append", nullptr, nullptr,
     "--pack DIR FILE OFFSET: a table that no longer fits its place written at the end of FILE instead",
     [](command_line& line, const char*) { line.append = true; }},
    {"--pack", nullptr, "DIR",
     "FILE built from DIR/table.json and the files it names (--extract's form); with OFFSET, put into FILE in place of "
     "the table there; from a DIR of --scan --extract, every table put back",
     [](command_line& line, const char* argument) {
         choose_mode(line, mode::pack);
         line.directory = argument;
     }},
    {"--no-expansion-limit", nullptr, nullptr,
     "list, write as JSON, compare or annotate a table that repeats its bytes far beyond the file's size to its end",
     [](command_line& line, const char*) { line.unbounded = true; }},
    {"--check", nullptr, nullptr, "every problem of the table's layout, nested tables' too, or \"ok\"; no banner",
     [](command_line& line, const char*) { choose_mode(line, mode::check); }},
    {"--diff", nullptr, nullptr, "the changes from table A to table B: operands A [OFFSET_A] B [OFFSET_B]",
     [](command_line& line, const char*) {
         set_die_handler(report_diff_trouble);
         choose_mode(line, mode::diff);
     }},
    {"--key", nullptr, "COLUMN", "--diff: rows matched by the column's value, not by index; repeatable",
     [](command_line& line, const char* argument) { line.key.emplace_back(argument); }},
    {"--apply", nullptr, "PATCH", "the changes of a --diff --json document made to the table, packed again",
     [](command_line& line, const char* argument) {
         choose_mode(line, mode::apply);
         line.patch = argument;
     }},
    // --apply-csv: its file held in line.patch, as --apply's is.
    {"--apply-csv", nullptr, "EDITED",
     "the rows of a --csv or --tsv file (TSV by the .tsv extension or with --tsv) edited and read back into the table",
     [](command_line& line, const char* argument) {
         choose_mode(line, mode::apply_csv);
         line.patch = argument;
     }},
    {"--output", nullptr, "NEW", "--apply: the table packed into the new file NEW, not back into FILE",
     [](command_line& line, const char* argument) { line.output = argument; }},
    {"--skip-conflicts", nullptr, nullptr, "--apply: the other changes made where some conflict",
     [](command_line& line, const char*) { line.skip_conflicts = true; }},
    {"--table", nullptr, "PATH",
     "the table of FILE at PATH (NAME, NAME#N, OUTER/INNER, OUTER[ROW].COLUMN, as --scan writes it) in place of "
     "OFFSET; --diff: of both files, or given twice, of A then B",
     [](command_line& line, const char* argument) { line.tables.push_back(argument); }},
    {"--find", nullptr, "PATTERN",
     "every cell of every table in FILE... whose value as the listing shows it contains PATTERN, one line each",
     [](command_line& line, const char* argument) {
         set_die_handler(report_diff_trouble);
         choose_mode(line, mode::find);
         line.pattern = argument;
     }},
    {"--find-re", nullptr, "REGEX", "--find with an extended regular expression",
     [](command_line& line, const char* argument) {
         set_die_handler(report_diff_trouble);
         choose_mode(line, mode::find);
         line.pattern = argument;
         line.regex = true;
     }},
    {"--number", nullptr, "N", "--find of the cells that equal N, in integer and float columns alike",
     [](command_line& line, const char* argument) {
         set_die_handler(report_diff_trouble);
         choose_mode(line, mode::find);
         line.number = argument;
     }},
    {"--column", nullptr, "KEY", "--find in the column of that row key only, in each table",
     [](command_line& line, const char* argument) { line.column = argument; }},
    {"--annotate", nullptr, nullptr, "the table's bytes as xxd dumps them, each line labelled, faults marked; no banner",
     [](command_line& line, const char*) { choose_mode(line, mode::annotate); }},
    {"--nested", nullptr, nullptr, "with --annotate: label the tables inside data cells too",
     [](command_line& line, const char*) { line.nested = true; }},
    {"--help", "-h", nullptr, "this text on standard output", [](command_line&, const char*) { print_help(); }},
    {"--version", nullptr, nullptr, "the version on standard output",
     [](command_line&, const char*) {
         std::puts(version_line);
         finish_output();
         std::exit(0);
     }},
};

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
        std::string names = option.short_name != nullptr ? option.short_name + (", " + std::string(option.name))
                                                         : option.name;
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

// The option of that name, or else, as getopt_long takes them, the one long
// option whose name begins with it; null for none, and for several.
const option_entry* find_option(const char* arg, std::size_t length)
{
    const option_entry* beginning = nullptr;
    int count = 0;
    for (const option_entry& option : options) {
        for (const char* name : {option.name, option.short_name})
            if (name != nullptr && std::strlen(name) == length && std::strncmp(name, arg, length) == 0)
                return &option;
        if (length > 2 && arg[1] == '-' && std::strncmp(option.name, arg, length) == 0) {
            beginning = &option;
            ++count;
        }
    }
    return count == 1 ? beginning : nullptr;
}

// Options before and after the operands, as GNU tools take them: "--" ends
// them, "-" alone is an operand (standard input), and so is "-" followed by
// a digit (an offset, which is then refused as negative).
command_line parse_command_line(int argc, char** argv)
{
    command_line line;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const bool operand = options_ended || arg[0] != '-' || arg[1] == '\0' || (arg[1] >= '0' && arg[1] <= '9');
        if (operand) {
            line.operands.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            options_ended = true;
            continue;
        }
        // A long option's argument follows it, or stands after "=".
        const char* equals = std::strchr(arg, '=');
        const std::size_t name_length = equals != nullptr && arg[1] == '-' ? static_cast<std::size_t>(equals - arg)
                                                                          : std::strlen(arg);
        const option_entry* found = find_option(arg, name_length);
        if (found == nullptr)
            refuse_usage();
        const char* argument = nullptr;
        if (found->argument != nullptr) {
            if (arg[name_length] == '=')
                argument = arg + name_length + 1;
            else if (i + 1 < argc)
                argument = argv[++i];
            else
                refuse_usage();
        } else if (arg[name_length] != '\0') {
            refuse_usage();
        }
        found->apply(line, argument);
    }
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
        }
        return;
    }
    utf_rows_request request;
    request.form = line.csv   ? utf_rows_form::csv
                   : line.tsv ? utf_rows_form::tsv
                   : line.lines ? utf_rows_form::json_lines
                                : utf_rows_form::json;
    if (line.rows != nullptr) {
        const row_range rows = read_row_range(line.rows);
        request.first = rows.first;
        request.count = rows.count;
        request.range = true;
    }
    if (line.columns != nullptr)
        request.columns = read_columns(line.columns);
    request.safe = line.safe;
    write_utf_rows(stream, offset, request, stdout);
}

void show_extraction(const command_line& line, std::FILE* stream, file_position offset)
{
    extract_utf(stream, offset, line.directory, line.force);
}

void print_summary(std::FILE* stream, file_position offset, int indent)
{
    std::string name;
    utf_header_summary summary = read_utf_summary(stream, offset, name);
    if (is_terminal(stdout))
        name = escape_utf_text(name.c_str());
    summary.table_name = name.c_str();
    print_utf_summary(stdout, &summary, indent);
}

// The tables inside the summarized one, each once, in the walk's order.
struct nested_tables {
    struct table {
        file_position offset;
        int depth;
    };
    std::vector<table> tables;
    std::set<file_position> seen;
};

void note_nested(file_position table, int depth, void* context)
{
    auto& nested = *static_cast<nested_tables*>(context);
    if (depth > 0 && nested.seen.insert(table).second)
        nested.tables.push_back({table, depth});
}

void show_summary(const command_line& line, std::FILE* stream, file_position offset)
{
    if (!line.json)
        print_summary(stream, offset, 0);
    // Noted during the walk, summarized after it: a summary's own reads
    // would move the stream under the walk.
    nested_tables nested;
    verify_utf(stream, offset, note_nested, &nested);
    if (line.json) {
        std::vector<utf_table_place> places{{offset, 0}};
        for (const nested_tables::table& table : nested.tables)
            places.push_back({table.offset, table.depth});
        write_utf_summary_json(stream, places, stdout);
        return;
    }
    for (const nested_tables::table& table : nested.tables) {
        std::printf("\nnested table at 0x%08" PRIx64 ", depth %d:\n", static_cast<std::uint64_t>(table.offset),
                    table.depth);
        print_summary(stream, table.offset, 4 * table.depth);
    }
}

// The scan's lines, and its progress line on a terminal once the scan has
// taken a second.
struct scan_output {
    bool escaped = is_terminal(stdout);
    bool progress_wanted = is_terminal(stderr);
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point shown_at{};
    int progress_length = 0;  // of the progress line on the terminal, 0 when none
    std::string prefix;       // of each line: the file's name, where several are scanned
};

void clear_progress(scan_output& out)
{
    if (out.progress_length == 0)
        return;
    std::fprintf(stderr, "\r%*s\r", out.progress_length, "");
    std::fflush(stderr);
    out.progress_length = 0;
}

void show_scan_hit(const utf_scan_hit& hit, void* context)
{
    auto& out = *static_cast<scan_output*>(context);
    const bool progress_shown = out.progress_length != 0;
    clear_progress(out);
    const int digits = utf_scan_offset_digits(hit.file_size);
    std::printf("%s0x%0*" PRIx64 " ", out.prefix.c_str(), digits, static_cast<std::uint64_t>(hit.offset));
    if (hit.name != nullptr)
        std::fputs(out.escaped ? escape_utf_text(hit.name).c_str() : hit.name, stdout);
    std::printf(" rows %" PRIu32 " columns %u size 0x%08" PRIx32 " extent 0x%08" PRIx64, hit.table.rows,
                unsigned{hit.table.columns}, hit.table.table_size, static_cast<std::uint64_t>(hit.extent));
    if (hit.depth > 0)
        std::printf(" depth %d in 0x%0*" PRIx64, hit.depth, digits, static_cast<std::uint64_t>(hit.parent));
    if (hit.path != nullptr && *hit.path != '\0') {
        std::fputs(" path ", stdout);
        std::fputs(out.escaped ? escape_utf_text(hit.path).c_str() : hit.path, stdout);
    }
    std::putchar('\n');
    if (progress_shown)
        std::fflush(stdout);  // before the progress line comes back
}

void show_scan_progress(file_position scanned, file_position size, void* context)
{
    auto& out = *static_cast<scan_output*>(context);
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::now();
    if (!out.progress_wanted || now - out.started < 1s || now - out.shown_at < 100ms)
        return;
    out.shown_at = now;
    std::fflush(stdout);
    const int length = std::fprintf(stderr, "\rrowlens: scanned %" PRId64 " of %" PRId64 " MiB (%d%%)",
                                    scanned >> 20, size >> 20, static_cast<int>(100 * scanned / size));
    std::fflush(stderr);
    out.progress_length = length > 0 ? length - 1 : 0;
}

void show_scan_extraction(const command_line& line, std::FILE* stream, file_position)
{
    scan_output out;
    extract_utf_scan(stream, line.directory, line.force, show_scan_progress, &out);
    clear_progress(out);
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

// A file that cannot be read, as one result among the others.
void show_unreadable(const command_line& line, const char* path, int error, const char* failed, bool& first)
{
    const std::string text = std::string(failed) + ": " + std::strerror(error);
    if (!line.json) {
        std::printf("%s: cannot be read: %s\n", shown_name(path).c_str(), text.c_str());
        return;
    }
    if (line.what == mode::scan && !first)
        std::fputs(",\n", stdout);
    first = false;
    std::fputs("{\"file\":", stdout);
    write_utf_json_text(stdout, path);
    std::fputs(",\"error\":", stdout);
    write_utf_json_text(stdout, text.c_str());
    std::fputs(line.what == mode::scan ? "}" : "}\n", stdout);
}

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
        std::fputs("[", stdout);
    for (std::size_t i = 0; i < files; ++i) {
        const char* path = line.operands[i];
        const char* call = nullptr;
        std::FILE* stream = several ? open_input_or_null(path, call) : only;
        if (stream == nullptr) {
            show_unreadable(line, path, errno, call, first);
            failed = true;
            continue;
        }
        if (line.what == mode::check) {
            const std::string name = line.json ? path : shown_name(path);
            const utf_check_request request{line.json, line.json || several ? name.c_str() : nullptr};
            failed |= check_utf(stream, offset, stdout, request) != 0;
        } else {
            scan_output out;
            if (scan_json) {
                write_utf_scan_json_members(stream, path, first, stdout, show_scan_progress, &out);
            } else {
                out.prefix = several ? shown_name(path) + ": " : "";
                scan_utf(stream, show_scan_hit, show_scan_progress, &out);
            }
            clear_progress(out);
        }
        if (stream != stdin)
            std::fclose(stream);
    }
    if (scan_json)
        std::fputs("]\n", stdout);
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

// What each mode takes beside FILE. The banner comes first where the mode
// writes one, unless the output is JSON. A mode that takes several files
// runs through show_files, the others through run.
struct mode_entry {
    mode what;
    bool takes_offset;
    bool takes_rows;
    bool takes_json;  // and then writes no banner
    bool takes_force;
    bool repeats;     // writes a table again for each cell that names it: takes --no-expansion-limit
    bool reads_file;  // else FILE is written
    bool writes_banner;
    bool takes_files;
    void (*run)(const command_line& line, std::FILE* stream, file_position offset);
};

constexpr mode_entry modes[] = {
    {mode::listing, true, true, true, false, true, true, true, false, show_listing},
    {mode::summary, true, false, true, false, false, true, true, false, show_summary},
    {mode::scan, false, false, true, false, false, true, true, true, nullptr},
    {mode::extract, true, false, false, true, true, true, true, false, show_extraction},
    {mode::scan_extract, false, false, false, true, true, true, true, false, show_scan_extraction},
    {mode::pack, true, false, false, true, false, false, true, false, show_pack},
    {mode::check, true, false, true, false, false, true, false, true, nullptr},
    {mode::diff, true, false, true, false, true, false, false, false, show_diff},
    {mode::apply, true, false, false, false, false, true, false, false, show_apply},
    {mode::apply_csv, true, false, false, false, false, true, false, false, show_apply_csv},  // --apply-csv
    {mode::annotate, true, false, false, false, true, true, false, false, show_annotation},
    {mode::find, false, false, true, false, false, true, false, true, nullptr},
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

} // namespace

int run_rowlens(int argc, char** argv)
{
    command_line line = parse_command_line(argc, argv);
    const mode_entry* entry = nullptr;
    for (const mode_entry& candidate : modes)
        if (candidate.what == line.what)
            entry = &candidate;
    // CSV and TSV are forms of the listing's rows, as is JSON; one form at a time.
    const int forms = int{line.json} + int{line.csv} + int{line.tsv};
    const bool row_form = line.csv || line.tsv;
    const bool two_tables = line.what == mode::diff;
    if (line.operands.size() < (two_tables ? 2u : 1u) || (two_tables && line.operands.size() > 4u) ||
        (!line.key.empty() && !two_tables && line.what != mode::apply_csv) ||
        ((line.output != nullptr && line.what != mode::apply && line.what != mode::apply_csv) ||
         (line.skip_conflicts && line.what != mode::apply)) ||
        (line.append && line.what != mode::pack) ||
        (line.nested && line.what != mode::annotate) ||
        ((line.column != nullptr || line.regex) && line.what != mode::find) ||
        (line.what == mode::find && (line.pattern == nullptr) == (line.number == nullptr)) ||
        (!line.tables.empty() && (!entry->takes_offset || line.operands.size() != (two_tables ? 2u : 1u) ||
                                  line.tables.size() > (two_tables ? 2u : 1u))) ||
        (line.rows != nullptr && !entry->takes_rows) || (line.json && !entry->takes_json) ||
        (line.force && !entry->takes_force) || (line.unbounded && !entry->repeats) || forms > 1 ||
        (line.csv && line.what != mode::listing) || (line.tsv && line.what != mode::listing && line.what != mode::apply_csv) ||
        (line.safe && !row_form && line.what != mode::apply_csv) ||
        (line.lines && (!line.json || line.what != mode::listing)) ||
        (line.columns != nullptr && (line.what != mode::listing || forms == 0)))
        refuse_usage();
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
    const bool offset_given = !two_tables && entry->takes_offset && count == 2 &&
                              (!entry->takes_files || reads_as_offset(line.operands[1]));
    const std::size_t files = offset_given ? 1 : count;
    if (files > 1 && !entry->takes_files && !two_tables) {
        print_banner();
        die_in_main("several files are read by --scan and --check only");
    }
    if (entry->writes_banner && forms == 0)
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
