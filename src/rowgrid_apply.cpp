// A comparison's JSON document applied to a table: the table is taken apart
// into its JSON form and cell files, each change is made where the form
// holds the change's old value, and the packer builds the table again.
#include "platform.h"
#include "rowgrid.h"
#include "rowgrid_pack_output.h"
#include "rowgrid_pack_values.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#define die_in_apply(text) die_message_at("rowgrid", __LINE__, "apply_utf_patch", (text))

namespace {

using json = nlohmann::json;

// The folder that the table is taken apart into, removed however the
// process ends: a report ends it through exit.
std::string work_folder;

void remove_work_folder()
{
    if (work_folder.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(work_folder, ignored);
    work_folder.clear();
}

// A change that cannot be made, and why.
struct conflict {
    std::string path;
    std::string reason;
};

// Row operations wait until every change has found its place, so that each
// change's row indices are those of the table as it was.
struct row_operation {
    std::size_t depth;
    json* rows;
    std::size_t index;  // where the row goes, or the row to remove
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
    std::string path;
    json* table;
    std::string column;
    const json* column_value;  // the change's new value
};

struct patch_run {
    json document;
    std::uint64_t files_written = 0;  // the cells' files that the document's bytes were written to
    std::vector<conflict> conflicts{};
    std::vector<row_operation> operations{};
    std::vector<added_column> added_columns{};
    std::uint64_t applied = 0;
};

// The row that a step of a change's path names: by its key where the patch
// has one, else by its index in the old table. Null where no row, or more
// than one, has the key.
json* find_row(json& rows, const json& step)
{
    if (!step.contains("key")) {
        const std::size_t index = step.at("row").get<std::size_t>();
        return index < rows.size() ? &rows[index] : nullptr;
    }
    json* found = nullptr;
    for (json& row : rows) {
        bool same = true;
        for (const auto& [column, value] : step.at("key").items())
            same = same && row.contains(column) && row[column] == value;
        if (same && found != nullptr)
            return nullptr;
        if (same)
            found = &row;
    }
    return found;
}

// The column entry of the key, or null.
json* find_column(json& table, const std::string& key)
{
    for (json& column : table.at("columns"))
        if (column.value("key", column.at("name").get<std::string>()) == key)
            return &column;
    return nullptr;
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
    if (!current.is_object() || current.size() != old.size())
        return false;
    for (const auto& [column, value] : old.items())
        if (!current.contains(column) || !same_cell(current[column], value))
            return false;
    return true;
}

// The bytes that the document carries for a data cell, written to a file of
// the work folder that the cell then names, as an extracted cell does.
// False where a cell of bytes carries none: one over the size carried.
bool write_carried_bytes(patch_run& run, json& cell)
{
    if (!cell.is_object() || !cell.contains("size") || (cell.contains("table") && cell["table"].is_object()))
        return true;
    if (cell.at("size") == 0) {
        cell = {{"size", 0}};
        return true;
    }
    if (!cell.contains("bytes"))
        return false;
    const std::string hex = cell["bytes"].get<std::string>();
    std::string bytes(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = utf_pack::hex_digit(hex[2 * i]);
        const int low = utf_pack::hex_digit(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            die_in_apply("a data cell's \"bytes\" are not hexadecimal digits");
        bytes[i] = static_cast<char>(high << 4 | low);
    }
    if (hex.size() % 2 != 0 || cell.at("size") != bytes.size())
        die_in_apply("a data cell's \"bytes\" are not as many as its size");
    const std::string name = "patched-" + std::to_string(run.files_written++) + ".bin";
    const std::string path = work_folder + path_separator + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        die_errno_at("rowgrid", __LINE__, "apply_utf_patch", path.c_str());
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0)
        die_errno_at("rowgrid", __LINE__, "apply_utf_patch", path.c_str());
    cell = {{"size", bytes.size()}, {"file", name}};
    return true;
}

// The bytes of a row's data cells, in the row and in the tables that its
// cells hold; false where one carries none.
bool write_row_bytes(patch_run& run, json& row)
{
    for (auto& [column, value] : row.items()) {
        if (!write_carried_bytes(run, value))
            return false;
        if (value.is_object() && value.contains("table") && value["table"].is_object())
            for (json& inner : value["table"].at("rows"))
                if (!write_row_bytes(run, inner))
                    return false;
    }
    return true;
}

const std::string not_carried =
    "not applicable: the document carries no bytes of a data cell over " + std::to_string(utf_diff_carried_bytes) + " bytes";

// Makes one change, or tells why it cannot be made.
void apply_change(patch_run& run, const json& change)
{
    const std::string path = change.at("path").get<std::string>();
    const std::string kind = change.at("kind").get<std::string>();
    const json& old_value = change.at("old");
    const json& new_value = change.at("new");
    const auto refuse = [&](const std::string& reason) { run.conflicts.push_back({path, reason}); };

    // Down the path: each step but the last leads through a row's data cell
    // into the table that it holds.
    json* table = &run.document;
    const json& steps = change.at("at");
    for (std::size_t k = 0; k + 1 < steps.size(); ++k) {
        json* row = find_row(table->at("rows"), steps[k]);
        const std::string column = steps[k].value("column", "");
        if (row == nullptr || !row->contains(column) || !(*row)[column].contains("table")) {
            refuse("the table that holds it is not there");
            return;
        }
        table = &(*row)[column]["table"];
    }
    const json& step = steps.back();
    const std::string column = step.value("column", "");

    if (kind == "cell_changed") {
        json* row = find_row(table->at("rows"), step);
        if (row == nullptr || !row->contains(column)) {
            refuse("its row is not there");
            return;
        }
        if (!same_cell((*row)[column], old_value)) {
            refuse("the value there is " + (*row)[column].dump() + ", not " + old_value.dump());
            return;
        }
        (*row)[column] = new_value;
    } else if (kind == "row_deleted" || kind == "row_inserted") {
        const bool insert = kind == "row_inserted";
        json* row = step.contains("key") || !insert ? find_row(table->at("rows"), step) : nullptr;
        if (insert && row != nullptr && step.contains("key")) {
            refuse("a row with its key is there already");
            return;
        }
        json row_value = insert ? new_value : json();
        if (insert && !write_row_bytes(run, row_value)) {
            refuse(not_carried);
            return;
        }
        if (!insert && (row == nullptr || !same_row(*row, old_value))) {
            refuse(row == nullptr ? "its row is not there" : "the row there is " + row->dump());
            return;
        }
        json& rows = table->at("rows");
        const std::size_t index =
            insert ? step.at("new_row").get<std::size_t>() : static_cast<std::size_t>(row - &rows[0]);
        run.operations.push_back({steps.size(), &rows, index, insert, std::move(row_value), change.contains("after"),
                                  change.value("after", json())});
    } else if (kind == "table_name") {
        if (table->at("name") != old_value) {
            refuse("the table's name is " + table->at("name").dump());
            return;
        }
        (*table)["name"] = new_value;
    } else if (kind == "column_removed" || kind == "column_changed") {
        json* entry = find_column(*table, column);
        const auto fact = [](const json& c, const char* name) { return c.contains(name) ? c[name] : json(); };
        if (entry == nullptr || (*entry)["type"] != old_value.at("type") || fact(*entry, "value") != fact(old_value, "value")) {
            refuse(entry == nullptr ? "the column is not there" : "the column there is " + entry->dump());
            return;
        }
        json& columns = table->at("columns");
        if (kind == "column_removed") {
            columns.erase(static_cast<std::size_t>(entry - &columns[0]));
            for (json& row : table->at("rows"))
                row.erase(column);
        } else {
            for (const char* name : {"type", "storage", "code", "value"})
                if (new_value.contains(name))
                    (*entry)[name] = new_value[name];
                else
                    entry->erase(name);
            // A constant's rows repeat its value.
            if (new_value.contains("value"))
                for (json& row : table->at("rows"))
                    row[column] = new_value["value"];
        }
    } else if (kind == "column_added") {
        const std::string storage = new_value.at("storage").get<std::string>();
        if (storage == "per-row" && !new_value.contains("rows")) {
            refuse("not applicable: the document does not carry the column's values");
            return;
        }
        if (find_column(*table, column) != nullptr) {
            refuse("a column of its key is there already");
            return;
        }
        json entry = new_value;
        entry.erase("rows");
        entry["name"] = column;
        table->at("columns").push_back(entry);
        run.added_columns.push_back({path, table, column, &new_value});
    } else if (kind == "data_changed") {
        json* row = step.contains("row") ? find_row(table->at("rows"), step) : nullptr;
        if (row == nullptr || !row->contains(column)) {
            refuse(step.contains("row") ? "its row is not there" : "a constant's bytes are not applied");
            return;
        }
        if (!same_cell((*row)[column], old_value)) {
            refuse("the bytes there are " + (*row)[column].dump() + ", not " + old_value.dump());
            return;
        }
        json cell = new_value;
        if (!write_carried_bytes(run, cell)) {
            refuse(not_carried);
            return;
        }
        (*row)[column] = std::move(cell);
    } else if (kind == "row_width") {
        return;  // follows from the columns
    } else {
        refuse("a change of its kind (" + kind + ") is not carried by the document");
        return;
    }
    ++run.applied;
}

// A row's key as text, its cells' JSON in the key's order.
std::string key_text(const json& row, const json& key)
{
    std::string text;
    for (const auto& [column, value] : key.items())
        text += (row.contains(column) ? row[column].dump() : std::string("?")) + '\x1f';
    return text;
}

// The added columns' values in the rows that stay: a constant's, none, or
// each row's from the document, found by the row's key where the document
// has keys, else by its index.
void fill_added_columns(patch_run& run)
{
    for (const added_column& added : run.added_columns) {
        json& rows = added.table->at("rows");
        std::vector<bool> deleted(rows.size(), false);
        for (const row_operation& operation : run.operations)
            if (operation.rows == &rows && !operation.insert && operation.index < rows.size())
                deleted[operation.index] = true;
        const json& column = *added.column_value;
        const std::string storage = column.at("storage").get<std::string>();
        const json* values = column.contains("rows") ? &column["rows"] : nullptr;
        const bool keyed = values != nullptr && !values->empty() && (*values)[0].contains("key");
        std::unordered_map<std::string, const json*> by_key;
        if (keyed)
            for (const json& entry : *values)
                by_key.emplace(key_text(entry.at("key"), entry.at("key")), &entry.at("value"));
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (deleted[r])
                continue;
            json value = storage == "constant" ? column.at("value") : json();
            if (values != nullptr) {
                const json* found = nullptr;
                if (keyed) {
                    const auto at = by_key.find(key_text(rows[r], (*values)[0].at("key")));
                    found = at == by_key.end() ? nullptr : at->second;
                } else if (r < values->size()) {
                    found = &(*values)[r].at("value");
                }
                if (found == nullptr) {
                    run.conflicts.push_back({added.path, "no value for row " + std::to_string(r) + " in the document"});
                    continue;
                }
                value = *found;
                if (!write_carried_bytes(run, value)) {
                    run.conflicts.push_back({added.path, not_carried});
                    continue;
                }
            }
            rows[r][added.column] = std::move(value);
        }
    }
}

// The rows removed and inserted: the innermost tables first, so that no
// operation moves a table that a later one works in; in each table the
// removals from the last row back, then the insertions in the new table's order.
void apply_row_operations(patch_run& run)
{
    std::stable_sort(run.operations.begin(), run.operations.end(), [](const row_operation& a, const row_operation& b) {
        if (a.depth != b.depth)
            return a.depth > b.depth;
        if (a.rows != b.rows)
            return a.rows < b.rows;
        if (a.insert != b.insert)
            return !a.insert;
        return a.insert ? a.index < b.index : a.index > b.index;
    });
    for (row_operation& operation : run.operations) {
        json& rows = *operation.rows;
        if (operation.insert && operation.anchored && !operation.after.is_null()) {
            const json* before = find_row(rows, {{"key", operation.after}});
            const std::size_t at = before == nullptr ? rows.size() : static_cast<std::size_t>(before - &rows[0]) + 1;
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), std::move(operation.row));
        } else if (operation.insert)
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(operation.anchored ? 0 : std::min(operation.index, rows.size())),
                        std::move(operation.row));
        else
            rows.erase(operation.index);
    }
}

json read_json(std::FILE* stream, const char* name)
{
    try {
        return json::parse(stream);
    } catch (const json::exception& fault) {
        die_in_apply((std::string(name) + ": " + fault.what()).c_str());
    }
}

} // namespace

utf_patch_result apply_utf_patch(std::FILE* patch, const char* patch_name, std::FILE* stream, const char* file,
                                 file_position offset, const char* output, bool skip_conflicts, std::FILE* conflicts_out)
{
    // NEW named as FILE, by any name: the lone table would replace the file that holds it.
    if (output != nullptr && identity_of_path(output) == identity_of_stream(stream))
        die_in_apply(
            (std::string(output) + ": is " + file + " itself, which the table alone would replace: not written").c_str());
    const utf_pack::run_lock lock(output == nullptr ? file : nullptr, stream);
    if (output != nullptr)
        utf_pack::check_target_of(output);
    const json document = read_json(patch, patch_name);
    if (!document.is_object() || !document.contains("changes") || !document["changes"].is_array())
        die_in_apply((std::string(patch_name) + ": not a document of rowlens --diff --json").c_str());

    // Beside the output, so that the packer's new file and the cells' files
    // share its file system.
    static const bool registered = std::atexit(remove_work_folder) == 0;
    (void)registered;
    std::random_device random;
    work_folder = std::string(output != nullptr ? output : file) + ".apply-" + std::to_string(random()) +
                  std::to_string(random());
    extract_utf(stream, offset, work_folder.c_str(), false);
    // Not read again: a file written back is replaced while no stream holds
    // it open, as Windows requires.
    std::fclose(stream);
    const std::string table_json = work_folder + path_separator + "table.json";
    std::FILE* form = std::fopen(table_json.c_str(), "rb");
    if (form == nullptr)
        die_errno_at("rowgrid", __LINE__, "apply_utf_patch", table_json.c_str());
    patch_run run{read_json(form, table_json.c_str())};
    std::fclose(form);
    if (run.document.is_null())
        die_in_apply("no table starts at the offset");

    try {
        for (const json& change : document["changes"])
            apply_change(run, change);
        fill_added_columns(run);
    } catch (const json::exception& fault) {
        die_in_apply((std::string(patch_name) + ": " + fault.what()).c_str());
    }
    // The paths and values come from the tables: escaped for a terminal, as the listing's texts.
    const bool terminal = is_terminal(conflicts_out);
    for (const conflict& c : run.conflicts)
        std::fprintf(conflicts_out, "%s: %s: %s\n", skip_conflicts ? "skipped" : "conflict",
                     terminal ? escape_utf_text(c.path.c_str()).c_str() : c.path.c_str(),
                     terminal ? escape_utf_text(c.reason.c_str()).c_str() : c.reason.c_str());
    const utf_patch_result result{run.applied, run.conflicts.size()};
    if (!run.conflicts.empty() && !skip_conflicts) {
        remove_work_folder();
        return result;
    }
    apply_row_operations(run);

    std::FILE* edited = std::fopen(table_json.c_str(), "wb");
    if (edited == nullptr)
        die_errno_at("rowgrid", __LINE__, "apply_utf_patch", table_json.c_str());
    const std::string text = run.document.dump();
    if (std::fwrite(text.data(), 1, text.size(), edited) != text.size() || std::fclose(edited) != 0)
        die_errno_at("rowgrid", __LINE__, "apply_utf_patch", table_json.c_str());
    if (output != nullptr)
        pack_utf(work_folder.c_str(), output);
    else
        pack_utf_at(work_folder.c_str(), file, offset);
    remove_work_folder();
    return result;
}
