// The file that a pack writes, which replaces its target only once it is
// whole, so that a pack that fails or is killed leaves the target as it was.
//
// Where Linux has O_TMPFILE the file has no name while it is written, so
// that not even SIGKILL leaves one behind; it is linked beside the target
// and renamed over it at the end. Elsewhere it is FILE.pack-<random> beside
// the target, removed by a report and by SIGINT, SIGTERM, SIGHUP and
// SIGXFSZ. A target that is a link is written through: its target is
// replaced, with the link kept.
//
// Only a regular file is replaced, and only one that this user may write:
// a device, a FIFO, a socket or a folder is refused by its name before
// anything is opened for writing, as is a file with more than one name (a
// hard link), whose other names would keep the old bytes, and one with a
// set-user-ID or set-group-ID bit. The replacement keeps the target's
// permission bits, owner and group; a target whose owner or group this user
// cannot give a file is refused. Every name is made, linked and renamed
// within the target's folder as it was opened at the start, so that its
// name made to lead elsewhere meanwhile does not redirect the write.
//
// One writer at a time: the target is locked (an advisory lock, which
// every writer of this tool takes) from its checks to the rename, and a
// second writer waits for it and reads the file anew. Before the rename the
// target must still be the file copied: the same file at its name, of the
// same size and time of change, with the same bytes in each extent watched;
// otherwise nothing is written.
#ifndef ROWLENS_ROWGRID_PACK_OUTPUT_H
#define ROWLENS_ROWGRID_PACK_OUTPUT_H

#include "platform.h"
#include "util.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace utf_pack {

using rowlens_platform::held_folder;
using rowlens_platform::held_target;

struct replacement {
    std::string target;   // the file replaced: FILE, or what FILE links to
    bool exists = false;  // whether it stands already
    std::FILE* stream = nullptr;  // for update

    held_folder folder;    // the target's, held from the start
    std::string name;      // the target's within folder
    held_target original;  // the target as it stood, locked, where it exists
    // The bytes of the original that the copy depends on: an extent and its digest.
    struct watched {
        file_position offset = 0;
        std::uint64_t size = 0, digest = 0;
    };
    std::vector<watched> extents;

    replacement() = default;
    // Removes the file unless it was put in place.
    ~replacement();
    replacement(const replacement&) = delete;
    replacement& operator=(const replacement&) = delete;
};

// Makes the file for target (FILE as given), after the target's checks,
// holding the target's lock. A report from then on removes it. Only one
// replacement is open at a time.
void open_replacement(replacement& out, const char* file);

// The checks of open_replacement alone, with their reports, for a writer
// that has work to do before it writes.
void check_target_of(const char* file);

// FILE locked for a whole run that reads it before it writes it back
// (--apply FILE OFFSET), from before the read, so that a second writer
// waits for the run and not only for its write; the run's own replacement
// of FILE takes the lock over. read is the stream that the run reads FILE
// from: where another writer put a new FILE in its place meanwhile, it is
// closed and the new FILE opened in its stead. A null file takes no lock,
// nor does Windows, where a second stream open would keep the write-back's
// rename out: there a second writer waits for the write-back alone.
struct run_lock {
    held_target locked;
    run_lock(const char* file, std::FILE*& read);
    ~run_lock();
    run_lock(const run_lock&) = delete;
    run_lock& operator=(const run_lock&) = delete;
};

// Copies the target's bytes, from the file held since the checks, into the
// replacement, which then stands at its start: a clone of the file's blocks
// where the file system has one (FICLONE), else a copy of the regions that
// hold data, holes kept.
void copy_target(replacement& out);

// Notes the bytes of an extent of the target, which must be the same when
// the replacement is put in place.
void watch_extent(replacement& out, file_position offset, std::uint64_t size);

// Puts the whole replacement in the target's place, in one rename, once the
// target is found unchanged.
void put_in_place(replacement& out);

} // namespace utf_pack

#endif
