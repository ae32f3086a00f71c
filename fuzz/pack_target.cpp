// Fuzz target for the packer's reading of table.json: the input is the
// document, its data cells' files are looked for in a folder of the
// target's own that holds one file, cell.bin. Bad input must end in a
// report; a packed table that fails the layout check or the listing's walk
// aborts.
#include "driver.h"
#include "rowgrid.h"
#include "util.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The folder of cell files, which the fuzzers' processes share.
const fs::path& cell_folder()
{
    static const fs::path dir = [] {
        fs::path made = fs::temp_directory_path() / "rowlens-fuzz-pack";
        fs::create_directories(made);
        const fs::path cell = made / "cell.bin";
        std::error_code error;
        if (fs::file_size(cell, error) != 16 || error) {
            const stream_ptr out(std::fopen(cell.string().c_str(), "wb"));
            require(out != nullptr && std::fwrite("cell bytes, 16 b", 1, 16, out.get()) == 16,
                    "cell.bin cannot be made");
        }
        return made;
    }();
    return dir;
}

// The packed table, removed on every way out.
struct packed_file {
    std::string path;
    ~packed_file() { std::remove(path.c_str()); }
};

} // namespace

void fuzz_one_input(const std::uint8_t* data, std::size_t size)
{
    const fs::path& dir = cell_folder();
    static const std::string packed_path = (dir / ("packed-" + std::to_string(getpid()) + ".utf")).string();
    const packed_file packed{packed_path};
    pack_utf_json(open_input(data, size).get(), "table.json", dir.string().c_str(), packed.path.c_str());

    const stream_ptr table(std::fopen(packed.path.c_str(), "rb"));
    require(table != nullptr, "the packed table is missing");
    require(check_utf(table.get(), 0, open_output(64 * 1024).get()) == 0, "the packed table fails the check");
    const reports_abort refused;
    require(verify_utf(table.get(), 0).valid == 1, "the packed table is not one");
}
