// The packer: extraction then packing gives back a table in the packer's
// layout byte for byte, an edit lands exactly, every packed table passes the
// layout check, and bad input ends in a report that names its place.
#include "rowgrid.h"
#include "rowgrid_json.h"
#include "rowgrid_pack_values.h"
#include "sample_tables.h"
#include "test_support.h"
#include "utf_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

std::string pack(const fs::path& dir, const fs::path& file)
{
    pack_utf(dir.string().c_str(), file.string().c_str());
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

json json_of(const std::string& table)
{
    return json::parse(test_support::json_form_of(bytes(table.begin(), table.end())));
}

// Tables of another layout: a text that no cell names, a text stored twice.
// The packed table is laid out anew, its JSON form is the source's but for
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

json read_json(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return json::parse(in);
}

void write_json(const fs::path& path, const json& doc) { std::ofstream(path, std::ios::binary) << doc.dump(1); }

// A value changed in the top table and in a nested one, and a cell's file
// replaced: the packed table is the builder's table with the same changes.
TEST(Pack, AnEditLandsExactly)
{
    table bank = sample_tables()[1].table;
    const scratch_folder scratch;
    const fs::path dir = scratch.path / "bank";
    extract_into(text_of(bytes_of(bank)), dir);
    json doc = read_json(dir / "table.json");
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
        json doc = read_json(dir / "table.json");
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
    EXPECT_EXIT(pack_utf(dir.string().c_str(), target.string().c_str()), testing::ExitedWithCode(1),
                matches_report("^rowgrid:[0-9]+:pack_utf: .*rows\\[0\\]\\.label: .*\n$"));
    EXPECT_EQ(read_text(target.string()), "old");
    EXPECT_EQ(names_in(scratch.path), (std::vector<std::string>{"dir", "table.utf"}));

    // A good document, and a target in a folder that is not there.
    write_document(dir, items_document(id_and_label, R"({"id": 1, "label": "first"}, {"id": 2, "label": "second"})"));
    EXPECT_EXIT(pack_utf(dir.string().c_str(), (scratch.path / "missing" / "t.utf").string().c_str()),
                testing::ExitedWithCode(1),
                matches_report("^rowgrid:[0-9]+:pack_utf:.*missing.t\\.utf: .*\n$"));

    // A good pack replaces the target whole.
    EXPECT_EQ(pack(dir, target), text_of(bytes_of(items_table())));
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
