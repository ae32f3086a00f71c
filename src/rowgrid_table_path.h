// Tables named by their paths, as the scan names them: each table's name and
// its occurrence (NAME#N), after the path of the table that holds it in a
// data cell (OUTER/INNER). Private to the library.
#ifndef ROWLENS_ROWGRID_TABLE_PATH_H
#define ROWLENS_ROWGRID_TABLE_PATH_H

#include "util.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace utf_table_paths {

// The texts that a path gives a special meaning, each escaped with a backslash
// in a name: '/', '#', '[', '.' after a row, and the backslash itself.
void append_escaped(std::string& path, const char* name);

// The paths of the tables of one file, handed over in file order: a table
// that the scan finds at a position was found after every table before it,
// and after the table that holds it. Every segment carries its occurrence, so
// that a path written before the file's later tables are known still names
// one table alone: NAME#N is the N-th table of that name in the file (at any
// depth) for the first segment, the N-th of that name in its holder for the
// others.
struct namer {
    std::unordered_map<std::string, std::uint32_t> in_file;  // tables of each name so far
    std::map<std::pair<file_position, std::string>, std::uint32_t> in_holder;
    std::unordered_map<file_position, std::string> paths;

    // The path of the next table, empty where it has no name, or lies in a
    // table without a path. parent is -1 at depth 0.
    const std::string& next(file_position offset, const char* name, int depth, file_position parent);
};

} // namespace utf_table_paths

#endif
