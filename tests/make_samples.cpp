// Writes the tables of samples/ into a directory:
//   make_samples DIRECTORY
// After a change to sample_tables.cpp, rerun it on samples/ and list each
// table into its .txt file, then read the listings before committing them.
#include "sample_tables.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_samples directory\n");
        return 2;
    }
    for (const sample_table& sample : sample_tables()) {
        const std::string path = std::string(argv[1]) + "/" + sample.file_name;
        if (!utf_builder::write_file(path, utf_builder::bytes_of(sample.table))) {
            std::perror(path.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}
