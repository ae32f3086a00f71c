// Fuzz target for the packer's reading of table.json: the file is the
// document, its data cells' files are looked for in a folder of the
// target's own that holds one file, cell.bin. Status 0 after a pack whose
// table passes the layout check and the listing's walk, 1 from a report on
// bad input; a packed table that fails either aborts.
//
//   fuzz_pack FILE
#include "rowgrid.h"
#include "util.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The packer wrote a table that the listing refuses.
void abort_on_report(const char* report)
{
    std::fprintf(stderr, "%s\n", report);
    std::abort();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: fuzz_pack FILE\n", stderr);
        return 2;
    }
    const fs::path dir = fs::temp_directory_path() / "rowlens-fuzz-pack";
    fs::create_directories(dir);
    const fs::path cell = dir / "cell.bin";
    std::error_code error;
    if (fs::file_size(cell, error) != 16 || error) {
        std::FILE* out = std::fopen(cell.string().c_str(), "wb");
        if (out == nullptr || std::fwrite("cell bytes, 16 b", 1, 16, out) != 16 || std::fclose(out) != 0)
            return 2;
    }
    const std::string packed = (dir / ("packed-" + std::to_string(getpid()) + ".utf")).string();

    std::FILE* json = std::fopen(argv[1], "rb");
    if (json == nullptr)
        die_errno(argv[1]);
    pack_utf_json(json, argv[1], dir.string().c_str(), packed.c_str());
    std::fclose(json);

    std::FILE* table = std::fopen(packed.c_str(), "rb");
    if (table == nullptr)
        std::abort();
    if (check_utf(table, 0, stdout) != 0)
        std::abort();
    set_die_handler(abort_on_report);
    if (verify_utf(table, 0).valid != 1)
        std::abort();
    std::fclose(table);
    std::remove(packed.c_str());
    return 0;
}
