// Fuzz target for applying a comparison's document (--apply). One input is
// a table and a patch:
//
//   flags (1 byte) | the table's length L (2 bytes, big-endian) | L bytes of table | the patch
//
// flags bit 0: the table is written back into FILE, which holds the table
// (else packed into a new file, as --output does); bit 1: conflicts are
// skipped. A length past the input's end takes what there is, and no patch.
// Tables whose JSON form passes 64 KiB are not taken apart.
// The files are made in a scratch folder of the process's own.
//
// Whether the apply ends in a report or not: the table's stream has been
// closed or is closed here, and where nothing was to be written, nothing
// was (FILE as it was, no new file). Where the table was written: the new
// file passes the layout check and the listing's walk, or FILE keeps every
// byte past the old table's extent, zeros after the new table within it,
// and the table at its start passes the walk; and no work file is left.
#include "driver.h"
#include "rowgrid.h"
#include "util.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

struct scratch_paths {
    scratch_folder folder{"apply"};
    std::string file = (folder.root / "file.utf").string();
    std::string output = (folder.root / "new.utf").string();
};

// Nothing written: FILE as it was, no new file.
void require_untouched(const scratch_paths& s, bool write_back, const std::uint8_t* table, std::size_t size)
{
    std::string bytes;
    if (write_back)
        require(read_whole_file(s.file, bytes) && same_bytes(bytes, table, size), "FILE was changed");
    else
        require(!read_whole_file(s.output, bytes), "a new file was written");
}

// The table at the start of the bytes passes the layout check and the walk.
void require_table(const std::string& bytes)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const reports_abort never;
    require(check_utf(open_input(data, bytes.size()).get(), 0, open_output(64 * 1024).get()) == 0,
            "the new table fails the layout check");
    require(verify_utf(open_input(data, bytes.size()).get(), 0).valid == 1, "the new table is not one");
}

} // namespace

void fuzz_one_input(const std::uint8_t* data, std::size_t size)
{
    static const scratch_paths s;
    const cleared_after clearing{s.folder};
    const std::uint8_t flags = size != 0 ? data[0] : 0;
    const bool write_back = (flags & 1) != 0;
    const bool skip_conflicts = (flags & 2) != 0;
    const std::size_t head = std::min<std::size_t>(size, 3);
    const std::size_t claimed = size >= 3 ? decode_be<std::uint16_t, 2>(data + 1) : 0;
    const std::uint8_t* const table = data + head;
    const std::size_t table_size = std::min(claimed, size - head);
    const std::uint8_t* const patch = table + table_size;
    const std::size_t patch_size = size - head - table_size;

    if (!json_forms_within(open_input(table, table_size).get(), {0}, 64 * 1024))
        return;
    if (write_back)
        write_whole_file(s.file, table, table_size);
    bool closed = false;
    std::FILE* const stream = open_watched_input(table, table_size, &closed);
    const stream_ptr patch_stream = open_input(patch, patch_size);
    const stream_ptr conflicts = open_output(64 * 1024);
    utf_patch_result result{};
    try {
        result = apply_utf_patch(patch_stream.get(), "patch.json", stream, s.file.c_str(), 0,
                                 write_back ? nullptr : s.output.c_str(), skip_conflicts, conflicts.get());
    } catch (const report_thrown&) {
        if (!closed)
            std::fclose(stream);
        require_untouched(s, write_back, table, table_size);
        throw;
    }
    require(closed, "the table's stream was left open");
    const bool written = result.conflicts == 0 || skip_conflicts;
    const std::vector<std::string> left = s.folder.entries();
    if (!written) {
        require_untouched(s, write_back, table, table_size);
        require(left.size() == (write_back ? 1u : 0u), "a work file was left");
        return;
    }
    std::string bytes;
    if (!write_back) {
        require(read_whole_file(s.output, bytes), "no new file");
        require(left.size() == 1, "a work file was left");
        require_table(bytes);
        return;
    }
    require(left.size() == 1, "a work file was left");
    require(table_size >= 32, "a table written back where no header stood");
    require(read_whole_file(s.file, bytes) && bytes.size() == table_size, "FILE changed its size");
    // The write-back took the old table's extent from its header.
    const std::size_t extent = 8 + std::size_t{decode_be<std::uint32_t, 4>(table + 4)};
    require(extent <= table_size && std::memcmp(bytes.data() + extent, table + extent, table_size - extent) == 0,
            "a byte past the table's extent changed");
    const auto* written_table = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t new_extent = 8 + std::size_t{decode_be<std::uint32_t, 4>(written_table + 4)};
    require(new_extent <= extent && std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(new_extent),
                                                bytes.begin() + static_cast<std::ptrdiff_t>(extent),
                                                [](char byte) { return byte == 0; }),
            "the rest of the extent is not zero-filled");
    require_table(bytes);
}
