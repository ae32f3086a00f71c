// The platform layer on Windows (mingw-w64 and MSVC's C runtime): names as
// UTF-16 through the wide calls, folders held by their paths, handles where
// POSIX has descriptors.
#include "platform_common.h"

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <filesystem>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#ifndef NOMINMAX  // some toolchains' headers define it already
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace rowlens_platform {

// The 64-bit call is needed because long has 32 bits on Windows: plain fseek could not reach an
// offset past 2 GiB. As with fseek, 0 is success.
int seek_position(std::FILE* stream, file_position offset, int origin) { return _fseeki64(stream, offset, origin); }

file_position tell_position(std::FILE* stream) { return _ftelli64(stream); }

std::FILE* create_new_file(const char* path)
{
    // _O_EXCL together with _O_CREAT makes the open fail with EEXIST where the name already
    // stands, so no existing file is truncated.
    const int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    std::FILE* stream = fd == -1 ? nullptr : _fdopen(fd, "wb");
    // A stream owns its descriptor once _fdopen succeeds, and fclose then closes both. Only a
    // descriptor left without a stream is closed here.
    if (fd != -1 && stream == nullptr)
        _close(fd);
    return stream;
}

void use_binary_standard_streams()
{
    // In text mode the C runtime writes "\n" as "\r\n" and takes byte 0x1A on input as the end of
    // the file, either of which would corrupt table bytes.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool is_terminal(std::FILE* stream)
{
    // A stream without a descriptor (fileno -1) is no terminal.
    const int descriptor = _fileno(stream);
    return descriptor >= 0 && _isatty(descriptor) != 0;
}

std::FILE* open_temporary_stream()
{
    char folder[MAX_PATH + 1];
    char path[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof folder, folder);
    // GetTempPathA gives 0 on failure and the size it needs when the buffer is too small, so both
    // ends are tested before the folder is used. With 0 as its number, GetTempFileNameA picks a
    // free name and creates the empty file, which reserves the name until fopen reopens it.
    if (length == 0 || length > MAX_PATH || GetTempFileNameA(folder, "rwl", 0, path) == 0) {
        errno = ENOENT;
        return nullptr;
    }
    // "D": the C runtime deletes the file when the stream is closed.
    return std::fopen(path, "w+bD");
}

void use_stream_without_locks(std::FILE*) {}

bool write_past_buffer(std::FILE* stream, const void* bytes, std::size_t count)
{
    // With an item size of 1 the result counts bytes, so a short write compares unequal and gives
    // false; a count of 0 gives true.
    return std::fwrite(bytes, 1, count, stream) == count;
}

file_identity identity_of_path(const std::filesystem::path& path)
{
    file_identity id;
    // Access 0 asks for metadata only, so the file need not be readable and other openers are not
    // disturbed. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. Links are
    // followed here, so the identity is that of the file a link leads to.
    const HANDLE handle = CreateFileW(path.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return id;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info)) {
        id.known = true;
        id.device = info.dwVolumeSerialNumber;
        // The cast comes before the shift, since shifting a 32-bit value by 32 is undefined. A
        // high half of 1 and a low half of 2 give 0x100000002.
        id.inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    }
    CloseHandle(handle);
    return id;
}

namespace {

// The stream for update over a new descriptor, which goes when no stream
// can be made of it.
std::FILE* update_stream(int fd)
{
    if (fd < 0)
        return nullptr;
    std::FILE* stream = ::_fdopen(fd, "w+b");
    if (stream == nullptr)
        ::_close(fd);
    return stream;
}

constexpr int handled_signals[] = {SIGINT, SIGTERM};

} // namespace

// The span points into an array of static storage, so it stays valid for the whole run.
std::span<const int> termination_signals() { return handled_signals; }

void remove_in_signal_handler(const char* path, bool folder)
{
    // The console runs the handler on a thread of its own, where any call is safe.
    if (folder)
        remove_tree(path_of_utf8(path));
    else
        std::remove(path);
}

int copy_file_blocks(std::FILE*, std::FILE*) { return 0; }

// There is no handle to close: hold_folder and make_child_folder store nothing but a path.
held_folder::~held_folder() = default;

bool hold_folder(held_folder& folder, const std::filesystem::path& path)
{
    // The disk is not touched, so a missing folder goes unnoticed here and shows up in a later
    // call, such as the canonical step of open_file_below.
    folder.path = path;
    return true;
}

namespace {

opened_file checked_regular(const std::filesystem::path& path, opened_file found)
{
    std::error_code error;
    // The type is settled before anything is opened, so a folder or device never reaches _wfopen.
    // A query that fails also gives false and ends as not_regular.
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

} // namespace

opened_file open_regular_file(const std::filesystem::path& path)
{
    std::error_code error;
    // With an error_code, exists gives false both for a missing path and for one that cannot be
    // queried, so both come back as ENOENT.
    if (std::filesystem::exists(path, error))
        return checked_regular(path, {});
    return failure({}, ENOENT);
}

opened_file open_file_below(const held_folder& folder, const std::string& relative)
{
    opened_file found;
    // The document's paths are UTF-8, which Windows' narrow calls would read
    // in the ANSI code page.
    namespace fs = std::filesystem;
    // An absolute path in relative replaces the folder instead of extending it: D:\data joined
    // with C:\x is C:\x. The test against canonical_dir further down has to catch that.
    const fs::path full = folder.path / fs::path(std::u8string(relative.begin(), relative.end()));
    std::error_code error;
    const fs::path canonical_dir = fs::canonical(folder.path, error);
    if (error) {
        found.outcome = opened_file::folder_failed;
        return failure(found, EIO, error.message());
    }
    // Links and ".." are resolved on both sides before they are compared, since a textual test on
    // the raw path would miss a link that leads out. canonical needs the path to exist, so a
    // missing file ends here.
    const fs::path target = fs::canonical(full, error);
    if (error)
        return failure(found, EIO, error.message());
    const fs::path inside = target.lexically_relative(canonical_dir);
    // For a folder D:\a, the target D:\a\b\c gives b\c and passes, D:\x gives ..\x and is outside,
    // and a target on another drive gives an empty path. The folder itself gives ".", which passes
    // here but is then turned down by checked_regular as not regular.
    if (inside.empty() || *inside.begin() == "..") {
        found.outcome = opened_file::outside;
        return found;
    }
    return checked_regular(target, found);
}

const bool folders_stay_held = false;

std::string utf8_of(const std::filesystem::path& path)
{
    // char8_t is a type of its own, so the UTF-8 bytes are copied one by one into a plain string.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path path_of_utf8(const std::string& text)
{
    // The char8_t string selects the UTF-8 conversion: bytes C3 A9 become the one unit 00E9, where
    // code page 1252 would make two characters of them.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

namespace {

std::filesystem::path child_path(const held_folder& parent, const std::string& name)
{
    // The name should be relative: joining an absolute one drops the parent, and nothing here
    // checks for it.
    return parent.path / path_of_utf8(name);
}

} // namespace

standing what_stands(const held_folder& parent, const std::string& name)
{
    const std::filesystem::path path = child_path(parent, name);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return standing::nothing;
    // This test precedes the folder test because a junction carries both attributes and would
    // otherwise pass for a folder.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return standing::link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return standing::other;
    std::error_code error;
    // A folder that cannot be read also yields the end iterator, so the error is consulted after
    // the comparison; such a folder counts as folder, not as empty_folder.
    return std::filesystem::directory_iterator(path, error) == std::filesystem::directory_iterator() && !error
               ? standing::empty_folder
               : standing::folder;
}

bool make_child_folder(const held_folder& parent, const std::string& name, bool fresh, held_folder& child)
{
    // The path is stored before the attempt, so child names the folder even when false is
    // returned.
    child.path = child_path(parent, name);
    if (_wmkdir(child.path.c_str()) == 0)
        return true;
    // With fresh set, a name that already stands is a failure and errno stays EEXIST. Without it,
    // an existing real folder is accepted below, while a file or link there ends in ELOOP.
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

// RemoveDirectoryW refuses files and folders with contents, so its result can be ignored: whatever
// it leaves standing makes the move fail. If the move fails for another reason, an empty folder at
// the new name is already gone.
bool rename_child(const held_folder& parent, const std::string& from, const std::string& to)
{
    // MoveFileExW replaces no folder; an empty one goes first, as a POSIX
    // rename replaces it.
    RemoveDirectoryW(child_path(parent, to).c_str());
    // Flags of 0 mean that an existing name is not replaced and that a file is not copied to
    // another volume.
    if (MoveFileExW(child_path(parent, from).c_str(), child_path(parent, to).c_str(), 0))
        return true;
    errno = GetLastError() == ERROR_ALREADY_EXISTS ? EEXIST : EACCES;
    return false;
}

bool exchange_children(const held_folder&, const std::string&, const std::string&) { return false; }

// std::filesystem's remove_all need not tell a junction from a folder.
void remove_tree(const std::filesystem::path& path)
{
    // The attributes are those of the name itself, not of a link's target, which the junction test
    // below depends on.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DeleteFileW(path.c_str());
        return;
    }
    // A junction's entries belong to the folder it points to, so they are not visited;
    // RemoveDirectoryW then removes just the junction.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        // The entries are listed in full first, so nothing is deleted under a running iteration
        // and the iterator's handle is closed before the folder is removed.
        std::vector<std::filesystem::path> entries;
        std::error_code error;
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(path, error))
            entries.push_back(entry.path());
        for (const std::filesystem::path& entry : entries)
            remove_tree(entry);
    }
    RemoveDirectoryW(path.c_str());
}

// ---- A file that a write replaces -----------------------------------------

unsigned new_file_mode() { return 0666; }

namespace {

// The handle still belongs to the stream, so callers must not pass it to CloseHandle.
HANDLE handle_of(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

std::int64_t ticks_of(const FILETIME& time)
{
    // The two halves form one count of 100-nanosecond ticks since 1601; a high half of 1 and a low
    // half of 0 give 4294967296.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
}

bool facts_of_handle(HANDLE handle, target_facts& facts)
{
    // Consoles, pipes and everything else that is not on a disk share this kind, and no other fact
    // is filled in for them.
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

bool open_target(const held_folder& parent, const std::string& name, held_target& target)
{
    // The reset matters because facts_of_handle writes kind only when it succeeds, and the return
    // after a failed read tests kind.
    target.facts = {};
    // The link itself, not what it names; every sharing allowed, so that
    // readers and the final rename are not kept out.
    const HANDLE handle = CreateFileW(child_path(parent, name).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // An absent target is no failure: the call succeeds with the facts just reset and no
        // stream made.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return true;
        errno = EACCES;
        return false;
    }
    if (!facts_of_handle(handle, target.facts) || target.facts.kind != target_facts::regular) {
        CloseHandle(handle);
        // A link, folder or device is reported as success through its kind, with its handle closed
        // and no stream made.
        return target.facts.kind != target_facts::nothing;
    }
    // From here the descriptor owns the handle, so the next failure path uses _close alone; a
    // CloseHandle as well would close it twice.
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

// The stream must be open. The facts come from its handle, so they describe the file that was
// opened even if the name has since passed to another.
bool restat_target(held_target& target) { return facts_of_handle(handle_of(target.stream), target.facts); }

file_identity identity_at(const held_folder& parent, const std::string& name)
{
    // Unlike open_target, this follows a link standing at the name.
    return identity_of_path(child_path(parent, name));
}

file_identity identity_of_stream(std::FILE* stream)
{
    file_identity id;
    const int fd = _fileno(stream);
    BY_HANDLE_FILE_INFORMATION info;
    // These are the same fields that identity_of_path fills, so an open stream can be compared
    // with a name.
    if (fd >= 0 && GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info))
        id = {true, info.dwVolumeSerialNumber,
              static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    return id;
}

bool lock_target(held_target& target)
{
    // Windows' locks keep others from the bytes locked: one byte far past
    // any data is locked, which only writers of this tool ask for.
    OVERLAPPED place = {};
    place.Offset = 0xfffffffe;
    place.OffsetHigh = 0x7fffffff;
    // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until another holder lets go. The lock
    // lasts until the stream's handle is closed, as replace_child_file does.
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

// The file's mode is POSIX's: Windows keeps no permission bits to give it.
std::FILE* create_child_for_update(const held_folder& parent, const std::string& name, unsigned)
{
    // An update stream both reads and writes, hence _O_RDWR; a descriptor of -1 passes through
    // update_stream as null.
    return update_stream(new_child_descriptor(parent, name, _O_RDWR));
}

bool link_unnamed_child(std::FILE*, const held_folder&, const std::string&)
{
    errno = ENOTSUP;
    return false;
}

bool give_owner(std::FILE*, std::uint64_t, std::uint64_t) { return true; }

bool replace_child_file(const held_folder& parent, const std::string& from, const std::string& to,
                        held_target& replaced)
{
    // Windows refuses to replace a file that is open in the ordinary way, so the old one is closed
    // first, which also gives up its lock. The exchange leaves null behind, so the owner cannot
    // close the stream again; it stays closed even if the move fails.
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
    // A link at the name is deleted itself, not its target, and a folder is refused.
    return DeleteFileW(child_path(parent, name).c_str()) != 0;
}

} // namespace rowlens_platform
