// The pack of a whole folder that --scan --extract made: DIR/scan.json read
// and every entry checked against DIR and FILE before anything is written,
// the tables whose folders are unchanged since the extraction left out, and
// each table written checked against what the archive held when it was
// taken out. The bytes are written by the single-table write-back.
#ifndef ROWLENS_ROWGRID_PACK_SCANNED_H
#define ROWLENS_ROWGRID_PACK_SCANNED_H

#include "util.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace utf_pack {

// A table that a scan found and extracted, as scan.json records it.
struct scanned_table {
    std::size_t index = 0;  // its place in scan.json's list, for reports
    file_position offset = 0;
    std::uint64_t extent = 0;
    bool name_recorded = false;
    std::optional<std::string> name;      // null: the table has none
    std::string folder;                   // one name, within DIR
    std::optional<std::uint64_t> digest;  // of its extent's bytes in the archive as extracted
    std::optional<std::uint64_t> files;   // of its folder's files as extraction wrote them
    std::optional<std::uint64_t> files_now;  // as the pack found them
};

// How a table to be written stands in the archive, before it is written.
struct scanned_write {
    const scanned_table* table = nullptr;
    std::optional<std::uint64_t> before;  // the digest of its extent's bytes
    std::optional<std::uint64_t> after;   // and once the table is written there
    std::string changed;                  // why it is not the table extracted, or empty
};

struct scanned_pack {
    std::string scan_name;                // DIR/scan.json, for reports
    std::vector<scanned_table> tables;    // in scan.json's order
    std::vector<const scanned_table*> edited;  // those whose folders changed since the extraction
    std::vector<scanned_write> writes;
};

// DIR/scan.json read and checked with DIR and FILE: a report names the entry
// refused. Then the tables whose folders changed, in file order.
scanned_pack plan_scanned_pack(const char* dir, const char* file);

// Before the tables are written into the archive's copy: how each stands there.
void note_archive_before(scanned_pack& pack, std::FILE* copy);

// After: whether any table's bytes changed. A table that the archive no
// longer held as extracted and whose bytes the write changed is refused,
// by name and position, unless force is set.
bool check_archive_after(scanned_pack& pack, std::FILE* copy, bool force);

// Once the archive holds the tables written, scan.json records their bytes
// and their folders' files as they now are, so that the next pack of the
// folder takes the archive as its own: rewritten whole, in place of the old
// list, where any record changed.
void record_scanned_pack(const scanned_pack& pack);

} // namespace utf_pack

#endif
