/*
 * Puts the C library, POSIX and Windows file calls behind one set of functions for streams,
 * folders, file identities and the replacing of files. Work inside a folder starts from a
 * held_folder: on POSIX its descriptor anchors the at-calls, on Windows its path is joined with
 * the child's name. Reading opens a file and checks from its status that it is regular; replacing
 * opens a target with its facts, writes a new file beside it and moves that over the name. Paths
 * noted in a small shared table are removed by a signal handler if the process is told to end.
 */
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#ifndef NOMINMAX  // some toolchains' headers define it already
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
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
#endif
#ifdef __GLIBC__
#include <stdio_ext.h>
#endif

// Returns 0 on success, as fseek does. Windows needs its own call because long has 32 bits there,
// so that plain fseek could not reach past 2 GiB.
int seek_position(std::FILE* stream, file_position offset, int origin)
{
#ifdef _WIN32
    return _fseeki64(stream, offset, origin);
#else
    return fseeko(stream, static_cast<off_t>(offset), origin);
#endif
}

// The counterpart of seek_position; a failure comes back as -1, so test for it before using the
// result as an offset.
file_position tell_position(std::FILE* stream)
{
#ifdef _WIN32
    return _ftelli64(stream);
#else
    return static_cast<file_position>(ftello(stream));
#endif
}

// The exclusive flag makes the test for an existing name and the creation one step, so no other
// process can slip a file in between. An existing file is left untouched and gives nullptr. A
// descriptor that gets no stream is closed here, since the caller never sees it.
std::FILE* create_new_file(const char* path)
{
#ifdef _WIN32
    const int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    std::FILE* stream = fd == -1 ? nullptr : _fdopen(fd, "wb");
    if (fd != -1 && stream == nullptr)
        _close(fd);
#else
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    std::FILE* stream = fd == -1 ? nullptr : fdopen(fd, "wb");
    if (fd != -1 && stream == nullptr)
        close(fd);
#endif
    return stream;
}

// In text mode the Windows runtime writes each "\n" as "\r\n" and takes a Ctrl-Z in the input for
// its end, which would change binary data. POSIX streams make no such difference.
void use_binary_standard_streams()
{
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

bool is_terminal(std::FILE* stream)
{
    // A stream without a descriptor (fileno -1) is no terminal.
#ifdef _WIN32
    const int descriptor = _fileno(stream);
    return descriptor >= 0 && _isatty(descriptor) != 0;
#else
    const int descriptor = fileno(stream);
    return descriptor >= 0 && isatty(descriptor) != 0;
#endif
}

std::FILE* open_temporary_stream()
{
#ifdef _WIN32
    char folder[MAX_PATH + 1];
    char path[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof folder, folder);
    // GetTempPathA returns the length it would need when the buffer is too small, hence the upper
    // bound as well as the test for 0. GetTempFileNameA, given 0, picks a unique name and creates
    // the file, so the name is taken before fopen opens it.
    if (length == 0 || length > MAX_PATH || GetTempFileNameA(folder, "rwl", 0, path) == 0) {
        errno = ENOENT;
        return nullptr;
    }
    // "D": the C runtime deletes the file when the stream is closed.
    return std::fopen(path, "w+bD");
#else
    return std::tmpfile();
#endif
}

// With glibc the stdio calls on this stream stop locking it, which makes many small reads or
// writes cheaper. From then on the caller must see to it that no two threads use the stream at
// once. Elsewhere the stream keeps its locks.
void use_stream_without_locks([[maybe_unused]] std::FILE* stream)
{
#ifdef __GLIBC__
    __fsetlocking(stream, FSETLOCKING_BYCALLER);
#endif
}

// Hands a block straight to the descriptor instead of copying it through the stream's buffer. What
// the buffer already holds must go out first, or the older bytes would land after the newer ones.
bool write_past_buffer(std::FILE* stream, const void* bytes, std::size_t count)
{
#ifndef _WIN32
    // The flush also makes the stream forget the file position it knew, so
    // that a later ftell or fseek asks the file.
    const int descriptor = fileno(stream);
    if (descriptor >= 0) {
        if (std::fflush(stream) != 0)
            return false;
        const auto* at = static_cast<const char*>(bytes);
        for (std::size_t left = count; left != 0;) {
            // A write may take fewer bytes than asked: of 10 bytes it may take 6, then at moves on
            // by 6 and the next round offers the remaining 4. An interrupted call is repeated; a
            // result of 0 counts as failure, so that the loop cannot spin without progress.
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
#endif
    // Reached on Windows, and elsewhere for a stream that has no descriptor, such as one in
    // memory.
    return std::fwrite(bytes, 1, count, stream) == count;
}

// An unknown identity equals nothing, not even another unknown one, so two files that could not be
// examined are never taken for the same file.
bool operator==(const file_identity& a, const file_identity& b)
{
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

// Follows links, so a link and the file it names give the same identity. On failure the result
// stays not known, which compares unequal to everything.
file_identity identity_of_path(const std::filesystem::path& path)
{
    file_identity id;
#ifdef _WIN32
    // An access of 0 asks for attributes only, so a file that may not be read can still be
    // identified. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
    const HANDLE handle = CreateFileW(path.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return id;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info)) {
        id.known = true;
        id.device = info.dwVolumeSerialNumber;
        // Windows gives the file index in two halves: high 1 and low 2 make 4294967298. The cast
        // comes before the shift because shifting a 32-bit value by 32 is undefined.
        id.inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    }
    CloseHandle(handle);
#else
    struct stat status;
    if (::stat(path.c_str(), &status) == 0)
        id = {true, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
#endif
    return id;
}

namespace {

// The stream for update over a new descriptor, which goes when no stream
// can be made of it.
std::FILE* update_stream(int fd, [[maybe_unused]] unsigned mode)
{
    if (fd < 0)
        return nullptr;
#ifdef _WIN32
    std::FILE* stream = ::_fdopen(fd, "w+b");
    if (stream == nullptr)
        ::_close(fd);
#else
    // The mode is set with fchmod because the mode given at creation is cut by the umask and this
    // one is not. If that fails, no stream is made, so a file with the wrong permissions is never
    // handed out.
    std::FILE* stream = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? ::fdopen(fd, "w+b") : nullptr;
    if (stream == nullptr)
        ::close(fd);
#endif
    return stream;
}

} // namespace

// While this is false, create_unnamed_child fails with ENOTSUP even where O_TMPFILE exists, just
// as on a system without it.
bool unnamed_files_allowed = true;

namespace {

// One path to remove if a signal ends the process. held is the switch: the handler reads folder
// and path only where it is nonzero, so both must be complete before it is set. The path is a
// fixed array because a handler may not allocate memory.
struct signal_removal {
    volatile std::sig_atomic_t held = 0;
    bool folder = false;
    char path[4096] = {};
};
// Shared between ordinary code and the signal handler. Four paths can be held at once; a fifth
// request gets -1 until a slot is given back.
signal_removal signal_removals[4];

#if defined(__linux__)
// Empties the folder open at descriptor, with system calls alone, which a
// signal handler may make: getdents64, unlinkat, openat, close. A link is
// removed as a name; a folder below is entered without following a link.
void empty_folder_in_handler(int folder, int depth)
{
    alignas(8) static char entries[8192];  // reread after each folder below, which reuses it
    // Rounds repeat as long as the last one removed something, since removing entries while
    // listing can make the listing skip some. A round that removes nothing ends the loop, so
    // entries that cannot be removed do not keep it going.
    for (bool removed = true; removed;) {
        removed = false;
        ::lseek(folder, 0, SEEK_SET);
        // On failure got is -1, the inner loop does not run and the function returns.
        const ssize_t got = ::getdents64(folder, entries, sizeof entries);
        for (ssize_t at = 0; at < got;) {
            unsigned short length = 0;
            // Copied out byte by byte because the buffer holds packed records of varying length,
            // not an array of dirent64 objects.
            std::memcpy(&length, entries + at + offsetof(struct dirent64, d_reclen), sizeof length);
            char name[256] = {};
            // The name takes at most the rest of its record and at most 255 bytes, and the zeroed
            // array ends it. For "abc" the record has 24 bytes and the name starts at 19, so 5
            // bytes are copied: the three letters, their terminator and one byte of padding.
            std::memcpy(name, entries + at + offsetof(struct dirent64, d_name),
                        std::min<std::size_t>(length - offsetof(struct dirent64, d_name), sizeof name - 1));
            at += length;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            if (::unlinkat(folder, name, 0) == 0) {
                removed = true;
                continue;
            }
            // On Linux, unlinkat without AT_REMOVEDIR reports EISDIR for a folder; an entry that
            // fails for another reason is passed over. The depth limit bounds the stack and the
            // descriptors used, since each level keeps one folder open.
            if (errno != EISDIR || depth > 256)
                continue;
            const int child = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child != -1) {
                empty_folder_in_handler(child, depth + 1);
                ::close(child);
            }
            // The call below has overwritten entries, so this listing cannot be continued: the
            // break leads to a fresh read if the folder went. If it did not go, removed is false
            // and the outer loop ends instead of meeting the same folder over and over.
            removed = ::unlinkat(folder, name, AT_REMOVEDIR) == 0;
            break;
        }
    }
}
#endif

void remove_in_handler(const signal_removal& removal)
{
#if defined(_WIN32)
    // The console runs the handler on a thread of its own, where any call is safe.
    if (removal.folder)
        remove_tree(path_of_utf8(removal.path));
    else
        std::remove(removal.path);
#else
    if (removal.folder) {
#if defined(__linux__)
        // O_NOFOLLOW keeps a link that has taken the folder's place from being entered. The rmdir
        // after this succeeds only on a folder that is empty by then.
        const int folder = ::open(removal.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder != -1) {
            empty_folder_in_handler(folder, 0);
            ::close(folder);
        }
#endif
        ::rmdir(removal.path);
    } else {
        ::unlink(removal.path);
    }
#endif
}

extern "C" void remove_on_signal(int signal)
{
    for (const signal_removal& removal : signal_removals)
        if (removal.held != 0)
            remove_in_handler(removal);
    // With the default action back in place, the raised signal ends the process, and the parent
    // sees it ended by that signal rather than by a normal exit.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

// Notes a path for removal by the handler and returns its slot, to be passed to
// keep_on_termination_signal once the path shall stay. It returns -1 when the path is too long or
// all slots are taken; the path is then not removed on a signal.
int remove_on_termination_signal(const std::string& path, bool folder)
{
    // A static initializer runs once, so the handlers are installed by the first call and later
    // calls only fill slots.
    static const bool handled = [] {
        for (const int signal : {SIGINT, SIGTERM
#ifdef SIGHUP
                                 , SIGHUP
#endif
#ifdef SIGXFSZ
                                 // A file past RLIMIT_FSIZE: a write then fails (EFBIG) only where it is ignored.
                                 , SIGXFSZ
#endif
             })
            // One ignored (nohup, or a shell's trap '') stays ignored.
            if (std::signal(signal, remove_on_signal) == SIG_IGN)
                std::signal(signal, SIG_IGN);
        return true;
    }();
    (void)handled;
    // The array must hold the terminator as well, so the longest path accepted has 4095 bytes.
    // Cutting a longer one would make the handler remove something else.
    if (path.size() >= sizeof signal_removals[0].path)
        return -1;
    for (std::size_t slot = 0; slot < std::size(signal_removals); ++slot) {
        signal_removal& removal = signal_removals[slot];
        if (removal.held != 0)
            continue;
        removal.folder = folder;
        std::memcpy(removal.path, path.c_str(), path.size() + 1);
        // Keeps the compiler from moving the writes to path and folder below the one to held. A
        // signal that arrives before held is set finds the slot empty; one that arrives after
        // finds it complete.
        std::atomic_signal_fence(std::memory_order_release);
        removal.held = 1;
        return static_cast<int>(slot);
    }
    return -1;
}

// Accepts the -1 of a failed remove_on_termination_signal, so callers need not test for it.
// Clearing held is enough; the old path stays in the slot until the next use overwrites it.
void keep_on_termination_signal(int slot)
{
    if (slot >= 0)
        signal_removals[slot].held = 0;
}

// Copies a whole file without writing its holes. Returns 1 when done, 0 where this way is not
// available, and -1 after a failure, when part of the data may already be written. The work is
// done on the descriptors, past the stream buffers, and lseek moves the source's file position.
// The destination should be empty: holes are skipped, not overwritten with zeros.
int copy_file_blocks([[maybe_unused]] std::FILE* from_stream, [[maybe_unused]] std::FILE* to_stream)
{
    // Where the system tells no data regions (WebAssembly's), none.
#if !defined(_WIN32) && defined(SEEK_DATA)
    const int from = ::fileno(from_stream);
    const int to = ::fileno(to_stream);
#ifdef FICLONE
    // A clone shares the source's blocks on file systems that can do so, and no data is copied at
    // all. Where it is refused, the copy by regions follows.
    if (::ioctl(to, FICLONE, from) == 0)
        return 1;
#endif
    struct stat status;
    if (::fstat(from, &status) != 0)
        return -1;
    std::vector<char> block(1 << 20);
    // Goes from one data region to the next. In a 10 MiB file whose only data lies from 4 to 5
    // MiB, the first search gives data at 4 MiB and hole at 5 MiB, that one MiB is copied, and the
    // search from 5 MiB finds nothing more.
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
            // Getting 0 bytes within a data region means that the file has become shorter
            // meanwhile, which is a failure, not an end.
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
    // Gives the copy its full length when the source ends in a hole, which no write has reached.
    return ::ftruncate(to, status.st_size) == 0 ? 1 : -1;
#else
    return 0;
#endif
}

held_folder::~held_folder()
{
#ifndef _WIN32
    if (descriptor >= 0)
        ::close(descriptor);
#endif
}

// The source is left with -1, so that only one of the two destructors closes the descriptor.
held_folder::held_folder(held_folder&& other) noexcept
    : path(std::move(other.path)), descriptor(std::exchange(other.descriptor, -1))
{
}

// The descriptor is overwritten without being closed, so pass a folder that holds none yet. On
// Windows nothing is opened and the call succeeds for any path; a missing folder shows only when
// it is used.
bool hold_folder(held_folder& folder, const std::filesystem::path& path)
{
    folder.path = path;
#ifndef _WIN32
    folder.descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return folder.descriptor >= 0;
#else
    return true;
#endif
}

namespace {

// Works on a copy of found and leaves its outcome alone, so a caller can set a more exact one,
// such as through_link, before calling. Without a reason of its own, the text is the system's for
// that error.
opened_file failure(opened_file found, int error, std::string reason = {})
{
    found.error = error;
    found.reason = reason.empty() ? std::strerror(error) : std::move(reason);
    return found;
}

#ifdef _WIN32

opened_file checked_regular(const std::filesystem::path& path, opened_file found)
{
    // The error_code overloads keep these calls from throwing. A path whose status cannot be read
    // also ends up as not_regular.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        found.outcome = opened_file::not_regular;
        return found;
    }
    found.size = std::filesystem::file_size(path, error);
    if (error)
        return failure(found, EIO, error.message());
    found.id = identity_of_path(path);
    found.stream = _wfopen(path.c_str(), L"rb");
    if (found.stream == nullptr)
        return failure(found, errno);
    found.outcome = opened_file::opened;
    return found;
}

#else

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

// Asks the open descriptor rather than the path, so that type, size and identity belong to the
// very file that will be read, even if the name is given to another file meanwhile.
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
    // The stream owns the descriptor from here on; without this the destructor would close it
    // under the stream.
    file.fd = -1;
    found.outcome = opened_file::opened;
    return found;
}

#endif

} // namespace

opened_file open_regular_file(const std::filesystem::path& path)
{
#ifdef _WIN32
    std::error_code error;
    if (std::filesystem::exists(path, error))
        return checked_regular(path, {});
    return failure({}, ENOENT);
#else
    descriptor file(::open(path.c_str(), read_flags));
    if (file.fd < 0)
        return failure({}, errno);
    return opened_regular(file);
#endif
}

// Opens a file named by a path with "/" between its parts. On POSIX no link is accepted at any
// step, and the outcome tells a link on the way from one at the end. On Windows links are resolved
// first, and the result must lie within the folder.
opened_file open_file_below(const held_folder& folder, const std::string& relative)
{
    opened_file found;
#ifdef _WIN32
    // The document's paths are UTF-8, which Windows' narrow calls would read
    // in the ANSI code page.
    namespace fs = std::filesystem;
    const fs::path full = folder.path / fs::path(std::u8string(relative.begin(), relative.end()));
    std::error_code error;
    const fs::path canonical_dir = fs::canonical(folder.path, error);
    if (error) {
        found.outcome = opened_file::folder_failed;
        return failure(found, EIO, error.message());
    }
    const fs::path target = fs::canonical(full, error);
    if (error)
        return failure(found, EIO, error.message());
    // Both paths are canonical here, so a comparison of their text is enough. From C:\doc, a
    // target C:\other\x gives ..\other\x and is outside; a target on another drive gives an empty
    // path and is outside too.
    const fs::path inside = target.lexically_relative(canonical_dir);
    if (inside.empty() || *inside.begin() == "..") {
        found.outcome = opened_file::outside;
        return found;
    }
    return checked_regular(target, found);
#else
    // Each folder on the way, then the file, opened relative to the one
    // before.
    descriptor parent(-1);
    // Starts as the caller's descriptor, which parent does not own and which therefore stays open.
    int at = folder.descriptor;
    std::size_t start = 0;
    // For "a/b/c.txt" the rounds open "a", then "b" within it, and leave start at 4, so that the
    // last open takes "c.txt". A path that begins with "/" fails in the first round, since openat
    // refuses an empty name.
    for (std::size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string component = relative.substr(start, slash - start);
        const int next = open_child_folder(at, component.c_str());
        if (next < 0) {
            // O_DIRECTORY fails on a link before O_NOFOLLOW does.
            const int error = errno;
            // The fstatat below may change errno, hence the copy taken before it.
            struct stat status;
            if (error == ELOOP ||
                (::fstatat(at, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)))
                found.outcome = opened_file::through_link;
            return failure(found, error);
        }
        // The folder before is no longer needed once the next one is open, so at most two
        // descriptors of the walk are open at a time, however deep the path.
        if (parent.fd >= 0)
            ::close(parent.fd);
        at = parent.fd = next;
    }
    // Only the last part is left, and O_NOFOLLOW turns a link there into ELOOP, which is reported
    // as link_at_end.
    descriptor file(::openat(at, relative.c_str() + start, read_flags | O_NOFOLLOW));
    if (file.fd < 0) {
        if (errno == ELOOP)
            found.outcome = opened_file::link_at_end;
        return failure(found, errno);
    }
    return opened_regular(file);
#endif
}

#ifdef _WIN32
// A held_folder is only a path here, so a folder renamed or replaced after hold_folder is looked
// up anew by each call.
const bool folders_stay_held = false;
#else
// The descriptor stays with the folder it was opened on, even if the folder is renamed or another
// takes its name.
const bool folders_stay_held = true;
#endif

// Inverse of path_of_utf8. On POSIX the bytes pass through unchanged and unchecked; on Windows the
// path is converted from its wide characters.
std::string utf8_of(const std::filesystem::path& path)
{
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
}

std::filesystem::path path_of_utf8(const std::string& text)
{
#ifdef _WIN32
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    return std::filesystem::path(text);
#endif
}

#ifdef _WIN32

namespace {

std::filesystem::path child_path(const held_folder& parent, const std::string& name)
{
    return parent.path / path_of_utf8(name);
}

} // namespace

// A link is reported as such before the question whether it leads to a folder, because a reparse
// point can carry the folder attribute as well.
standing what_stands(const held_folder& parent, const std::string& name)
{
    const std::filesystem::path path = child_path(parent, name);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return standing::nothing;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return standing::link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return standing::other;
    std::error_code error;
    // A folder that cannot be listed also yields an end iterator; the test of error keeps it from
    // passing for an empty one.
    return std::filesystem::directory_iterator(path, error) == std::filesystem::directory_iterator() && !error
               ? standing::empty_folder
               : standing::folder;
}

// With fresh, a folder that already stands is a failure; without it, a real folder is taken as it
// is, but a link to one is refused.
bool make_child_folder(const held_folder& parent, const std::string& name, bool fresh, held_folder& child)
{
    child.path = child_path(parent, name);
    if (_wmkdir(child.path.c_str()) == 0)
        return true;
    if (errno != EEXIST || fresh)
        return false;
    const DWORD attributes = GetFileAttributesW(child.path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return true;
    errno = ELOOP;
    return false;
}

namespace {

// A new file of that name within parent, opened for access: made only
// where nothing of its name stands. -1, with errno set, otherwise.
int new_child_descriptor(const held_folder& parent, const std::string& name, int access)
{
    // _O_EXCL is CREATE_NEW: it fails where any name stands, a link as well.
    return _wopen(child_path(parent, name).c_str(), access | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

} // namespace

std::FILE* create_child_file(const held_folder& parent, const std::string& name)
{
    const int descriptor = new_child_descriptor(parent, name, _O_WRONLY);
    std::FILE* stream = descriptor == -1 ? nullptr : _fdopen(descriptor, "wb");
    if (descriptor != -1 && stream == nullptr)
        _close(descriptor);
    return stream;
}

bool rename_child(const held_folder& parent, const std::string& from, const std::string& to)
{
    // MoveFileExW replaces no folder; an empty one goes first, as a POSIX
    // rename replaces it.
    RemoveDirectoryW(child_path(parent, to).c_str());
    if (MoveFileExW(child_path(parent, from).c_str(), child_path(parent, to).c_str(), 0))
        return true;
    // GetLastError is turned into errno because callers read the reason there on every platform.
    errno = GetLastError() == ERROR_ALREADY_EXISTS ? EEXIST : EACCES;
    return false;
}

bool exchange_children(const held_folder&, const std::string&, const std::string&) { return false; }

// std::filesystem's remove_all need not tell a junction from a folder.
void remove_tree(const std::filesystem::path& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DeleteFileW(path.c_str());
        return;
    }
    // A junction or link to a folder skips this block, so only the link itself is removed below
    // and the contents of its target stay.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        // The entries are gathered first, so that the folder is not changed while it is being
        // listed.
        std::vector<std::filesystem::path> entries;
        std::error_code error;
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(path, error))
            entries.push_back(entry.path());
        for (const std::filesystem::path& entry : entries)
            remove_tree(entry);
    }
    RemoveDirectoryW(path.c_str());
}

#else

standing what_stands(const held_folder& parent, const std::string& name)
{
    struct stat status;
    // Only a name that is surely absent counts as nothing; another error gives other, so that a
    // name which could not be examined is not taken for free.
    if (fstatat(parent.descriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? standing::nothing : standing::other;
    if (S_ISLNK(status.st_mode))
        return standing::link;
    if (!S_ISDIR(status.st_mode))
        return standing::other;
    const int descriptor = open_child_folder(parent.descriptor, name.c_str());
    // On success the listing owns the descriptor, and closedir closes both. The explicit close is
    // for a failed fdopendir only.
    DIR* const listing = descriptor == -1 ? nullptr : fdopendir(descriptor);
    if (listing == nullptr) {
        if (descriptor != -1)
            close(descriptor);
        // A folder that cannot be opened or listed is reported as not empty, the more careful
        // answer for a caller that may replace empty ones.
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
    // Needed for a new folder as well as for an old one: a link or file that stands under the name
    // makes mkdirat report EEXIST, and this open then refuses it.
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

// Swaps two names in one step, so that neither is missing at any moment. It needs both to exist,
// and returns false where the system or the file system cannot do it; callers need another way for
// that case.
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

#endif

// ---- A file that a write replaces -----------------------------------------

namespace {

// Each read of a target asks the file: a seek back into what a buffer holds
// would give the bytes as they were when first read.
void unbuffered(std::FILE* stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

} // namespace

// Closing the stream also gives up a lock taken by lock_target.
held_target::~held_target()
{
    if (stream != nullptr)
        std::fclose(stream);
}

// The permissions an ordinary new file would get: with a umask of 022, 0666 becomes 0644. POSIX
// tells the umask only by replacing it, so it is 0 for a moment; no other thread should be
// creating files then.
unsigned new_file_mode()
{
#ifdef _WIN32
    return 0666;
#else
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
#endif
}

#ifdef _WIN32

namespace {

HANDLE handle_of(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

// A FILETIME counts steps of 100 nanoseconds, while the POSIX branch stores nanoseconds, so
// modified serves for comparison on one platform, not across them.
std::int64_t ticks_of(const FILETIME& time)
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
}

// On success kind is set in every case, on failure it is left alone; open_target relies on this.
// For a device or pipe nothing but kind is filled in.
bool facts_of_handle(HANDLE handle, target_facts& facts)
{
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        facts.kind = target_facts::character_device;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        errno = EACCES;
        return false;
    }
    facts.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? target_facts::link
                 : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0  ? target_facts::folder
                                                                              : target_facts::regular;
    facts.id = {true, info.dwVolumeSerialNumber,
                static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    facts.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    facts.modified = ticks_of(info.ftLastWriteTime);
    facts.links = info.nNumberOfLinks;
    facts.writable = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
    return true;
}

} // namespace

// Returns true whenever it could be told what stands under the name, even if that is nothing. Only
// a regular file gets a stream, so callers must look at facts.kind before they use it.
bool open_target(const held_folder& parent, const std::string& name, held_target& target)
{
    target.facts = {};
    // The link itself, not what it names; every sharing allowed, so that
    // readers and the final rename are not kept out.
    const HANDLE handle = CreateFileW(child_path(parent, name).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return true;
        errno = EACCES;
        return false;
    }
    if (!facts_of_handle(handle, target.facts) || target.facts.kind != target_facts::regular) {
        CloseHandle(handle);
        // Tells the two cases of the test above apart: if the facts could not be read, kind is
        // still as the reset left it and the call fails; if they show something not regular, that
        // is a valid answer without a stream.
        return target.facts.kind != target_facts::nothing;
    }
    // Once this succeeds the descriptor owns the handle, and after _fdopen the stream owns both.
    // That is why each failure closes just the outermost owner.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd == -1) {
        CloseHandle(handle);
        return false;
    }
    target.stream = _fdopen(fd, "rb");
    if (target.stream == nullptr) {
        _close(fd);
        return false;
    }
    unbuffered(target.stream);
    return true;
}

bool restat_target(held_target& target) { return facts_of_handle(handle_of(target.stream), target.facts); }

file_identity identity_at(const held_folder& parent, const std::string& name)
{
    return identity_of_path(child_path(parent, name));
}

file_identity identity_of_stream(std::FILE* stream)
{
    file_identity id;
    const int fd = _fileno(stream);
    BY_HANDLE_FILE_INFORMATION info;
    if (fd >= 0 && GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info))
        id = {true, info.dwVolumeSerialNumber,
              static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    return id;
}

// Waits until the lock is free, as the POSIX version does. The stream must be open, and closing it
// releases the lock.
bool lock_target(held_target& target)
{
    // Windows' locks keep others from the bytes locked: one byte far past
    // any data is locked, which only writers of this tool ask for.
    OVERLAPPED place = {};
    place.Offset = 0xfffffffe;
    place.OffsetHigh = 0x7fffffff;
    if (LockFileEx(handle_of(target.stream), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &place))
        return true;
    errno = EACCES;
    return false;
}

std::FILE* create_unnamed_child(const held_folder&, unsigned)
{
    errno = ENOTSUP;
    return nullptr;
}

std::FILE* create_child_for_update(const held_folder& parent, const std::string& name, unsigned mode)
{
    return update_stream(new_child_descriptor(parent, name, _O_RDWR), mode);
}

bool link_unnamed_child(std::FILE*, const held_folder&, const std::string&)
{
    errno = ENOTSUP;
    return false;
}

bool give_owner(std::FILE*, std::uint64_t, std::uint64_t) { return true; }

// The open target is closed first, since here a file in use may not be replaced. Its lock goes
// with it and the stream is set to null, so finish reading the old contents before this call.
bool replace_child_file(const held_folder& parent, const std::string& from, const std::string& to,
                        held_target& replaced)
{
    if (replaced.stream != nullptr)
        std::fclose(std::exchange(replaced.stream, nullptr));
    if (MoveFileExW(child_path(parent, from).c_str(), child_path(parent, to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    errno = EACCES;
    return false;
}

const bool open_files_can_be_replaced = false;

bool remove_child_file(const held_folder& parent, const std::string& name)
{
    return DeleteFileW(child_path(parent, name).c_str()) != 0;
}

#else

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

// Leaves writable alone, because permission bits do not tell whether this process may write;
// open_target asks the system for that.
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
    // Nanoseconds since 1970 in one number: 2 seconds and 5 nanoseconds give 2000000005. The cast
    // comes before the multiplication, so that it is done in 64 bits.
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
    // These facts replace the ones read by name, as another file may have taken the name between
    // the two calls; from here on they describe the file that is open.
    take_status(status, target.facts);
    if (target.facts.kind != target_facts::regular)
        return true;
    // Asks for the effective user, whose rights decide whether a write succeeds; plain access
    // would ask for the real one.
    target.facts.writable = ::faccessat(parent.descriptor, name.c_str(), W_OK, AT_EACCESS) == 0;
    target.stream = ::fdopen(file.fd, "rb");
    if (target.stream == nullptr)
        return false;
    file.fd = -1;
    unbuffered(target.stream);
    return true;
}

// Reads the facts again from the open file, so that a caller can compare size and time with what
// it saw before. It needs a target with a stream.
bool restat_target(held_target& target)
{
    struct stat status;
    if (::fstat(::fileno(target.stream), &status) != 0)
        return false;
    // Writability was asked by name in open_target; only the descriptor is used here, so the
    // earlier answer is carried over.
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

// Compared with identity_at, this shows whether a name still leads to the file that a stream has
// open, or whether another file has replaced it.
file_identity identity_of_stream(std::FILE* stream)
{
    struct stat status;
    const int fd = ::fileno(stream);
    if (fd < 0 || ::fstat(fd, &status) != 0)
        return {};
    return {true, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// flock binds only those who also ask for the lock; other programs can still write to the file.
// The call waits as long as another holds it, and a signal that interrupts the wait only starts it
// again.
bool lock_target(held_target& target)
{
    for (;;) {
        if (::flock(::fileno(target.stream), LOCK_EX) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// The file has no name until link_unnamed_child gives it one, so if the process ends before that,
// nothing is left to clean up. A file system may refuse it, and create_child_for_update is then
// the way with a name.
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
    // AT_SYMLINK_FOLLOW is needed because the entry in /proc is a link, and the file behind it is
    // the one to be named. linkat does not replace: if the name is taken, it fails with EEXIST.
    return ::linkat(AT_FDCWD, self.c_str(), parent.descriptor, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
#else
    errno = ENOTSUP;
    return false;
#endif
}

// Changing the owner usually needs a privilege, so false is an ordinary result here that callers
// must expect.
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

// The rename swaps the file in one step: whoever opens the name gets either the old contents or
// the new. A stream on the old file stays usable, so the held target is not touched.
bool replace_child_file(const held_folder& parent, const std::string& from, const std::string& to, held_target&)
{
    return ::renameat(parent.descriptor, from.c_str(), parent.descriptor, to.c_str()) == 0;
}

const bool open_files_can_be_replaced = true;

// Without AT_REMOVEDIR a folder is refused, and a link is removed itself, not the file it names.
bool remove_child_file(const held_folder& parent, const std::string& name)
{
    return ::unlinkat(parent.descriptor, name.c_str(), 0) == 0;
}

#endif
