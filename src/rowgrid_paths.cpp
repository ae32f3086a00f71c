#include "rowgrid_paths.h"

#include "rowgrid_text.h"

#include "util.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

using rowlens_platform::held_folder;
using rowlens_platform::hold_folder;
using rowlens_platform::folders_stay_held;
using rowlens_platform::utf8_of;
using rowlens_platform::path_of_utf8;
using rowlens_platform::standing;
using rowlens_platform::what_stands;
using rowlens_platform::make_child_folder;
using rowlens_platform::create_child_file;
using rowlens_platform::rename_child;
using rowlens_platform::exchange_children;
using rowlens_platform::remove_tree;
using rowlens_platform::remove_on_termination_signal;
using rowlens_platform::keep_on_termination_signal;

namespace utf_paths {

std::string folded(std::string_view name)
{
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool reserved_on_windows(std::string_view component)
{
    std::string stem = folded(component.substr(0, component.find('.')));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    static const char* const devices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char* device : devices)
        if (stem == device)
            return true;
    if (stem.size() < 4 || (stem.compare(0, 3, "com") != 0 && stem.compare(0, 3, "lpt") != 0))
        return false;
    const std::string_view number = std::string_view(stem).substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xc2\xb9" ||
           number == "\xc2\xb2" || number == "\xc2\xb3";
}

namespace {

// The bytes of one UTF-8 character at text[at] that a file name may hold, or 0:
// no control characters (C0, DEL, C1), none of the characters that some
// file system refuses or reads as a separator, none that shows nothing or
// reorders the name where it is shown (a right-to-left override makes
// "a\u202etxt.exe" read "aexe.txt"), and nothing that is not UTF-8, since
// the name also stands in table.json.
std::size_t safe_character(const unsigned char* text, std::size_t at, std::size_t length)
{
    const unsigned char lead = text[at];
    if (lead < 0x80)
        return lead < 0x20 || lead == 0x7f || std::strchr("/\\:*?\"<>|", lead) != nullptr ? 0 : 1;
    const std::size_t width = utf_text::utf8_sequence(text + at, length - at);
    if (width == 0)
        return 0;
    const std::uint32_t point = utf_text::code_point(text + at, width);
    return (point >= 0x80 && point <= 0x9f) || utf_text::invisible_character(point) ? 0 : width;
}

bool ends_in_dot_or_space(std::string_view name)
{
    return !name.empty() && (name.back() == '.' || name.back() == ' ');
}

} // namespace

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
    for (std::size_t end = safe.size(); ends_in_dot_or_space(std::string_view(safe).substr(0, end)); --end)
        safe[end - 1] = '_';
    if (safe.empty())
        safe = "_";
    if (reserved_on_windows(safe))
        safe.insert(0, "_");
    return safe;
}

const char* unsafe_path(std::string_view path)
{
    if (path.empty())
        return "an empty path";
    if (path.front() == '/')
        return "an absolute path";
    if (path.find('\\') != std::string_view::npos)
        return "a backslash (components are separated by '/')";
    if (path.find(':') != std::string_view::npos)
        return "a colon (a drive letter or a stream name)";
    for (const char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "a control character";
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (component.empty())
            return "an empty component";
        if (component == "." || component == "..")
            return "a \".\" or \"..\" component";
        if (ends_in_dot_or_space(component))
            return "a component that ends in a dot or a space";
        if (reserved_on_windows(component))
            return "a name that Windows reserves for a device";
        start = end + 1;
    }
    return nullptr;
}

// ---- The staged folder ------------------------------------------------------

namespace fs = std::filesystem;

namespace {

// The folder's parent and its own name, from a path as given: "." and ".."
// and a trailing separator stand for the folder that they name.
void locate(const char* dir, fs::path& parent, std::string& name)
{
    std::error_code error;
    fs::path path = fs::absolute(fs::path(dir), error).lexically_normal();
    if (error) {
        const std::string text = std::string(dir) + ": " + error.message();
        die_message(text.c_str());
    }
    if (!path.has_filename())
        path = path.parent_path();
    name = utf8_of(path.filename());
    parent = path.parent_path();
    if (name.empty()) {
        const std::string text = std::string(dir) + ": no folder of its own to put the files in";
        die_message(text.c_str());
    }
    // The folders above it are made as the user names them.
    fs::create_directories(parent, error);
    if (error) {
        const std::string text = utf8_of(parent) + ": " + error.message();
        die_message(text.c_str());
    }
}

std::string stage_name(const std::string& name)
{
    static std::random_device seed;
    std::mt19937_64 random(seed());
    std::string stage = "." + name + ".part-";
    for (int i = 0; i < 12; ++i)
        stage += "0123456789abcdef"[random() & 0xf];
    return stage;
}

} // namespace

staged_folder::staged_folder(const char* dir, bool replace)
{
    locate(dir, parent, name);
    if (!hold_folder(parent_held, parent))
        die_errno(utf8_of(parent).c_str());
    const standing found = what_stands(parent_held, name);
    const char* refusal = nullptr;
    if (found == standing::other)
        refusal = ": not a directory";
    else if (found == standing::link && !replace)
        refusal = ": a symbolic link (--force replaces it with a directory)";
    else if (found == standing::folder && !replace)
        refusal = ": the directory holds files already (--force replaces them)";
    if (refusal != nullptr) {
        const std::string text = std::string(dir) + refusal;
        die_message(text.c_str());
    }
    replacing = found == standing::link || found == standing::folder;
    // A name that somebody else took meanwhile is passed over for another.
    for (int attempt = 0;; ++attempt) {
        stage = stage_name(name);
        const std::string path = utf8_of(parent / path_of_utf8(stage));
        signal_slot = remove_on_termination_signal(path, true);
        if (signal_slot < 0) {
            const std::string text = path + ": the name is too long";
            die_message(text.c_str());
        }
        held_folder made;
        if (make_child_folder(parent_held, stage, true, made)) {
            held.push_back({stage, std::move(made)});
            break;
        }
        const int error = errno;
        keep_on_termination_signal(signal_slot);
        signal_slot = -1;
        errno = error;
        if (errno != EEXIST || attempt == 100)
            die_errno(path.c_str());
    }
}

staged_folder::~staged_folder()
{
    held.clear();
    if (!placed && !stage.empty())
        remove_tree(parent / path_of_utf8(stage));
    keep_on_termination_signal(signal_slot);
}

std::FILE* staged_folder::create_file(const std::string& path)
{
    std::vector<std::string> components;
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find('/', start);
        components.push_back(path.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    const std::string file = components.back();
    components.pop_back();
    // The folders held from the file before are kept as far as the two
    // paths agree.
    std::size_t kept = 0;
    while (folders_stay_held && kept < components.size() && kept + 1 < held.size() &&
           held[kept + 1].name == components[kept])
        ++kept;
    held.resize(kept + 1);
    for (std::size_t i = kept; i < components.size(); ++i) {
        held_folder made;
        if (!make_child_folder(held.back().folder, components[i], false, made))
            return nullptr;
        held.push_back({components[i], std::move(made)});
    }
    return create_child_file(held.back().folder, file);
}

void staged_folder::put_in_place()
{
    held.clear();
    const std::string target = utf8_of(parent / path_of_utf8(name));
    if (!replacing) {
        // Over nothing, or over an empty folder, which a rename replaces.
        if (!rename_child(parent_held, stage, name))
            die_errno(target.c_str());
        placed = true;
        keep_on_termination_signal(signal_slot);
        signal_slot = -1;
        return;
    }
    // What stood there is moved aside first and removed once the new
    // contents stand in its place: a link among it is removed, not followed.
    // One step where the system has it: the old contents then stand at the
    // stage's name.
    if (exchange_children(parent_held, stage, name)) {
        placed = true;
        remove_tree(parent / path_of_utf8(stage));
        return;
    }
    const std::string aside = stage + ".old";
    if (!rename_child(parent_held, name, aside))
        die_errno(target.c_str());
    if (!rename_child(parent_held, stage, name)) {
        const int error = errno;
        rename_child(parent_held, aside, name);
        errno = error;
        die_errno(target.c_str());
    }
    placed = true;
    remove_tree(parent / path_of_utf8(aside));
}

} // namespace utf_paths
