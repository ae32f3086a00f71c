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


#endif
