// rowlens [options] FILE [OFFSET]: lists the @UTF table at OFFSET of FILE.
#include "rowgrid.h"
#include "rowlens_version.h"
#include "util.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every report of the command line names main, whichever helper holds the check.
#define die_in_main(text) die_message_at(__FILE__, __LINE__, "main", (text))
#define die_errno_in_main(what) die_errno_at(__FILE__, __LINE__, "main", (what))
#define die_stream_in_main(stream, what) die_stream_at(__FILE__, __LINE__, "main", (stream), (what))

constexpr const char* usage_report = "Incorrect program usage\n\nusage: rowlens [options] file [offset]";

// What the command line asks for. Each option of the table below sets one
// field; the mode's entry then decides which of them it takes.
enum class mode { listing, summary };

struct command_line {
    mode what = mode::listing;
    bool mode_given = false;
    bool json = false;
    const char* rows = nullptr;  // FIRST:COUNT, as given
    std::vector<const char*> operands;  // FILE [OFFSET]
};

[[noreturn]] void refuse_usage()
{
    std::puts("rowlens " ROWLENS_VERSION_TEXT "\n");
    die_in_main(usage_report);
}

void choose_mode(command_line& line, mode what)
{
    if (line.mode_given && line.what != what)
        refuse_usage();
    line.what = what;
    line.mode_given = true;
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
    {"--summary", nullptr, nullptr, "the header summary of the table, then of each table nested in it",
     [](command_line& line, const char*) { choose_mode(line, mode::summary); }},
    {"--help", "-h", nullptr, "this text on standard output", [](command_line&, const char*) { print_help(); }},
    {"--version", nullptr, nullptr, "the version on standard output",
     [](command_line&, const char*) {
         std::puts("rowlens " ROWLENS_VERSION_TEXT);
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
               "\"-\" and a digit is an offset.\n"
               "\n",
               stdout);
    for (const option_entry& option : options) {
        std::string names = option.short_name != nullptr ? option.short_name + (", " + std::string(option.name))
                                                         : option.name;
        if (option.argument != nullptr)
            names += std::string(" ") + option.argument;
        std::printf("  %-20s%s\n", names.c_str(), option.help);
    }
    std::fputs("\n"
               "Exit status: 0 after the listing, also where no table begins at OFFSET\n"
               "(the listing says so); 1 after a report on standard error: a wrong command\n"
               "line, a file that cannot be read, a malformed table.\n",
               stdout);
    std::exit(0);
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
        const option_entry* found = nullptr;
        for (const option_entry& option : options)
            for (const char* name : {option.name, option.short_name})
                if (name != nullptr && std::strlen(name) == name_length && std::strncmp(name, arg, name_length) == 0)
                    found = &option;
        if (found == nullptr)
            refuse_usage();
        const char* argument = nullptr;
        if (found->argument != nullptr) {
            if (equals != nullptr && arg[name_length] == '=')
                argument = equals + 1;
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
    std::FILE* spool = std::tmpfile();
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

std::FILE* open_input(const char* path)
{
    std::FILE* stream = nullptr;
    if (std::strcmp(path, "-") == 0) {
        stream = spool_standard_input();
    } else {
        stream = std::fopen(path, "rb");
        if (stream == nullptr)
            die_errno_in_main("fopen");
        // Only to make sure that the file can be positioned.
        if (seek_position(stream, 0, SEEK_END) != 0)
            die_errno_in_main("fseek");
        if (tell_position(stream) == -1)
            die_errno_in_main("ftell");
        std::rewind(stream);
    }
    use_stream_without_locks(stream);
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

void show_utf(std::FILE* stream, file_position offset)
{
    analyze_utf(stream, offset, 0, true, nullptr);
}

void print_summary(std::FILE* stream, file_position offset, int indent)
{
    char* strings = load_utf_string_table(stream, offset);
    const utf_header_summary summary = query_utf_summary(stream, offset, strings);
    print_utf_summary(stdout, &summary, indent);
    free_utf_string_table(strings);
}

void show_summary(std::FILE* stream, file_position offset)
{
    print_summary(stream, offset, 0);
}

// Output written with stdio's own calls reaches its end here or not at all.
void finish_output()
{
    if (std::fflush(stdout) != 0)
        die_stream_in_main(stdout, "fflush");
}

struct mode_entry {
    mode what;
    bool banner;
    void (*run)(std::FILE* stream, file_position offset);
};

constexpr mode_entry modes[] = {
    {mode::listing, true, show_utf},
    {mode::summary, true, show_summary},
};

} // namespace

int main(int argc, char** argv)
{
    use_binary_standard_streams();
    // The listing comes in blocks of 64 KiB; a larger buffer writes them in fewer system calls.
    static char output_buffer[256 * 1024];
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    use_stream_without_locks(stdout);

    const command_line line = parse_command_line(argc, argv);
    const mode_entry* entry = nullptr;
    for (const mode_entry& candidate : modes)
        if (candidate.what == line.what)
            entry = &candidate;
    if (line.operands.empty() || line.operands.size() > 2)
        refuse_usage();
    if (entry->banner)
        std::puts("rowlens " ROWLENS_VERSION_TEXT "\n");
    const file_position offset = line.operands.size() == 2 ? read_offset(line.operands[1]) : 0;
    std::FILE* stream = open_input(line.operands[0]);
    entry->run(stream, offset);
    finish_output();
    std::exit(0);
}
