// Tables by their paths: the scan's tables named as a user names them, and
// a path taken back to the one table that it names.
#include "rowgrid_table_path.h"
#include "rowgrid.h"
#include "rowgrid_format.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace utf_table_paths {

// Builds the paths of named tables and finds the tables that a path names. namer::next makes a
// path as each table arrives in file order, counting names in the file and in each holder. In the
// other direction, read_path splits a path into steps, and match_utf_table_path narrows the list
// from list_utf_tables by one step after another, as indices into that list. Both directions must
// count occurrences alike, or a printed path would lead to another table. resolve_utf_table_path
// accepts exactly one match and reports anything else.
void append_escaped(std::string& path, const char* name)
{
    for (const char* at = name; *at != '\0'; ++at) {
        if (std::strchr("/#[.\\", *at) != nullptr)
            path += '\\';
        path += *at;
    }
}

const std::string& namer::next(file_position offset, const char* name, int depth, file_position parent)
{
    std::string& path = paths[offset];
    if (name == nullptr)
        return path;
    // Nested tables count here too, even those that end without a path, since the first step of a
    // path is matched against tables of every depth.
    std::uint32_t occurrence = ++in_file[name];
    if (depth > 0) {
        const auto holder = paths.find(parent);
        if (holder == paths.end() || holder->second.empty())
            return path;
        path = holder->second + '/';
        // The second B in the holder A#1 becomes A#1/B#2, whatever its count in the file.
        occurrence = ++in_holder[{parent, name}];
    }
    append_escaped(path, name);
    path += '#';
    path += std::to_string(occurrence);
    return path;
}

} // namespace utf_table_paths

namespace {

// One step of a path: a name and its occurrence (0: any), or the table in a
// data cell of a row, by the cell's column name.
struct step {
    bool cell = false;
    std::string name;  // the table's, or the cell's column
    std::uint32_t occurrence = 0;
    std::uint32_t row = 0;
    std::string text;  // as written, for the report
};

constexpr const char* path_form = "a table path is NAME, NAME#N, OUTER/INNER or OUTER[ROW].COLUMN";

// A name up to an unescaped stop, its escapes undone.
std::string read_name(const char*& at, const char* stops)
{
    std::string name;
    for (; *at != '\0' && std::strchr(stops, *at) == nullptr; ++at) {
        // The character after a backslash is taken without a look at the stops, so A\/B reads as
        // the name A/B. A backslash at the very end stands for itself.
        if (*at == '\\' && at[1] != '\0')
            ++at;
        name += *at;
    }
    return name;
}

std::uint32_t read_count(const char*& at)
{
    // strtoull by itself would also accept leading blanks and a sign.
    if (*at < '0' || *at > '9')
        die_message(path_form);
    errno = 0;
    char* end = nullptr;
    const unsigned long long count = std::strtoull(at, &end, 10);
    if (errno != 0 || count > UINT32_MAX)
        die_message(path_form);
    at = end;
    return static_cast<std::uint32_t>(count);
}

// A#2/B[3].C gives three steps: the name A with occurrence 2, the name B with occurrence 0, and
// the cell C of row 3. The first step is always a name, so a cell step has holders to look in.
std::vector<step> read_path(const char* path)
{
    std::vector<step> steps;
    const char* at = path;
    for (;;) {
        const char* start = at;
        step named;
        named.name = read_name(at, "/#[");
        if (*at == '#') {
            ++at;
            named.occurrence = read_count(at);
            // 0 stands for any occurrence in a step, so a written #0 is refused.
            if (named.occurrence == 0)
                die_message(path_form);
        }
        named.text.assign(start, at);
        steps.push_back(named);
        while (*at == '[') {
            start = at++;
            step cell;
            cell.cell = true;
            cell.row = read_count(at);
            if (*at++ != ']' || *at++ != '.')
                die_message(path_form);
            // '#' is no stop here: a cell takes no occurrence, and the sign belongs to the
            // column's name.
            cell.name = read_name(at, "/[");
            cell.text.assign(start, at);
            steps.push_back(cell);
        }
        if (*at == '\0')
            return steps;
        ++at;  // the '/'
    }
}

// Edits from one text to the other: how close a name that is there comes to
// the one asked for.
std::size_t distance(const std::string& from, const std::string& to)
{
    // One row of the edit table is enough: after i characters of from, row[j] is the count of
    // edits that turn them into the first j of to.
    std::vector<std::size_t> row(to.size() + 1);
    for (std::size_t j = 0; j <= to.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= from.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= to.size(); ++j) {
            const std::size_t above = row[j];
            // Drops a character, inserts one, or keeps or replaces one. From "ab" to "b" the row
            // goes 0 1, then 1 1, then 2 1, so the distance is 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (from[i - 1] == to[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[to.size()];
}

// The table of the stream's file at a data cell of the holder, or -1.
file_position table_in_cell(std::FILE* stream, const utf_found_table& holder, const step& cell)
{
    const utf_cell_key key{cell.name.c_str(), static_cast<std::int32_t>(cell.row)};
    // A larger row has turned negative in the key, so it must not reach the query.
    if (cell.row > INT32_MAX)
        return -1;
    const utf_walk_result found = query_utf(stream, holder.offset, &key);
    if (found.valid == 0 || found.found == 0 || found.type != utf_format::code_data || found.value.data.size == 0)
        return -1;
    // The cell's offset counts from the data section, and that from the holder's base; the sum is
    // a file position, comparable with the offsets of the scan.
    return holder.offset + utf_format::base_offset + found.data_offset + found.value.data.offset;
}

void note_hit(const utf_scan_hit& hit, void* context)
{
    auto& tables = *static_cast<std::vector<utf_found_table>*>(context);
    tables.push_back({hit.offset, hit.name != nullptr ? hit.name : "", hit.name != nullptr, hit.depth, hit.parent,
                      hit.path != nullptr ? hit.path : ""});
}

} // namespace

std::vector<utf_found_table> list_utf_tables(std::FILE* stream)
{
    std::vector<utf_found_table> tables;
    scan_utf(stream, note_hit, nullptr, &tables);
    return tables;
}

// Expects tables in file order, since occurrences are counted along the list. The first step that
// finds nothing ends the match: tables stays empty, and failed and names are set for the report.
utf_path_match match_utf_table_path(std::FILE* stream, const std::vector<utf_found_table>& tables, const char* path)
{
    const std::vector<step> steps = read_path(path);
    utf_path_match match;
    // The tables that the steps so far name, in file order; before the first,
    // every table of the file is a candidate.
    std::vector<std::size_t> current;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const step& next = steps[s];
        std::vector<std::size_t> found;
        std::vector<std::size_t> pool;  // the tables that a name step chooses among
        if (next.cell) {
            for (const std::size_t holder : current) {
                const file_position at = table_in_cell(stream, tables[holder], next);
                // A cell counts only where a listed table begins exactly at its data.
                for (std::size_t i = 0; i < tables.size(); ++i)
                    if (tables[i].offset == at)
                        found.push_back(i);
            }
        } else if (s == 0) {
            for (std::size_t i = 0; i < tables.size(); ++i)
                pool.push_back(i);
        } else {
            const std::set<file_position> holders = [&] {
                std::set<file_position> offsets;
                for (const std::size_t holder : current)
                    offsets.insert(tables[holder].offset);
                return offsets;
            }();
            for (std::size_t i = 0; i < tables.size(); ++i)
                if (tables[i].depth > 0 && holders.count(tables[i].parent) != 0)
                    pool.push_back(i);
        }
        if (!next.cell) {
            // The N-th of the name in the file, or in each holder.
            std::map<file_position, std::uint32_t> seen;
            for (const std::size_t i : pool) {
                if (!tables[i].named || tables[i].name != next.name)
                    continue;
                // The first step keeps one count for the whole file, later ones a count for each
                // holder: with two B in both A#1 and A#2, A/B#2 finds two tables.
                const std::uint32_t occurrence = ++seen[s == 0 ? -1 : tables[i].parent];
                if (next.occurrence == 0 || occurrence == next.occurrence)
                    found.push_back(i);
            }
        }
        if (found.empty()) {
            match.failed = next.text;
            std::vector<std::string> names;
            // A cell step leaves the pool empty and so offers no names.
            for (const std::size_t i : pool)
                if (tables[i].named && std::find(names.begin(), names.end(), tables[i].name) == names.end())
                    names.push_back(tables[i].name);
            // Names equally close keep file order. Where the name exists but its occurrence does
            // not, as in A#9 with one A, the name itself comes first at distance 0.
            std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
                return distance(next.name, a) < distance(next.name, b);
            });
            match.names = names;
            return match;
        }
        // Cells of different holders can point to the same table, which must count once. unique
        // drops only equal neighbours, so the sort has to come first.
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        current = found;
    }
    match.tables = current;
    return match;
}

file_position resolve_utf_table_path(std::FILE* stream, const char* path)
{
    const std::vector<utf_found_table> tables = list_utf_tables(stream);
    const utf_path_match match = match_utf_table_path(stream, tables, path);
    if (match.tables.size() == 1)
        return tables[match.tables.front()].offset;
    // The names, or the tables, are told up to a count that a screen holds.
    constexpr std::size_t most_told = 20;
    std::string report;
    if (match.tables.empty()) {
        report = "no table " + std::string(path);
        // In a path of one step the failed text is the path itself, and is not told twice.
        if (match.failed != path)
            report += " (nothing at " + match.failed + ")";
        if (match.names.empty())
            report += "; no named table there";
        else
            report += "; the names there, closest first:";
        for (std::size_t i = 0; i < match.names.size() && i < most_told; ++i)
            report += (i == 0 ? " " : ", ") + match.names[i];
        if (match.names.size() > most_told)
            report += ", and " + std::to_string(match.names.size() - most_told) + " more";
        die_message(report.c_str());
    }
    report = std::to_string(match.tables.size()) + " tables are " + path + "; name one with #N:";
    for (std::size_t i = 0; i < match.tables.size() && i < most_told; ++i) {
        const utf_found_table& table = tables[match.tables[i]];
        char offset[32];
        std::snprintf(offset, sizeof offset, "0x%08llx", static_cast<unsigned long long>(table.offset));
        report += std::string("\n  ") + offset + " " + table.path;
    }
    if (match.tables.size() > most_told)
        report += "\n  and " + std::to_string(match.tables.size() - most_told) + " more";
    // No value is returned after this call: the function relies on die_message not coming back.
    die_message(report.c_str());
}
