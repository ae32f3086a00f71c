// The comparison of two tables. Both are walked side by side, a row of each
// at a time, by walks whose output only keeps the cells that the walk hands
// it; the cells are compared, and the changes written for people (a summary
// of the tables changed, then each change) or as one JSON document.
#include "platform.h"
#include "rowgrid_change.h"
#include "rowgrid_diff_model.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using rowlens_platform::seek_position;
using rowlens_platform::tell_position;
using rowlens_platform::open_temporary_stream;

#define die_in_diff(text) die_message_at("rowgrid", __LINE__, "diff_utf", (text))

namespace utf_diff {
namespace {

using utf_change::change_kind;
using utf_change::change_name;

// ---- The comparison ---------------------------------------------------------------

void diff_table(diff_run& run, side& a, side& b);

// Compares the bytes of two data cells that hold no table.
void diff_bytes(diff_run& run, const side& outer_a, const cell& a, const side& outer_b, const cell& b)
{
    std::FILE* stream_a = outer_a.walk.stream;
    std::FILE* stream_b = outer_b.walk.stream;
    constexpr std::uint32_t chunk = 64 * 1024;
    std::vector<unsigned char> bytes_a(chunk), bytes_b(chunk);
    const std::uint32_t common = std::min(a.data.size, b.data.size);
    std::uint64_t differs_at = common;
    for (std::uint32_t done = 0; done < common && differs_at == common;) {
        const std::uint32_t count = std::min(chunk, common - done);
        get_bytes_seek(a.position + done, stream_a, bytes_a.data(), count);
        get_bytes_seek(b.position + done, stream_b, bytes_b.data(), count);
        const auto end_a = bytes_a.begin() + static_cast<std::ptrdiff_t>(count);
        const auto mismatch = std::mismatch(bytes_a.begin(), end_a, bytes_b.begin());
        if (mismatch.first != end_a)
            differs_at = done + static_cast<std::uint64_t>(mismatch.first - bytes_a.begin());
        done += count;
    }
    if (differs_at == common && a.data.size == b.data.size)
        return;
    change_facts change{change_name(change_kind::data_changed), sort::change, of_blob(outer_a, a), of_blob(outer_b, b)};
    change.has_offset = true;
    change.offset = differs_at;
    change.text = "bytes differ";
    tell(run, change);
}

// Compares two data cells: the tables they hold, or their bytes.
void diff_data(diff_run& run, const side& outer_a, const cell& a, const side& outer_b, const cell& b)
{
    if (a.data.size == 0 && b.data.size == 0)
        return;
    const int depth = outer_a.walk.depth + 1;
    side inner_a, inner_b;
    if (a.data.size != 0)
        inner_a.open(outer_a.walk.stream, a.position, depth, a.data.size, outer_a.plan.budget, run.recent);
    if (b.data.size != 0)
        inner_b.open(outer_b.walk.stream, b.position, depth, b.data.size, outer_b.plan.budget, run.recent);
    if (inner_a.found && inner_b.found) {
        diff_table(run, inner_a, inner_b);
        return;
    }
    if (inner_a.found || inner_b.found) {
        run.at.push_back({inner_a.found ? inner_a.name() : inner_b.name()});
        if (inner_a.found)
            tell(run, {change_name(change_kind::table_removed), sort::deletion, of_table(inner_a), {}});
        else
            tell(run, {change_name(change_kind::table_added), sort::insertion, {}, of_table(inner_b)});
        run.at.pop_back();
        return;
    }
    diff_bytes(run, outer_a, a, outer_b, b);
}

// The pairs of columns that both tables have, by their keys, in the old
// table's order.
struct column_pair {
    std::uint32_t a, b;
};

// The new table's columns that are out of the old table's order: all but
// the longest run of pairs whose new places rise in the old order.
std::vector<bool> moved_columns(const std::vector<column_pair>& pairs, std::size_t new_columns)
{
    std::vector<bool> moved(new_columns, false);
    std::vector<std::size_t> tails;        // by run length - 1: the pair that ends the lowest such run
    std::vector<std::size_t> before(pairs.size(), pairs.size());  // each pair's predecessor in its run
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto at = std::lower_bound(tails.begin(), tails.end(), pairs[i].b,
                                         [&](std::size_t pair, std::uint32_t b) { return pairs[pair].b < b; });
        if (at != tails.begin())
            before[i] = *(at - 1);
        if (at == tails.end())
            tails.push_back(i);
        else
            *at = i;
    }
    for (const column_pair& pair : pairs)
        moved[pair.b] = true;
    for (std::size_t i = tails.empty() ? pairs.size() : tails.back(); i < pairs.size(); i = before[i])
        moved[pairs[i].b] = false;
    return moved;
}

std::vector<column_pair> diff_columns(diff_run& run, side& a, side& b)
{
    std::vector<column_pair> pairs;
    step& table = run.at.back();
    const std::uint64_t changes_before = run.changes;
    for (std::uint32_t i = 0; i < a.keys().size(); ++i) {
        table.column = a.keys()[i];
        const std::int64_t j = b.column_of(a.keys()[i], i);
        if (j < 0) {
            tell(run, {change_name(change_kind::column_removed), sort::deletion, of_column(a, i), {}});
            continue;
        }
        const auto k = static_cast<std::uint32_t>(j);
        pairs.push_back({i, k});
        const utf_column& ca = a.walk.column(i);
        const utf_column& cb = b.walk.column(k);
        const bool both_constant = storage_class(ca.type) == class_constant && storage_class(cb.type) == class_constant;
        if (ca.type != cb.type) {
            tell(run, {change_name(change_kind::column_changed), sort::change, of_column(a, i), of_column(b, k)});
        } else if (both_constant) {
            const cell va = constant_cell(a.walk, ca);
            const cell vb = constant_cell(b.walk, cb);
            if (va.kind == cell_kind::data)
                diff_data(run, a, va, b, vb);
            else if (!same_value(va, vb))
                tell(run, {change_name(change_kind::column_changed), sort::change, of_column(a, i), of_column(b, k)});
        }
    }
    // Columns added and moved in the new table's order, each after the
    // column before it there: applied in this order, each finds its place.
    // Columns matched by their keys are the same in any order: a move is
    // told only where the columns change otherwise too, which moves the keys
    // that the names make.
    const bool columns_change = run.changes != changes_before || pairs.size() != b.keys().size();
    const std::vector<bool> moved =
        columns_change ? moved_columns(pairs, b.keys().size()) : std::vector<bool>(b.keys().size(), false);
    for (std::uint32_t k = 0; k < b.keys().size(); ++k) {
        const bool added = a.column_of(b.keys()[k], k) < 0;
        if (!added && !moved[k])
            continue;
        table.column = b.keys()[k];
        if (added) {
            tell(run, {change_name(change_kind::column_added), sort::insertion, {}, of_added_column(b, k)});
        } else {
            change_facts change{change_name(change_kind::column_moved), sort::change,
                                of_column(a, static_cast<std::uint32_t>(a.column_of(b.keys()[k], k))),
                                of_placed_column(b, k)};
            change.text = "moved";
            tell(run, change);
        }
    }
    table.column.reset();
    return pairs;
}

// Compares the cells of two rows just decoded.
void diff_cells(diff_run& run, side& a, side& b, const std::vector<column_pair>& pairs)
{
    step& row = run.at.back();
    for (const column_pair& pair : pairs) {
        const cell& ca = a.row.cells[pair.a];
        const cell& cb = b.row.cells[pair.b];
        if (storage_class(a.walk.column(pair.a).type) == class_constant &&
            storage_class(b.walk.column(pair.b).type) == class_constant)
            continue;  // compared once, with the columns
        if (ca.kind == cell_kind::data && cb.kind == cell_kind::data) {
            if (ca.data.size == 0 && cb.data.size == 0)
                continue;
            row.column = a.keys()[pair.a];
            // The tables inside are walked by walks of their own: the rows'
            // cells stay as they are.
            diff_data(run, a, ca, b, cb);
            continue;
        }
        if (same_value(ca, cb))
            continue;
        row.column = a.keys()[pair.a];
        // A data cell of a column retyped carries its bytes or table, as a row's does.
        shown old_value = of_value(ca), new_value = of_value(cb);
        old_value.walk = ca.kind == cell_kind::data ? &a.walk : nullptr;
        new_value.walk = cb.kind == cell_kind::data ? &b.walk : nullptr;
        tell(run, {change_name(change_kind::cell_changed), sort::change, old_value, new_value});
    }
    row.column.reset();
}

void set_row(step& s, std::uint32_t old_row, std::uint32_t new_row)
{
    s.has_row = true;
    s.row = old_row;
    s.new_row = new_row;
}

void diff_rows_by_index(diff_run& run, side& a, side& b, const std::vector<column_pair>& pairs)
{
    step& table = run.at.back();
    const std::uint32_t rows = std::max(a.rows(), b.rows());
    for (std::uint32_t r = 0; r < rows; ++r) {
        set_row(run.at.back(), r, r);
        if (r < a.rows() && r < b.rows()) {
            a.decode(r);
            b.decode(r);
            diff_cells(run, a, b, pairs);
        } else if (r < a.rows()) {
            a.decode(r);
            tell(run, {change_name(change_kind::row_deleted), sort::deletion, of_row(a), {}});
        } else {
            b.decode(r);
            tell(run, {change_name(change_kind::row_inserted), sort::insertion, {}, of_row(b)});
        }
    }
    table.has_row = false;
}

// A row's key as bytes that compare equal where the cells do.
void append_key(std::string& key, const cell& c)
{
    const char kind = is_integer(c.kind) ? (is_negative(c) ? '-' : 'i') : static_cast<char>('a' + static_cast<int>(c.kind));
    key += kind;
    if (c.kind == cell_kind::text) {
        key.append(c.text, std::strlen(c.text) + 1);
    } else {
        for (int shift = 56; shift >= 0; shift -= 8)
            key += static_cast<char>(c.bits >> shift & 0xff);
    }
}

constexpr std::uint32_t unmatched = UINT32_MAX;
constexpr std::uint32_t duplicate = UINT32_MAX - 1;

// The keys of one side's rows, back to back in one text, and a table of open
// addressing over them: a few bytes for each row beside the keys' own.
struct key_index {
    std::string keys;
    std::vector<std::uint64_t> ends;   // where each row's key ends in keys
    std::vector<std::uint32_t> slots;  // a row + 1 for each distinct key; 0 for none

    std::string_view key(std::uint32_t row) const
    {
        const std::uint64_t start = row == 0 ? 0 : ends[row - 1];
        return {keys.data() + start, static_cast<std::size_t>(ends[row] - start)};
    }
    std::size_t slot_of(std::string_view wanted) const
    {
        const std::size_t mask = slots.size() - 1;
        std::size_t at = std::hash<std::string_view>{}(wanted) & mask;
        while (slots[at] != 0 && key(slots[at] - 1) != wanted)
            at = (at + 1) & mask;
        return at;
    }
    // The first row with the key, or unmatched.
    std::uint32_t find(std::string_view wanted) const
    {
        const std::uint32_t slot = slots[slot_of(wanted)];
        return slot == 0 ? unmatched : slot - 1;
    }
};

// The rows of one side by their keys; rows whose key another row of the side
// has too are told as duplicates, and matched with nothing.
struct keyed_rows {
    key_index index;
    std::vector<std::uint32_t> match;  // row -> row of the other side, unmatched, or duplicate
};

keyed_rows index_keys(diff_run& run, side& s, const std::vector<std::uint32_t>& columns, const char* side_name)
{
    keyed_rows keyed;
    key_index& index = keyed.index;
    for (std::uint32_t r = 0; r < s.rows(); ++r) {
        const std::vector<cell>& cells = s.decode(r);
        for (std::uint32_t column : columns)
            append_key(index.keys, cells[column]);
        index.ends.push_back(index.keys.size());
    }
    // At most half full: a power of two at least twice the rows.
    index.slots.assign(std::bit_ceil(2 * std::size_t{s.rows()} + 1), 0);
    keyed.match.assign(s.rows(), unmatched);
    std::vector<std::vector<std::uint32_t>> duplicates;  // rows of each duplicated key, by first row
    std::unordered_map<std::uint32_t, std::size_t> duplicate_of;  // first row -> its entry
    for (std::uint32_t r = 0; r < s.rows(); ++r) {
        std::uint32_t& slot = index.slots[index.slot_of(index.key(r))];
        if (slot == 0) {
            slot = r + 1;
            continue;
        }
        const std::uint32_t first = slot - 1;
        const auto [entry, added] = duplicate_of.emplace(first, duplicates.size());
        if (added)
            duplicates.push_back({first});
        duplicates[entry->second].push_back(r);
        keyed.match[first] = duplicate;
        keyed.match[r] = duplicate;
    }
    step& table = run.at.back();
    for (const std::vector<std::uint32_t>& rows : duplicates) {
        const std::vector<cell>& cells = s.decode(rows[0]);
        table.key.clear();
        for (std::uint32_t column : columns)
            table.key.push_back(cells[column]);
        set_row(table, rows[0], rows[0]);
        // The old side's rows as its old value, the new side's as its new.
        const bool old = std::strcmp(side_name, "old") == 0;
        const std::string text = std::string("duplicate key in the ") + side_name + " table:";
        tell(run, {"duplicate_key", sort::change, old ? of_rows(rows) : shown{}, old ? shown{} : of_rows(rows), false, 0,
                   text.c_str()});
    }
    table.key.clear();
    table.has_row = false;
    return keyed;
}

void diff_rows_by_key(diff_run& run, side& a, side& b, const std::vector<column_pair>& pairs)
{
    const std::vector<std::uint32_t>& key_a = a.key_columns;
    const std::vector<std::uint32_t>& key_b = b.key_columns;
    keyed_rows rows_a = index_keys(run, a, key_a, "old");
    keyed_rows rows_b = index_keys(run, b, key_b, "new");
    for (std::uint32_t r = 0; r < a.rows(); ++r) {
        const std::uint32_t other = rows_a.match[r] == unmatched ? rows_b.index.find(rows_a.index.key(r)) : unmatched;
        if (other == unmatched)
            continue;
        if (rows_b.match[other] == duplicate) {
            rows_a.match[r] = duplicate;
            continue;
        }
        rows_a.match[r] = other;
        rows_b.match[other] = r;
    }
    for (std::uint32_t r = 0; r < b.rows(); ++r) {
        const std::uint32_t other = rows_b.match[r] == unmatched ? rows_a.index.find(rows_b.index.key(r)) : unmatched;
        if (other != unmatched && rows_a.match[other] == duplicate)
            rows_b.match[r] = duplicate;
    }
    // The keys are done with; the comparison holds a match for each row.
    rows_a.index = {};
    rows_b.index = {};

    step& table = run.at.back();
    const auto set_key = [&](const side& s, const std::vector<std::uint32_t>& columns) {
        table.key.clear();
        for (std::uint32_t column : columns)
            table.key.push_back(s.row.cells[column]);
    };
    // Rows of the old table that no new row matches, up to end, in order.
    std::uint32_t next_old = 0;
    const auto deletions_before = [&](std::uint32_t end) {
        for (; next_old < end; ++next_old) {
            if (rows_a.match[next_old] != unmatched)
                continue;
            a.decode(next_old);
            set_key(a, key_a);
            set_row(table, next_old, next_old);
            tell(run, {change_name(change_kind::row_deleted), sort::deletion, of_row(a), {}});
        }
    };
    for (std::uint32_t r = 0; r < b.rows(); ++r) {
        const std::uint32_t old_row = rows_b.match[r];
        if (old_row == duplicate)
            continue;
        if (old_row == unmatched) {
            std::vector<cell> after;
            if (r != 0) {
                b.decode(r - 1);
                for (std::uint32_t column : key_b)
                    after.push_back(b.row.cells[column]);
            }
            b.decode(r);
            set_key(b, key_b);
            set_row(table, r, r);
            change_facts change{change_name(change_kind::row_inserted), sort::insertion, {}, of_row(b)};
            change.placed = true;
            change.after = r != 0 ? &after : nullptr;
            tell(run, change);
            continue;
        }
        deletions_before(old_row);
        next_old = std::max(next_old, old_row + 1);
        a.decode(old_row);
        b.decode(r);
        set_key(a, key_a);
        set_row(table, old_row, r);
        diff_cells(run, a, b, pairs);
    }
    deletions_before(a.rows());
    table.key.clear();
    table.has_row = false;
}

enum class key_fit { usable, missing, data_cells };

// The key's columns in a table: usable where it has all of them and none
// holds data cells, whose bytes no key compares.
key_fit find_key_columns(const diff_run& run, side& s)
{
    s.key_columns.clear();
    for (const std::string& name : run.key) {
        const std::int64_t i = s.column_of(name);
        if (i < 0)
            return key_fit::missing;
        const auto column = static_cast<std::uint32_t>(i);
        if (type_code(s.walk.column(column).type) == code_data)
            return key_fit::data_cells;
        s.key_columns.push_back(column);
    }
    return key_fit::usable;
}

// Rows are matched by the key in each pair of tables that both have it in
// usable columns, by index elsewhere; only the outermost tables, which the
// key was named for, must have it.
bool match_by_key(const diff_run& run, side& a, side& b)
{
    if (run.key.empty())
        return false;
    const key_fit fit_a = find_key_columns(run, a);
    const key_fit fit_b = find_key_columns(run, b);
    if (fit_a == key_fit::usable && fit_b == key_fit::usable)
        return true;
    a.key_columns.clear();
    b.key_columns.clear();
    if (a.walk.depth == 0) {
        if (fit_a == key_fit::missing || fit_b == key_fit::missing)
            die_in_diff("a key column is missing from one of the tables");
        die_in_diff("a key column holds data cells");
    }
    return false;
}

void diff_table(diff_run& run, side& a, side& b)
{
    const char* name_a = a.name();
    const char* name_b = b.name();
    run.at.push_back({name_a});
    if (std::strcmp(name_a, name_b) != 0) {
        const cell old_name{cell_kind::text, 0, name_a};
        const cell new_name{cell_kind::text, 0, name_b};
        tell(run, {change_name(change_kind::table_name), sort::change, of_value(old_name), of_value(new_name), false, 0, "name"});
    }
    if (a.walk.header.row_width != b.walk.header.row_width)
        tell(run, {change_name(change_kind::row_width), sort::change, of_number(a.walk.header.row_width), of_number(b.walk.header.row_width), false,
                   0, "row width"});
    // Before the columns: an added column's values carry the rows' keys.
    const bool keyed = match_by_key(run, a, b);
    const std::vector<column_pair> pairs = diff_columns(run, a, b);
    run.at.back().key_names = &run.key;
    if (keyed)
        diff_rows_by_key(run, a, b, pairs);
    else
        diff_rows_by_index(run, a, b, pairs);
    run.at.pop_back();
}

void copy_stream(std::FILE* from, std::FILE* to)
{
    std::rewind(from);
    char chunk[64 * 1024];
    for (std::size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, from)) != 0;)
        if (std::fwrite(chunk, 1, got, to) != got)
            die_stream_at("rowgrid", __LINE__, "diff_utf", to, "fwrite");
    if (std::ferror(from) != 0)
        die_stream_at("rowgrid", __LINE__, "diff_utf", from, "fread");
}

// The bytes from the side's offset to the end of its file, so that a file too
// short to hold a table (an empty one, as git hands over for a file added)
// holds none rather than ending the comparison.
std::uint32_t room_at(const utf_diff_side& s)
{
    if (seek_position(s.stream, 0, SEEK_END) != 0)
        die_stream_at("rowgrid", __LINE__, "diff_utf", s.stream, "fseek");
    const file_position size = tell_position(s.stream);
    if (size < 0)
        die_errno_at("rowgrid", __LINE__, "diff_utf", "ftell");
    const file_position room = size > s.offset ? size - s.offset : 0;
    return room < file_position{UINT32_MAX} ? static_cast<std::uint32_t>(room) : UINT32_MAX;
}

} // namespace
} // namespace utf_diff

using namespace utf_diff;

std::uint64_t diff_utf(const utf_diff_side& old_side, const utf_diff_side& new_side, const utf_diff_options& options,
                       std::FILE* out)
{
    diff_run run{options, options.key};
    // Each level's step stays where it is while the tables inside push theirs.
    run.at.reserve(max_nesting_depth + 2);
    if (options.colour)
        run.paint = {"\x1b[1m", "\x1b[36m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[m"};
    if (options.json) {
        begin(out, "diff_utf");
        write_literal("{\"old\":{\"file\":");
        utf_json::write_text(old_side.name, std::strlen(old_side.name));
        write_literal(",\"offset\":");
        utf_json::write_unsigned(static_cast<std::uint64_t>(old_side.offset));
        write_literal("},\"new\":{\"file\":");
        utf_json::write_text(new_side.name, std::strlen(new_side.name));
        write_literal(",\"offset\":");
        utf_json::write_unsigned(static_cast<std::uint64_t>(new_side.offset));
        write_literal("},\"key\":[");
        for (std::size_t k = 0; k < options.key.size(); ++k) {
            if (k != 0)
                write_literal(",");
            write_json_string(options.key[k]);
        }
        write_literal("],\"changes\":[");
    } else {
        run.spool = open_temporary_stream();
        if (run.spool == nullptr)
            die_errno_at("rowgrid", __LINE__, "diff_utf", "tmpfile");
        begin(run.spool, "diff_utf");
    }

    side a, b;
    expansion_budget budget_a = budget_for(old_side.stream);
    expansion_budget budget_b = budget_for(new_side.stream);
    a.open(old_side.stream, old_side.offset, 0, room_at(old_side), &budget_a, run.recent);
    b.open(new_side.stream, new_side.offset, 0, room_at(new_side), &budget_b, run.recent);
    if (a.found && b.found) {
        // A header may claim more rows than any memory holds keys for.
        try {
            diff_table(run, a, b);
        } catch (const std::bad_alloc&) {
            die_in_diff("out of memory for the tables' keys");
        }
    } else if (a.found || b.found) {
        run.at.push_back({a.found ? a.name() : b.name()});
        if (a.found)
            tell(run, {change_name(change_kind::table_removed), sort::deletion, of_table(a), {}});
        else
            tell(run, {change_name(change_kind::table_added), sort::insertion, {}, of_table(b)});
        run.at.pop_back();
    }

    if (options.json) {
        write_literal("],\"count\":");
        utf_json::write_unsigned(run.changes);
        write_literal("}\n");
        end();
        return run.changes;
    }
    end();
    if (run.changes != 0) {
        write_stats(run, out);
        const std::string old_name = shown_text(run, old_side.name);
        const std::string new_name = shown_text(run, new_side.name);
        std::fprintf(out, "\n%s--- %s%s\n%s+++ %s%s\n", run.paint.meta, old_name.c_str(), run.paint.reset, run.paint.meta,
                     new_name.c_str(), run.paint.reset);
        copy_stream(run.spool, out);
    }
    std::fclose(run.spool);
    return run.changes;
}
