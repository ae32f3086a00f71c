// The kinds of change that a comparison tells and a patch makes, with the
// one table of their names: the comparison's document writes them, and
// applying a document reads them back.
#ifndef ROWLENS_ROWGRID_CHANGE_H
#define ROWLENS_ROWGRID_CHANGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace utf_change {

enum class change_kind : std::uint8_t {
    cell_changed,
    data_changed,
    row_deleted,
    row_inserted,
    table_name,
    column_removed,
    column_changed,
    column_added,
    row_width,
    table_removed,  // a data cell's table gives way to bytes that are none
    table_added,    // and the reverse
    column_moved,   // to another place among the columns
    other,  // a name that no kind has
};

// By the kind's value: each kind's name in the comparison's document.
inline constexpr std::array<const char*, 12> change_names = {
    "cell_changed", "data_changed", "row_deleted",   "row_inserted", "table_name",   "column_removed",
    "column_changed", "column_added", "row_width", "table_removed", "table_added", "column_moved",
};

constexpr const char* change_name(change_kind kind) { return change_names[static_cast<std::size_t>(kind)]; }

constexpr change_kind change_of(std::string_view name)
{
    for (std::size_t i = 0; i < change_names.size(); ++i)
        if (name == change_names[i])
            return static_cast<change_kind>(i);
    return change_kind::other;
}

} // namespace utf_change

#endif
