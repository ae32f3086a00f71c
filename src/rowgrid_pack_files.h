// The files that a document's data cells name: outside input, so nothing
// but plain files inside the document's folder is read.
#ifndef ROWLENS_ROWGRID_PACK_FILES_H
#define ROWLENS_ROWGRID_PACK_FILES_H

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace utf_pack {

// The folder of the document, which its "file" values are relative to.
struct cell_folder {
    std::string dir;
    std::filesystem::path canonical_dir;  // once a cell file is read
};

// The size of the file that a data cell names, after its checks; place is
// where the "file" value stands, for the reports.
std::uint64_t size_of_cell_file(cell_folder& folder, const std::string& relative, const std::string& place);

// The cell file opened for reading, still of the size that it had.
std::FILE* open_cell_file(const cell_folder& folder, const std::string& relative, std::uint64_t size);

} // namespace utf_pack

#endif
