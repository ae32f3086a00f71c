#include "rowgrid_pack_output.h"

#include "rowgrid_pack_model.h"

#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

namespace utf_pack {

namespace {

namespace fs = std::filesystem;

// The replacement in progress. A report ends the process through exit,
// which runs no destructor, and a signal through the platform's handler:
// the one removes a named file through what is held here, the other
// through its slot there.
struct pending_file {
    std::FILE* stream = nullptr;
    std::string path;  // a name that the file has while it is written
    int signal_slot = -1;
};
pending_file pending;

void forget_path()
{
    keep_on_termination_signal(pending.signal_slot);
    pending.signal_slot = -1;
    pending.path.clear();
}

void remove_pending()
{
    if (pending.stream != nullptr)
        std::fclose(pending.stream);
    if (!pending.path.empty())
        std::remove(pending.path.c_str());
    pending.stream = nullptr;
    forget_path();
}

void hold_path(const std::string& path)
{
    pending.signal_slot = remove_on_termination_signal(path, false);
    if (pending.signal_slot < 0)
        die_in_pack((path + ": the name is too long").c_str());
    pending.path = path;
}

void register_cleanup()
{
    static const bool registered = std::atexit(remove_pending) == 0;
    if (!registered)
        die_in_pack("atexit");
}

// A random name beside the target, so that the rename stays within one
// file system.
std::string name_beside(const std::string& target)
{
    static std::mt19937_64 names(std::random_device{}());
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".pack-%016llx", static_cast<unsigned long long>(names()));
    return target + suffix;
}

// A file of a new name beside the target, for update; it exists only once.
std::FILE* create_named(const std::string& target, unsigned mode)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string path = name_beside(target);
        hold_path(path);
        if (std::FILE* stream = create_new_file(path.c_str(), mode))
            return stream;
        forget_path();
        if (errno != EEXIST)
            die_errno_in_pack(path.c_str());
    }
    die_in_pack((target + ": no temporary name beside it is free").c_str());
}

} // namespace

replacement::~replacement() { remove_pending(); }

void open_replacement(replacement& out, const char* file)
{
    register_cleanup();
    out.target = file;
    std::error_code error;
    // Through a link, to the file that it names, as editors write.
    if (fs::is_symlink(fs::path(file), error)) {
        const fs::path resolved = fs::weakly_canonical(fs::path(file), error);
        if (error)
            die_in_pack((std::string(file) + ": " + error.message()).c_str());
        out.target = resolved.string();
    }
    const unsigned mode = mode_for_replacing(out.target, out.exists);
    pending.stream = create_unnamed_file(fs::path(out.target).parent_path().string(), mode);
    if (pending.stream == nullptr)
        pending.stream = create_named(out.target, mode);
    if (pending.stream == nullptr)
        die_errno_in_pack(out.target.c_str());
    out.stream = pending.stream;
}

void copy_target(replacement& out)
{
    std::FILE* source = std::fopen(out.target.c_str(), "rb");
    if (source == nullptr)
        die_errno_in_pack(out.target.c_str());
    const int copied = copy_file_blocks(source, out.stream);
    if (copied < 0)
        die_errno_in_pack(out.target.c_str());
    if (copied == 0) {
        std::vector<char> block(1 << 20);
        for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), source)) != 0;)
            put_bytes(out.stream, block.data(), static_cast<std::uint32_t>(got));
        if (std::ferror(source) != 0)
            die_stream_in_pack(source, "fread");
    }
    std::fclose(source);
    std::rewind(out.stream);
}

void put_in_place(replacement& out)
{
    std::FILE* written = pending.stream;
    pending.stream = nullptr;
    out.stream = nullptr;
    const bool flushed = std::fflush(written) == 0 && std::ferror(written) == 0;
    if (pending.path.empty()) {
        // A file without a name: linked beside the target first.
        const std::string path = name_beside(out.target);
        hold_path(path);
        if (flushed && !link_unnamed_file(written, path.c_str())) {
            forget_path();
            die_errno_in_pack(path.c_str());
        }
    }
    if (std::fclose(written) != 0 || !flushed)
        die_errno_in_pack(!pending.path.empty() ? pending.path.c_str() : out.target.c_str());
    std::error_code error;
    // Replaces an existing target in one step, on Windows too.
    fs::rename(fs::path(pending.path), fs::path(out.target), error);
    if (error)
        die_in_pack((out.target + ": " + error.message()).c_str());
    forget_path();
}

} // namespace utf_pack
