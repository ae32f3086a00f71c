// Writes the tables that tests outside C++ read into a directory:
//   make_test_tables DIRECTORY
// every_code.utf (every_code_table) and nested.utf (a chain of nested tables).
#include "sample_tables.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_test_tables directory\n");
        return 2;
    }
    const sample_table tables[] = {{"every_code.utf", every_code_table()},
                                   {"nested.utf", utf_builder::nested_chain(3)}};
    for (const sample_table& t : tables) {
        const std::string path = std::string(argv[1]) + "/" + t.file_name;
        if (!utf_builder::write_file(path, utf_builder::bytes_of(t.table))) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
