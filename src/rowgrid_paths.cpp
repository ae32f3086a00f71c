#include "rowgrid_paths.h"

#include "rowgrid_text.h"

#include "util.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

enum class standing { nothing, empty_folder, folder, link, other };

// Names are kept as UTF-8 on Windows, whose paths are UTF-16, as the packer
// reads the names in table.json; as the bytes that they are elsewhere.
std::string text_of(const fs::path& path)
{
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
}

fs::path path_of(const std::string& text)
{
#ifdef _WIN32
    return fs::path(std::u8string(text.begin(), text.end()));
#else
    return fs::path(text);
#endif
}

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
    name = text_of(path.filename());
    parent = path.parent_path();
    if (name.empty()) {
        const std::string text = std::string(dir) + ": no folder of its own to put the files in";
        die_message(text.c_str());
    }
    // The folders above it are made as the user names them.
    fs::create_directories(parent, error);
    if (error) {
        const std::string text = text_of(parent) + ": " + error.message();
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

#ifdef _WIN32

fs::path path_of(const staged_folder& folder, const std::string& name) { return folder.parent / path_of(name); }

standing what_stands(const fs::path& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return standing::nothing;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return standing::link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return standing::other;
    std::error_code error;
    return fs::directory_iterator(path, error) == fs::directory_iterator() && !error ? standing::empty_folder
                                                                                        : standing::folder;
}

// A folder of that name made anew, or one that stands and is a plain folder.
bool make_folder(const fs::path& path)
{
    if (_wmkdir(path.c_str()) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return true;
    errno = ELOOP;
    return false;
}

// Removes a tree without entering a link or a junction, which goes alone:
// std::filesystem's remove_all need not tell a junction from a folder.
void remove_tree(const fs::path& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DeleteFileW(path.c_str());
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        std::vector<fs::path> entries;
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(path, error))
            entries.push_back(entry.path());
        for (const fs::path& entry : entries)
            remove_tree(entry);
    }
    RemoveDirectoryW(path.c_str());
}

bool rename_in_parent(const staged_folder& folder, const std::string& from, const std::string& to)
{
    if (MoveFileExW(path_of(folder, from).c_str(), path_of(folder, to).c_str(), 0))
        return true;
    errno = GetLastError() == ERROR_ALREADY_EXISTS ? EEXIST : EACCES;
    return false;
}

#else

standing what_stands(int parent, const std::string& name)
{
    struct stat status;
    if (fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? standing::nothing : standing::other;
    if (S_ISLNK(status.st_mode))
        return standing::link;
    if (!S_ISDIR(status.st_mode))
        return standing::other;
    const int descriptor = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* const listing = descriptor == -1 ? nullptr : fdopendir(descriptor);
    if (listing == nullptr) {
        if (descriptor != -1)
            close(descriptor);
        return standing::folder;
    }
    standing found = standing::empty_folder;
    while (const dirent* entry = readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            found = standing::folder;
            break;
        }
    closedir(listing);
    return found;
}

// The folder of that name within parent, made anew or a plain folder that
// stands (never a link), opened; -1 with errno set otherwise.
int open_subfolder(int parent, const std::string& name)
{
    if (mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
        return -1;
    return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// std::filesystem's remove_all removes a link, never what it names.
void remove_tree(const fs::path& path)
{
    std::error_code error;
    fs::remove_all(path, error);
}

bool rename_in_parent(const staged_folder& folder, const std::string& from, const std::string& to)
{
    return renameat(folder.parent_descriptor, from.c_str(), folder.parent_descriptor, to.c_str()) == 0;
}

#endif

} // namespace

staged_folder::staged_folder(const char* dir, bool replace)
{
    locate(dir, parent, name);
#ifdef _WIN32
    const standing found = what_stands(path_of(*this, name));
#else
    parent_descriptor = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_descriptor == -1)
        die_errno(text_of(parent).c_str());
    const standing found = what_stands(parent_descriptor, name);
#endif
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
#ifdef _WIN32
        if (_wmkdir(path_of(*this, stage).c_str()) == 0)
            break;
#else
        if (mkdirat(parent_descriptor, stage.c_str(), 0777) == 0) {
            const int descriptor = openat(parent_descriptor, stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (descriptor == -1)
                die_errno(text_of(parent / stage).c_str());
            held.push_back({stage, descriptor});
            break;
        }
#endif
        if (errno != EEXIST || attempt == 100)
            die_errno(text_of(parent / path_of(stage)).c_str());
    }
}

staged_folder::~staged_folder()
{
#ifndef _WIN32
    for (const open_folder& folder : held)
        close(folder.descriptor);
    if (parent_descriptor != -1)
        close(parent_descriptor);
#endif
    if (!placed && !stage.empty())
        remove_tree(parent / path_of(stage));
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
#ifdef _WIN32
    fs::path at = path_of(*this, stage);
    for (const std::string& component : components) {
        at /= path_of(component);
        if (!make_folder(at))
            return nullptr;
    }
    at /= path_of(file);
    // _O_EXCL is CREATE_NEW: it fails where any name stands, a link as well.
    const int descriptor = _wopen(at.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    std::FILE* stream = descriptor == -1 ? nullptr : _fdopen(descriptor, "wb");
    if (descriptor != -1 && stream == nullptr)
        _close(descriptor);
#else
    // The folders held from the file before are kept as far as the two
    // paths agree.
    std::size_t kept = 0;
    while (kept < components.size() && kept + 1 < held.size() && held[kept + 1].name == components[kept])
        ++kept;
    while (held.size() > kept + 1) {
        close(held.back().descriptor);
        held.pop_back();
    }
    for (std::size_t i = kept; i < components.size(); ++i) {
        const int descriptor = open_subfolder(held.back().descriptor, components[i]);
        if (descriptor == -1)
            return nullptr;
        held.push_back({components[i], descriptor});
    }
    const int descriptor = openat(held.back().descriptor, file.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    std::FILE* stream = descriptor == -1 ? nullptr : fdopen(descriptor, "wb");
    if (descriptor != -1 && stream == nullptr)
        close(descriptor);
#endif
    return stream;
}

void staged_folder::put_in_place()
{
#ifndef _WIN32
    for (const open_folder& folder : held)
        close(folder.descriptor);
    held.clear();
#endif
    const std::string target = text_of(parent / path_of(name));
    if (!replacing) {
        // Over nothing, or over an empty folder, which a rename replaces.
#ifdef _WIN32
        RemoveDirectoryW(path_of(*this, name).c_str());
#endif
        if (!rename_in_parent(*this, stage, name))
            die_errno(target.c_str());
        placed = true;
        return;
    }
    // What stood there is moved aside first and removed once the new
    // contents stand in its place: a link among it is removed, not followed.
    const std::string aside = stage + ".old";
#if defined(RENAME_EXCHANGE)
    // One step where the system has it: the old contents then stand at the
    // stage's name.
    if (renameat2(parent_descriptor, stage.c_str(), parent_descriptor, name.c_str(), RENAME_EXCHANGE) == 0) {
        placed = true;
        remove_tree(parent / stage);
        return;
    }
#endif
    if (!rename_in_parent(*this, name, aside))
        die_errno(target.c_str());
    if (!rename_in_parent(*this, stage, name)) {
        const int error = errno;
        rename_in_parent(*this, aside, name);
        errno = error;
        die_errno(target.c_str());
    }
    placed = true;
    remove_tree(parent / path_of(aside));
}

} // namespace utf_paths
