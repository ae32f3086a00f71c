// The entries of the walk: the listing, a lookup's walk and the silent check.
#include "rowgrid.h"
#include "rowgrid_listing.h"
#include "rowgrid_walk.h"

utf_walk_result analyze_utf(std::FILE* stream, file_position offset, int indent, bool list,
                            const utf_cell_key* key)
{
    using namespace utf_walk;
    // A key given together with list does not narrow the scope: it stays rows.
    if (list)
        return list_table(stream, offset, indent, {walk_scope::rows, key, 0, all_rows}, __func__);
    silent_output<false> out;
    // With no listing, indent is unused and the key alone picks the scope.
    return walk_table(out, {key != nullptr ? walk_scope::key_row : walk_scope::header, key, 0, all_rows}, stream,
                      offset, 0);
}

// Takes the rows scope, where a keyless analyze_utf without list takes header; visit and context
// travel inside the output object.
utf_walk_result verify_utf(std::FILE* stream, file_position offset, utf_table_visitor visit, void* context)
{
    using namespace utf_walk;
    silent_output<true> out;
    out.visit = visit;
    out.context = context;
    // Local and lent by pointer, so each call starts a fresh record.
    walked_tables walked;
    return walk_table(out, {walk_scope::rows, nullptr, 0, all_rows, &walked}, stream, offset, 0);
}
