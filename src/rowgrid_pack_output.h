// The file that a pack writes, which replaces its target only once it is
// whole, so that a pack that fails or is killed leaves the target as it was.
//
// Where Linux has O_TMPFILE the file has no name while it is written, so
// that not even SIGKILL leaves one behind; it is linked beside the target
// and renamed over it at the end. Elsewhere it is FILE.pack-<random> beside
// the target, removed by a report and by SIGINT, SIGTERM and SIGHUP. A
// target that is a link is written through: its target is replaced, with
// the link kept, and an existing target keeps its permission bits.
#ifndef ROWLENS_ROWGRID_PACK_OUTPUT_H
#define ROWLENS_ROWGRID_PACK_OUTPUT_H

#include "util.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace utf_pack {

struct replacement {
    std::string target;   // the file replaced: FILE, or what FILE links to
    bool exists = false;  // whether it stands already
    std::FILE* stream = nullptr;  // for update

    replacement() = default;
    // Removes the file unless it was put in place.
    ~replacement();
    replacement(const replacement&) = delete;
    replacement& operator=(const replacement&) = delete;
};

// Makes the file for target (FILE as given). A report from then on removes
// it. Only one replacement is open at a time.
void open_replacement(replacement& out, const char* file);

// Copies the target's bytes into the replacement, which then stands at its
// start: a clone of the file's blocks where the file system has one
// (FICLONE), else a copy of the regions that hold data, holes kept.
void copy_target(replacement& out);

// Puts the whole replacement in the target's place, in one rename.
void put_in_place(replacement& out);

} // namespace utf_pack

#endif
