// The listing's walk, for the entries that list. Private to the library.
#ifndef ROWLENS_ROWGRID_LISTING_H
#define ROWLENS_ROWGRID_LISTING_H

#include "rowgrid_walk.h"

namespace utf_walk {

// The listing of a table on standard output, each line after at least
// indent spaces, for owner, the library's function that lists it.
utf_walk_result list_table(std::FILE* stream, file_position offset, int indent, const walk_plan& plan,
                           const char* owner);

} // namespace utf_walk

#endif
