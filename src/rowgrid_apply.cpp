// A comparison's JSON document applied to a table: the table is taken apart
// into its JSON form and cell files, each change is made where the form
// holds the change's old value, and the packer builds the table again.
//
// The document is read into compact changes of its own (a streamed read,
// which keeps no member that applying does not use and refuses nesting past
// a depth that any table's form needs). Nothing holds a reference into the
// table's form across changes: a table is found again from the top by the
// row indices and columns that lead to it, which stay valid until the rows
// are removed and inserted at the end.
#include "platform.h"
#include "rowgrid.h"
#include "rowgrid_change.h"
#include "rowgrid_json.h"
#include "rowgrid_pack_output.h"
#include "rowgrid_pack_values.h"
#include "rowgrid_walk.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <limits>
#include <list>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using rowlens_platform::is_terminal;
using rowlens_platform::identity_of_path;
using rowlens_platform::path_of_utf8;
using rowlens_platform::remove_tree;
using rowlens_platform::identity_of_stream;
using rowlens_platform::remove_on_termination_signal;
using rowlens_platform::keep_on_termination_signal;

#define die_in_apply(text) die_message_at("rowgrid", __LINE__, "apply_utf_patch", (text))

namespace {

using json = nlohmann::json;

// The deepest value that a table's JSON form needs: each table nested in a
// data cell takes a cell, its "table", its "rows" and a row; a few more
// levels for the document, a change and its steps.
constexpr std::size_t deepest_patch_value = 16 + 4 * (utf_walk::max_nesting_depth + 1);

// ---- The document's changes ------------------------------------------------

using utf_change::change_kind;

// One level of a change's path.
struct patch_step {
    bool has_row = false;
    std::uint32_t row = 0;      // in the old table
    bool has_new_row = false;
    std::uint32_t new_row = 0;  // in the new one
    json key{};                 // the row's key cells, or null
    std::string column{};
};

struct patch_change {
    std::string path;
    std::string kind_name;
    change_kind kind = change_kind::other;
    std::vector<patch_step> at;
    json old_value{};
    json new_value{};
    bool has_after = false;
    json after{};
};

// In blocks, never moved: a vector's growth would hold its old and new
// arrays at once, half again the changes' size.
using patch_changes = std::deque<patch_change>;

// "changes[i]", the place of a change in the document.
std::string change_place(std::size_t index) { return "changes[" + std::to_string(index) + "]"; }

// A row number of a step: an integer of the format's 32 bits, or why not.
const char* row_number(const json& value, std::uint32_t& row)
{
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        row = static_cast<std::uint32_t>(value.get<std::uint64_t>());
        return nullptr;
    }
    return "is not a row number (an integer from 0 to 4294967295)";
}

// The change of one member of "changes", or the report of what is wrong with it.
std::string take_change(json& member, std::size_t index, patch_change& change)
{
    const std::string place = change_place(index);
    if (!member.is_object())
        return place + ": not an object";
    const auto text = [&](const char* name, std::string& into) -> std::string {
        const auto found = member.find(name);
        if (found == member.end() || !found->is_string())
            return place + "." + name + ": missing, or not a string";
        into = found->get<std::string>();
        return {};
    };
    // A path whose bytes are not UTF-8 (a table's name that is not) comes as {"bytes": hex}.
    if (const auto path = member.find("path"); path != member.end() && path->is_object() && path->size() == 1 &&
                                               path->contains("bytes") && (*path)["bytes"].is_string()) {
        if (!utf_pack::bytes_of_hex((*path)["bytes"].get_ref<const std::string&>(), change.path).empty())
            return place + ".path: its \"bytes\" are not pairs of hexadecimal digits";
    } else if (std::string fault = text("path", change.path); !fault.empty()) {
        return fault;
    }
    if (std::string fault = text("kind", change.kind_name); !fault.empty())
        return fault;
    change.kind = utf_change::change_of(change.kind_name);
    const auto at = member.find("at");
    if (at == member.end() || !at->is_array() || at->empty())
        return place + ".at: missing, or not an array of steps";
    for (std::size_t k = 0; k < at->size(); ++k) {
        const std::string step_place = place + ".at[" + std::to_string(k) + "]";
        json& given = (*at)[k];
        if (!given.is_object())
            return step_place + ": not an object";
        patch_step step;
        for (auto& [name, value] : given.items()) {
            if (name == "row" || name == "new_row") {
                std::uint32_t& row = name == "row" ? step.row : step.new_row;
                if (const char* fault = row_number(value, row))
                    return step_place + "." + name + ": " + value.dump() + " " + fault;
                (name == "row" ? step.has_row : step.has_new_row) = true;
            } else if (name == "key") {
                if (!value.is_object() || value.empty())
                    return step_place + ".key: not an object of the key's cells";
                step.key = std::move(value);
            } else if (name == "column") {
                if (!value.is_string())
                    return step_place + ".column: not a string";
                step.column = value.get<std::string>();
            }
        }
        change.at.push_back(std::move(step));
    }
    const auto take = [&](const char* name, json& into) {
        const auto found = member.find(name);
        if (found == member.end())
            return false;
        into = std::move(*found);
        return true;
    };
    take("old", change.old_value);
    take("new", change.new_value);
    change.has_after = take("after", change.after);
    if (change.has_after && !change.after.is_null() && (!change.after.is_object() || change.after.empty()))
        return place + ".after: not null nor an object of the key's cells";
    return {};
}

// Reads the document as it streams: the members of "changes" one at a time
// into a form of their own, then into a change; any other member is passed
// over, never held. False, with the fault, where the document is not one of
// changes, nests too deep or a change is malformed.
class patch_reader {
public:
    patch_changes changes;
    std::string fault;
    bool has_changes = false;

    bool null() { return value(json(nullptr)); }
    bool boolean(bool v) { return value(json(v)); }
    bool number_integer(json::number_integer_t v) { return value(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
    bool string(std::string& v) { return value(json(std::move(v))); }
    bool binary(json::binary_t&) { return refuse("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name)
    {
        if (skipping != 0)
            return true;
        if (depth == 1) {
            if (name != "changes")
                skip_next = true;
            else if (has_changes)
                return refuse("\"changes\" given twice");
            return true;
        }
        if (depth == 3) {
            static const std::unordered_set<std::string> used = {"path", "kind", "at", "old", "new", "after"};
            if (used.count(name) == 0) {
                skip_next = true;
                return true;
            }
        }
        json& object = *building.back();
        if (object.contains(name))
            return refuse("the member \"" + name + "\" given twice");
        member = &object[name];
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error)
    {
        fault = "not JSON, at byte " + std::to_string(position) + ": " + error.what();
        return false;
    }

private:
    std::size_t depth = 0;     // of the value being read: 1 in the document
    std::size_t skipping = 0;  // the depth of an unused member passed over, or 0
    bool skip_next = false;    // the next value is an unused member
    json change_form{};        // the member of "changes" being read
    std::vector<json*> building{};
    json* member = nullptr;    // where an object's next value goes

    bool refuse(std::string text)
    {
        fault = std::move(text);
        return false;
    }

    // A value in the member of "changes" being read.
    void put(json v, bool opens)
    {
        json* at = nullptr;
        if (building.empty()) {
            change_form = std::move(v);
            at = &change_form;
        } else if (building.back()->is_array()) {
            building.back()->push_back(std::move(v));
            at = &building.back()->back();
        } else {
            *member = std::move(v);
            at = member;
        }
        if (opens)
            building.push_back(at);
    }

    bool value(json v)
    {
        if (skipping != 0)
            return true;
        if (skip_next) {
            skip_next = false;
            return true;
        }
        if (depth == 0)
            return refuse("not a document of rowlens --diff --json");
        if (depth == 1)  // "changes" that is not an array
            return refuse("\"changes\" is not an array");
        put(std::move(v), false);
        return depth > 2 || finish_change();
    }

    bool open(json v)
    {
        ++depth;
        if (depth > deepest_patch_value)
            return refuse("a value nested more than " + std::to_string(deepest_patch_value) + " deep, in " +
                          (!building.empty() || skipping > 2 ? change_place(changes.size()) : "the document"));
        if (skipping != 0)
            return true;
        if (skip_next) {
            skip_next = false;
            skipping = depth;
            return true;
        }
        if (depth == 1)
            return v.is_object() || refuse("not a document of rowlens --diff --json");
        if (depth == 2) {
            if (!v.is_array())
                return refuse("\"changes\" is not an array");
            has_changes = true;
            return true;
        }
        put(std::move(v), true);
        return true;
    }

    bool close()
    {
        const std::size_t closing = depth--;
        if (skipping != 0) {
            if (closing == skipping)
                skipping = 0;
            return true;
        }
        if (closing <= 2)
            return true;
        building.pop_back();
        return closing > 3 || finish_change();
    }

    bool finish_change()
    {
        patch_change change;
        fault = take_change(change_form, changes.size(), change);
        change_form = json();
        if (!fault.empty())
            return false;
        changes.push_back(std::move(change));
        return true;
    }
};

patch_changes read_patch(std::FILE* patch, const char* patch_name)
{
    patch_reader reader;
    const bool read = json::sax_parse(patch, &reader);
    if (read && !reader.has_changes)
        reader.fault = "not a document of rowlens --diff --json";
    if (!read || !reader.fault.empty())
        die_in_apply((std::string(patch_name) + ": " + reader.fault).c_str());
    return std::move(reader.changes);
}

// ---- Where a change works ------------------------------------------------------

// The texts of places for maps: a row, a cell, a column (of any row) after
// the text of their table's place. A column's key goes with its length, so
// that no key, whatever it holds, reads as more steps.
std::string row_text(std::size_t row) { return '/' + std::to_string(row); }
std::string column_text(const std::string& column) { return std::to_string(column.size()) + ':' + column; }
std::string cell_text(std::size_t row, const std::string& column) { return row_text(row) + ':' + column_text(column); }
std::string any_row_text(const std::string& column) { return '*' + column_text(column); }

// The key of a column entry, by which the rows hold its cells.
std::string entry_key(const json& column)
{
    if (column.contains("key"))
        return column["key"].get<std::string>();
    return column.at("name").is_string() ? column["name"].get<std::string>() : std::string();
}

// The column entry of the key, or null.
json* find_column(json& table, const std::string& key)
{
    for (json& column : table.at("columns"))
        if (entry_key(column) == key)
            return &column;
    return nullptr;
}

// The table that a constant data cell of the column holds, or null.
json* constant_table(json& table, const std::string& column)
{
    json* entry = find_column(table, column);
    if (entry == nullptr || !entry->contains("value") || !(*entry)["value"].is_object())
        return nullptr;
    json& value = (*entry)["value"];
    return value.contains("table") && value["table"].is_object() ? &value["table"] : nullptr;
}

// The row of a step into a constant's table: a constant's cell is every row's.
constexpr std::size_t constant_row = std::numeric_limits<std::size_t>::max();

// A table of the form, as the rows and columns that lead to it from the top
// table: found again for each use.
struct table_place {
    struct cell_step {
        std::size_t row;
        std::string column;
    };
    std::vector<cell_step> steps;

    // Unique to the table, for maps.
    std::string text() const
    {
        std::string t;
        for (const cell_step& s : steps)
            t += cell_text(s.row, s.column);
        return t;
    }
};

json* table_at(json& document, const table_place& place)
{
    json* table = &document;
    for (const table_place::cell_step& s : place.steps) {
        if (s.row == constant_row) {
            table = constant_table(*table, s.column);
            if (table == nullptr)
                return nullptr;
            continue;
        }
        json& rows = table->at("rows");
        if (s.row >= rows.size())
            return nullptr;
        json& row = rows[s.row];
        const auto cell = row.find(s.column);
        if (cell == row.end() || !cell->is_object() || !cell->contains("table") || !(*cell)["table"].is_object())
            return nullptr;
        table = &(*cell)["table"];
    }
    return table;
}

// Row operations wait until every change has found its place, so that each
// change's row indices are those of the table as it was.
struct row_operation {
    table_place table;
    std::size_t index;  // the row to remove, or where the row goes
    bool insert;
    json row;
    // An inserted row placed after the row of this key (null: first), found
    // once the rows before it have taken their places; at the end where
    // none or several have the key.
    bool anchored = false;
    json after{};
};

// A column added waits for its rows' values until the rows that the patch
// deletes are known, and so that the deleted rows are compared without it.
struct added_column {
    std::size_t change;  // its change
    table_place table;
    std::string column;
};

// A column removed, whose cells leave the rows once every change has found its place.
struct removed_column {
    table_place table;
    std::string column;
};

// A column added or moved, put after the column of the key "after" (null:
// first) once every change has found its place. The document gives them in
// the new table's order, so that each one's predecessor is in its place.
struct column_placement {
    table_place table;
    std::string column;
    json after;
};

// A row's key as text, its cells' JSON in the key's order.
std::string key_text(const json& row, const json& key)
{
    std::string text;
    for (const auto& [column, value] : key.items()) {
        const auto cell = row.find(column);
        text += (cell != row.end() ? cell->dump() : std::string("?")) + '\x1f';
    }
    return text;
}

// The names of the key's columns, for a map of keys.
std::string key_columns(const json& key)
{
    std::string text;
    for (const auto& [column, value] : key.items())
        text += column_text(column);
    return text;
}

// The rows of a table by a key: each key's row, or none where several have it.
constexpr std::size_t several_rows = std::numeric_limits<std::size_t>::max();
struct key_index {
    std::vector<std::string> columns;  // the key's
    std::unordered_map<std::string, std::size_t> rows{};

    void add(const std::string& key, std::size_t row)
    {
        const auto [found, added] = rows.emplace(key, row);
        if (!added)
            found->second = several_rows;
    }
};

struct patch_run {
    // Tells a change that cannot be made, and why.
    void conflict(const std::string& path, const std::string& reason)
    {
        ++conflicts;
        std::fprintf(conflicts_out, "%s: %s: %s\n", skip_conflicts ? "skipped" : "conflict",
                     terminal ? escape_utf_text(path.c_str()).c_str() : path.c_str(),
                     terminal ? escape_utf_text(reason.c_str()).c_str() : reason.c_str());
    }

    json document;
    std::string patch_name;
    std::string work_folder;          // what the table is taken apart into
    std::uint64_t files_written = 0;  // the cells' files that the document's bytes were written to
    // Where each change that cannot be made is told as it is found, so that
    // no conflict is held.
    std::FILE* conflicts_out;
    bool skip_conflicts;
    bool terminal;  // of conflicts_out: paths and values are escaped, as the listing's texts
    std::uint64_t conflicts = 0;
    std::vector<row_operation> operations{};
    std::vector<added_column> added_columns{};
    std::vector<removed_column> removed_columns{};
    std::vector<column_placement> placements{};
    // The tables whose columns were added or removed, whose rows' keys are made again.
    std::unordered_map<std::string, table_place> column_sets{};
    std::uint64_t applied = 0;

    // Each table's rows by the keys that the document finds them by (by
    // the table's place, then the key's columns); a cell changed in a key's
    // column drops that table's indexes of it.
    std::unordered_map<std::string, std::unordered_map<std::string, key_index>> indexes{};
    // The places that changes work in (a row, a cell, a column, each after
    // its table's place: row_text, cell_text, any_row_text) and the change that worked there
    // first; and the rows, cells and columns that a change removed or
    // replaced, by the change that did.
    std::unordered_map<std::string, std::size_t> worked{};
    std::unordered_map<std::string, std::size_t> replaced{};
    // Each change's own place, so that the same change given twice is refused.
    std::unordered_map<std::string, std::size_t> targets{};
};

// The row that a step names in the table: by its key where the patch has
// one, else by its index in the old table. Null where no row, or more than
// one, has the key.
json* find_row(patch_run& run, json& table, const std::string& table_text, const patch_step& step, std::size_t& index)
{
    json& rows = table.at("rows");
    if (step.key.is_null()) {
        index = step.row;
        return step.has_row && step.row < rows.size() ? &rows[step.row] : nullptr;
    }
    auto& of_table = run.indexes[table_text];
    const std::string columns = key_columns(step.key);
    auto made = of_table.find(columns);
    if (made == of_table.end()) {
        key_index built;
        for (const auto& [column, value] : step.key.items())
            built.columns.push_back(column);
        built.rows.reserve(rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r)
            built.add(key_text(rows[r], step.key), r);
        made = of_table.emplace(columns, std::move(built)).first;
    }
    const auto found = made->second.rows.find(key_text(step.key, step.key));
    if (found == made->second.rows.end() || found->second == several_rows)
        return nullptr;
    index = found->second;
    return &rows[index];
}

// The indexes of a table whose cells of a column change.
void forget_indexes(patch_run& run, const std::string& table_text, const std::string& column)
{
    const auto of_table = run.indexes.find(table_text);
    if (of_table == run.indexes.end())
        return;
    std::erase_if(of_table->second, [&](const auto& index) {
        return std::find(index.second.columns.begin(), index.second.columns.end(), column) != index.second.columns.end();
    });
}

// A name of the form as bytes: a text, or {"bytes": hex} for one that is not UTF-8.
std::string name_bytes(const json& name)
{
    if (name.is_string())
        return name.get<std::string>();
    std::string bytes;
    if (name.is_object() && name.contains("bytes") && name["bytes"].is_string()) {
        const std::string& hex = name["bytes"].get_ref<const std::string&>();
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(utf_pack::hex_digit(hex[i]) << 4 | utf_pack::hex_digit(hex[i + 1]));
    }
    return bytes;
}

// The rows' keys of a table whose columns were added or removed made again
// as the packer makes them from the names (a key with an index moves with
// its column), and each row's cells moved to them.
std::vector<std::pair<std::string, std::string>> rekey_columns(json& table)
{
    json& columns = table.at("columns");
    std::unordered_set<std::string> taken;
    std::vector<std::pair<std::string, std::string>> moved;  // old key, new key
    for (std::size_t i = 0; i < columns.size(); ++i) {
        json& entry = columns[i];
        const std::string old_key = entry_key(entry);
        const auto given = entry.find("name");
        const std::string name = given != entry.end() ? name_bytes(*given) : std::string();
        std::string key = utf_json::row_key(name.c_str(), static_cast<std::uint32_t>(i), taken);
        taken.insert(key);
        if (given != entry.end() && given->is_string() && *given == key)
            entry.erase("key");
        else
            entry["key"] = key;
        if (key != old_key)
            moved.emplace_back(old_key, key);
    }
    if (moved.empty())
        return moved;
    for (json& row : table.at("rows")) {
        // All taken out first: a key may move to one that another leaves.
        std::vector<std::pair<bool, json>> cells;
        for (const auto& [from, to] : moved) {
            const auto cell = row.find(from);
            cells.emplace_back(cell != row.end(), cell != row.end() ? std::move(*cell) : json());
            if (cell != row.end())
                row.erase(cell);
        }
        for (std::size_t i = 0; i < moved.size(); ++i)
            if (cells[i].first)
                row[moved[i].second] = std::move(cells[i].second);
    }
    return moved;
}

// Where the layout decides: a data cell's offset, which a table packed
// again moves; its size, its bytes' digest and its table stay.
bool same_cell(const json& current, const json& old)
{
    if (current.is_object() && old.is_object() && old.contains("size")) {
        // An empty cell has no file, and so no digest in table.json.
        if (old.contains("xxh3") && old.at("size") != 0 && current.value("xxh3", json()) != old["xxh3"])
            return false;
        return current.value("size", json()) == old.at("size");
    }
    return current == old;
}

bool same_row(const json& current, const json& old)
{
    if (!current.is_object() || !old.is_object() || current.size() != old.size())
        return false;
    for (const auto& [column, value] : old.items())
        if (!current.contains(column) || !same_cell(current[column], value))
            return false;
    return true;
}

// The bytes that the document carries for a data cell, written to a file of
// the work folder that the cell then names, as an extracted cell does.
// False where a cell of bytes carries none: one over the size carried.
bool write_carried_bytes(patch_run& run, json& cell, std::size_t change)
{
    if (!cell.is_object() || !cell.contains("size") || (cell.contains("table") && cell["table"].is_object()))
        return true;
    if (cell.at("size") == 0) {
        cell = {{"size", 0}};
        return true;
    }
    if (!cell.contains("bytes"))
        return false;
    const std::string& hex = cell["bytes"].get_ref<const std::string&>();
    if (hex.size() % 2 != 0 || cell.at("size") != hex.size() / 2)
        die_in_apply(
            (run.patch_name + ": " + change_place(change) + ": a data cell's \"bytes\" are not as many as its size").c_str());
    const std::string name = "patched-" + std::to_string(run.files_written++) + ".bin";
    const std::string path = run.work_folder + path_separator + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        die_errno_at("rowgrid", __LINE__, "apply_utf_patch", path.c_str());
    // A piece at a time: the bytes are never held beside their hex.
    char piece[64 * 1024];
    for (std::size_t at = 0; at < hex.size();) {
        std::size_t filled = 0;
        for (; filled < sizeof piece && at < hex.size(); ++filled, at += 2) {
            const int high = utf_pack::hex_digit(hex[at]);
            const int low = utf_pack::hex_digit(hex[at + 1]);
            if (high < 0 || low < 0) {
                std::fclose(file);
                die_in_apply((run.patch_name + ": " + change_place(change) +
                              ": a data cell's \"bytes\" are not hexadecimal digits")
                                 .c_str());
            }
            piece[filled] = static_cast<char>(high << 4 | low);
        }
        if (std::fwrite(piece, 1, filled, file) != filled) {
            std::fclose(file);
            die_errno_at("rowgrid", __LINE__, "apply_utf_patch", path.c_str());
        }
    }
    if (std::fclose(file) != 0)
        die_errno_at("rowgrid", __LINE__, "apply_utf_patch", path.c_str());
    const std::size_t size = hex.size() / 2;
    cell = {{"size", size}, {"file", name}};
    return true;
}

bool write_row_bytes(patch_run& run, json& row, std::size_t change);

// The bytes that the document carries for a data cell, and for the cells of
// the table that it holds; false where one carries none.
bool write_value_bytes(patch_run& run, json& value, std::size_t change)
{
    if (!write_carried_bytes(run, value, change))
        return false;
    if (value.is_object() && value.contains("table") && value["table"].is_object() && value["table"].contains("rows"))
        for (json& inner : value["table"]["rows"])
            if (!write_row_bytes(run, inner, change))
                return false;
    return true;
}

// The bytes of a row's data cells, in the row and in the tables that its
// cells hold; false where one carries none.
bool write_row_bytes(patch_run& run, json& row, std::size_t change)
{
    if (!row.is_object())
        return true;
    for (auto& [column, value] : row.items())
        if (!write_value_bytes(run, value, change))
            return false;
    return true;
}

const std::string not_carried =
    "not applicable: the document carries no bytes of a data cell over " + std::to_string(utf_diff_carried_bytes) + " bytes";

// Makes one change, or tells why it cannot be made. A change that gives
// the place of one before it again is no conflict but a faulty document:
// its report is returned.
std::string apply_change(patch_run& run, patch_changes& changes, std::size_t index)
{
    patch_change& change = changes[index];
    const auto refuse = [&](const std::string& reason) {
        run.conflict(change.path, reason);
        return std::string();
    };
    const auto by = [](std::size_t other) { return " by " + change_place(other); };

    // A cell whose bytes give way to a table, or a table to bytes: the
    // document tells of the table, not of the cell's new bytes.
    if (change.kind == change_kind::table_added || change.kind == change_kind::table_removed)
        return refuse("a change of its kind (" + change.kind_name + ") is not carried by the document");

    // Down the path: each step but the last leads through a row's data cell
    // into the table that it holds.
    json* table = &run.document;
    table_place place;
    std::string here;  // the place's text
    std::vector<std::string> passed;  // the rows, cells and columns on the way
    for (std::size_t k = 0; k + 1 < change.at.size(); ++k) {
        const patch_step& step = change.at[k];
        if (!step.has_row && step.key.is_null()) {
            json* inside = constant_table(*table, step.column);
            if (inside == nullptr)
                return refuse("the table that holds it is not there");
            const std::string through = here + any_row_text(step.column);
            if (const auto gone = run.replaced.find(through); gone != run.replaced.end())
                return refuse("the table that holds it is replaced or removed" + by(gone->second));
            passed.push_back(through);
            place.steps.push_back({constant_row, step.column});
            here = place.text();
            table = inside;
            continue;
        }
        std::size_t row_index = 0;
        json* row = find_row(run, *table, here, step, row_index);
        if (row == nullptr || !row->contains(step.column) || !(*row)[step.column].is_object() ||
            !(*row)[step.column].contains("table") || !(*row)[step.column]["table"].is_object())
            return refuse("the table that holds it is not there");
        for (const std::string& through :
             {here + row_text(row_index), here + cell_text(row_index, step.column), here + any_row_text(step.column)}) {
            if (const auto gone = run.replaced.find(through); gone != run.replaced.end())
                return refuse("the table that holds it is replaced or removed" + by(gone->second));
            passed.push_back(through);
        }
        place.steps.push_back({row_index, step.column});
        here = place.text();
        table = &(*row)[step.column]["table"];
    }
    const patch_step& step = change.at.back();
    const std::string& column = step.column;

    // Where the change works, and what it removes or replaces: refused where
    // a change before it worked there, or the same change was given before.
    std::string repeated;  // the report of a change given twice
    const auto claim = [&](const std::string& target, const std::vector<std::string>& works,
                           const std::vector<std::string>& removes) {
        if (const auto twice = run.targets.find(target); twice != run.targets.end()) {
            const patch_change& first = changes[twice->second];
            repeated = change_place(index) + " (" + change.path + "): " +
                       (first.kind == change.kind ? "the same change as " : "changes what is changed by ") +
                       change_place(twice->second);
            return false;
        }
        for (const std::string& gone : removes)
            if (const auto inside = run.worked.find(gone); inside != run.worked.end()) {
                refuse("it replaces or removes what " + change_place(inside->second) + " changes");
                return false;
            }
        for (const std::string& at : works)
            if (const auto gone = run.replaced.find(at); gone != run.replaced.end()) {
                refuse("what it changes is replaced or removed" + by(gone->second));
                return false;
            }
        run.targets.emplace(target, index);
        for (const std::string& at : passed)
            run.worked.emplace(at, index);
        for (const std::string& at : works)
            run.worked.emplace(at, index);
        for (const std::string& gone : removes)
            run.replaced.emplace(gone, index);
        return true;
    };
    const auto cell_target = [&](std::size_t row) { return here + cell_text(row, column); };
    const auto row_target = [&](std::size_t row) { return here + row_text(row); };
    const auto column_target = [&] { return here + any_row_text(column); };

    switch (change.kind) {
    case change_kind::cell_changed:
    case change_kind::data_changed: {
        const bool data = change.kind == change_kind::data_changed;
        std::size_t row_index = 0;
        json* row = step.has_row ? find_row(run, *table, here, step, row_index) : nullptr;
        if (row == nullptr || !row->contains(column)) {
            if (data && !step.has_row)
                return refuse("a constant's bytes are not applied");
            if (step.has_row && step.key.is_null() && step.row >= table->at("rows").size())
                return refuse("row " + std::to_string(step.row) + " is past the table's " +
                              std::to_string(table->at("rows").size()) + " rows");
            return refuse("its row is not there");
        }
        if (!same_cell((*row)[column], change.old_value))
            return refuse(std::string(data ? "the bytes there are " : "the value there is ") + (*row)[column].dump() +
                          ", not " + change.old_value.dump());
        const std::string cell = cell_target(row_index);
        // A column made constant gives every row its value: a change of a
        // cell to that value is made by it.
        if (const auto made = run.replaced.find(column_target()); made != run.replaced.end() &&
                                                                 changes[made->second].kind == change_kind::column_changed) {
            const json* entry = find_column(*table, column);
            if (entry != nullptr && entry->contains("value") && same_cell((*entry)["value"], change.new_value)) {
                ++run.applied;
                return {};
            }
        }
        if (!claim(cell, {row_target(row_index), column_target()}, {cell}))
            return repeated;
        // A cell that a column retyped to data cells holds bytes or a table too.
        json value = std::move(change.new_value);
        if (!write_value_bytes(run, value, index))
            return refuse(not_carried);
        (*row)[column] = std::move(value);
        forget_indexes(run, here, column);
        break;
    }
    case change_kind::row_deleted:
    case change_kind::row_inserted: {
        const bool insert = change.kind == change_kind::row_inserted;
        const bool keyed = !step.key.is_null();
        std::size_t row_index = 0;
        json* row = keyed || !insert ? find_row(run, *table, here, step, row_index) : nullptr;
        if (insert && row != nullptr)
            return refuse("a row with its key is there already");
        if (!insert && row == nullptr) {
            if (!keyed && step.has_row && step.row >= table->at("rows").size())
                return refuse("row " + std::to_string(step.row) + " is past the table's " +
                              std::to_string(table->at("rows").size()) + " rows");
            return refuse("its row is not there");
        }
        if (!insert && !same_row(*row, change.old_value))
            return refuse("the row there is " + row->dump());
        if (insert && !step.has_new_row)
            return change_place(index) + ".at: the step of an inserted row has no \"new_row\"";
        if (insert && !change.new_value.is_object())
            return change_place(index) + ".new: the inserted row is not an object";
        const std::string inserted = here + (keyed ? "+key" + key_text(step.key, step.key) : "+" + std::to_string(step.new_row));
        const bool taken = insert ? claim(inserted, {}, {}) : claim(row_target(row_index), {}, {row_target(row_index)});
        if (!taken)
            return repeated;
        json row_value = insert ? std::move(change.new_value) : json();
        if (insert && !write_row_bytes(run, row_value, index))
            return refuse(not_carried);
        run.operations.push_back({place, insert ? std::size_t{step.new_row} : row_index, insert, std::move(row_value),
                                  change.has_after, std::move(change.after)});
        break;
    }
    case change_kind::table_name:
        if (table->at("name") != change.old_value)
            return refuse("the table's name is " + table->at("name").dump());
        if (!claim(here + "+name", {}, {}))
            return repeated;
        (*table)["name"] = std::move(change.new_value);
        break;
    case change_kind::column_removed:
    case change_kind::column_changed: {
        const bool removed = change.kind == change_kind::column_removed;
        json* entry = find_column(*table, column);
        const auto fact = [](const json& c, const char* name) {
            return c.is_object() && c.contains(name) ? c[name] : json();
        };
        if (entry == nullptr || (*entry)["type"] != fact(change.old_value, "type") ||
            !same_cell(fact(*entry, "value"), fact(change.old_value, "value")))
            return refuse(entry == nullptr ? "the column is not there" : "the column there is " + entry->dump());
        const json& new_value = change.new_value;
        if (!removed && !new_value.is_object())
            return change_place(index) + ".new: the column's new facts are not an object";
        // A constant's rows repeat its value: its cells are replaced as a removed column's are.
        const bool replaces_cells = removed || new_value.contains("value");
        if (!claim(column_target() + "+column", replaces_cells ? std::vector<std::string>{} : std::vector{column_target()},
                   replaces_cells ? std::vector{column_target()} : std::vector<std::string>{}))
            return repeated;
        json& columns = table->at("columns");
        // The rows keep their cells of the column until every change has
        // found its place: a row that a later change removes is compared
        // with the row as it was. A constant's rows are given its value then.
        if (removed) {
            columns.erase(static_cast<std::size_t>(entry - &columns[0]));
            run.removed_columns.push_back({place, column});
            run.column_sets.emplace(here, place);
        } else {
            for (const char* name : {"type", "storage", "code", "value"})
                if (new_value.contains(name))
                    (*entry)[name] = new_value[name];
                else
                    entry->erase(name);
            if (entry->contains("value") && !write_value_bytes(run, (*entry)["value"], index))
                return refuse(not_carried);
        }
        forget_indexes(run, here, column);
        break;
    }
    case change_kind::column_added: {
        const json& new_value = change.new_value;
        if (!new_value.is_object() || !new_value.contains("storage") || !new_value["storage"].is_string())
            return change_place(index) + ".new: the column's facts are not an object with its \"storage\"";
        const std::string storage = new_value["storage"].get<std::string>();
        if (storage == "per-row" && !new_value.contains("rows"))
            return refuse("not applicable: the document does not carry the column's values");
        if (find_column(*table, column) != nullptr)
            return refuse("a column of its key is there already");
        if (!claim(column_target() + "+column", {}, {}))
            return repeated;
        json entry = json::object();
        for (const auto& [name, value] : new_value.items())
            if (name != "rows" && name != "after")
                entry[name] = value;
        // A document of an older version names the column by its key alone.
        if (!entry.contains("name"))
            entry["name"] = column;
        entry["key"] = column;
        if (entry.contains("value") && !write_value_bytes(run, entry["value"], index))
            return refuse(not_carried);
        json& columns = table->at("columns");
        columns.push_back(std::move(entry));
        if (new_value.contains("after"))
            run.placements.push_back({place, column, new_value["after"]});
        run.added_columns.push_back({index, place, column});
        run.column_sets.emplace(here, place);
        break;
    }
    case change_kind::column_moved: {
        const json& new_value = change.new_value;
        if (find_column(*table, column) == nullptr)
            return refuse("the column is not there");
        if (!new_value.is_object() || !new_value.contains("after") ||
            !(new_value["after"].is_null() || new_value["after"].is_string()))
            return change_place(index) + ".new: the column's new place is not an object with its \"after\"";
        if (!claim(column_target() + "+place", {}, {}))
            return repeated;
        run.placements.push_back({place, column, new_value["after"]});
        break;
    }
    case change_kind::row_width:
        return {};  // follows from the columns
    case change_kind::table_removed:
    case change_kind::table_added:
    case change_kind::other:
        return refuse("a change of its kind (" + change.kind_name + ") is not carried by the document");
    }
    ++run.applied;
    return {};
}

// The added columns' values in the rows that stay: a constant's, none, or
// each row's from the document, found by the row's key where the document
// has keys, else by its index.
void fill_added_columns(patch_run& run, const patch_changes& changes)
{
    if (run.added_columns.empty())
        return;
    std::unordered_map<std::string, std::vector<std::size_t>> deletions;  // by table
    for (const row_operation& operation : run.operations)
        if (!operation.insert)
            deletions[operation.table.text()].push_back(operation.index);
    for (const added_column& added : run.added_columns) {
        const patch_change& change = changes[added.change];
        json* table = table_at(run.document, added.table);
        if (table == nullptr) {
            run.conflict(change.path, "the table that holds it is not there");
            continue;
        }
        json& rows = table->at("rows");
        const std::string table_text = added.table.text();
        std::vector<bool> deleted(rows.size(), false);
        for (const std::size_t row : deletions[table_text])
            deleted[row] = true;
        const json& column = change.new_value;
        const std::string storage = column.at("storage").get<std::string>();
        const json* values = column.contains("rows") && column["rows"].is_array() ? &column["rows"] : nullptr;
        const bool keyed = values != nullptr && !values->empty() && (*values)[0].is_object() &&
                           (*values)[0].contains("key") && (*values)[0]["key"].is_object();
        std::unordered_map<std::string, const json*> by_key;
        if (keyed)
            for (const json& entry : *values)
                if (entry.is_object() && entry.contains("key") && entry.contains("value"))
                    by_key.emplace(key_text(entry["key"], entry["key"]), &entry["value"]);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (deleted[r])
                continue;
            json value = storage == "constant" ? column.value("value", json()) : json();
            if (values != nullptr) {
                const json* found = nullptr;
                if (keyed) {
                    const auto at = by_key.find(key_text(rows[r], (*values)[0]["key"]));
                    found = at == by_key.end() ? nullptr : at->second;
                } else if (r < values->size() && (*values)[r].is_object() && (*values)[r].contains("value")) {
                    found = &(*values)[r]["value"];
                }
                if (found == nullptr) {
                    run.conflict(change.path, "no value for row " + std::to_string(r) + " in the document");
                    continue;
                }
                value = *found;
                if (!write_carried_bytes(run, value, added.change)) {
                    run.conflict(change.path, not_carried);
                    continue;
                }
            }
            rows[r][added.column] = std::move(value);
        }
    }
}

// The rows removed and inserted: the innermost tables first, so that each
// table is found by rows that have not moved yet; each table's rows built
// again once, its removals dropped, then the insertions by index in the new
// table's order, then those placed after a key's row.
void apply_row_operations(patch_run& run)
{
    std::unordered_map<std::string, std::vector<std::size_t>> of_table;
    std::vector<std::pair<std::size_t, std::string>> tables;  // depth, place
    for (std::size_t i = 0; i < run.operations.size(); ++i) {
        const std::string text = run.operations[i].table.text();
        auto [found, first] = of_table.try_emplace(text);
        if (first)
            tables.emplace_back(run.operations[i].table.steps.size(), text);
        found->second.push_back(i);
    }
    std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [depth, text] : tables) {
        const std::vector<std::size_t>& mine = of_table[text];
        // Every table on the way was claimed by its changes: none was
        // replaced or removed, and no outer row has moved yet.
        json* table = table_at(run.document, run.operations[mine[0]].table);
        if (table == nullptr)
            die_in_apply("a table whose rows the document changes is no longer where its changes found it");
        json& rows = table->at("rows");
        std::vector<bool> removed(rows.size(), false);
        std::vector<row_operation*> by_index, by_key;
        for (std::size_t i : mine) {
            row_operation& operation = run.operations[i];
            if (!operation.insert)
                removed[operation.index] = true;
            else
                (operation.anchored ? by_key : by_index).push_back(&operation);
        }
        std::stable_sort(by_index.begin(), by_index.end(),
                         [](const row_operation* a, const row_operation* b) { return a->index < b->index; });
        std::stable_sort(by_key.begin(), by_key.end(),
                         [](const row_operation* a, const row_operation* b) { return a->index < b->index; });
        std::list<json> built;
        auto next = by_index.begin();
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (removed[r])
                continue;
            for (; next != by_index.end() && (*next)->index <= built.size(); ++next)
                built.push_back(std::move((*next)->row));
            built.push_back(std::move(rows[r]));
        }
        for (; next != by_index.end(); ++next)
            built.push_back(std::move((*next)->row));
        if (!by_key.empty()) {
            // Every row by the key that the placed rows name.
            const auto named = std::find_if(by_key.begin(), by_key.end(),
                                            [](const row_operation* o) { return o->after.is_object(); });
            const json key = named != by_key.end() ? (*named)->after : json::object();
            std::unordered_map<std::string, std::list<json>::iterator> by_text;
            std::unordered_set<std::string> several;
            const auto index_row_at = [&](std::list<json>::iterator at) {
                const std::string t = key_text(*at, key);
                if (!by_text.emplace(t, at).second)
                    several.insert(t);
            };
            for (auto at = built.begin(); at != built.end(); ++at)
                index_row_at(at);
            for (row_operation* operation : by_key) {
                auto at = built.end();
                if (operation->after.is_null()) {
                    at = built.begin();
                } else {
                    const std::string t = key_text(operation->after, operation->after);
                    const auto found = by_text.find(t);
                    if (found != by_text.end() && several.count(t) == 0)
                        at = std::next(found->second);
                }
                index_row_at(built.insert(at, std::move(operation->row)));
            }
        }
        json rebuilt = json::array();
        for (json& row : built)
            rebuilt.push_back(std::move(row));
        rows = std::move(rebuilt);
    }
}

// The rows' keys made again in each table whose columns were added or
// removed, the innermost first, before the rows move: the places of the
// row operations that lead through a column whose key moved follow it.
void rekey_tables(patch_run& run)
{
    std::vector<table_place> tables;
    for (const auto& [text, place] : run.column_sets)
        tables.push_back(place);
    std::stable_sort(tables.begin(), tables.end(),
                     [](const table_place& a, const table_place& b) { return a.steps.size() > b.steps.size(); });
    for (const table_place& place : tables) {
        json* table = table_at(run.document, place);
        if (table == nullptr)
            continue;
        const auto moved = rekey_columns(*table);
        if (moved.empty())
            continue;
        const std::string text = place.text();
        for (row_operation& operation : run.operations) {
            if (operation.table.steps.size() <= place.steps.size())
                continue;
            table_place::cell_step& through = operation.table.steps[place.steps.size()];
            table_place outer;
            outer.steps.assign(operation.table.steps.begin(),
                               operation.table.steps.begin() + static_cast<std::ptrdiff_t>(place.steps.size()));
            if (outer.text() != text)
                continue;
            for (const auto& [from, to] : moved)
                if (through.column == from) {
                    through.column = to;
                    break;
                }
        }
    }
}

// The cells of the removed columns taken from the rows.
void remove_column_cells(patch_run& run)
{
    for (const removed_column& removed : run.removed_columns)
        if (json* table = table_at(run.document, removed.table))
            for (json& row : table->at("rows"))
                row.erase(removed.column);
}

// The columns added and moved put in their places, by their keys, which
// are those of the new table until the keys are made again.
void place_columns(patch_run& run)
{
    for (const column_placement& placement : run.placements) {
        json* table = table_at(run.document, placement.table);
        if (table == nullptr)
            continue;
        json& columns = table->at("columns");
        const json* entry = find_column(*table, placement.column);
        if (entry == nullptr)
            continue;
        json moving = std::move(columns[static_cast<std::size_t>(entry - &columns[0])]);
        columns.erase(static_cast<std::size_t>(entry - &columns[0]));
        std::size_t at = columns.size();
        if (placement.after.is_null())
            at = 0;
        else if (const json* before = find_column(*table, placement.after.get<std::string>()))
            at = static_cast<std::size_t>(before - &columns[0]) + 1;
        columns.insert(columns.begin() + static_cast<std::ptrdiff_t>(at), std::move(moving));
    }
}

// Every row given its constants' values, as the form repeats them: those of
// a constant that the document added or changed, or whose table it edited,
// and those of a row that it inserted. Inner tables first, whose edits the
// values that hold them then carry.
void repeat_constants(json& table)
{
    for (json& entry : table.at("columns"))
        if (entry.contains("value") && entry["value"].is_object() && entry["value"].contains("table") &&
            entry["value"]["table"].is_object())
            repeat_constants(entry["value"]["table"]);
    std::vector<std::pair<std::string, const json*>> constants;
    for (const json& entry : table.at("columns"))
        if (entry.contains("value"))
            constants.emplace_back(entry_key(entry), &entry["value"]);
    for (json& row : table.at("rows")) {
        for (auto& member : row.items()) {
            json& cell = member.value();
            const std::string& column = member.key();
            if (cell.is_object() && cell.contains("table") && cell["table"].is_object() &&
                std::none_of(constants.begin(), constants.end(), [&](const auto& c) { return c.first == column; }))
                repeat_constants(cell["table"]);
        }
        for (const auto& [key, value] : constants)
            row[key] = *value;
    }
}

// The folder that the table is taken apart into, removed however the call
// ends: on its return, by a report (which reaches here as an exception) and
// by SIGINT, SIGTERM and SIGHUP.
struct work_folder {
    std::string path;
    int signal_slot = -1;
    explicit work_folder(std::string name) : path(std::move(name))
    {
        signal_slot = remove_on_termination_signal(path, true);
        if (signal_slot < 0)
            die_in_apply((path + ": the name is too long").c_str());
    }
    ~work_folder()
    {
        remove_tree(path_of_utf8(path));
        keep_on_termination_signal(signal_slot);
    }
    work_folder(const work_folder&) = delete;
    work_folder& operator=(const work_folder&) = delete;
};

json read_table_form(const std::string& path, const char* file)
{
    std::FILE* form = std::fopen(path.c_str(), "rb");
    if (form == nullptr)
        die_errno_at("rowgrid", __LINE__, "apply_utf_patch", path.c_str());
    json document;
    try {
        document = json::parse(form);
    } catch (const json::exception& fault) {
        std::fclose(form);
        die_in_apply((std::string(file) + ": its table's JSON form: " + fault.what()).c_str());
    }
    std::fclose(form);
    return document;
}

// The table that a patch makes is laid out by the packer's own rules, as
// before extraction recorded the old table's layout in table.json: the
// record goes from the document and from every table inside it.
void drop_recorded_layouts(json& value)
{
    if (value.is_object()) {
        value.erase("layout");
        for (auto& member : value.items())
            drop_recorded_layouts(member.value());
    } else if (value.is_array()) {
        for (json& element : value)
            drop_recorded_layouts(element);
    }
}

utf_patch_result apply_patch(patch_changes& changes, const char* patch_name, std::FILE*& stream,
                             const char* file, file_position offset, const char* output, bool skip_conflicts,
                             std::FILE* conflicts_out, const std::string& work_name)
{
    // NEW named as FILE, by any name: the lone table would replace the file that holds it.
    if (output != nullptr && identity_of_path(output) == identity_of_stream(stream))
        die_in_apply(
            (std::string(output) + ": is " + file + " itself, which the table alone would replace: not written").c_str());
    const utf_pack::run_lock lock(output == nullptr ? file : nullptr, stream);
    if (output != nullptr)
        utf_pack::check_target_of(output);
    const work_folder work(work_name);
    extract_utf(stream, offset, work.path.c_str(), false);
    // Not read again: a file written back is replaced while no stream holds
    // it open, as Windows requires.
    std::fclose(stream);
    stream = nullptr;
    const std::string table_json = work.path + path_separator + "table.json";
    patch_run run{read_table_form(table_json, file), patch_name, work.path, 0,
                  conflicts_out, skip_conflicts, is_terminal(conflicts_out)};
    if (run.document.is_null())
        die_in_apply("no table starts at the offset");

    // A member of the wrong type throws the library's exception, which the
    // caller reports as the document's.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const std::string fault = apply_change(run, changes, i);
        if (!fault.empty())
            die_in_apply((std::string(patch_name) + ": " + fault).c_str());
    }
    remove_column_cells(run);
    fill_added_columns(run, changes);
    const utf_patch_result result{run.applied, run.conflicts};
    if (run.conflicts != 0 && !skip_conflicts)
        return result;
    place_columns(run);
    rekey_tables(run);
    apply_row_operations(run);
    repeat_constants(run.document);
    drop_recorded_layouts(run.document);

    std::FILE* edited = std::fopen(table_json.c_str(), "wb");
    if (edited == nullptr)
        die_errno_at("rowgrid", __LINE__, "apply_utf_patch", table_json.c_str());
    const std::string text = run.document.dump();
    const bool written = std::fwrite(text.data(), 1, text.size(), edited) == text.size();
    if (std::fclose(edited) != 0 || !written)
        die_errno_at("rowgrid", __LINE__, "apply_utf_patch", table_json.c_str());
    // NEW is the table alone: the file that --output names is replaced
    // whole, whatever it held, once the checks of its kind have passed.
    if (output != nullptr)
        pack_utf(work.path.c_str(), output, true);
    else
        pack_utf_at(work.path.c_str(), file, offset);
    return result;
}

// A report made while the work folder stands, carried out of the call so
// that the folder is gone before the report is made.
struct report_in_apply {
    std::string text;
};

[[noreturn]] void carry_report(const char* report) { throw report_in_apply{report}; }

std::string replaced_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

utf_patch_result apply_utf_patch(std::FILE* patch, const char* patch_name, std::FILE* stream, const char* file,
                                 file_position offset, const char* output, bool skip_conflicts, std::FILE* conflicts_out)
{
    // Beside the output, so that the packer's new file and the cells' files
    // share its file system.
    std::random_device random;
    const std::string work_name = std::string(output != nullptr ? output : file) + ".apply-" +
                                  std::to_string(random()) + std::to_string(random());
    std::string report, fault;
    {
        const die_handler previous = set_die_handler(carry_report);
        try {
            patch_changes changes = read_patch(patch, patch_name);
            const utf_patch_result result = apply_patch(changes, patch_name, stream, file, offset, output, skip_conflicts,
                                                        conflicts_out, work_name);
            set_die_handler(previous);
            return result;
        } catch (const report_in_apply& carried) {
            report = carried.text;
        } catch (const std::bad_alloc&) {
            fault = "out of memory";
        } catch (const std::exception& other) {
            fault = std::string(patch_name) + ": " + other.what();
        }
        set_die_handler(previous);
    }
    if (stream != nullptr)
        std::fclose(stream);
    if (!fault.empty())
        die_in_apply(fault.c_str());
    // The work folder is gone: a report names the table that it held.
    const std::string table = std::string(file) + " as " + patch_name + " changes it";
    report = replaced_all(report, work_name + path_separator + "table.json", table);
    forward_report(replaced_all(report, work_name, table).c_str());
}
