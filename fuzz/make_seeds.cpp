// Writes the fuzzers' seed corpus: tiny tables that together reach every
// storage class, every type code, nested tables and the reader's reports.
// The committed corpus in fuzz/seeds is this program's output:
//   make_seeds fuzz/seeds
#include "utf_builder.h"

#include <cstdio>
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

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: make_seeds directory\n", stderr);
        return 2;
    }
    const std::pair<const char*, bytes> seeds[] = {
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
    for (const auto& [name, content] : seeds) {
        const std::string path = std::string(argv[1]) + "/" + name;
        if (!write_file(path, content)) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
