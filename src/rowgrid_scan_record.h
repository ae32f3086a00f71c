// What scan.json records of each table beside its place, so that a pack of
// the whole folder can tell which tables were edited and whether the archive
// still holds what was taken out: XXH3 digests, as rowgrid_digest.h writes
// them, of the table's bytes in the archive and of the files of its folder.
// Extraction and the pack compute both with these functions alone, so that
// the two sides agree by construction. Private to the library.
#ifndef ROWLENS_ROWGRID_SCAN_RECORD_H
#define ROWLENS_ROWGRID_SCAN_RECORD_H

#include "platform.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace utf_scan_record {

using rowlens_platform::held_folder;

// A table of scan.json, as extraction writes it and a pack reads it.
struct scan_entry {
    file_position offset = 0;
    std::uint64_t extent = 0;
    bool name_recorded = true;            // older lists may lack the member
    std::optional<std::string> name;      // null: the table has none
    std::string folder;                   // one name, within DIR
    std::optional<std::uint64_t> digest;  // of its extent's bytes in the archive
    std::optional<std::uint64_t> files;   // of its folder's files
};

// The list as scan.json holds it, {"tables":[...]}, one table a line, to
// out (owner names the caller in reports of the writes).
void write_scan_list(std::FILE* out, const std::vector<scan_entry>& entries, const char* owner);

// The digest of the extent bytes from offset in stream's file, as many of
// them as the file holds (a table that claims more is listed, and refused
// by a pack); none where the file cannot be read there.
std::optional<std::uint64_t> extent_digest(std::FILE* stream, file_position offset, std::uint64_t extent);

// The digest of every file below the folder `folder` of root (one safe
// name), in the order of their paths: each path, its size and its bytes;
// an entry that is neither a file nor a folder (a link, a FIFO) counts by
// its path and a mark of its own, never followed. Files are read relative
// to root's descriptor, a link on the way refused. None where the folder
// cannot be listed or a file read: the folder then counts as edited.
std::optional<std::uint64_t> folder_digest(const held_folder& root, const std::string& folder);

} // namespace utf_scan_record

#endif
