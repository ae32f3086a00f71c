// Writes the fuzzers' seed corpora: tiny tables that together reach every
// storage class, every type code, nested tables and the reader's reports
// (seeds/); tables with comparisons' documents to apply (apply_seeds/);
// containers with the scan.json and table.json of a pack-all
// (pack_all_seeds/). The committed corpora in fuzz/ are this program's
// output:
//   make_seeds fuzz
#include "rowgrid.h"
#include "utf_builder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace utf_builder;
using bytes = std::vector<std::uint8_t>;

table items()
{
    table t("Items");
    t.column(0x52, "id").column(0x5a, "label");
    t.row({number(1), text("first")}).row({number(2), text("second")});
    return t;
}

bytes per_row_codes()
{
    table t("PerRow");
    t.column(0x50, "u8").column(0x51, "u8b").column(0x52, "u16").column(0x53, "u16b");
    t.column(0x54, "s32").column(0x55, "s32b").column(0x56, "u64").column(0x58, "f32");
    t.column(0x5a, "str").column(0x5b, "blob");
    t.row({number(255), number(1), number(65535), number(2), number(0xffffffff), number(3),
           number(0x20), real(1.5f), text("first"), data(bytes{'n', 'o', 'p', 'e'})});
    t.row({number(0), number(0), number(0), number(0), number(0x7fffffff), number(0x80000000),
           number(0), real(-0.25f), text(""), data_at(0, 0)});
    return bytes_of(t);
}

bytes constants()
{
    table inner("InConst");
    inner.column(0x50, "b").row({number(9)});
    table t("Const");
    t.constant(0x30, "u8", number(7)).constant(0x31, "u8b", number(8));
    t.constant(0x32, "u16", number(0x1234)).constant(0x33, "u16b", number(2));
    t.constant(0x34, "s32", number(0xfffffffe)).constant(0x35, "s32b", number(5));
    t.constant(0x36, "u64", number(0x0123456789abcdef)).constant(0x38, "f32", real(3.0f));
    t.constant(0x3a, "str", text("same")).constant(0x3b, "nest", data(inner));
    t.column(0x52, "id");
    t.row({number(1)}).row({number(2)});
    return bytes_of(t);
}

bytes undefined_columns()
{
    table t("Undef");
    t.column(0x10, "a").column(0x17, "b").column(0x19, "c").column(0x1a, "d").column(0x1b, "e");
    t.column(0x1f, "f").column(0x50, "k");
    t.row({number(1)});
    return bytes_of(t);
}

bytes nested_tables()
{
    table inner("Inner");
    inner.column(0x52, "n").row({number(7)});
    table middle("Middle");
    middle.column(0x5a, "tag").column(0x5b, "inner");
    middle.row({text("deep"), data(inner)}).row({text("flat"), data_at(0, 0)});
    table outer("Outer");
    outer.column(0x50, "k").column(0x5b, "child");
    outer.row({number(1), data(middle)}).row({number(2), data(bytes{'x', 'y', 'z', 'w'})});
    return bytes_of(outer);
}

// Deep enough for indents longer than the listing writes at once, and as
// deep as the reader goes.
bytes deep_nesting() { return bytes_of(nested_chain(10)); }
bytes nesting_at_the_limit() { return bytes_of(nested_chain(64)); }

bytes no_rows()
{
    table t("Empty");
    t.column(0x52, "id").column(0x5a, "label");
    return bytes_of(t);
}

bytes no_columns()
{
    table t("Bare");
    t.row({}).row({}).row({});
    return bytes_of(t);
}

// Data offset equal to the string table offset: every name is the empty
// text of the copy's final zero byte.
bytes empty_string_table()
{
    table t("");
    t.row({});
    bytes b = bytes_of(t);
    poke_32(b, at_data_offset, 24);
    poke_32(b, at_string_table_offset, 24);
    return b;
}

// Four billion rows of width 0: a long but sound listing.
bytes many_rows()
{
    table t("Many");
    t.constant(0x30, "c", number(1));
    t.row({});
    bytes b = bytes_of(t);
    poke_32(b, at_rows, 0xffffffff);
    return b;
}

// A header that claims a string table of nearly 4 GiB.
bytes huge_string_table()
{
    bytes b = bytes_of(items());
    poke_32(b, at_data_offset, 0xfffffff0);
    return b;
}

// Two columns of one name: a lookup takes the later one.
bytes same_names()
{
    table t("Twice");
    t.column(0x56, "v").column(0x50, "v").column(0x5a, "s");
    t.row({number(1), number(2), text("x")});
    return bytes_of(t);
}

// Names longer than a column line's head is kept for.
bytes long_names()
{
    table t(std::string(80, 'T'));
    t.column(0x52, std::string(100, 'c')).column(0x50, "short");
    t.row({number(1), number(2)}).row({number(3), number(4)});
    return bytes_of(t);
}

bytes bad_storage_class()
{
    table t("Class");
    t.column(0x52, "id").column(0x22, "odd");
    t.row({number(1)});
    return bytes_of(t);
}

bytes bad_type_codes()
{
    table t("Code");
    t.column(0x52, "id").column(0x57, "odd");
    t.row({number(1), number(0)});
    return bytes_of(t);
}

bytes widths_disagree()
{
    bytes b = bytes_of(items());
    poke_16(b, at_row_width, 5);
    return b;
}

// Tables amid other bytes, after a magic whose header is cut short and
// before the start of one more: for the scan.
bytes embedded_tables()
{
    bytes b{'j', 'u', 'n', 'k', '@', 'U', 'T', 'F', 0, 0, 0, 4, 'x', 'x', 'x', 'x'};
    for (const bytes& table : {bytes_of(items()), nested_tables()}) {
        b.insert(b.end(), table.begin(), table.end());
        b.insert(b.end(), {0, 0, 0});
    }
    b.insert(b.end(), {'@', 'U', 'T'});
    return b;
}

// Names that must not become paths as they stand, in data cells of a table
// and of the table inside one of them: for extraction.
bytes unsafe_names()
{
    table inner("..");
    inner.column(0x5b, "CON").row({data(bytes{'a'})});
    table t("table.json");
    t.column(0x5b, "../up").column(0x5b, "a/b\\c").column(0x5b, "x.bin").column(0x5b, "Same");
    t.column(0x5b, "same").column(0x5b, "\x1b[31mred").column(0x5b, "constant").column(0x5b, "nul.txt ");
    t.row({data(inner), data(bytes{1}), data(bytes{2}), data(bytes{3}), data(bytes{4}), data(bytes{5}),
           data(bytes{6}), data(bytes{7})});
    return bytes_of(t);
}

// The position of the second magic: the first table inside the outer one.
std::size_t inner_table(const bytes& b)
{
    for (std::size_t at = 1; at + 4 <= b.size(); ++at)
        if (b[at] == '@' && b[at + 1] == 'U' && b[at + 2] == 'T' && b[at + 3] == 'F')
            return at;
    return 0;
}

// A sound table whose cell holds a table of 2^30 rows without a width or a
// column. The scan finds both, walking the first row alone; the listing, the
// JSON form and extraction would repeat the row a billion times and end with
// the expansion guard's report. A campaign found the like.
bytes rows_without_width_inside()
{
    table inner("Empty");
    inner.row({});
    table t("Holder");
    t.column(0x5b, "cell").row({data(inner)});
    bytes b = bytes_of(t);
    poke_32(b, inner_table(b) + at_rows, 1u << 30);
    return b;
}

// Twenty levels whose two rows' cells both hold the level below: 2^19 paths
// to the leaf in 1.2 KB. The scan, the summary and the check walk each level
// once; the listing and the other modes that repeat a table for each cell
// end with the expansion guard's report.
bytes shared_levels()
{
    table t("Leaf");
    t.column(0x50, "v").row({number(1)});
    for (int level = 0; level < 20; ++level) {
        const auto size = static_cast<std::uint32_t>(bytes_of(t).size());
        table above("Level");
        above.column(0x5b, "child").row({data(t)}).row({data_at(0, size)});  // the first row's table
        t = above;
    }
    return bytes_of(t);
}

// ---- Comparisons to apply ---------------------------------------------------

// A stream that holds the bytes, at its start.
std::FILE* stream_of(const bytes& content)
{
    std::FILE* stream = temporary_stream();
    if (stream == nullptr || std::fwrite(content.data(), 1, content.size(), stream) != content.size()) {
        std::perror("a temporary file");
        std::exit(1);
    }
    std::rewind(stream);
    return stream;
}

bytes read_to_end(std::FILE* stream)
{
    std::rewind(stream);
    bytes content;
    for (int c = 0; (c = std::fgetc(stream)) != EOF;)
        content.push_back(static_cast<std::uint8_t>(c));
    return content;
}

// The comparison of two tables as --diff --json writes it.
nlohmann::json diff_document(const bytes& old_table, const bytes& new_table, std::vector<std::string> key = {})
{
    std::FILE* old_stream = stream_of(old_table);
    std::FILE* new_stream = stream_of(new_table);
    std::FILE* out = temporary_stream();
    utf_diff_options options;
    options.key = std::move(key);
    options.json = true;
    diff_utf({old_stream, 0, "old.utf"}, {new_stream, 0, "new.utf"}, options, out);
    const bytes text = read_to_end(out);
    std::fclose(out);
    std::fclose(new_stream);
    std::fclose(old_stream);
    return nlohmann::json::parse(text.begin(), text.end());
}

// The table's JSON form (--json).
std::string json_form(const bytes& table_bytes)
{
    std::FILE* in = stream_of(table_bytes);
    std::FILE* out = temporary_stream();
    write_utf_json(in, 0, out);
    const bytes text = read_to_end(out);
    std::fclose(out);
    std::fclose(in);
    return std::string(text.begin(), text.end());
}

// The changes of both documents in one, the first's after the second's.
nlohmann::json joined(nlohmann::json first, const nlohmann::json& second)
{
    for (const nlohmann::json& change : second["changes"])
        first["changes"].push_back(change);
    first["count"] = first["changes"].size();
    return first;
}

// The apply target's input (fuzz/apply_target.cpp): flags, the table's
// length, the table, the patch.
enum : std::uint8_t { written_back = 1, conflicts_skipped = 2 };
bytes apply_input(std::uint8_t flags, const bytes& table_bytes, const nlohmann::json& patch)
{
    bytes input{flags, static_cast<std::uint8_t>(table_bytes.size() >> 8), static_cast<std::uint8_t>(table_bytes.size())};
    input.insert(input.end(), table_bytes.begin(), table_bytes.end());
    const std::string text = patch.dump();
    input.insert(input.end(), text.begin(), text.end());
    return input;
}

table items_with(std::vector<std::vector<cell>> rows)
{
    table t("Items");
    t.column(0x52, "id").column(0x5a, "label");
    for (auto& row : rows)
        t.row(std::move(row));
    return t;
}

table nested_with(const char* tag, std::uint64_t inner_value, bool second_middle_row, bool child_as_bytes,
                  bool first_outer_row = true)
{
    table inner("Inner");
    inner.column(0x52, "n").row({number(inner_value)});
    table middle("Middle");
    middle.column(0x5a, "tag").column(0x5b, "inner");
    middle.row({text(tag), data(inner)});
    if (second_middle_row)
        middle.row({text("flat"), data_at(0, 0)});
    table outer("Outer");
    outer.column(0x50, "k").column(0x5b, "child");
    if (first_outer_row)
        outer.row({number(1), child_as_bytes ? data(bytes{'b', 'y', 't', 'e', 's'}) : data(middle)});
    outer.row({number(2), data(bytes{'x', 'y', 'z', 'w'})});
    return outer;
}

table per_row_with(std::uint64_t shift, const char* label, bytes blob)
{
    table t("PerRow");
    t.column(0x50, "u8").column(0x52, "u16").column(0x54, "s32").column(0x56, "u64");
    t.column(0x58, "f32").column(0x5a, "str").column(0x5b, "blob");
    t.row({number(1 + shift), number(300 + shift), number(0xfffffff0 + shift), number(0x0123456789abcdefull + shift),
           real(1.5f + static_cast<float>(shift)), text(label), data(std::move(blob))});
    return t;
}

table constants_with(std::uint64_t constant, bool extra_column)
{
    table t("Const");
    t.constant(0x32, "c16", number(constant)).constant(0x3a, "name", text("same"));
    t.column(0x52, "id");
    if (extra_column)
        t.column(0x50, "added");
    t.row(extra_column ? std::vector<cell>{number(1), number(5)} : std::vector<cell>{number(1)});
    t.row(extra_column ? std::vector<cell>{number(2), number(6)} : std::vector<cell>{number(2)});
    return t;
}

std::vector<std::pair<std::string, bytes>> apply_seeds()
{
    const bytes items = bytes_of(items_with({{number(1), text("first")}, {number(2), text("second")}}));
    const bytes relabelled = bytes_of(items_with({{number(1), text("FIRST")}, {number(2), text("second")}}));
    const bytes one_row = bytes_of(items_with({{number(1), text("first")}}));
    const bytes keyed = bytes_of(items_with({{number(2), text("second")}, {number(3), text("third")}}));
    const bytes other = bytes_of(items_with({{number(1), text("other")}, {number(2), text("second")}}));
    table renamed = items_with({{number(1), text("first")}, {number(2), text("second")}});
    renamed.name = "Things";
    const bytes nested = bytes_of(nested_with("deep", 7, true, false));
    const bytes nested_edited = bytes_of(nested_with("DEEP", 8, true, false));
    const bytes nested_row_gone = bytes_of(nested_with("deep", 7, false, false));
    const bytes nested_cell_bytes = bytes_of(nested_with("deep", 7, true, true));
    const bytes nested_outer_row_gone = bytes_of(nested_with("deep", 7, true, false, false));
    const bytes per_row = bytes_of(per_row_with(0, "one", bytes{1, 2, 3}));
    const bytes per_row_edited = bytes_of(per_row_with(1, "two", bytes{1, 2, 4, 8}));
    const bytes constants_old = bytes_of(constants_with(0x1234, false));
    const bytes constants_new = bytes_of(constants_with(0x4321, true));

    const nlohmann::json last_row_deleted = diff_document(items, one_row);
    // A change that no comparison makes: the data cell that holds a table emptied.
    const nlohmann::json holder = nlohmann::json::parse(json_form(nested))["rows"][0]["child"];
    const nlohmann::json cell_emptied = {
        {"path", "Outer[0].child"},
        {"kind", "cell_changed"},
        {"at", {{{"table", "Outer"}, {"row", 0}, {"new_row", 0}, {"column", "child"}}}},
        {"old", {{"offset", holder["offset"]}, {"size", holder["size"]}}},
        {"new", {{"offset", 0}, {"size", 0}}},
    };
    return {
        {"label_changed.bin", apply_input(0, items, diff_document(items, relabelled))},
        {"label_written_back.bin", apply_input(written_back, items, diff_document(items, relabelled))},
        {"keyed_rows.bin", apply_input(0, items, diff_document(items, keyed, {"id"}))},
        {"keyed_rows_written_back.bin", apply_input(written_back, items, diff_document(items, keyed, {"id"}))},
        {"renamed.bin", apply_input(0, items, diff_document(items, bytes_of(renamed)))},
        {"conflict.bin", apply_input(0, other, diff_document(items, relabelled))},
        {"conflict_skipped.bin", apply_input(conflicts_skipped, other, diff_document(items, relabelled))},
        {"nested_cells.bin", apply_input(written_back, nested, diff_document(nested, nested_edited))},
        // A row of a nested table deleted, then the cell that holds the table replaced.
        {"nested_row_then_cell.bin",
         apply_input(0, nested, joined(diff_document(nested, nested_row_gone), diff_document(nested, nested_cell_bytes)))},
        // The same, the cell replaced by one that holds no table.
        {"nested_row_then_cell_changed.bin", apply_input(0, nested, joined(diff_document(nested, nested_row_gone), {{"changes", {cell_emptied}}}))},
        // The row that holds a nested table deleted, then a row of that table.
        {"holder_then_nested_row.bin",
         apply_input(conflicts_skipped, nested,
                     joined(diff_document(nested, nested_outer_row_gone, {"k"}), diff_document(nested, nested_row_gone, {"k"})))},
        {"same_change_twice.bin", apply_input(0, items, joined(last_row_deleted, last_row_deleted))},
        {"every_type.bin", apply_input(conflicts_skipped, per_row, diff_document(per_row, per_row_edited))},
        {"columns.bin", apply_input(0, constants_old, diff_document(constants_old, constants_new))},
        {"columns_keyed.bin", apply_input(0, constants_old, diff_document(constants_old, constants_new, {"id"}))},
    };
}

// ---- Containers to pack back --------------------------------------------------

// The pack-all target's input (fuzz/pack_all_target.cpp): the file's length
// and bytes, scan.json's, table.json.
bytes pack_all_input(const bytes& file, const std::string& scan = "", const std::string& table_json = "")
{
    bytes input{static_cast<std::uint8_t>(file.size() >> 8), static_cast<std::uint8_t>(file.size())};
    input.insert(input.end(), file.begin(), file.end());
    input.push_back(static_cast<std::uint8_t>(scan.size() >> 8));
    input.push_back(static_cast<std::uint8_t>(scan.size()));
    input.insert(input.end(), scan.begin(), scan.end());
    input.insert(input.end(), table_json.begin(), table_json.end());
    return input;
}

void put_at(bytes& file, std::size_t at, const bytes& content)
{
    if (file.size() < at + content.size())
        file.resize(at + content.size());
    std::copy(content.begin(), content.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
}

std::string scan_entry(std::size_t offset, std::size_t extent, const char* name)
{
    char folder[16];
    std::snprintf(folder, sizeof folder, "%08zx", offset);
    return "{\"offset\":" + std::to_string(offset) + ",\"extent\":" + std::to_string(extent) + ",\"name\":\"" + name +
           "\",\"folder\":\"" + folder + "-" + name + "\"}";
}

std::vector<std::pair<std::string, bytes>> pack_all_seeds()
{
    // Items at 0, a nested table at 0x100, junk between and after them.
    const bytes items = bytes_of(items_with({{number(1), text("first")}, {number(2), text("second")}}));
    const bytes nested = nested_tables();
    bytes container(0x100, 0xee);
    put_at(container, 0, items);
    put_at(container, 0x100, nested);
    container.insert(container.end(), {'e', 'n', 'd', '.'});
    const std::string items_entry = scan_entry(0, items.size(), "Items");
    const std::string nested_entry = scan_entry(0x100, nested.size(), "Outer");
    const std::string scan = "{\"tables\":[\n" + items_entry + ",\n" + nested_entry + "\n]}\n";

    // The table inside the nested one's cell, listed as though it were extracted.
    std::size_t inner = 0x101;
    while (inner + 4 <= container.size() && std::string(container.begin() + static_cast<std::ptrdiff_t>(inner),
                                                         container.begin() + static_cast<std::ptrdiff_t>(inner) + 4) != "@UTF")
        ++inner;
    const std::size_t inner_extent = 8 + (std::size_t{container[inner + 4]} << 24 | std::size_t{container[inner + 5]} << 16 |
                                          std::size_t{container[inner + 6]} << 8 | container[inner + 7]);
    const std::string nested_inner = "{\"offset\":" + std::to_string(inner) + ",\"extent\":" +
                                     std::to_string(inner_extent) + ",\"name\":\"Middle\",\"folder\":\"00000000-Items\"}";

    // A bare magic and table size, whose extent holds a table that no
    // extraction takes on its own.
    bytes covered(0x200, 0);
    put_at(covered, 0, items);
    put_at(covered, 0x100, items);
    put_at(covered, 0x80, bytes{'@', 'U', 'T', 'F', 0, 0, 1, 0});

    const std::string relabelled =
        json_form(bytes_of(items_with({{number(1), text("FIRST")}, {number(2), text("second")}})));
    const std::string outgrown =
        json_form(bytes_of(items_with({{number(1), text("a label that no longer fits")}, {number(2), text("second")}})));
    return {
        {"no_edit.bin", pack_all_input(container)},
        {"covered_table.bin", pack_all_input(covered)},
        {"scan_as_extracted.bin", pack_all_input(container, scan)},
        {"scan_as_array.bin", pack_all_input(container, "[" + nested_entry + "," + items_entry + "]")},
        {"offsets_as_text.bin",
         pack_all_input(container, "{\"tables\":[{\"offset\":\"0x100\",\"extent\":\"" + std::to_string(nested.size()) +
                                       "\",\"folder\":\"00000100-Outer\"}]}")},
        {"nested_entry.bin", pack_all_input(container, "{\"tables\":[" + items_entry + "," + nested_entry + "," +
                                                           nested_inner + "]}")},
        {"entry_twice.bin", pack_all_input(container, "[" + items_entry + "," + items_entry + "]")},
        {"entry_past_end.bin", pack_all_input(container, "[" + scan_entry(0x1000, 0x20, "Items") + "]")},
        {"folder_up.bin", pack_all_input(container, "[{\"offset\":0,\"extent\":" + std::to_string(items.size()) +
                                                        ",\"folder\":\"../00000000-Items\"}]")},
        {"table_edited.bin", pack_all_input(container, "", relabelled)},
        {"table_outgrown.bin", pack_all_input(container, scan, outgrown)},
    };
}

bool write_seeds(const std::string& dir, const std::vector<std::pair<std::string, bytes>>& seeds)
{
    for (const auto& [name, content] : seeds) {
        const std::string path = dir + "/" + name;
        if (!write_file(path, content)) {
            std::perror(path.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: make_seeds fuzz-directory\n", stderr);
        return 2;
    }
    const std::vector<std::pair<std::string, bytes>> seeds = {
        {"items.utf", bytes_of(items())},
        {"per_row_codes.utf", per_row_codes()},
        {"constants.utf", constants()},
        {"undefined.utf", undefined_columns()},
        {"nested.utf", nested_tables()},
        {"deep_nesting.utf", deep_nesting()},
        {"nesting_at_the_limit.utf", nesting_at_the_limit()},
        {"no_rows.utf", no_rows()},
        {"no_columns.utf", no_columns()},
        {"empty_string_table.utf", empty_string_table()},
        {"many_rows.utf", many_rows()},
        {"huge_string_table.utf", huge_string_table()},
        {"same_names.utf", same_names()},
        {"long_names.utf", long_names()},
        {"bad_storage_class.utf", bad_storage_class()},
        {"bad_type_code.utf", bad_type_codes()},
        {"widths_disagree.utf", widths_disagree()},
        {"embedded_tables.utf", embedded_tables()},
        {"unsafe_names.utf", unsafe_names()},
        {"rows_without_width_inside.utf", rows_without_width_inside()},
        {"shared_levels.utf", shared_levels()},
    };
    const std::string dir = argv[1];
    return write_seeds(dir + "/seeds", seeds) && write_seeds(dir + "/apply_seeds", apply_seeds()) &&
                   write_seeds(dir + "/pack_all_seeds", pack_all_seeds())
               ? 0
               : 1;
}
