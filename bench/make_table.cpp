// make_bench_table ROWS FILE: writes a big @UTF table for the benchmark.
//
// The table is streamed row by row through the library's checked writes, so
// a million rows cost no more memory than a few thousand texts. Every row
// holds each per-row type code once; the schema also has a constant and an
// undefined column. One row in a thousand carries a nested table in its data
// cell, another one in a thousand a cell of bytes that is not a table, and the
// rest carry empty cells. The values come from a fixed generator, so a row
// count always gives the same bytes.
//
// Prints one line of facts that the benchmark script reads:
//   rows N nested K not_tables M bytes S
#include "util.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t pool_size = 3000;
constexpr std::uint32_t cycle = 1000;        // rows per nested table and per blob
constexpr std::uint32_t nested_at = 7;       // row % cycle holding a nested table
constexpr std::uint32_t blob_at = 507;       // row % cycle holding bytes that are no table
constexpr std::uint32_t nested_rows = 3;
constexpr std::uint32_t blob_size = 24;

struct column {
    std::uint8_t type;
    const char* name;
};

// The per-row columns in row order, with a constant and an undefined column
// among them.
constexpr column main_columns[] = {
    {0x50, "flags"}, {0x51, "kind"},  {0x52, "count"}, {0x3a, "source"}, {0x53, "port"}, {0x54, "delta"},
    {0x55, "level"}, {0x1a, "note"},  {0x56, "total"}, {0x58, "ratio"},  {0x5a, "label"}, {0x5b, "blob"},
};
constexpr const char* source_text = "bench generator";

constexpr column nested_columns[] = {{0x50, "slot"}, {0x5a, "name"}, {0x56, "hash"}, {0x58, "weight"}};
constexpr const char* nested_names[nested_rows] = {"left", "middle", "right"};

std::uint32_t width_of(std::uint8_t type)
{
    if ((type >> 4) == 1)
        return 0;
    switch (type & 0x0f) {
    case 0: case 1: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 8: case 10: return 4;
    default: return 8;
    }
}

template <std::size_t n>
std::uint32_t schema_size(const column (&columns)[n])
{
    std::uint32_t size = 0;
    for (const column& c : columns)
        size += 5 + ((c.type >> 4) == 3 ? width_of(c.type) : 0);
    return size;
}

template <std::size_t n>
std::uint16_t row_width(const column (&columns)[n])
{
    std::uint32_t width = 0;
    for (const column& c : columns)
        if ((c.type >> 4) == 5)
            width += width_of(c.type);
    return static_cast<std::uint16_t>(width);
}

// A string table built up front: its texts and their offsets.
struct strings {
    std::string bytes;
    std::uint32_t add(const std::string& text)
    {
        const auto at = static_cast<std::uint32_t>(bytes.size());
        bytes += text;
        bytes += '\0';
        return at;
    }
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes.size()); }
};

// splitmix64: small, fast, and the same on every platform.
struct random_bits {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

std::uint32_t float_bits(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Floats of the kinds that tables hold: small fractions, whole numbers, the
// odd large or tiny value, and negative ones.
float some_float(std::uint64_t bits)
{
    const auto low = static_cast<std::uint32_t>(bits & 0xffff);
    switch ((bits >> 16) & 7) {
    case 0: return static_cast<float>(low) / 64.0f;
    case 1: return -static_cast<float>(low) / 1000.0f;
    case 2: return static_cast<float>(low);
    case 3: return static_cast<float>(low) * 12345.678f;
    case 4: return static_cast<float>(low) * 1.0e-7f;
    case 5: return 0.0f;
    default: return static_cast<float>(low % 1000) / 10.0f;
    }
}

std::string pool_text(std::uint32_t i)
{
    static const char* const first[] = {"amber", "brisk", "cobalt", "dusty", "eager", "faint", "giant", "hollow",
                                        "ivory", "jolly", "keen", "lunar", "misty", "noble", "olive", "proud"};
    static const char* const second[] = {"falcon", "river", "stone", "meadow", "lantern", "harbor", "thistle",
                                         "engine", "canyon", "willow", "cipher", "garden", "summit", "anchor"};
    if (i == 0)
        return "";
    std::string text = first[i % 16];
    text += i % 3 == 0 ? " " : "_";
    text += second[(i / 16) % 14];
    if (i % 5 != 0)
        text += "/" + std::to_string(i);
    if (i % 97 == 0)
        text += " (retired, see notes)";
    return text;
}

template <std::size_t n>
void put_schema(const column (&columns)[n], const std::vector<std::uint32_t>& name_offsets,
                std::uint32_t constant_value, std::FILE* out)
{
    for (std::size_t i = 0; i < n; ++i) {
        put_byte(columns[i].type, out);
        put_32_be(name_offsets[i], out);
        if ((columns[i].type >> 4) == 3)
            put_32_be(constant_value, out);  // the generator's only constant is a string
    }
}

void put_header(std::uint32_t size, std::uint32_t schema, std::uint32_t rows, std::uint16_t width,
                std::uint32_t string_size, std::uint32_t columns, std::FILE* out)
{
    const std::uint32_t rows_offset = 32 + schema - 8;
    const std::uint32_t string_offset = rows_offset + rows * width;
    put_bytes(out, "@UTF", 4);
    put_32_be(size - 8, out);
    put_32_be(rows_offset, out);
    put_32_be(string_offset, out);
    put_32_be(string_offset + string_size, out);
    put_32_be(0, out);  // the table's name comes first in its string table
    put_16_be(static_cast<std::uint16_t>(columns), out);
    put_16_be(width, out);
    put_32_be(rows, out);
}

// The nested table of a row: the same layout every time, its values taken
// from the row, so that every nested table has the same size.
struct nested_layout {
    strings texts;
    std::vector<std::uint32_t> column_names;
    std::uint32_t row_names[nested_rows]{};
    std::uint32_t size = 0;

    nested_layout()
    {
        texts.add("Part");
        for (const column& c : nested_columns)
            column_names.push_back(texts.add(c.name));
        for (std::uint32_t i = 0; i < nested_rows; ++i)
            row_names[i] = texts.add(nested_names[i]);
        size = 32 + schema_size(nested_columns) + nested_rows * row_width(nested_columns) + texts.size();
    }

    void put(std::uint32_t row, std::FILE* out) const
    {
        const std::uint32_t schema = schema_size(nested_columns);
        const std::uint16_t width = row_width(nested_columns);
        put_header(size, schema, nested_rows, width, texts.size(), std::size(nested_columns), out);
        put_schema(nested_columns, column_names, 0, out);
        random_bits random{row};
        for (std::uint32_t i = 0; i < nested_rows; ++i) {
            put_byte(static_cast<std::uint8_t>(i), out);
            put_32_be(row_names[i], out);
            put_32_be(static_cast<std::uint32_t>(random.next() >> 32), out);
            put_32_be(static_cast<std::uint32_t>(random.next()), out);
            put_32_be(float_bits(some_float(random.next())), out);
        }
        put_bytes(out, texts.bytes.data(), texts.size());
    }
};

enum class cell_kind { empty, nested, blob };

cell_kind kind_of_row(std::uint32_t row)
{
    switch (row % cycle) {
    case nested_at: return cell_kind::nested;
    case blob_at: return cell_kind::blob;
    default: return cell_kind::empty;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: make_bench_table ROWS FILE\n", stderr);
        return 2;
    }
    const unsigned long count = std::strtoul(argv[1], nullptr, 10);
    if (count > 50'000'000) {
        std::fputs("make_bench_table: at most 50000000 rows\n", stderr);
        return 2;
    }
    const auto rows = static_cast<std::uint32_t>(count);
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr)
        die_errno("fopen");
    static char buffer[1 << 20];
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);

    strings texts;
    texts.add("Bench");
    std::vector<std::uint32_t> column_names;
    for (const column& c : main_columns)
        column_names.push_back(texts.add(c.name));
    const std::uint32_t source = texts.add(source_text);
    std::vector<std::uint32_t> pool;
    for (std::uint32_t i = 0; i < pool_size; ++i)
        pool.push_back(texts.add(pool_text(i)));

    const nested_layout nested;
    std::uint32_t nested_count = 0;
    std::uint32_t blob_count = 0;
    for (std::uint32_t row = 0; row < rows; ++row) {
        nested_count += kind_of_row(row) == cell_kind::nested;
        blob_count += kind_of_row(row) == cell_kind::blob;
    }
    const std::uint32_t data_size = nested_count * nested.size + blob_count * blob_size;
    const std::uint32_t schema = schema_size(main_columns);
    const std::uint16_t width = row_width(main_columns);
    const std::uint32_t size = 32 + schema + rows * width + texts.size() + data_size;

    put_header(size, schema, rows, width, texts.size(), std::size(main_columns), out);
    put_schema(main_columns, column_names, source, out);
    random_bits random{0x5eed};
    std::uint32_t data_at = 0;
    for (std::uint32_t row = 0; row < rows; ++row) {
        const std::uint64_t a = random.next();
        const std::uint64_t b = random.next();
        const std::uint32_t delta = static_cast<std::uint32_t>(a >> 32) >> (a & 31);
        put_byte(static_cast<std::uint8_t>(a), out);                        // flags
        put_byte(static_cast<std::uint8_t>(a >> 8), out);                   // kind
        put_16_be(static_cast<std::uint16_t>(row), out);                    // count
        put_16_be(static_cast<std::uint16_t>(a >> 16), out);                // port
        put_32_be((a & 0x100000) != 0 ? 0u - delta : delta, out);           // delta, half negative
        put_32_be(static_cast<std::uint32_t>(b) >> ((b >> 8) & 15), out);   // level
        put_32_be(static_cast<std::uint32_t>(b >> 32) >> (b & 31), out);    // total, high half
        put_32_be(static_cast<std::uint32_t>(a), out);                      // total, low half
        put_32_be(float_bits(some_float(b >> 12)), out);                    // ratio
        put_32_be(pool[(b >> 40) % pool_size], out);                        // label
        switch (kind_of_row(row)) {                                         // blob
        case cell_kind::nested:
            put_32_be(data_at, out);
            put_32_be(nested.size, out);
            data_at += nested.size;
            break;
        case cell_kind::blob:
            put_32_be(data_at, out);
            put_32_be(blob_size, out);
            data_at += blob_size;
            break;
        case cell_kind::empty:
            put_32_be(0, out);
            put_32_be(0, out);
            break;
        }
    }
    put_bytes(out, texts.bytes.data(), texts.size());
    for (std::uint32_t row = 0; row < rows; ++row) {
        switch (kind_of_row(row)) {
        case cell_kind::nested: nested.put(row, out); break;
        case cell_kind::blob: {
            unsigned char blob[blob_size];
            for (std::uint32_t i = 0; i < blob_size; ++i)
                blob[i] = static_cast<unsigned char>(row + i * 37);
            blob[0] = 'X';  // never the magic
            put_bytes(out, blob, blob_size);
            break;
        }
        case cell_kind::empty: break;
        }
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    std::printf("rows %u nested %u not_tables %u bytes %u\n", rows, nested_count, blob_count, size);
    return 0;
}
