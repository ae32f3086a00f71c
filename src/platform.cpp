#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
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

int seek_position(std::FILE* stream, file_position offset, int origin)
{
#ifdef _WIN32
    return _fseeki64(stream, offset, origin);
#else
    return fseeko(stream, static_cast<off_t>(offset), origin);
#endif
}

file_position tell_position(std::FILE* stream)
{
#ifdef _WIN32
    return _ftelli64(stream);
#else
    return static_cast<file_position>(ftello(stream));
#endif
}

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

void use_stream_without_locks([[maybe_unused]] std::FILE* stream)
{
#ifdef __GLIBC__
    __fsetlocking(stream, FSETLOCKING_BYCALLER);
#endif
}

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
    return std::fwrite(bytes, 1, count, stream) == count;
}

bool operator==(const file_identity& a, const file_identity& b)
{
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

file_identity identity_of_path(const std::filesystem::path& path)
{
    file_identity id;
#ifdef _WIN32
    const HANDLE handle = CreateFileW(path.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return id;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info)) {
        id.known = true;
        id.device = info.dwVolumeSerialNumber;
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

unsigned mode_for_replacing(const std::string& path, bool& exists)
{
#ifdef _WIN32
    std::error_code error;
    exists = std::filesystem::exists(std::filesystem::path(path), error);
    return 0;
#else
    struct stat status;
    exists = ::stat(path.c_str(), &status) == 0;
    if (exists)
        return status.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
#endif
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
    std::FILE* stream = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? ::fdopen(fd, "w+b") : nullptr;
    if (stream == nullptr)
        ::close(fd);
#endif
    return stream;
}

} // namespace

std::FILE* create_new_file(const char* path, unsigned mode)
{
#ifdef _WIN32
    return update_stream(::_open(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE), mode);
#else
    return update_stream(::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600), mode);
#endif
}

bool unnamed_files_allowed = true;

std::FILE* create_unnamed_file([[maybe_unused]] const std::string& folder, [[maybe_unused]] unsigned mode)
{
#ifdef O_TMPFILE
    if (unnamed_files_allowed)
        return update_stream(::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), mode);
#endif
    errno = ENOTSUP;
    return nullptr;
}

bool link_unnamed_file([[maybe_unused]] std::FILE* stream, [[maybe_unused]] const char* path)
{
#ifdef O_TMPFILE
    const std::string self = "/proc/self/fd/" + std::to_string(::fileno(stream));
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
#else
    errno = ENOTSUP;
    return false;
#endif
}

void on_termination_signals(void (*handler)(int))
{
    for (const int signal : {SIGINT, SIGTERM
#ifdef SIGHUP
                             , SIGHUP
#endif
         })
        std::signal(signal, handler);
}

void remove_name_in_handler(const char* path)
{
#ifdef _WIN32
    std::remove(path);
#else
    ::unlink(path);
#endif
}

int copy_file_blocks([[maybe_unused]] std::FILE* from_stream, [[maybe_unused]] std::FILE* to_stream)
{
    // Where the system tells no data regions (WebAssembly's), none.
#if !defined(_WIN32) && defined(SEEK_DATA)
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
