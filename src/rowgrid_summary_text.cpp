// The summary of a table and of every table nested in it, in the text form.
#include "rowgrid.h"

#include <cinttypes>
#include <set>

namespace {

void print_one_summary(std::FILE* stream, file_position offset, int indent, std::FILE* out, bool escaped)
{
    std::string name;
    utf_header_summary summary = read_utf_summary(stream, offset, name);
    if (escaped)
        name = escape_utf_text(name.c_str());
    summary.table_name = name.c_str();
    print_utf_summary(out, &summary, indent);
}

// The tables inside the summarized one, each once, in the walk's order.
struct nested_tables {
    std::vector<utf_table_place> places;
    std::set<file_position> seen;
};

void note_nested(file_position table, int depth, void* context)
{
    auto& nested = *static_cast<nested_tables*>(context);
    if (depth > 0 && nested.seen.insert(table).second)
        nested.places.push_back({table, depth});
}

// Noted during the walk, summarized after it: a summary's own reads would
// move the stream under the walk.
std::vector<utf_table_place> nested_places(std::FILE* stream, file_position offset)
{
    nested_tables nested;
    verify_utf(stream, offset, note_nested, &nested);
    return std::move(nested.places);
}

} // namespace

std::vector<utf_table_place> utf_table_places(std::FILE* stream, file_position offset)
{
    std::vector<utf_table_place> places{{offset, 0}};
    for (const utf_table_place& place : nested_places(stream, offset))
        places.push_back(place);
    return places;
}

void print_utf_summaries(std::FILE* stream, file_position offset, std::FILE* out, bool escaped)
{
    // The table's own summary stands before any report of the walk.
    print_one_summary(stream, offset, 0, out, escaped);
    for (const utf_table_place& place : nested_places(stream, offset)) {
        std::fprintf(out, "\nnested table at 0x%08" PRIx64 ", depth %d:\n", static_cast<std::uint64_t>(place.offset),
                     place.depth);
        print_one_summary(stream, place.offset, 4 * place.depth, out, escaped);
    }
}
