// The packer: an @UTF table from its JSON form. The reader turns the
// document into a table model, the layout turns the model into bytes, and
// the top table is written only once the document has parsed to its end,
// into a file beside the target that replaces it once it is whole.
#include "platform.h"
#include "rowgrid.h"
#include "rowgrid_pack_layout.h"
#include "rowgrid_pack_reader.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace {

using namespace utf_pack;
namespace fs = std::filesystem;

// ---- The file written beside the target ------------------------------------

// The temporary file of the pack in progress. A report ends the process
// through exit, which runs no destructor, so an exit handler removes it as
// well; a report that throws unwinds through the guard instead.
struct pending_output {
    std::FILE* stream = nullptr;
    std::string path;
};
pending_output pending;

void remove_pending_output()
{
    if (pending.stream != nullptr)
        std::fclose(pending.stream);
    if (!pending.path.empty())
        std::remove(pending.path.c_str());
    pending = {};
}

struct pending_guard {
    pending_guard()
    {
        static const bool registered = std::atexit(remove_pending_output) == 0;
        if (!registered)
            die_in_pack("atexit");
    }
    ~pending_guard() { remove_pending_output(); }
    pending_guard(const pending_guard&) = delete;
    pending_guard& operator=(const pending_guard&) = delete;
};

// A new file of a random name beside file, so that the rename stays within
// one file system and the target never holds a table in part.
void open_pending_output(const char* file)
{
    static std::mt19937_64 names(std::random_device{}());
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".pack-%016llx", static_cast<unsigned long long>(names()));
        std::string path = std::string(file) + suffix;
        errno = 0;
        std::FILE* stream = create_new_file(path.c_str());
        if (stream != nullptr) {
            pending.stream = stream;
            pending.path = std::move(path);
            return;
        }
        if (errno != EEXIST)
            die_errno_in_pack(path.c_str());
    }
    die_in_pack((std::string(file) + ": no temporary name beside it is free").c_str());
}

} // namespace

void pack_utf_json(std::FILE* json_stream, const char* json_name, const char* dir, const char* file)
{
    cell_folder folder;
    folder.dir = dir;
    const std::unique_ptr<table_build> table = read_document(json_stream, json_name, folder);

    const pending_guard guard;
    open_pending_output(file);
    table_sink out;
    out.file = pending.stream;
    use_stream_without_locks(out.file);
    write_table(out, *table, folder);
    std::FILE* written = pending.stream;
    pending.stream = nullptr;
    const bool flushed = std::fflush(written) == 0 && std::ferror(written) == 0;
    if (std::fclose(written) != 0 || !flushed)
        die_errno_in_pack(pending.path.c_str());
    std::error_code error;
    // Replaces an existing target in one step, on Windows too.
    fs::rename(fs::path(pending.path), fs::path(file), error);
    if (error)
        die_in_pack((std::string(file) + ": " + error.message()).c_str());
    pending.path.clear();
}

void pack_utf(const char* dir, const char* file)
{
    const std::string json_name = std::string(dir) + path_separator + "table.json";
    std::FILE* json_stream = std::fopen(json_name.c_str(), "rb");
    if (json_stream == nullptr)
        die_errno_in_pack(json_name.c_str());
    pack_utf_json(json_stream, json_name.c_str(), dir, file);
    std::fclose(json_stream);
}
