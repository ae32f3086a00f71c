// The platform layer: what the library and the tool need of the system
// beyond the standard library. One source per system, which the build
// chooses: platform_posix.cpp (emscripten's as well) and
// platform_windows.cpp, with what both share in platform_common.cpp. Private
// to the project, in a namespace of its own, so that the library's names
// never meet a program's.
#ifndef ROWLENS_PLATFORM_H
#define ROWLENS_PLATFORM_H

#include "util.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace rowlens_platform {

// fseek/ftell over the platform's 64-bit positions; results as fseek/ftell.
int seek_position(std::FILE* stream, file_position offset, int origin);
file_position tell_position(std::FILE* stream);

// Opens path for writing in binary mode only if no file or link of that name
// exists yet (the check and the creation are one step), so that a name
// chosen for a temporary file never writes through somebody else's file.
// Null, with errno set, when it exists or cannot be made.
std::FILE* create_new_file(const char* path);

// Puts standard input, standard output and standard error in binary mode
// where the C runtime would otherwise turn each "\n" into "\r\n" (Windows),
// so that a table read from standard input, the listing and the reports are
// the same bytes on every platform. Elsewhere a no-op. Call it before
// anything is read from or written to the streams.
void use_binary_standard_streams();

// Whether the stream is a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

// A new, empty file for update in binary mode that goes when it is closed or
// the process ends: tmpfile on POSIX systems; on Windows, whose tmpfile
// writes into the root of the drive, a file in the user's temporary folder
// opened to be deleted on closing. Null, with errno set, when none can be made.
std::FILE* open_temporary_stream();

// Lets the C library skip the lock that it takes in every call on the
// stream, for a program of one thread that reads and writes the stream call
// by call (the listing makes a checked read for each value). A no-op where
// the library has no such switch.
void use_stream_without_locks(std::FILE* stream);

// Writes count bytes to the file behind stream, after what the stream's own
// buffer holds, without copying them into that buffer: for output that comes
// in large blocks already. Where the stream has no file descriptor (a memory
// stream) or the platform offers no such write (Windows), one fwrite. False
// when not every byte was taken; errno then tells why.
bool write_past_buffer(std::FILE* stream, const void* bytes, std::size_t count);

// ---- Files written in place of another ----------------------------------

// Which file a name or a stream stands for, so that a file is never read
// into itself. Unknown identities are never equal.
struct file_identity {
    bool known = false;
    std::uint64_t device = 0, inode = 0;
};
bool operator==(const file_identity& a, const file_identity& b);
// Through a link, what the link names.
file_identity identity_of_path(const std::filesystem::path& path);

// A folder held open (POSIX: its descriptor), so that the files below it
// are found from it, whatever its name comes to name meanwhile.
struct held_folder {
    std::filesystem::path path;
    int descriptor = -1;
    held_folder() = default;
    held_folder(held_folder&& other) noexcept;
    held_folder(const held_folder&) = delete;
    held_folder& operator=(const held_folder&) = delete;
    ~held_folder();
};
// False, with errno set, when the folder cannot be opened.
bool hold_folder(held_folder& folder, const std::filesystem::path& path);

// Whether a folder held stays the folder that it was when its name comes to
// name another (POSIX); where it does not (Windows), each use checks anew.
extern const bool folders_stay_held;

// Names as UTF-8 on Windows, whose paths are UTF-16; as the bytes that they
// are elsewhere.
std::string utf8_of(const std::filesystem::path& path);
std::filesystem::path path_of_utf8(const std::string& text);

// What stands at a name within a folder, a link not followed.
enum class standing { nothing, empty_folder, folder, link, other };
standing what_stands(const held_folder& parent, const std::string& name);

// The folder of that name within parent, held: made anew, or (unless fresh)
// a plain folder that stands, never a link or a junction. False, with errno
// set, otherwise.
bool make_child_folder(const held_folder& parent, const std::string& name, bool fresh, held_folder& child);
// A file of that name within parent for writing, made only where nothing of
// its name stands (a link neither). Null, with errno set, otherwise.
std::FILE* create_child_file(const held_folder& parent, const std::string& name);
// Renames within parent: an empty folder or a link at to is replaced, never
// followed. False, with errno set, when it fails.
bool rename_child(const held_folder& parent, const std::string& from, const std::string& to);
// Swaps two names within parent in one step; false where the system cannot.
bool exchange_children(const held_folder& parent, const std::string& one, const std::string& other);
// Removes a tree without entering a link or a junction, which goes alone.
void remove_tree(const std::filesystem::path& path);

// A plain file opened for reading, after its checks, or why not.
struct opened_file {
    enum { opened, failed, folder_failed, through_link, link_at_end, outside, not_regular } outcome = failed;
    int error = 0;       // when failed: errno
    std::string reason;  // when failed: the system's words
    std::FILE* stream = nullptr;
    std::uint64_t size = 0;
    file_identity id;
};
// Refused unless a regular file: opening a FIFO would wait for a writer.
opened_file open_regular_file(const std::filesystem::path& path);
// The file of a relative path below folder ('/' between its components,
// UTF-8 on Windows): a link on the way or at the end is refused, not
// followed (on Windows, one that leads outside the folder).
opened_file open_file_below(const held_folder& folder, const std::string& relative);

// ---- A file that a write replaces -----------------------------------------

// What stands at a name that a write would replace, as its descriptor shows
// it once opened (a link there is not followed).
struct target_facts {
    enum kind_t { nothing, regular, folder, character_device, block_device, fifo, socket, link, other };
    kind_t kind = nothing;
    file_identity id;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // the time of the last change, in the system's finest unit
    unsigned mode = 0;          // permission and set-id bits (POSIX)
    std::uint64_t owner = 0, group = 0;  // (POSIX)
    std::uint64_t links = 1;    // its names (hard links)
    bool writable = false;      // whether this process may write it, as its mode and owner say
};

// A target held open for reading from its checks until it is replaced, so
// that the file checked is the file copied and locked.
struct held_target {
    std::FILE* stream = nullptr;  // while a regular file stands
    target_facts facts;
    held_target() = default;
    held_target(const held_target&) = delete;
    held_target& operator=(const held_target&) = delete;
    ~held_target();
};
// Tells what stands at the name within parent and, where it is a regular
// file, opens it for reading: never waiting, so that a FIFO or a device is
// looked at and not opened for good. Nothing standing is no failure. False,
// with errno set, when what stands cannot be told.
bool open_target(const held_folder& parent, const std::string& name, held_target& target);
// The facts of the held target anew, as its descriptor shows them now.
bool restat_target(held_target& target);
// What the name within parent names now, a link not followed.
file_identity identity_at(const held_folder& parent, const std::string& name);
// Which file an open stream reads or writes; unknown without a descriptor.
file_identity identity_of_stream(std::FILE* stream);

// The advisory lock that every write of this tool takes on its target for
// its whole run (flock on POSIX, LockFileEx on Windows, there on a byte past
// any data so that readers are not kept out): waits while another holds it.
// False, with errno set, where it cannot be taken.
bool lock_target(held_target& target);

// The permission bits of a new file: what the umask leaves of 0666.
unsigned new_file_mode();

// A new file for update with the permission bits of mode, within parent:
// without a name, where the system makes such files and
// unnamed_files_allowed holds (null, errno ENOTSUP, elsewhere), or of a
// name only where nothing of it stands (a link neither).
std::FILE* create_unnamed_child(const held_folder& parent, unsigned mode);
std::FILE* create_child_for_update(const held_folder& parent, const std::string& name, unsigned mode);
extern bool unnamed_files_allowed;  // off in tests of the named fallback

// Gives the unnamed file behind stream (flushed) a name within parent;
// false, with errno set, when it cannot.
bool link_unnamed_child(std::FILE* stream, const held_folder& parent, const std::string& name);
// Gives the file behind stream that owner and group (POSIX); false, with
// errno set, where this process may not.
bool give_owner(std::FILE* stream, std::uint64_t owner, std::uint64_t group);
// Puts the file of name from in the place of the file at to, within parent,
// in one step. Windows renames no file over one held open: the replaced
// target is closed first there, which gives up its lock.
bool replace_child_file(const held_folder& parent, const std::string& from, const std::string& to,
                        held_target& replaced);
// Whether a file held open may be replaced by a rename (POSIX); where it
// may not (Windows), only the replaced target's own stream holds it, and
// replace_child_file closes that.
extern const bool open_files_can_be_replaced;
// Removes the file of that name within parent.
bool remove_child_file(const held_folder& parent, const std::string& name);

// Names that SIGINT, SIGTERM, SIGHUP and SIGXFSZ (where the system has
// them, and unless they are ignored, as under nohup) remove before they end
// the process as they would have: a file's, or a folder's
// with all that it holds, a link among it removed, never followed. Held
// without allocating, for the handler, from before the file or folder is
// made until it is put in place or removed; a few at a time. The slot, or
// -1 when the path is too long or every slot is taken.
int remove_on_termination_signal(const std::string& path, bool folder);
// The signals no longer remove the slot's name; -1 is no slot.
void keep_on_termination_signal(int slot);

// Copies every byte of from into to, from the start of both: a clone of the
// file's blocks where the file system has one, else the regions that hold
// data, holes kept. 0 where the system tells no data regions (nothing is
// copied then), -1 with errno set on failure, 1 when copied.
int copy_file_blocks(std::FILE* from, std::FILE* to);

} // namespace rowlens_platform

#endif
