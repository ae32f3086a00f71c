// The tables shipped in samples/, described once: make_samples writes them
// and the tests check that the committed files still match.
#ifndef ROWLENS_TESTS_SAMPLE_TABLES_H
#define ROWLENS_TESTS_SAMPLE_TABLES_H

#include "utf_builder.h"

#include <string>
#include <vector>

struct sample_table {
    std::string file_name;  // in samples/
    utf_builder::table table;
};

std::vector<sample_table> sample_tables();

// The two-row Items example: columns id (16-bit) and label (string).
utf_builder::table items_table();

// Its listing at indent 0, without the tool's banner.
inline const std::string items_listing =
    "{\n"
    "  Items[0] = {\n"
    "    00000000 52 id = 1\n"
    "    00000002 5a label = \"first\"\n"
    "  }\n"
    "  Items[1] = {\n"
    "    00000000 52 id = 2\n"
    "    00000002 5a label = \"second\"\n"
    "  }\n"
    "}\n";

// A table of every type code's extremes, odd texts (quotes, controls, UTF-8
// and bytes that are not), a nested table, a data cell that is no table and
// empty ones, a constant and an undefined column: nine rows, the floats
// -0, the least subnormal, inf, -inf, nan, -nan, FLT_MAX, 0.8 and 1.
utf_builder::table every_code_table();

#endif
