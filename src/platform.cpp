#include "platform.h"

#include <cerrno>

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
