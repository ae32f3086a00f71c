// The platform layer on POSIX systems: Linux, the BSDs and macOS, and
// emscripten's, which tells no data regions and has no Linux calls. Where
// a call is Linux's or the C library's own, its feature test is here.
#include "platform_common.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#ifdef __GLIBC__
#include <stdio_ext.h>
#endif

namespace rowlens_platform {

int seek_position(std::FILE* stream, file_position offset, int origin)
{
    return fseeko(stream, static_cast<off_t>(offset), origin);
}

file_position tell_position(std::FILE* stream) { return static_cast<file_position>(ftello(stream)); }

std::FILE* create_new_file(const char* path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    std::FILE* stream = fd == -1 ? nullptr : fdopen(fd, "wb");
    if (fd != -1 && stream == nullptr)
        close(fd);
    return stream;
}

void use_binary_standard_streams() {}

bool is_terminal(std::FILE* stream)
{
    // A stream without a descriptor (fileno -1) is no terminal.
    const int descriptor = fileno(stream);
    return descriptor >= 0 && isatty(descriptor) != 0;
}

std::FILE* open_temporary_stream() { return std::tmpfile(); }

void use_stream_without_locks([[maybe_unused]] std::FILE* stream)
{
#ifdef __GLIBC__
    __fsetlocking(stream, FSETLOCKING_BYCALLER);
#endif
}

bool write_past_buffer(std::FILE* stream, const void* bytes, std::size_t count)
{
    // The flush also makes the stream forget the file position it knew, so
    // that a later ftell or fseek asks the file.
    const int descriptor = fileno(stream);
    if (descriptor < 0)
        return std::fwrite(bytes, 1, count, stream) == count;
    if (std::fflush(stream) != 0)
        return false;
    const auto* at = static_cast<const char*>(bytes);
    for (std::size_t left = count; left != 0;) {
        const ssize_t written = ::write(descriptor, at, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

file_identity identity_of_path(const std::filesystem::path& path)
{
    file_identity id;
    struct stat status;
    if (::stat(path.c_str(), &status) == 0)
        id = {true, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    return id;
}

namespace {

// The stream for update over a new descriptor, which goes when no stream
// can be made of it.
std::FILE* update_stream(int fd, unsigned mode)
{
    if (fd < 0)
        return nullptr;
    std::FILE* stream = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? ::fdopen(fd, "w+b") : nullptr;
    if (stream == nullptr)
        ::close(fd);
    return stream;
}

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP
#ifdef SIGXFSZ
                                   // A file past RLIMIT_FSIZE: a write then fails (EFBIG) only where it is ignored.
                                   , SIGXFSZ
#endif
};

#if defined(__linux__)
// Empties the folder open at descriptor, with system calls alone, which a
// signal handler may make: getdents64, unlinkat, openat, close. A link is
// removed as a name; a folder below is entered without following a link.
void empty_folder_in_handler(int folder, int depth)
{
    alignas(8) static char entries[8192];  // reread after each folder below, which reuses it
    for (bool removed = true; removed;) {
        removed = false;
        ::lseek(folder, 0, SEEK_SET);
        const ssize_t got = ::getdents64(folder, entries, sizeof entries);
        for (ssize_t at = 0; at < got;) {
            unsigned short length = 0;
            std::memcpy(&length, entries + at + offsetof(struct dirent64, d_reclen), sizeof length);
            char name[256] = {};
            std::memcpy(name, entries + at + offsetof(struct dirent64, d_name),
                        std::min<std::size_t>(length - offsetof(struct dirent64, d_name), sizeof name - 1));
            at += length;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            if (::unlinkat(folder, name, 0) == 0) {
                removed = true;
                continue;
            }
            if (errno != EISDIR || depth > 256)
                continue;
            const int child = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child != -1) {
                empty_folder_in_handler(child, depth + 1);
                ::close(child);
            }
            removed = ::unlinkat(folder, name, AT_REMOVEDIR) == 0;
            break;
        }
    }
}
#endif

} // namespace

std::span<const int> termination_signals() { return handled_signals; }

void remove_in_signal_handler(const char* path, bool folder)
{
    if (!folder) {
        ::unlink(path);
        return;
    }
#if defined(__linux__)
    const int descriptor = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor != -1) {
        empty_folder_in_handler(descriptor, 0);
        ::close(descriptor);
    }
#endif
    ::rmdir(path);
}

int copy_file_blocks([[maybe_unused]] std::FILE* from_stream, [[maybe_unused]] std::FILE* to_stream)
{
    // Where the system tells no data regions (WebAssembly's), none.
#ifdef SEEK_DATA
    const int from = ::fileno(from_stream);
    const int to = ::fileno(to_stream);
#ifdef FICLONE
    if (::ioctl(to, FICLONE, from) == 0)
        return 1;
#endif
    struct stat status;
    if (::fstat(from, &status) != 0)
        return -1;
    std::vector<char> block(1 << 20);
    for (off_t at = 0; at < status.st_size;) {
        const off_t data = ::lseek(from, at, SEEK_DATA);
        if (data < 0)
            break;  // none past at
        off_t hole = ::lseek(from, data, SEEK_HOLE);
        if (hole < 0)
            hole = status.st_size;
        for (off_t p = data; p < hole;) {
            const ssize_t got = ::pread(from, block.data(),
                                        static_cast<std::size_t>(std::min<off_t>(hole - p, static_cast<off_t>(block.size()))), p);
            if (got <= 0)
                return -1;
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = ::pwrite(to, block.data() + done, static_cast<std::size_t>(got - done), p + done);
                if (put <= 0)
                    return -1;
                done += put;
            }
            p += got;
        }
        at = hole;
    }
    return ::ftruncate(to, status.st_size) == 0 ? 1 : -1;
#else
    return 0;
#endif
}

held_folder::~held_folder()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

bool hold_folder(held_folder& folder, const std::filesystem::path& path)
{
    folder.path = path;
    folder.descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return folder.descriptor >= 0;
}

namespace {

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
};

// The folder of that name within parent, opened only where it is no link:
// the one step by which both the files made and the files read go down a
// path.
int open_child_folder(int parent, const char* name)
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// O_NONBLOCK: opening a FIFO would wait for a writer; once its descriptor
// shows a regular file, the flag means nothing.
constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

opened_file opened_regular(descriptor& file)
{
    opened_file found;
    struct stat status;
    if (::fstat(file.fd, &status) != 0)
        return failure(found, errno);
    if (!S_ISREG(status.st_mode)) {
        found.outcome = opened_file::not_regular;
        return found;
    }
    found.size = static_cast<std::uint64_t>(status.st_size);
    found.id = {true, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    found.stream = ::fdopen(file.fd, "rb");
    if (found.stream == nullptr)
        return failure(found, errno);
    file.fd = -1;
    found.outcome = opened_file::opened;
    return found;
}

} // namespace

opened_file open_regular_file(const std::filesystem::path& path)
{
    descriptor file(::open(path.c_str(), read_flags));
    if (file.fd < 0)
        return failure({}, errno);
    return opened_regular(file);
}

opened_file open_file_below(const held_folder& folder, const std::string& relative)
{
    opened_file found;
    // Each folder on the way, then the file, opened relative to the one
    // before.
    descriptor parent(-1);
    int at = folder.descriptor;
    std::size_t start = 0;
    for (std::size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string component = relative.substr(start, slash - start);
        const int next = open_child_folder(at, component.c_str());
        if (next < 0) {
            // O_DIRECTORY fails on a link before O_NOFOLLOW does.
            const int error = errno;
            struct stat status;
            if (error == ELOOP ||
                (::fstatat(at, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)))
                found.outcome = opened_file::through_link;
            return failure(found, error);
        }
        if (parent.fd >= 0)
            ::close(parent.fd);
        at = parent.fd = next;
    }
    descriptor file(::openat(at, relative.c_str() + start, read_flags | O_NOFOLLOW));
    if (file.fd < 0) {
        if (errno == ELOOP)
            found.outcome = opened_file::link_at_end;
        return failure(found, errno);
    }
    return opened_regular(file);
}

const bool folders_stay_held = true;

std::string utf8_of(const std::filesystem::path& path) { return path.string(); }

std::filesystem::path path_of_utf8(const std::string& text) { return std::filesystem::path(text); }

standing what_stands(const held_folder& parent, const std::string& name)
{
    struct stat status;
    if (fstatat(parent.descriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? standing::nothing : standing::other;
    if (S_ISLNK(status.st_mode))
        return standing::link;
    if (!S_ISDIR(status.st_mode))
        return standing::other;
    const int descriptor = open_child_folder(parent.descriptor, name.c_str());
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

bool make_child_folder(const held_folder& parent, const std::string& name, bool fresh, held_folder& child)
{
    child.path = parent.path / name;
    if (mkdirat(parent.descriptor, name.c_str(), 0777) != 0 && (errno != EEXIST || fresh))
        return false;
    child.descriptor = open_child_folder(parent.descriptor, name.c_str());
    return child.descriptor >= 0;
}

namespace {

// A new file of that name within parent, opened for access with the
// permission bits that the umask leaves of permissions: made only where
// nothing of its name stands, a link neither. -1, with errno set, otherwise.
int new_child_descriptor(const held_folder& parent, const std::string& name, int access, mode_t permissions)
{
    return ::openat(parent.descriptor, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
}

} // namespace

std::FILE* create_child_file(const held_folder& parent, const std::string& name)
{
    const int descriptor = new_child_descriptor(parent, name, O_WRONLY, 0666);
    std::FILE* stream = descriptor == -1 ? nullptr : fdopen(descriptor, "wb");
    if (descriptor != -1 && stream == nullptr)
        close(descriptor);
    return stream;
}

bool rename_child(const held_folder& parent, const std::string& from, const std::string& to)
{
    return renameat(parent.descriptor, from.c_str(), parent.descriptor, to.c_str()) == 0;
}

bool exchange_children([[maybe_unused]] const held_folder& parent, [[maybe_unused]] const std::string& one,
                       [[maybe_unused]] const std::string& other)
{
#if defined(RENAME_EXCHANGE)
    return renameat2(parent.descriptor, one.c_str(), parent.descriptor, other.c_str(), RENAME_EXCHANGE) == 0;
#else
    return false;
#endif
}

// std::filesystem's remove_all removes a link, never what it names.
void remove_tree(const std::filesystem::path& path)
{
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

// ---- A file that a write replaces -----------------------------------------

unsigned new_file_mode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

namespace {

target_facts::kind_t kind_of(mode_t mode)
{
    return S_ISREG(mode)    ? target_facts::regular
           : S_ISDIR(mode)  ? target_facts::folder
           : S_ISCHR(mode)  ? target_facts::character_device
           : S_ISBLK(mode)  ? target_facts::block_device
           : S_ISFIFO(mode) ? target_facts::fifo
           : S_ISSOCK(mode) ? target_facts::socket
           : S_ISLNK(mode)  ? target_facts::link
                            : target_facts::other;
}

void take_status(const struct stat& status, target_facts& facts)
{
    facts.kind = kind_of(status.st_mode);
    facts.id = {true, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    facts.size = static_cast<std::uint64_t>(status.st_size);
#ifdef __APPLE__
    const struct timespec& modified = status.st_mtimespec;
#else
    const struct timespec& modified = status.st_mtim;
#endif
    facts.modified = static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec;
    facts.mode = status.st_mode & 07777;
    facts.owner = status.st_uid;
    facts.group = status.st_gid;
    facts.links = static_cast<std::uint64_t>(status.st_nlink);
}

} // namespace

bool open_target(const held_folder& parent, const std::string& name, held_target& target)
{
    target.facts = {};
    struct stat status;
    // A socket cannot be opened at all: what stands is told from its name first.
    if (::fstatat(parent.descriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    take_status(status, target.facts);
    if (target.facts.kind != target_facts::regular)
        return true;
    // O_NONBLOCK: a FIFO put in its place meanwhile is not waited on, and
    // the descriptor's own status decides.
    descriptor file(::openat(parent.descriptor, name.c_str(), read_flags | O_NOFOLLOW));
    if (file.fd < 0)
        return false;
    if (::fstat(file.fd, &status) != 0)
        return false;
    take_status(status, target.facts);
    if (target.facts.kind != target_facts::regular)
        return true;
    target.facts.writable = ::faccessat(parent.descriptor, name.c_str(), W_OK, AT_EACCESS) == 0;
    target.stream = ::fdopen(file.fd, "rb");
    if (target.stream == nullptr)
        return false;
    file.fd = -1;
    unbuffered(target.stream);
    return true;
}

bool restat_target(held_target& target)
{
    struct stat status;
    if (::fstat(::fileno(target.stream), &status) != 0)
        return false;
    const bool writable = target.facts.writable;
    take_status(status, target.facts);
    target.facts.writable = writable;
    return true;
}

file_identity identity_at(const held_folder& parent, const std::string& name)
{
    struct stat status;
    if (::fstatat(parent.descriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return {};
    return {true, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

file_identity identity_of_stream(std::FILE* stream)
{
    struct stat status;
    const int fd = ::fileno(stream);
    if (fd < 0 || ::fstat(fd, &status) != 0)
        return {};
    return {true, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool lock_target(held_target& target)
{
    for (;;) {
        if (::flock(::fileno(target.stream), LOCK_EX) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

std::FILE* create_unnamed_child([[maybe_unused]] const held_folder& parent, [[maybe_unused]] unsigned mode)
{
#ifdef O_TMPFILE
    if (unnamed_files_allowed)
        return update_stream(::openat(parent.descriptor, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), mode);
#endif
    errno = ENOTSUP;
    return nullptr;
}

std::FILE* create_child_for_update(const held_folder& parent, const std::string& name, unsigned mode)
{
    // 0600 until update_stream gives it mode, which the umask does not cut.
    return update_stream(new_child_descriptor(parent, name, O_RDWR, 0600), mode);
}

bool link_unnamed_child([[maybe_unused]] std::FILE* stream, [[maybe_unused]] const held_folder& parent,
                        [[maybe_unused]] const std::string& name)
{
#ifdef O_TMPFILE
    // AT_EMPTY_PATH would need a privilege; /proc names the descriptor's file.
    const std::string self = "/proc/self/fd/" + std::to_string(::fileno(stream));
    return ::linkat(AT_FDCWD, self.c_str(), parent.descriptor, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
#else
    errno = ENOTSUP;
    return false;
#endif
}

bool give_owner(std::FILE* stream, std::uint64_t owner, std::uint64_t group)
{
    // Only where they differ: a file system without owners takes no fchown at all.
    struct stat status;
    if (::fstat(::fileno(stream), &status) != 0)
        return false;
    if (status.st_uid == owner && status.st_gid == group)
        return true;
    return ::fchown(::fileno(stream), static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0;
}

bool replace_child_file(const held_folder& parent, const std::string& from, const std::string& to, held_target&)
{
    return ::renameat(parent.descriptor, from.c_str(), parent.descriptor, to.c_str()) == 0;
}

const bool open_files_can_be_replaced = true;

bool remove_child_file(const held_folder& parent, const std::string& name)
{
    return ::unlinkat(parent.descriptor, name.c_str(), 0) == 0;
}

} // namespace rowlens_platform
