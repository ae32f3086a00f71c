// The packer: extraction then packing gives back a table in the packer's
// layout byte for byte, an edit lands exactly, every packed table passes the
// layout check, and bad input ends in a report that names its place.
#include "rowgrid.h"
#include "rowgrid_json.h"
#include "rowgrid_pack_values.h"
#include "sample_tables.h"
#include "test_support.h"
#include "utf_builder.h"
#include "utf_widths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace utf_builder;
using test_support::json_form_of;
using test_support::matches_report;
using test_support::names_in;
using test_support::read_text;
using test_support::scratch_folder;
using test_support::stream_of;
using bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::string text_of(const bytes& b) { return std::string(b.begin(), b.end()); }

void extract_into(const std::string& table, const fs::path& dir)
{
    std::FILE* stream = stream_of(bytes(table.begin(), table.end()));
    extract_utf(stream, 0, dir.string().c_str(), false);
    std::fclose(stream);
}

std::string pack(const fs::path& dir, const fs::path& file, bool force = false)
{
    pack_utf(dir.string().c_str(), file.string().c_str(), force);
    return read_text(file.string());
}

void write_document(const fs::path& dir, const std::string& document)
{
    fs::create_directories(dir);
    std::ofstream(dir / "table.json", std::ios::binary) << document;
}

// The layout check's count and lines.
std::uint64_t check(const std::string& table, std::string* lines = nullptr)
{
    std::FILE* stream = stream_of(bytes(table.begin(), table.end()));
    std::FILE* out = temporary_stream();
    const std::uint64_t problems = check_utf(stream, 0, out);
    std::rewind(out);
    std::string text(1 << 16, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    std::fclose(stream);
    if (lines != nullptr)
        *lines = text;
    return problems;
}

// Extract, pack; extract the packed table, pack again: both packs give the
// table's own bytes, and both pass the check.
void expect_round_trip(const std::string& table)
{
    const scratch_folder scratch;
    extract_into(table, scratch.path / "first");
    const std::string packed = pack(scratch.path / "first", scratch.path / "first.utf");
    EXPECT_EQ(packed, table);
    std::string lines;
    EXPECT_EQ(check(packed, &lines), 0u) << lines;
    EXPECT_EQ(lines, "ok\n");
    extract_into(packed, scratch.path / "second");
    EXPECT_EQ(pack(scratch.path / "second", scratch.path / "second.utf"), packed);
}

TEST(Pack, SamplesComeBackByteForByte)
{
    for (const sample_table& sample : sample_tables()) {
        SCOPED_TRACE(sample.file_name);
        const std::string committed = read_text(std::string(ROWLENS_SAMPLES) + "/" + sample.file_name);
        ASSERT_FALSE(committed.empty());
        expect_round_trip(committed);
    }
}

// Every seed that the check passes and that is small enough to extract is a
// builder table: it comes back as it was. The others are refused by the
// check, so the listing may refuse them too. Small enough: of a thousand
// rows at most, and not so many repeated by the tables inside that the
// expansion guard stops the JSON form (whose table.json is extraction's).
TEST(Pack, CleanSeedsComeBackByteForByte)
{
    int clean = 0;
    for (const auto& entry : fs::directory_iterator(ROWLENS_SEEDS)) {
        SCOPED_TRACE(entry.path().string());
        const std::string seed = read_text(entry.path().string());
        if (check(seed) != 0)
            continue;
        std::FILE* stream = stream_of(bytes(seed.begin(), seed.end()));
        const utf_walk_result head = query_utf(stream, 0, nullptr);
        std::fclose(stream);
        if (head.rows > 1000)
            continue;
        const test_support::written form = test_support::write_caught(
            bytes(seed.begin(), seed.end()), [](std::FILE* in, std::FILE* out) { write_utf_json(in, 0, out); });
        if (form.report && form.report->find("as an expansion bomb does") != std::string::npos)
            continue;
#ifdef _WIN32
        // Extraction's folders, one level for each nested table, outgrow the
        // 260 characters of a Windows path.
        std::size_t tables = 0;
        for (std::size_t at = seed.find("@UTF"); at != std::string::npos; at = seed.find("@UTF", at + 1))
            ++tables;
        if (tables > 8)
            continue;
#endif
        ++clean;
        expect_round_trip(seed);
    }
    EXPECT_GE(clean, 9);
}

// Random tables of every storage class and type code, with names that
// collide and that are no UTF-8, repeated texts, empty and raw data cells and
// nested tables.
struct random_tables {
    std::mt19937_64 random;
    explicit random_tables(std::uint64_t seed) : random(seed) {}

    std::uint64_t below(std::uint64_t n) { return random() % n; }

    std::string some_text()
    {
        static const char* const texts[] = {"", "a", "first", "same", ("\xc3\xbc" "ber"), "\xff\xfe", "id", "x y"};
        return texts[below(std::size(texts))];
    }

    cell some_value(std::uint8_t type, int depth)
    {
        switch (type & 0x0f) {
        case 0: case 1: return number(below(256));
        case 2: case 3: return number(below(65536));
        case 4: case 5: return number(static_cast<std::uint32_t>(random()));
        case 6: return number(random());
        case 8: {
            auto bits = static_cast<std::uint32_t>(random());
            if ((bits & 0x7f800000) == 0x7f800000 && (bits & 0x7fffff) != 0)
                bits = (bits & 0x80000000) | 0x7fc00000;  // JSON keeps no NaN's payload
            float f = 0;
            std::memcpy(&f, &bits, sizeof f);
            return real(f);
        }
        case 10: return text(some_text());
        default:
            switch (below(depth < 2 ? 3 : 2)) {
            case 0: return data_at(0, 0);
            case 1: {
                // At least the magic's 4 bytes: the listing reads them from every cell.
                bytes raw(4 + below(9));
                for (auto& b : raw)
                    b = static_cast<std::uint8_t>(below(256));
                raw[0] = 'r';  // never the magic of a table
                return data(raw);
            }
            default: return data(some_table(depth + 1));
            }
        }
    }

    table some_table(int depth)
    {
        static const std::uint8_t codes[] = {0, 1, 2, 3, 4, 5, 6, 8, 10, 11};
        table t(some_text());
        const std::uint64_t columns = below(7);
        for (std::uint64_t i = 0; i < columns; ++i) {
            const std::uint8_t code = codes[below(std::size(codes))];
            const std::string name = below(3) == 0 ? some_text() : "c" + std::to_string(below(4));
            switch (below(4)) {
            case 0: t.constant(static_cast<std::uint8_t>(0x30 | code), name, some_value(code, depth)); break;
            case 1: t.column(static_cast<std::uint8_t>(0x10 | below(16)), name); break;
            default: t.column(static_cast<std::uint8_t>(0x50 | code), name); break;
            }
        }
        const std::uint64_t rows = below(5);
        for (std::uint64_t r = 0; r < rows; ++r) {
            std::vector<cell> cells;
            for (const column_spec& c : t.columns)
                if ((c.type >> 4) == 5)
                    cells.push_back(some_value(c.type, depth));
            t.row(cells);
        }
        return t;
    }
};

TEST(Pack, RandomBuilderTablesComeBackByteForByte)
{
    random_tables tables(20261223);
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE("table " + std::to_string(i));
        expect_round_trip(text_of(bytes_of(tables.some_table(0))));
    }
}

// A writer of tables laid out as the packer never lays them out, each
// choice one that the format allows and the check passes: a text that no
// cell names in front of the string table, the name after it, the texts in
// the reverse of their first use, a text that ends another one named inside
// it, a text stored twice and its second copy named by every later cell, the
// string table padded to 8 bytes; bytes after the schema and after the rows;
// the cells in the reverse order, each at 16 bytes, with bytes that are not
// zero between them and zeros after the last, cells of the same bytes
// shared, an empty cell with an offset other than 0, a cell that holds bytes
// after its table; and the tables inside cells laid out the same way.
struct odd_layout {
    std::string strings = std::string("<NULL>", 7);
    std::map<std::string, std::uint32_t> placed;
    std::string twice;  // the text stored twice

    static void put_be(bytes& out, std::uint64_t value, std::uint32_t width)
    {
        for (std::uint32_t i = width; i-- > 0;)
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }

    static bytes write(const table& t) { return odd_layout().lay_out(t); }

    bytes lay_out(const table& t)
    {
        // The texts in the packer's order.
        std::vector<std::string> texts{t.name};
        for (const column_spec& c : t.columns) {
            texts.push_back(c.name);
            if ((c.type >> 4) == 3 && (c.type & 0x0f) == 10)
                texts.push_back(c.constant->string);
        }
        for (const auto& row : t.rows)
            for (std::size_t i = 0, k = 0; i < t.columns.size(); ++i)
                if ((t.columns[i].type >> 4) == 5) {
                    if ((t.columns[i].type & 0x0f) == 10)
                        texts.push_back(row[k].string);
                    ++k;
                }
        std::vector<std::string> distinct;
        for (const std::string& text : texts)
            if (std::find(distinct.begin(), distinct.end(), text) == distinct.end())
                distinct.push_back(text);
        for (auto it = distinct.rbegin(); it != distinct.rend(); ++it) {
            std::size_t inside = std::string::npos;
            for (const auto& [other, at] : placed)
                if (other.size() > it->size() && other.ends_with(*it) && !it->empty())
                    inside = at + other.size() - it->size();
            placed[*it] = static_cast<std::uint32_t>(inside != std::string::npos ? inside : strings.size());
            if (inside == std::string::npos)
                strings += *it + '\0';
        }
        // The last text twice: its later uses name the second copy.
        twice = distinct.back();
        const std::uint32_t second = static_cast<std::uint32_t>(strings.size());
        strings += twice + '\0';
        while (strings.size() % 8 != 0)
            strings += '\0';

        // The data area: each cell's bytes, laid out last to first.
        std::vector<bytes> cells;  // in the packer's order
        // A cell that holds a table holds two bytes after it.
        const auto cell_bytes = [](const cell& c) {
            if (c.what == cell::kind::nested) {
                bytes inside = write(*c.table_inside);
                inside.insert(inside.end(), {0x01, 0x02});
                return inside;
            }
            return c.what == cell::kind::bytes ? c.blob : bytes();
        };
        for (const column_spec& c : t.columns)
            if ((c.type >> 4) == 3 && (c.type & 0x0f) == 11)
                cells.push_back(cell_bytes(*c.constant));
        for (const auto& row : t.rows)
            for (std::size_t i = 0, k = 0; i < t.columns.size(); ++i)
                if ((t.columns[i].type >> 4) == 5) {
                    if ((t.columns[i].type & 0x0f) == 11)
                        cells.push_back(cell_bytes(row[k]));
                    ++k;
                }
        bytes data;
        std::map<bytes, std::uint32_t> data_at;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> cell_places(cells.size());
        for (std::size_t i = cells.size(); i-- > 0;) {
            if (cells[i].empty())
                continue;
            const auto [found, added] = data_at.try_emplace(cells[i], 0);
            if (added) {
                while (data.size() % 16 != 0)
                    data.push_back(0xee);
                found->second = static_cast<std::uint32_t>(data.size());
                data.insert(data.end(), cells[i].begin(), cells[i].end());
            }
            cell_places[i] = {found->second, static_cast<std::uint32_t>(cells[i].size())};
        }
        const std::uint32_t empty_at = std::min<std::uint32_t>(3, static_cast<std::uint32_t>(data.size()));
        for (std::size_t i = 0; i < cells.size(); ++i)
            if (cells[i].empty())
                cell_places[i] = {empty_at, 0};
        data.insert(data.end(), 5, 0);

        // Schema and rows, each text named as placed.
        std::size_t next_text = 0, next_cell = 0;
        const auto text_offset = [&] {
            const std::string& text = texts[next_text];
            // Every use after the first of the text stored twice names its second copy.
            const bool later = next_text > static_cast<std::size_t>(
                                                std::find(texts.begin(), texts.end(), text) - texts.begin());
            ++next_text;
            return text == twice && later ? second : placed.at(text);
        };
        const auto put_value = [&](bytes& out, std::uint8_t type, const cell& c) {
            const std::uint8_t code = type & 0x0f;
            if (code == 10) {
                put_be(out, text_offset(), 4);
            } else if (code == 11) {
                put_be(out, cell_places[next_cell].first, 4);
                put_be(out, cell_places[next_cell].second, 4);
                ++next_cell;
            } else {
                put_be(out, c.bits, width_of_code(type));
            }
        };
        const std::uint32_t name_offset = text_offset();
        bytes schema;
        for (const column_spec& c : t.columns) {
            schema.push_back(c.type);
            put_be(schema, text_offset(), 4);
            if ((c.type >> 4) == 3)
                put_value(schema, c.type, *c.constant);
        }
        schema.insert(schema.end(), {0xaa, 0x00, 0x55});
        bytes rows;
        for (const auto& row : t.rows)
            for (std::size_t i = 0, k = 0; i < t.columns.size(); ++i)
                if ((t.columns[i].type >> 4) == 5)
                    put_value(rows, t.columns[i].type, row[k++]);
        rows.insert(rows.end(), 2, 0);

        const std::uint64_t rows_offset = 24 + schema.size();
        const std::uint64_t string_table_offset = rows_offset + rows.size();
        const std::uint64_t data_offset = string_table_offset + strings.size();
        bytes out = {'@', 'U', 'T', 'F'};
        put_be(out, data_offset + data.size(), 4);
        put_be(out, rows_offset, 4);
        put_be(out, string_table_offset, 4);
        put_be(out, data_offset, 4);
        put_be(out, name_offset, 4);
        put_be(out, t.columns.size(), 2);
        put_be(out, t.row_width(), 2);
        put_be(out, t.rows.size(), 4);
        out.insert(out.end(), schema.begin(), schema.end());
        out.insert(out.end(), rows.begin(), rows.end());
        out.insert(out.end(), strings.begin(), strings.end());
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
};

// Tables of every layout that the check passes come back byte for byte,
// the tables inside their cells too; the packed table extracted again packs
// to the same bytes.
TEST(Pack, TablesOfOtherLayoutsComeBackByteForByte)
{
    random_tables tables(20270105);
    int nested = 0;
    for (int i = 0; i < 80; ++i) {
        SCOPED_TRACE("table " + std::to_string(i));
        const table t = tables.some_table(0);
        const std::string odd = text_of(odd_layout::write(t));
        std::string lines;
        ASSERT_EQ(check(odd, &lines), 0u) << lines;
        nested += static_cast<int>(std::count(odd.begin() + 4, odd.end(), '@'));
        expect_round_trip(odd);
    }
    EXPECT_GT(nested, 20);
    expect_round_trip(text_of(odd_layout::write(sample_tables()[1].table)));
}

// Written back into the file that it came from, an unedited table of
// another layout leaves every byte of the file as it was.
TEST(Pack, AnUneditedTableWrittenBackLeavesItsFileAsItWas)
{
    random_tables tables(5);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("table " + std::to_string(i));
        const bytes odd = odd_layout::write(tables.some_table(0));
        bytes container(37, 0x5a);
        container.insert(container.end(), odd.begin(), odd.end());
        container.insert(container.end(), 11, 0xa5);
        const scratch_folder scratch;
        fs::create_directories(scratch.path);
        const fs::path file = scratch.path / "container.bin";
        ASSERT_TRUE(write_file(file.string(), container));
        std::FILE* stream = stream_of(container);
        extract_utf(stream, 37, (scratch.path / "t").string().c_str(), false);
        std::fclose(stream);
        pack_utf_at((scratch.path / "t").string().c_str(), file.string().c_str(), 37);
        EXPECT_EQ(read_text(file.string()), text_of(container));
    }
}

// The JSON form without what a layout decides: the tables' offsets, sizes
// and region offsets, and the data cells' offsets and sizes.
json without_layout(json doc)
{
    if (doc.is_object()) {
        for (const char* key : {"offset", "size", "rows_offset", "string_table_offset", "data_offset"})
            doc.erase(key);
        for (auto& item : doc.items())
            item.value() = without_layout(item.value());
    } else if (doc.is_array()) {
        for (json& item : doc)
            item = without_layout(item);
    }
    return doc;
}

// The document without the layout that extraction records, as a document
// written by hand or by an older version has it.
json without_recorded_layout(json doc)
{
    if (doc.is_object()) {
        doc.erase("layout");
        for (auto& item : doc.items())
            item.value() = without_recorded_layout(item.value());
    } else if (doc.is_array()) {
        for (json& item : doc)
            item = without_recorded_layout(item);
    }
    return doc;
}

json read_json(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return json::parse(in);
}

void write_json(const fs::path& path, const json& doc) { std::ofstream(path, std::ios::binary) << doc.dump(1); }

json json_of(const std::string& table)
{
    return json::parse(test_support::json_form_of(bytes(table.begin(), table.end())));
}

// Tables of another layout: a text that no cell names, a text stored twice.
// They come back as they were; without the layout that extraction recorded,
// the packed table is laid out anew, its JSON form is the source's but for
// the layout, and packing it again gives its bytes.
TEST(Pack, ATableOfAnotherLayoutKeepsItsJsonForm)
{
    bytes unused = bytes_of(items_table());
    for (const char c : std::string("spare", 6))
        unused.push_back(static_cast<std::uint8_t>(c));
    poke_32(unused, at_data_offset, 74 + 6);
    poke_32(unused, at_table_size, 74 + 6);

    table twice("Items");
    twice.column(0x52, "id").column(0x5a, "label");
    twice.row({number(1), text("first")}).row({number(2), text("FIRST")});
    bytes stored_twice = bytes_of(twice);
    const std::string strings = text_of(stored_twice);
    const std::size_t second = strings.find("FIRST");
    std::copy_n("first", 5, stored_twice.begin() + static_cast<std::ptrdiff_t>(second));

    for (const bytes& source : {unused, stored_twice}) {
        const scratch_folder scratch;
        extract_into(text_of(source), scratch.path / "t");
        EXPECT_EQ(pack(scratch.path / "t", scratch.path / "as_it_was.utf"), text_of(source));
        write_json(scratch.path / "t" / "table.json", without_recorded_layout(read_json(scratch.path / "t" / "table.json")));
        const std::string packed = pack(scratch.path / "t", scratch.path / "t.utf");
        EXPECT_LT(packed.size(), source.size());
        EXPECT_EQ(check(packed), 0u);
        EXPECT_EQ(without_layout(json_of(packed)), without_layout(json_of(text_of(source))));
        extract_into(packed, scratch.path / "again");
        EXPECT_EQ(pack(scratch.path / "again", scratch.path / "again.utf"), packed);
    }
}

// Some header in the bytes claims more than a hundred thousand rows.
bool claims_many_rows(const bytes& input)
{
    for (std::size_t at = 0; at + 32 <= input.size(); ++at) {
        if (std::memcmp(input.data() + at, "@UTF", 4) != 0)
            continue;
        const std::uint32_t rows = std::uint32_t{input[at + 28]} << 24 | std::uint32_t{input[at + 29]} << 16 |
                                   std::uint32_t{input[at + 30]} << 8 | input[at + 31];
        if (rows > 100000)
            return true;
    }
    return false;
}

// Random tables with a few random bytes poked: wherever the listing's walk
// meets a fault, the check has found a problem. (The check may find more:
// the walk does not look at rows it never decodes.)
TEST(Check, FindsAProblemWhereverTheWalkFails)
{
    random_tables tables(7);
    std::mt19937_64 pokes(11);
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        bytes input = bytes_of(tables.some_table(0));
        for (int k = 0; k < 3; ++k)
            input[pokes() % input.size()] = static_cast<std::uint8_t>(pokes());
        const std::string table = text_of(input);
        std::string lines;
        const std::uint64_t problems = check(table, &lines);
        if (claims_many_rows(input))
            continue;  // a sound walk of billions of rows of width 0 takes minutes
        std::FILE* stream = stream_of(input);
        try {
            const test_support::handler_scope catching;
            verify_utf(stream, 0);
        } catch (const test_support::caught_report& report) {
            ++refused;
            EXPECT_NE(problems, 0u) << "table " << i << ": the walk says " << report.text << ", the check\n" << lines;
        }
        std::fclose(stream);
    }
    EXPECT_GT(refused, 300);
}

// A value changed in the top table and in a nested one, and a cell's file
// replaced, in a document without the recorded layout: the packed table is
// the builder's table with the same changes.
TEST(Pack, AnEditLandsExactly)
{
    table bank = sample_tables()[1].table;
    const scratch_folder scratch;
    const fs::path dir = scratch.path / "bank";
    extract_into(text_of(bytes_of(bank)), dir);
    json doc = without_recorded_layout(read_json(dir / "table.json"));
    doc["rows"][1]["name"] = "menu_theme";
    doc["rows"][0]["tracks"]["table"]["rows"][1]["channel"] = 3;
    doc["rows"][2]["volume"] = 0.5;
    write_json(dir / "table.json", doc);
    const bytes replaced = {'R', 'I', 'F', 'F', 1, 2, 3};
    ASSERT_TRUE(write_file((dir / doc["rows"][1]["tracks"]["file"].get<std::string>()).string(), replaced));

    bank.rows[1][1] = text("menu_theme");
    table tracks = *bank.rows[0][9].table_inside;
    tracks.rows[1][1] = number(3);
    bank.rows[0][9] = data(tracks);
    bank.rows[1][9] = data(replaced);
    bank.rows[2][8] = real(0.5f);
    EXPECT_EQ(pack(dir, scratch.path / "edited.utf"), text_of(bytes_of(bank)));
}

// A cell's "file" beside its "table" is not read: the table is rebuilt from
// its JSON. A cell file of no bytes is an empty cell.
// A cell that holds a table has both its table in the JSON and its bytes in
// a file; the digest recorded beside the file tells which one was edited.
TEST(Pack, TheDigestTellsWhichSideOfANestedCellWasEdited)
{
    table inner("Inner");
    inner.column(0x50, "n").row({number(4)});
    table outer("Outer");
    outer.column(0x5b, "child");
    outer.row({data(inner)});
    table edited_inner("Inner");
    edited_inner.column(0x50, "n").row({number(5)});
    table with_edited_table("Outer");
    with_edited_table.column(0x5b, "child");
    with_edited_table.row({data(edited_inner)});
    table with_edited_file("Outer");
    with_edited_file.column(0x5b, "child");
    with_edited_file.row({data(bytes{'z'})});
    struct digest_case {
        const char* what;
        bool edit_file, edit_table, keep_digest;
        std::string expected;  // the packed table, or empty for a refusal
    };
    const std::vector<digest_case> cases = {
        {"neither edited", false, false, true, text_of(bytes_of(outer))},
        {"the file edited", true, false, true, text_of(bytes_of(with_edited_file))},
        {"the table edited", false, true, true, text_of(bytes_of(with_edited_table))},
        {"both edited", true, true, true, ""},
        {"a file edited without a digest", true, false, false, text_of(bytes_of(outer))},
    };
    for (const digest_case& c : cases) {
        SCOPED_TRACE(c.what);
        const scratch_folder scratch;
        const fs::path dir = scratch.path / "t";
        extract_into(text_of(bytes_of(outer)), dir);
        json doc = without_recorded_layout(read_json(dir / "table.json"));
        json& cell = doc["rows"][0]["child"];
        ASSERT_TRUE(cell.contains("xxh3"));
        if (c.edit_file) {
            ASSERT_TRUE(write_file((dir / cell["file"].get<std::string>()).string(), {'z'}));
        }
        if (c.edit_table)
            cell["table"]["rows"][0]["n"] = 5;
        if (!c.keep_digest)
            cell.erase("xxh3");
        write_document(dir, doc.dump());
        if (c.expected.empty()) {
            EXPECT_EXIT(pack(dir, scratch.path / "packed.utf"), testing::ExitedWithCode(1),
                        matches_report("^rowgrid:[0-9]+:pack_utf: .*table\\.json: rows\\[0\\]\\.child: both its "
                                       "\"table\" and its file \".*\" differ from what was extracted; .*\n$"));
            continue;
        }
        EXPECT_EQ(pack(dir, scratch.path / "packed.utf"), c.expected);
    }
}

// ---- Bad input ------------------------------------------------------------

// A document of the Items table's form with one change.

std::string items_document(const std::string& columns, const std::string& rows)
{
    return R"({"name": "Items", "columns": [)" + columns + R"(], "rows": [)" + rows + "]}";
}

// The layout puts the table's name first in the string table wherever the
// document has it, and each text once, the name's too.
TEST(Pack, TheNameMayComeAnywhere)
{
    const std::string columns = R"([{"name": "id", "type": 90}, {"name": "tag", "type": 58, "value": "Items"}])";
    const std::string rows = R"([{"id": "x", "tag": "Items"}, {"id": "Items", "tag": "Items"}, {"id": "id", "tag": "Items"}])";
    const scratch_folder scratch;
    std::vector<std::string> packed;
    for (const std::string& name : {std::string("Items"), std::string("Other")})
        for (const std::string& document :
             {R"({"name": ")" + name + R"(", "columns": )" + columns + R"(, "rows": )" + rows + "}",
              R"({"columns": )" + columns + R"(, "name": ")" + name + R"(", "rows": )" + rows + "}",
              R"({"columns": )" + columns + R"(, "rows": )" + rows + R"(, "name": ")" + name + "\"}"}) {
            write_document(scratch.path, document);
            packed.push_back(pack(scratch.path, scratch.path / "out.utf"));
            EXPECT_EQ(check(packed.back()), 0u);
        }
    EXPECT_EQ(packed[0], packed[1]);
    EXPECT_EQ(packed[0], packed[2]);
    EXPECT_EQ(packed[3], packed[4]);
    EXPECT_EQ(packed[3], packed[5]);
    // "Items" once, at 0, whether the name is it or not.
    EXPECT_EQ(std::count(packed[0].begin(), packed[0].end(), 'I'), 1);
    EXPECT_EQ(packed[3].find("Other"), packed[3].find("Other\0id"));
}

// The packer tries the columns in their order first: members in another
// order, or some in order and some not, find their columns all the same.
TEST(Pack, ARowsMembersMayComeInAnyOrder)
{
    // A key that begins another ("a", "ab"), keys written with escapes, and
    // one past ASCII, as it stands and escaped.
    const std::string columns = R"({"name": "a", "type": 80}, {"name": "ab", "type": 90}, {"name": "c", "type": 86},)"
                                R"( {"name": "\u00e9", "type": 80})";
    const scratch_folder scratch;
    std::vector<std::string> packed;
    for (const std::string& rows :
         {std::string(R"({"a": 1, "ab": "x", "c": 2, "\u00e9": 5}, {"a": 3, "ab": "y", "c": 4, "\u00e9": 6})"),
          std::string(R"({"c": 2, "ab": "x", "\u00e9": 5, "a": 1}, {"ab": "y", "c": 4, "a": 3, "\u00e9": 6})"),
          std::string(R"({"ab": "x", "a": 1, "\u00e9": 5, "c": 2}, {"c": 4, "a": 3, "\u00e9": 6, "ab": "y"})"),
          std::string(R"({"\u0061": 1, "a\u0062": "x", "\u0063": 2, ")" "\xc3\xa9" R"(": 5},)"
                      R"( {"a": 3, "ab": "y", "c": 4, ")" "\xc3\xa9" R"(": 6})")}) {
        SCOPED_TRACE(rows);
        write_document(scratch.path, items_document(columns, rows));
        packed.push_back(pack(scratch.path, scratch.path / "out.utf"));
        EXPECT_EQ(packed.back(), packed.front());
    }
}

// A row's texts go into the string table in column order, whatever the
// order of the row's keys: the same table from every order, its texts
// where the builder puts them.
TEST(Pack, ARowsTextsAreLaidOutInColumnOrder)
{
    const std::string columns = R"({"name": "b", "type": 90}, {"name": "n", "type": 80}, {"name": "a", "type": 90},)"
                                R"( {"name": "c", "type": 90})";
    table expected("Items");
    expected.column(0x5a, "b").column(0x50, "n").column(0x5a, "a").column(0x5a, "c");
    expected.row({text("x"), number(1), text("y"), text("z")}).row({text("w"), number(2), text("x"), text({"\xff", 1})});
    const scratch_folder scratch;
    for (const std::string& rows : {
             std::string(R"({"b": "x", "n": 1, "a": "y", "c": "z"}, {"b": "w", "n": 2, "a": "x", "c": {"bytes": "ff"}})"),
             std::string(R"({"a": "y", "b": "x", "c": "z", "n": 1}, {"c": {"bytes": "ff"}, "a": "x", "n": 2, "b": "w"})"),
             std::string(R"({"c": "z", "a": "y", "n": 1, "b": "x"}, {"a": "x", "c": {"bytes": "ff"}, "b": "w", "n": 2})"),
             std::string(R"({"a": "y", "n": 1, "c": "z", "b": "x"}, {"n": 2, "b": "w", "c": {"bytes": "ff"}, "a": "x"})"),
         }) {
        SCOPED_TRACE(rows);
        write_document(scratch.path, items_document(columns, rows));
        EXPECT_EQ(pack(scratch.path, scratch.path / "out.utf"), text_of(bytes_of(expected)));
    }
}

// Bytes at which two files differ.
std::vector<std::size_t> differing_bytes(const std::string& a, const std::string& b)
{
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i)
        if (i >= a.size() || i >= b.size() || a[i] != b[i])
            at.push_back(i);
    return at;
}

// A one-cell edit of an extracted table changes the cell's bytes; a text
// that the string table lacks adds itself after it, and the data area moves
// by as much, with the header's fields that tell so; nothing else changes.
TEST(Pack, AOneCellEditChangesOnlyWhatItMust)
{
    table generated("Generated");
    generated.column(0x52, "id").column(0x5a, "label").column(0x56, "total").column(0x5b, "blob");
    for (std::uint32_t r = 0; r < 500; ++r)
        generated.row({number(r), text("label " + std::to_string(r % 37)), number(r * 7919u),
                       r % 50 == 3 ? data(bytes(10 + r % 7, static_cast<std::uint8_t>('a' + r % 26))) : data_at(0, 0)});
    for (const bool odd : {false, true}) {
        SCOPED_TRACE(odd ? "another layout" : "the packer's layout");
        const std::string source = text_of(odd ? odd_layout::write(generated) : bytes_of(generated));
        const scratch_folder scratch;
        const fs::path dir = scratch.path / "t";
        extract_into(source, dir);
        const json original = read_json(dir / "table.json");
        const std::uint64_t row_width = original["row_width"];
        const std::uint64_t rows_at = 8 + original["rows_offset"].get<std::uint64_t>();
        const std::uint64_t strings_at = 8 + original["string_table_offset"].get<std::uint64_t>();
        const std::uint64_t data_at_before = 8 + original["data_offset"].get<std::uint64_t>();

        // A number: bytes of its cell alone, the 8 bytes at 6 in the row.
        json doc = original;
        doc["rows"][321]["total"] = 0x0102030405060708;
        write_json(dir / "table.json", doc);
        const std::vector<std::size_t> number_edit = differing_bytes(pack(dir, scratch.path / "a.utf"), source);
        EXPECT_EQ(number_edit.size(), 8u);
        for (const std::size_t at : number_edit)
            EXPECT_TRUE(at >= rows_at + 321 * row_width + 6 && at < rows_at + 321 * row_width + 14) << at;

        // A text that no cell had: the cell's offset, the header's sizes,
        // the string table from its end on, and the data area, moved.
        doc = original;
        doc["rows"][100]["label"] = "a label that is new";
        write_json(dir / "table.json", doc);
        const std::string edited = pack(dir, scratch.path / "b.utf");
        // Less where the string table's padding takes some of it.
        const std::size_t added = edited.size() - source.size();
        EXPECT_GE(added + (odd ? 7 : 0), std::string("a label that is new").size() + 1);
        for (const std::size_t at : differing_bytes(edited.substr(0, strings_at), source.substr(0, strings_at))) {
            const bool header_size = (at >= 4 && at < 8) || (at >= 16 && at < 20);
            const bool cell = at >= rows_at + 100 * row_width + 2 && at < rows_at + 100 * row_width + 6;
            EXPECT_TRUE(header_size || cell) << at;
        }
        const std::size_t strings_end = data_at_before - (odd ? 8 : 0);  // before the padding
        EXPECT_EQ(edited.substr(strings_at, strings_end - strings_at), source.substr(strings_at, strings_end - strings_at));
        EXPECT_EQ(edited.substr(data_at_before + added), source.substr(data_at_before));
        EXPECT_EQ(check(edited), 0u);

        // Another cell's text: its offset alone.
        doc = original;
        doc["rows"][100]["label"] = original["rows"][5]["label"];
        write_json(dir / "table.json", doc);
        EXPECT_LE(differing_bytes(pack(dir, scratch.path / "c.utf"), source).size(), 4u);
    }
}

// table.json gives the 64-bit integers that a double does not hold as
// strings, which come through every editor and pack as they were; --json
// keeps them numbers.
TEST(Pack, ExtractionWritesIntegersPastTwoToThe53AsStrings)
{
    table wide("Wide");
    wide.column(0x56, "n").constant(0x36, "k", number(9007199254740993u));
    for (const std::uint64_t n : {std::uint64_t{9007199254740992u}, std::uint64_t{9007199254740993u}, ~std::uint64_t{0}})
        wide.row({number(n)});
    const std::string source = text_of(bytes_of(wide));
    const scratch_folder scratch;
    extract_into(source, scratch.path / "t");
    const json doc = read_json(scratch.path / "t" / "table.json");
    EXPECT_EQ(doc["rows"][0]["n"], 9007199254740992u);
    EXPECT_EQ(doc["rows"][1]["n"], "9007199254740993");
    EXPECT_EQ(doc["rows"][2]["n"], "18446744073709551615");
    EXPECT_EQ(doc["columns"][1]["value"], "9007199254740993");
    EXPECT_EQ(pack(scratch.path / "t", scratch.path / "t.utf"), source);
    const json form = json_of(source);
    EXPECT_EQ(form["rows"][1]["n"], 9007199254740993u);
    EXPECT_EQ(form["columns"][1]["value"], 9007199254740993u);
}

// Editors that read JSON numbers as doubles round 9007199254740993; written
// as a decimal string, every integer code's value comes through exactly.
TEST(Pack, IntegersWrittenAsDecimalStrings)
{
    const std::string columns = R"({"name": "a", "type": 80}, {"name": "b", "type": 84}, {"name": "c", "type": 86})";
    const scratch_folder scratch;
    std::vector<std::string> packed;
    for (const std::string& rows :
         {std::string(R"({"a": 255, "b": -2147483648, "c": 9007199254740993}, {"a": 0, "b": 7, "c": 18446744073709551615})"),
          std::string(R"({"a": "255", "b": "-2147483648", "c": "9007199254740993"}, {"a": "0", "b": "7", "c": "18446744073709551615"})")}) {
        write_document(scratch.path, items_document(columns, rows));
        packed.push_back(pack(scratch.path, scratch.path / "out.utf"));
    }
    EXPECT_EQ(packed[0], packed[1]);
    EXPECT_NE(json_form_of(bytes(packed[1].begin(), packed[1].end())).find("9007199254740993"), std::string::npos);
}

// A float's text comes to the bits that the C library's strtof makes of it,
// whichever way the packer reads it: the JSON form's shortest text and
// longer ones of spread patterns, subnormals, the edges of the range, and
// texts past it either way.
TEST(Pack, FloatTextsReadAsTheCLibraryRoundsThem)
{
    std::vector<std::string> texts = {"0.0", "-0.0", "1e-45", "7e-46", "1e-46", "1e-50", "1.1754942e-38",
                                      "1.17549435e-38", "3.4028235e38", "3.40282356e38", "3.4028236e38", "1e39",
                                      "0.1", "16777217.0", "1.00000006", "2.5e-1", "123456789012345678901234567890"};
    for (std::uint64_t pattern = 0; pattern < (std::uint64_t{1} << 32); pattern += 65521) {
        float number = 0;
        const auto bits = static_cast<std::uint32_t>(pattern);
        std::memcpy(&number, &bits, sizeof number);
        if (!std::isfinite(number))
            continue;
        char text[64];
        if (char* end = utf_json::put_shortest_float(text, number))
            texts.emplace_back(text, end);
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(number));
        texts.emplace_back(text);
        std::snprintf(text, sizeof text, "%.17g", static_cast<double>(number));
        texts.emplace_back(text);
        std::snprintf(text, sizeof text, "%.3e", static_cast<double>(number));
        texts.emplace_back(text);
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const float expected = std::strtof(text.c_str(), nullptr);
        utf_pack::cell_value value;
        const utf_pack::refusal why =
            utf_pack::scalar_value(0x58, {utf_pack::scalar::kind::real, 0, 0, text}, value);
        if (std::isinf(expected)) {
            EXPECT_EQ(why, "out of range for a single-precision float");
            continue;
        }
        ASSERT_EQ(why, "");
        std::uint32_t bits = 0;
        std::memcpy(&bits, &expected, sizeof bits);
        EXPECT_EQ(value.bits, bits);
    }
}

// The reader takes the document in blocks of 64 KiB, and reads a value
// that one block holds whole where it lies: every key, number and text of a
// row put across a block's end at each of its bytes packs to the same bytes.
TEST(Pack, ValuesAcrossTheReadersBlockEndsPackTheSame)
{
    const std::string columns = R"({"name": "a", "type": 86}, {"name": "b", "type": 84}, {"name": "f", "type": 88},)"
                                R"( {"name": "t", "type": 90}, {"name": "u", "type": 90})";
    const std::string rows = R"({"a": 18446744073709551615, "b": -2147483648, "f": -1.25e-3, "t": "plain text",)"
                             R"( "u": "q\"\\\u00fc)" "\xc3\xbc" R"("}, {"a": 1234567890123456789, "b": 7, "f": 3.4028235e38,)"
                             R"( "t": "", "u": "x"})";
    const std::string document = items_document(columns, rows);
    const scratch_folder scratch;
    write_document(scratch.path, document);
    const std::string expected = pack(scratch.path, scratch.path / "out.utf");
    const std::size_t block = 64 * 1024, rows_at = document.find("\"rows\"");
    for (std::size_t shift = 0; rows_at + shift <= document.size(); ++shift) {
        SCOPED_TRACE(shift);
        write_document(scratch.path, std::string(block - rows_at - shift, ' ') + document);
        ASSERT_EQ(pack(scratch.path, scratch.path / "out.utf"), expected);
    }
}

const std::string id_and_label =
    R"({"name": "id", "type": 82}, {"name": "label", "type": 90, "storage": "per-row", "code": 10})";
const std::string id_and_blob = R"({"name": "id", "type": 82}, {"name": "blob", "type": 91})";

struct bad_input {
    const char* what;
    std::string document;
    std::string report;  // after "rowgrid_pack:NN:pack_utf: DIR/table.json: "
};


TEST(PackDeathTest, BadInputIsReportedWithItsPlace)
{
    const std::string deep = [] {
        std::string d = R"({"name": "L", "columns": [{"name": "c", "type": 91}], "rows": [{"c": {"size": 1, "table": )";
        std::string inner;
        for (int i = 0; i < 65; ++i)
            inner += d;
        inner += R"({"name": "L", "columns": [], "rows": []})";
        for (int i = 0; i < 65; ++i)
            inner += "}}]}";
        return inner;
    }();
    const std::vector<bad_input> cases = {
        {"JSON that does not parse", "{\"name\": \"Items\",\n \"columns\": [}", "parse error at line 2, column [0-9]+: .*"},
        {"a document of null", "null", "the top table: the document is null: it holds no table"},
        {"no rows", R"({"name": "Items", "columns": []})", "the top table: missing key \"rows\""},
        {"no name", R"({"columns": [], "rows": []})", "the top table: missing key \"name\""},
        {"a column without type", items_document(R"({"name": "id"})", ""), "columns\\[0\\]: missing key \"type\""},
        {"a constant without value", items_document(R"({"name": "v", "type": 50})", ""),
         "columns\\[0\\]: missing key \"value\""},
        {"rows before columns", R"({"name": "Items", "rows": [], "columns": []})",
         "rows: comes before \"columns\"; .*"},
        {"storage that disagrees", items_document(R"({"name": "id", "type": 82, "storage": "constant"})", ""),
         "columns\\[0\\]: \"storage\" \"constant\" disagrees with \"type\" 82, which is authoritative"},
        {"code that disagrees", items_document(R"({"name": "id", "type": 82, "code": 3})", ""),
         "columns\\[0\\]: \"code\" 3 disagrees with \"type\" 82, which is authoritative"},
        {"storage class 4", items_document(R"({"name": "id", "type": 66})", ""),
         "columns\\[0\\].type: storage class 4 is none of .*"},
        {"type code 9", items_document(R"({"name": "id", "type": 89})", ""),
         "columns\\[0\\].type: type code 9 is none that the format has"},
        {"16 bits out of range", items_document(id_and_label, R"({"id": 65536, "label": "x"})"),
         "rows\\[0\\].id: out of range for its type \\(0 to 65535\\)"},
        {"a negative for an unsigned code", items_document(id_and_label, R"({"id": -1, "label": "x"})"),
         "rows\\[0\\].id: out of range for its type \\(0 to 65535\\)"},
        {"an integer past 64 bits", items_document(id_and_label, R"({"id": 184467440737095516160, "label": "x"})"),
         "rows\\[0\\].id: out of range for its type \\(0 to 65535\\)"},
        {"a decimal string out of range", items_document(R"({"name": "n", "type": 84})", R"({"n": "-2147483649"})"),
         "rows\\[0\\].n: out of range for its type \\(-2147483648 to 2147483647\\)"},
        {"a string of no decimal integer", items_document(id_and_label, R"({"id": "0x10", "label": "x"})"),
         "rows\\[0\\].id: must be a number \\(0 to 65535\\)"},
        {"a fraction for an integer", items_document(id_and_label, R"({"id": 1.5, "label": "x"})"),
         "rows\\[0\\].id: not an integer \\(0 to 65535\\)"},
        {"signed 32 bits out of range", items_document(R"({"name": "n", "type": 84})", R"({"n": 2147483648})"),
         "rows\\[0\\].n: out of range for its type \\(-2147483648 to 2147483647\\)"},
        {"the least 64-bit integer", items_document(R"({"name": "n", "type": 84})", R"({"n": -9223372036854775808})"),
         "rows\\[0\\].n: out of range for its type \\(-2147483648 to 2147483647\\)"},
        {"a float too large", items_document(R"({"name": "f", "type": 88})", R"({"f": 1e39})"),
         "rows\\[0\\].f: out of range for a single-precision float"},
        {"a float of another word", items_document(R"({"name": "f", "type": 88})", R"({"f": "infinity"})"),
         "rows\\[0\\].f: a float must be a number or one of .*"},
        {"a text in neither form", items_document(id_and_label, R"({"id": 1, "label": 5})"),
         "rows\\[0\\].label: a text must be a JSON string or \\{\"bytes\": \"<hex>\"\\}"},
        {"a text object without bytes", items_document(id_and_label, R"({"id": 1, "label": {"hex": "41"}})"),
         "rows\\[0\\].label.hex: a text object holds \"bytes\" only"},
        {"hexadecimal digits of odd count", items_document(id_and_label, R"({"id": 1, "label": {"bytes": "414"}})"),
         "rows\\[0\\].label: \"bytes\" must hold an even count of hexadecimal digits"},
        {"a text with a zero byte", items_document(id_and_label, R"({"id": 1, "label": "a\u0000b"})"),
         "rows\\[0\\].label: a text holds a zero byte, .*"},
        {"a row key of no column", items_document(id_and_label, R"({"id": 1, "lable": "x"})"),
         "rows\\[0\\].lable: names no column .*"},
        {"a row without a column", items_document(id_and_label, R"({"id": 1}, {"id": 2, "label": "x"})"),
         "rows\\[0\\]: no value for the column of key \"label\""},
        {"a row key twice", items_document(id_and_label, R"({"id": 1, "id": 2, "label": "x"})"),
         "rows\\[0\\].id: given twice"},
        {"a row key twice, out of order", items_document(id_and_label, R"({"label": "x", "id": 1, "label": "y"})"),
         "rows\\[0\\].label: given twice"},
        {"a key that the names do not make",
         items_document(R"({"name": "id", "type": 82}, {"name": "id", "key": "id#2", "type": 82})", ""),
         "columns\\[1\\].key: the rows' key of this column is \"id#1\", made from the names"},
        {"a constant that differs in a row",
         items_document(R"({"name": "v", "type": 50, "value": 3})", R"({"v": 3}, {"v": 4})"),
         "rows\\[1\\].v: differs from the constant's \"value\" in columns\\[0\\]; .*"},
        {"an undefined column with a value", items_document(R"({"name": "u", "type": 26})", R"({"u": 1})"),
         "rows\\[0\\].u: an undefined column's value must be null"},
        {"a cell of bytes and no source", items_document(id_and_blob, R"({"id": 1, "blob": {"offset": 0, "size": 4}})"),
         "rows\\[0\\].blob: a data cell of 4 bytes names neither a \"table\" nor a \"file\" that holds them"},
        {"a missing cell file", items_document(id_and_blob, R"({"id": 1, "blob": {"size": 4, "file": "gone.bin"}})"),
         "rows\\[0\\].blob.file: .*gone.bin: .*"},
        {"a part of some rows", R"({"name": "Items", "first_row": 2, "columns": [], "rows": []})",
         "first_row: a document of some rows only cannot be packed"},
        {"a table in a nested cell with an error",
         items_document(id_and_blob, R"({"id": 1, "blob": {"table": {"name": "In", "columns": [], "rows": [{"x": 1}]}}})"),
         "rows\\[0\\].blob.table.rows\\[0\\].x: names no column .*"},
        {"tables nested too deeply", deep, "(rows\\[0\\]\\.c\\.table\\.){64}rows\\[0\\]\\.c\\.table: tables nested more than 64 deep, .*"},
        {"a row width beyond 16 bits",
         [] {
             std::string columns;
             for (int i = 0; i < 8193; ++i)
                 columns += std::string(i == 0 ? "" : ",") + R"({"name": "c)" + std::to_string(i) + R"(", "type": 86})";
             return items_document(columns, "");
         }(),
         "columns: a row width of 65544 bytes, more than the format's 65535"},
        {"more columns than 16 bits count",
         [] {
             std::string columns;
             for (int i = 0; i < 65536; ++i)
                 columns += std::string(i == 0 ? "" : ",") + R"({"name": "", "type": 16})";
             return items_document(columns, "");
         }(),
         "columns: 65536 columns, more than the format's 65535"},
    };
    for (const bad_input& c : cases) {
        SCOPED_TRACE(c.what);
        const scratch_folder scratch;
        write_document(scratch.path, c.document);
        const std::string json_name = (scratch.path / "table.json").string();
        EXPECT_EXIT(pack_utf(scratch.path.string().c_str(), (scratch.path / "out.utf").string().c_str()),
                    testing::ExitedWithCode(1),
                    matches_report("^rowgrid:[0-9]+:pack_utf: .*table\\.json: " + c.report + "\n$"));
        EXPECT_FALSE(fs::exists(scratch.path / "out.utf"));
    }
}

// "file" values come from outside input: none may lead outside the folder.
TEST(PackDeathTest, CellFilesOutsideTheFolderAreRefused)
{
    const char* const paths[] = {
        "../outside.bin", "a/../../outside.bin", "/etc/passwd", "C:/x.bin", "C:x.bin", "a\\b.bin",
        "a//b.bin", "./a.bin", "a/", "", "CON", "nul.bin", "com1.txt", "name. ", "tab\there",
    };
    const scratch_folder scratch;
    const fs::path dir = scratch.path / "dir";
    fs::create_directories(dir / "a");
    ASSERT_TRUE(write_file((scratch.path / "outside.bin").string(), {'s', 'e', 'c', 'r', 'e', 't'}));
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        write_document(dir, items_document(id_and_blob, R"({"id": 1, "blob": {"size": 6, "file": )" +
                                                            json(path).dump() + "}}"));
        EXPECT_EXIT(pack_utf(dir.string().c_str(), (scratch.path / "out.utf").string().c_str()),
                    testing::ExitedWithCode(1),
                    matches_report("^rowgrid:[0-9]+:pack_utf: .*rows\\[0\\]\\.blob\\.file: refused: .*\n$"));
    }
#ifndef _WIN32
    // Links are not followed, wherever they lead: one that leads out of the
    // folder, and a folder on the way that is a link.
    fs::create_symlink(scratch.path / "outside.bin", dir / "link.bin");
    fs::create_directory_symlink(scratch.path, dir / "up");
    for (const char* path : {"link.bin", "up/outside.bin"}) {
        SCOPED_TRACE(path);
        write_document(dir, items_document(id_and_blob, R"({"id": 1, "blob": {"size": 6, "file": ")" +
                                                            std::string(path) + "\"}}"));
        EXPECT_EXIT(pack_utf(dir.string().c_str(), (scratch.path / "out.utf").string().c_str()),
                    testing::ExitedWithCode(1),
                    matches_report("^rowgrid:[0-9]+:pack_utf: .*rows\\[0\\]\\.blob\\.file: refused: .* (is|passes "
                                   "through) a link, which is not followed\n$"));
    }
#endif
    EXPECT_FALSE(fs::exists(scratch.path / "out.utf"));
}

TEST(PackDeathTest, AFailedPackLeavesTheTargetAsItWas)
{
    const scratch_folder scratch;
    const fs::path dir = scratch.path / "dir";
    const fs::path target = scratch.path / "table.utf";
    fs::create_directories(scratch.path);
    ASSERT_TRUE(write_file(target.string(), {'o', 'l', 'd'}));
    write_document(dir, items_document(id_and_label, R"({"id": 1, "label": 2})"));
    EXPECT_EXIT(pack_utf(dir.string().c_str(), target.string().c_str(), true), testing::ExitedWithCode(1),
                matches_report("^rowgrid:[0-9]+:pack_utf: .*rows\\[0\\]\\.label: .*\n$"));
    EXPECT_EQ(read_text(target.string()), "old");
    EXPECT_EQ(names_in(scratch.path), (std::vector<std::string>{"dir", "table.utf"}));

    // A good document, and a target in a folder that is not there.
    write_document(dir, items_document(id_and_label, R"({"id": 1, "label": "first"}, {"id": 2, "label": "second"})"));
    EXPECT_EXIT(pack_utf(dir.string().c_str(), (scratch.path / "missing" / "t.utf").string().c_str()),
                testing::ExitedWithCode(1),
                matches_report("^rowgrid:[0-9]+:pack_utf:.*missing.t\\.utf: .*\n$"));

    // A good pack replaces the target whole: with --force, as it holds no table.
    EXPECT_EQ(pack(dir, target, true), text_of(bytes_of(items_table())));
    EXPECT_EQ(names_in(scratch.path), (std::vector<std::string>{"dir", "table.utf"}));
}

#ifndef _WIN32
// Files of gigabytes that hold no blocks: the sizes add up past 32 bits
// while the table is laid out, after its temporary file is made.
TEST(PackDeathTest, ATableOutgrowingThe32BitSizesIsReportedAndLeavesNothing)
{
    const scratch_folder scratch;
    const fs::path dir = scratch.path / "dir";
    fs::create_directories(dir);
    // The cells are copied as the data area is written: the one that makes
    // the table outgrow 32 bits is refused before any of it is.
    for (const auto& [name, size] : {std::pair{"a.bin", std::streamoff{16}}, std::pair{"b.bin", std::streamoff{0xfffffff0}}}) {
        std::ofstream big(dir / name, std::ios::binary);
        big.seekp(size - 1);
        big.put('x');
    }
    std::ofstream(dir / "huge.bin", std::ios::binary).seekp(std::streamoff{0x100000000}).put('x');
    write_document(dir, items_document(id_and_blob, R"({"id": 1, "blob": {"file": "a.bin"}},
                                                       {"id": 2, "blob": {"file": "b.bin"}})"));
    const fs::path target = scratch.path / "table.utf";
    EXPECT_EXIT(pack_utf(dir.string().c_str(), target.string().c_str()), testing::ExitedWithCode(1),
                matches_report("^rowgrid:[0-9]+:pack_utf: .*: the top table: the table outgrows the format's "
                               "32-bit sizes: it would take [0-9]+ bytes\n$"));
    EXPECT_EQ(names_in(scratch.path), (std::vector<std::string>{"dir"}));

    write_document(dir, items_document(id_and_blob, R"({"id": 1, "blob": {"file": "huge.bin"}})"));
    EXPECT_EXIT(pack_utf(dir.string().c_str(), target.string().c_str()), testing::ExitedWithCode(1),
                matches_report("^rowgrid:[0-9]+:pack_utf: .*rows\\[0\\]\\.blob\\.file: .*huge.bin: 4294967297 "
                               "bytes, more than a data cell's 32-bit size holds\n$"));
}
#endif

} // namespace
