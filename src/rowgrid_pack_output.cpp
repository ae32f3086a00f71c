#include "rowgrid_pack_output.h"

#include "rowgrid_pack_model.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#endif

namespace utf_pack {

namespace {

namespace fs = std::filesystem;

// The replacement in progress. A report ends the process through exit,
// which runs no destructor, and a signal through its handler: both remove
// a named file through what is held here, which the handler reads without
// allocating.
struct pending_file {
    std::FILE* stream = nullptr;
    char path[4096] = {};  // a name that the file has while it is written
};
pending_file pending;

void remove_pending()
{
    if (pending.stream != nullptr)
        std::fclose(pending.stream);
    if (pending.path[0] != '\0')
        std::remove(pending.path);
    pending.stream = nullptr;
    pending.path[0] = '\0';
}

extern "C" void remove_pending_on_signal(int signal)
{
    if (pending.path[0] != '\0') {
#ifdef _WIN32
        std::remove(pending.path);
#else
        ::unlink(pending.path);
#endif
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void hold_path(const std::string& path)
{
    if (path.size() >= sizeof pending.path)
        die_in_pack((path + ": the name is too long").c_str());
    std::memcpy(pending.path, path.c_str(), path.size() + 1);
}

void register_cleanup()
{
    static const bool registered = [] {
        if (std::atexit(remove_pending) != 0)
            return false;
        for (const int signal : {SIGINT, SIGTERM
#ifdef SIGHUP
                                 , SIGHUP
#endif
             })
            std::signal(signal, remove_pending_on_signal);
        return true;
    }();
    if (!registered)
        die_in_pack("atexit");
}

// A random name beside the target, so that the rename stays within one
// file system.
std::string name_beside(const std::string& target)
{
    static std::mt19937_64 names(std::random_device{}());
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".pack-%016llx", static_cast<unsigned long long>(names()));
    return target + suffix;
}

#ifndef _WIN32
// Permission bits of a new file: what the umask leaves of 0666.
mode_t new_file_mode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}
#endif

// A file of a new name beside the target, for update; it exists only once.
int create_named(const std::string& target, unsigned mode)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string path = name_beside(target);
        hold_path(path);
#ifdef _WIN32
        (void)mode;
        const int fd = ::_open(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0)
            die_errno_in_pack(path.c_str());
#endif
        if (fd >= 0)
            return fd;
        pending.path[0] = '\0';
        if (errno != EEXIST)
            die_errno_in_pack(path.c_str());
    }
    die_in_pack((target + ": no temporary name beside it is free").c_str());
}

} // namespace

replacement::~replacement() { remove_pending(); }

void open_replacement(replacement& out, const char* file)
{
    register_cleanup();
    out.target = file;
    std::error_code error;
    // Through a link, to the file that it names, as editors write.
    if (fs::is_symlink(fs::path(file), error)) {
        const fs::path resolved = fs::weakly_canonical(fs::path(file), error);
        if (error)
            die_in_pack((std::string(file) + ": " + error.message()).c_str());
        out.target = resolved.string();
    }
    unsigned mode = 0;
#ifndef _WIN32
    struct stat status;
    out.exists = ::stat(out.target.c_str(), &status) == 0;
    mode = out.exists ? status.st_mode & 07777 : new_file_mode();
#else
    out.exists = fs::exists(fs::path(out.target), error);
#endif
    int fd = -1;
#ifdef O_TMPFILE
    {
        std::string folder = fs::path(out.target).parent_path().string();
        fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0)
            die_errno_in_pack(out.target.c_str());
    }
#endif
    if (fd < 0)
        fd = create_named(out.target, mode);
#ifdef _WIN32
    pending.stream = ::_fdopen(fd, "w+b");
#else
    pending.stream = ::fdopen(fd, "w+b");
#endif
    if (pending.stream == nullptr)
        die_errno_in_pack(out.target.c_str());
    out.stream = pending.stream;
}

void copy_target(replacement& out)
{
    std::FILE* source = std::fopen(out.target.c_str(), "rb");
    if (source == nullptr)
        die_errno_in_pack(out.target.c_str());
    bool copied = false;
    // Where the system tells no data regions (WebAssembly's), the plain copy below.
#if !defined(_WIN32) && defined(SEEK_DATA)
    const int from = ::fileno(source);
    const int to = ::fileno(out.stream);
#ifdef FICLONE
    copied = ::ioctl(to, FICLONE, from) == 0;
#endif
    if (!copied) {
        // The regions that hold data, each copied whole; holes stay holes.
        struct stat status;
        if (::fstat(from, &status) != 0)
            die_errno_in_pack(out.target.c_str());
        std::vector<char> block(1 << 20);
        for (off_t at = 0; at < status.st_size;) {
#ifdef SEEK_DATA
            const off_t data = ::lseek(from, at, SEEK_DATA);
            if (data < 0)
                break;  // none past at
            off_t hole = ::lseek(from, data, SEEK_HOLE);
            if (hole < 0)
                hole = status.st_size;
#else
            const off_t data = at;
            const off_t hole = status.st_size;
#endif
            for (off_t p = data; p < hole;) {
                const ssize_t got = ::pread(from, block.data(),
                                            static_cast<std::size_t>(std::min<off_t>(hole - p, static_cast<off_t>(block.size()))), p);
                if (got <= 0)
                    die_errno_in_pack(out.target.c_str());
                for (ssize_t done = 0; done < got;) {
                    const ssize_t put = ::pwrite(to, block.data() + done, static_cast<std::size_t>(got - done), p + done);
                    if (put <= 0)
                        die_errno_in_pack(out.target.c_str());
                    done += put;
                }
                p += got;
            }
            at = hole;
        }
        if (::ftruncate(to, status.st_size) != 0)
            die_errno_in_pack(out.target.c_str());
        copied = true;
    }
#endif
    if (!copied) {
        std::vector<char> block(1 << 20);
        for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), source)) != 0;)
            put_bytes(out.stream, block.data(), static_cast<std::uint32_t>(got));
        if (std::ferror(source) != 0)
            die_stream_in_pack(source, "fread");
    }
    std::fclose(source);
    std::rewind(out.stream);
}

void put_in_place(replacement& out)
{
    std::FILE* written = pending.stream;
    pending.stream = nullptr;
    out.stream = nullptr;
    const bool flushed = std::fflush(written) == 0 && std::ferror(written) == 0;
#ifndef _WIN32
    if (pending.path[0] == '\0') {
        // A file without a name: linked beside the target first.
        const std::string path = name_beside(out.target);
        hold_path(path);
        const std::string self = "/proc/self/fd/" + std::to_string(::fileno(written));
        if (flushed && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            pending.path[0] = '\0';
            die_errno_in_pack(path.c_str());
        }
    }
#endif
    if (std::fclose(written) != 0 || !flushed)
        die_errno_in_pack(pending.path[0] != '\0' ? pending.path : out.target.c_str());
    std::error_code error;
    // Replaces an existing target in one step, on Windows too.
    fs::rename(fs::path(pending.path), fs::path(out.target), error);
    if (error)
        die_in_pack((out.target + ": " + error.message()).c_str());
    pending.path[0] = '\0';
}

} // namespace utf_pack
