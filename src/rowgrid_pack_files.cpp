#include "rowgrid_pack_files.h"

#include "rowgrid.h"
#include "rowgrid_pack_model.h"

#include <cerrno>
#include <utility>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace utf_pack {

namespace {

namespace fs = std::filesystem;

// The cell file's name in reports: DIR, then the document's text escaped.
std::string shown_path(const cell_folder& folder, const std::string& relative)
{
    return folder.dir + path_separator + escape_utf_text(relative.c_str());
}

#ifndef _WIN32

file_identity identity_of(const struct stat& status)
{
    file_identity id;
    id.known = true;
    id.device = static_cast<std::uint64_t>(status.st_dev);
    id.inode = static_cast<std::uint64_t>(status.st_ino);
    return id;
}

// A descriptor that closes itself unless handed on.
struct descriptor {
    int fd = -1;
    explicit descriptor(int value) : fd(value) {}
    ~descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int release() { return std::exchange(fd, -1); }
};

// O_NONBLOCK: opening a FIFO would wait for a writer; once its descriptor
// shows a regular file, the flag means nothing.
constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

#endif

} // namespace

cell_folder::~cell_folder()
{
#ifndef _WIN32
    if (descriptor >= 0)
        ::close(descriptor);
#endif
}

void open_cell_folder(cell_folder& folder, const char* dir, const char* target)
{
    folder.dir = dir;
#ifndef _WIN32
    folder.descriptor = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.descriptor < 0)
        die_errno_in_pack(dir);
#endif
    // The target as it is written: through a link, to the link's target.
    folder.target = identity_of_path(target);
}

std::FILE* open_document(const cell_folder& folder, const std::string& json_name)
{
#ifdef _WIN32
    std::error_code error;
    if (fs::exists(fs::path(json_name), error) && !fs::is_regular_file(fs::path(json_name), error))
        die_in_pack((json_name + ": not a regular file").c_str());
    std::FILE* stream = std::fopen(json_name.c_str(), "rb");
    if (stream == nullptr)
        die_errno_in_pack(json_name.c_str());
    const file_identity id = identity_of_path(json_name);
#else
    descriptor fd(::open(json_name.c_str(), read_flags));
    if (fd.fd < 0)
        die_errno_in_pack(json_name.c_str());
    struct stat status;
    if (::fstat(fd.fd, &status) != 0)
        die_errno_in_pack(json_name.c_str());
    if (!S_ISREG(status.st_mode))
        die_in_pack((json_name + ": not a regular file").c_str());
    const file_identity id = identity_of(status);
#endif
    if (id == folder.target)
        die_in_pack((json_name + ": is the file that the pack would write; it cannot be its own source").c_str());
#ifndef _WIN32
    std::FILE* stream = ::fdopen(fd.fd, "rb");
    if (stream == nullptr)
        die_errno_in_pack(json_name.c_str());
    fd.release();
#endif
    return stream;
}

cell_file open_cell_file(const cell_folder& folder, const std::string& relative, const std::string& place)
{
    const std::string shown = shown_path(folder, relative);
    cell_file cell;
#ifdef _WIN32
    // Links may not lead out of the directory. The document's paths are
    // UTF-8, which Windows' narrow calls would read in the ANSI code page.
    const fs::path full = fs::path(folder.dir) / fs::path(std::u8string(relative.begin(), relative.end()));
    std::error_code error;
    const fs::path canonical_dir = fs::canonical(fs::path(folder.dir), error);
    if (error)
        pack_fails(place, folder.dir + ": " + error.message());
    const fs::path target = fs::canonical(full, error);
    if (error)
        pack_fails(place, shown + ": " + error.message());
    const fs::path inside = target.lexically_relative(canonical_dir);
    if (inside.empty() || *inside.begin() == "..")
        pack_fails(place, "refused: " + shown + " leads outside " + folder.dir);
    if (!fs::is_regular_file(target, error))
        pack_fails(place, shown + ": not a regular file");
    cell.size = fs::file_size(target, error);
    if (error)
        pack_fails(place, shown + ": " + error.message());
    const file_identity id = identity_of_path(full);
    cell.stream = _wfopen(full.c_str(), L"rb");
    if (cell.stream == nullptr)
        pack_fails(place, shown + ": " + std::strerror(errno));
#else
    // Each folder on the way, then the file, opened relative to the one
    // before: a link anywhere on the path is refused, not followed.
    descriptor parent(-1);
    int at = folder.descriptor;
    std::size_t start = 0;
    for (std::size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string component = relative.substr(start, slash - start);
        descriptor next(::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) {
            // O_DIRECTORY fails on a link before O_NOFOLLOW does.
            const int error = errno;
            struct stat status;
            if (error == ELOOP ||
                (::fstatat(at, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)))
                pack_fails(place, "refused: " + shown + " passes through a link, which is not followed");
            pack_fails(place, shown + ": " + std::strerror(error));
        }
        ::close(std::exchange(parent.fd, next.release()));
        at = parent.fd;
    }
    descriptor file(::openat(at, relative.c_str() + start, read_flags | O_NOFOLLOW));
    if (file.fd < 0)
        pack_fails(place, errno == ELOOP ? "refused: " + shown + " is a link, which is not followed"
                                         : shown + ": " + std::strerror(errno));
    struct stat status;
    if (::fstat(file.fd, &status) != 0)
        pack_fails(place, shown + ": " + std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        pack_fails(place, shown + ": not a regular file");
    cell.size = static_cast<std::uint64_t>(status.st_size);
    const file_identity id = identity_of(status);
#endif
    if (id == folder.target) {
        if (cell.stream != nullptr)
            std::fclose(cell.stream);
        pack_fails(place, "refused: " + shown + " is the file that the pack would write");
    }
    if (cell.size > max_32) {
        if (cell.stream != nullptr)
            std::fclose(cell.stream);
        pack_fails(place, shown + ": " + std::to_string(cell.size) + " bytes, more than a data cell's 32-bit size holds");
    }
#ifndef _WIN32
    cell.stream = ::fdopen(file.fd, "rb");
    if (cell.stream == nullptr)
        pack_fails(place, shown + ": " + std::strerror(errno));
    file.release();
#endif
    return cell;
}

std::string member_text(const std::string& key)
{
    bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
    for (const char c : key)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    return plain ? "." + key : "[" + quoted_text(key) + "]";
}

std::string quoted_text(std::string_view text)
{
    std::string shown = "\"";
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '"' && text[i] != '\0')
            continue;
        shown += escape_utf_text(std::string(text.substr(start, i - start)).c_str());
        if (i < text.size())
            shown += text[i] == '"' ? "\\\"" : "\\x00";
        start = i + 1;
    }
    return shown + "\"";
}

} // namespace utf_pack
