// The files of a pack: the document, the files that its data cells name,
// and the target. The cell files are outside input, so nothing but plain
// files inside the document's folder is read, each opened once, without
// following a link, and read from the descriptor that was checked.
#ifndef ROWLENS_ROWGRID_PACK_FILES_H
#define ROWLENS_ROWGRID_PACK_FILES_H

#include "platform.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <string_view>

namespace utf_pack {

using rowlens_platform::file_identity;
using rowlens_platform::held_folder;

// The folder of the document, which its "file" values are relative to.
struct cell_folder {
    std::string dir;
    held_folder held;
    file_identity target;    // the file that the pack replaces, where it stands
};

// Opens DIR, where the pack reads from, and notes what the target is.
void open_cell_folder(cell_folder& folder, const char* dir, const char* target);

// The document, refused unless it is a regular file (a FIFO would hang the
// reader) and other than the target.
std::FILE* open_document(const cell_folder& folder, const std::string& json_name);

// A cell file, of a path that utf_paths::unsafe_path accepts, opened for reading after its checks, and its size; place is
// where the "file" value stands, for the reports.
// The stream is closed however the holder's scope ends, a report thrown to
// a caller that goes on included.
struct cell_file {
    std::FILE* stream = nullptr;
    std::uint64_t size = 0;

    cell_file(std::FILE* opened, std::uint64_t bytes) : stream(opened), size(bytes) {}
    cell_file(cell_file&& other) noexcept : stream(std::exchange(other.stream, nullptr)), size(other.size) {}
    cell_file& operator=(cell_file&& other) noexcept
    {
        std::swap(stream, other.stream);
        size = other.size;
        return *this;
    }
    ~cell_file()
    {
        if (stream != nullptr)
            std::fclose(stream);
    }
};
cell_file open_cell_file(const cell_folder& folder, const std::string& relative, const std::string& place);

// Run, where set, just before a table's cell files are opened and read:
// after the parse for the top table, as its object ends for a nested one.
// Tests change DIR there, as another process could at any moment.
extern std::function<void()> before_cell_files_are_read;

// Document text as a report shows it: quoted, with the terminal's escapes
// for control bytes, and a quote or a zero byte escaped.
std::string quoted_text(std::string_view text);

// A position as reports give it, and as a command line takes it: 0x2c08.
std::string hex_of(file_position position);

} // namespace utf_pack

#endif
