// Extraction: the JSON form as table.json, and each data cell's bytes in a
// file of its own, under names taken from the table and made safe.
//
//   DIR/table.json
//   DIR/<table>/<row>/<column>.bin            a data cell's bytes
//   DIR/<table>/constant/<column>.bin         a constant data cell's, once
//   DIR/<table>/<row>/<column>/<table>/...    the cells of the table inside it
#include "rowgrid_json.h"
#include "rowgrid_text.h"

#include "util.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace utf_json {

using namespace utf_walk;

struct cell_files {
    std::string dir;
    struct level {
        std::string folder;            // the table's, relative to dir, '/'-separated
        std::vector<std::string> bases; // each column's file name without ".bin"
        std::vector<std::string> constants; // a constant data column's path, once written
        std::string cell_folder;       // the folder of the data cell whose table comes next
    };
    std::vector<level> levels = std::vector<level>(max_nesting_depth + 1);
    std::string path;  // the last cell's
    // Each cell's file, by the place and size of its bytes: a table that
    // many cells hold is walked for each, and names the same cells each
    // time, whose bytes are written once.
    std::map<std::pair<file_position, std::uint32_t>, std::string> written;
    expansion_budget* budget = nullptr;  // the JSON form's, which the files' bytes spend as well
};

namespace {

// Longer names are cut, so that a few levels of nesting stay within the
// paths that every file system takes.
constexpr std::size_t longest_name = 64;

std::string folded(const std::string& name)
{
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool ends_with_folded(const std::string& name, const char* tail)
{
    const std::size_t length = std::strlen(tail);
    return name.size() >= length && folded(name.substr(name.size() - length)) == tail;
}

// The bytes of one UTF-8 character at text[at] that a file name may hold, or 0:
// no control characters (C0, DEL, C1), none of the characters that some
// file system refuses or reads as a separator, and nothing that is not UTF-8,
// since the name also stands in table.json.
std::size_t safe_character(const unsigned char* text, std::size_t at, std::size_t length)
{
    const unsigned char lead = text[at];
    if (lead < 0x80)
        return lead < 0x20 || lead == 0x7f || std::strchr("/\\:*?\"<>|", lead) != nullptr ? 0 : 1;
    const std::size_t width = utf_text::utf8_sequence(text + at, length - at);
    // U+0080 to U+009F, the C1 controls.
    return width == 2 && lead == 0xc2 && text[at + 1] <= 0x9f ? 0 : width;
}

bool reserved_on_windows(const std::string& name)
{
    // The device names, also with an extension: "nul.txt" is the device too.
    std::string stem = folded(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    static const char* const devices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char* device : devices)
        if (stem == device)
            return true;
    if (stem.size() >= 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0)) {
        const std::string number = stem.substr(3);
        return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xc2\xb9" ||
               number == "\xc2\xb2" || number == "\xc2\xb3";
    }
    return false;
}

// A name from the table as one path component that means nothing but
// itself on POSIX and on Windows: never empty, ".", "..", a device, nor
// ending in a dot or a space.
std::string safe_name(const char* name)
{
    std::string safe;
    if (name != nullptr) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(name);
        const std::size_t length = std::strlen(name);
        for (std::size_t i = 0; i < length && safe.size() < longest_name;) {
            const std::size_t width = safe_character(bytes, i, length);
            if (width == 0) {
                safe += '_';
                ++i;
            } else {
                safe.append(name + i, width);
                i += width;
            }
        }
    }
    for (std::size_t end = safe.size(); end > 0 && (safe[end - 1] == '.' || safe[end - 1] == ' '); --end)
        safe[end - 1] = '_';
    if (safe.empty())
        safe = "_";
    if (reserved_on_windows(safe))
        safe.insert(0, "_");
    return safe;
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

void write_file(const cell_files& files, const table_walk& walk, const std::string& folder, const std::string& file,
                utf_data_cell cell)
{
    if (files.budget != nullptr && (files.budget->left -= cell.size) < 0)
        refuse_expansion();
    std::FILE* out = open_nested_output(files.dir.c_str(), folder.c_str(), '/', file.c_str(), "wb");
    if (out == nullptr) {
        const std::string text = folder + "/" + file + ": " + std::strerror(errno);
        die_message(text.c_str());
    }
    dump(walk.stream, out, walk.data_position(cell), cell.size);
    if (std::fclose(out) != 0) {
        const std::string text = folder + "/" + file + ": " + std::strerror(errno);
        die_message(text.c_str());
    }
}

// The path of the file that holds the cell's bytes, written where no cell of
// the same place and size was.
const std::string& file_for(cell_files& files, const table_walk& walk, const std::string& folder,
                            const std::string& file, utf_data_cell cell)
{
    const auto [found, first] = files.written.try_emplace({walk.data_position(cell), cell.size});
    if (first) {
        write_file(files, walk, folder, file, cell);
        found->second = folder + "/" + file;
    }
    return found->second;
}

} // namespace

void bound_table_files(cell_files& files, expansion_budget& budget) { files.budget = &budget; }

void begin_table_files(cell_files& files, const table_walk& walk)
{
    cell_files::level& level = files.levels[static_cast<std::size_t>(walk.depth)];
    std::string name = safe_name(walk.strings.at(walk.header.name_offset));
    if (walk.depth == 0) {
        if (folded(name) == "table.json")
            name += '_';
        level.folder = name;
    } else {
        level.folder = files.levels[static_cast<std::size_t>(walk.depth - 1)].cell_folder + "/" + name;
    }
    // A column's file is its base and ".bin", the folder of the table inside
    // it its base alone: no base ends in ".bin", so the two never meet.
    std::unordered_set<std::string> taken{"constant"};
    level.bases.clear();
    level.constants.assign(walk.header.columns, std::string());
    for (std::uint32_t i = 0; i < walk.header.columns; ++i) {
        std::string base = safe_name(walk.column(i).name);
        if (ends_with_folded(base, ".bin"))
            base += '_';
        level.bases.push_back(told_apart(std::move(base), i, taken));
    }
}

const std::string& write_cell_file(cell_files& files, const table_walk& walk, std::uint32_t index, std::uint32_t row,
                                   utf_data_cell cell)
{
    cell_files::level& level = files.levels[static_cast<std::size_t>(walk.depth)];
    const std::string& base = level.bases[index];
    const std::string row_folder = level.folder + "/" + std::to_string(row);
    level.cell_folder = row_folder + "/" + base;
    files.path.clear();
    if (cell.size == 0)
        return files.path;
    if (storage_class(walk.column(index).type) == class_constant) {
        std::string& written = level.constants[index];
        if (written.empty())
            written = file_for(files, walk, level.folder + "/constant", base + ".bin", cell);
        files.path = written;
        return files.path;
    }
    files.path = file_for(files, walk, row_folder, base + ".bin", cell);
    return files.path;
}

} // namespace utf_json

void extract_utf(std::FILE* stream, file_position offset, const char* dir, bool force)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path folder(dir);
    if (fs::exists(folder, error)) {
        if (!fs::is_directory(folder, error)) {
            const std::string text = std::string(dir) + ": not a directory";
            die_message(text.c_str());
        }
        if (!force && fs::directory_iterator(folder, error) != fs::directory_iterator()) {
            const std::string text = std::string(dir) + ": the directory holds files already (--force writes into it)";
            die_message(text.c_str());
        }
    } else if (!fs::create_directories(folder, error)) {
        const std::string text = std::string(dir) + ": " + error.message();
        die_message(text.c_str());
    }
    if (error) {
        const std::string text = std::string(dir) + ": " + error.message();
        die_message(text.c_str());
    }

    const std::string json_path = std::string(dir) + path_separator + "table.json";
    std::FILE* json = std::fopen(json_path.c_str(), "wb");
    if (json == nullptr) {
        const std::string text = json_path + ": " + std::strerror(errno);
        die_message(text.c_str());
    }
    utf_json::cell_files files;
    files.dir = dir;
    utf_json::json_output out;
    out.files = &files;
    utf_json::write_document(out, stream, offset, 0, utf_walk::all_rows, false, json);
    if (std::fclose(json) != 0) {
        const std::string text = json_path + ": " + std::strerror(errno);
        die_message(text.c_str());
    }
}
