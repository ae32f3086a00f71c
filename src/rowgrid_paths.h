// Names and paths that come from outside input: names from a table made into
// path components, and relative paths from table.json checked before they
// are opened. One rule for what POSIX and Windows read as more than a
// plain name serves both. Private to the library.
#ifndef ROWLENS_ROWGRID_PATHS_H
#define ROWLENS_ROWGRID_PATHS_H

#include "platform.h"

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace utf_paths {

using rowlens_platform::held_folder;

// Longer names are cut, so that a few levels of nesting stay within the
// paths that every file system takes.
constexpr std::size_t longest_name = 64;

// ASCII letters in lower case, as Windows and macOS compare names.
std::string folded(std::string_view name);

// A device on Windows, also with an extension ("nul.txt") and with spaces
// before it ("nul .txt"): CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9,
// LPT0 to LPT9 and COM or LPT with a superscript 1, 2 or 3, in any case.
bool reserved_on_windows(std::string_view component);

// A name from a table as one path component that means nothing but itself
// on POSIX and on Windows: never empty, ".", "..", a device, nor ending in a
// dot or a space. Null is the empty name.
std::string safe_name(const char* name);

// Why a relative path from outside input ('/' between its components) is
// refused, or null when it names a file below its folder and nothing else:
// no absolute path, no drive or stream, no climbing out, no device.
const char* unsafe_path(std::string_view path);

// A folder's new contents, built in a folder of their own beside it and put
// in its place only when whole, so that a failure leaves the folder as it
// was. Every folder and file below is made anew, never opened through a
// name that stands already: on POSIX each relative to its parent's
// descriptor (mkdirat, openat with O_NOFOLLOW and O_EXCL), so that a link
// planted in the tree while it is built is refused, not followed; on
// Windows each created by its whole path only where nothing of its name
// stands, and a folder that stands already refused when it is a reparse
// point (a link or a junction). SIGINT, SIGTERM and SIGHUP remove the stage
// too.
struct staged_folder {
    std::filesystem::path parent;  // where the folder and its stage stand
    std::string name;              // the folder's, within parent
    std::string stage;             // the stage's, within parent
    bool replacing = false;        // the folder stands, and is replaced
    bool placed = false;
    int signal_slot = -1;          // a termination signal removes the stage through it
    held_folder parent_held;
    // The folders of the last file made, each held: files come row by row,
    // so most share the folders of the one before.
    struct named_folder {
        std::string name;
        held_folder folder;
    };
    std::vector<named_folder> held;  // held[0] is the stage

    // Refuses (with a report) a dir that is no folder, or one that holds
    // anything or is a link unless replace is set; then makes the stage.
    staged_folder(const char* dir, bool replace);
    // Removes the stage, and what it holds, unless it was put in place.
    ~staged_folder();
    staged_folder(const staged_folder&) = delete;
    staged_folder& operator=(const staged_folder&) = delete;

    // Makes the file of a relative path ('/' between its components, each
    // a safe name) below the stage, and the folders on its way; null, with
    // errno set, when one cannot be made or a name is taken.
    std::FILE* create_file(const std::string& path);
    // Puts the stage in the folder's place; what stood there goes, and a
    // link that stood there is replaced, never followed.
    void put_in_place();
};

} // namespace utf_paths

#endif
