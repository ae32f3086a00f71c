#include "rowgrid_pack_output.h"

#include "rowgrid_digest.h"
#include "rowgrid_pack_model.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

using rowlens_platform::seek_position;
using rowlens_platform::identity_of_path;
using rowlens_platform::hold_folder;
using rowlens_platform::utf8_of;
using rowlens_platform::path_of_utf8;
using rowlens_platform::target_facts;
using rowlens_platform::held_target;
using rowlens_platform::open_target;
using rowlens_platform::restat_target;
using rowlens_platform::identity_at;
using rowlens_platform::identity_of_stream;
using rowlens_platform::lock_target;
using rowlens_platform::new_file_mode;
using rowlens_platform::create_unnamed_child;
using rowlens_platform::create_child_for_update;
using rowlens_platform::link_unnamed_child;
using rowlens_platform::give_owner;
using rowlens_platform::replace_child_file;
using rowlens_platform::open_files_can_be_replaced;
using rowlens_platform::remove_child_file;
using rowlens_platform::remove_on_termination_signal;
using rowlens_platform::keep_on_termination_signal;
using rowlens_platform::copy_file_blocks;

namespace utf_pack {

namespace {

namespace fs = std::filesystem;

// The replacement in progress. A report ends the process through exit,
// which runs no destructor, and a signal through the platform's handler:
// the one removes a named file through what is held here, the other
// through its slot there.
struct pending_file {
    replacement* open = nullptr;
    const run_lock* run = nullptr;  // FILE locked for the whole run
    std::FILE* stream = nullptr;
    std::string name;  // within the target's folder, while the file has one
    int signal_slot = -1;
};
pending_file pending;

void forget_name()
{
    keep_on_termination_signal(pending.signal_slot);
    pending.signal_slot = -1;
    pending.name.clear();
}

void remove_pending()
{
    if (pending.stream != nullptr)
        std::fclose(pending.stream);
    if (!pending.name.empty() && pending.open != nullptr)
        remove_child_file(pending.open->folder, pending.name);
    pending.stream = nullptr;
    forget_name();
}

void hold_name(const replacement& out, const std::string& name)
{
    const std::string path = utf8_of(out.folder.path / path_of_utf8(name));
    pending.signal_slot = remove_on_termination_signal(path, false);
    if (pending.signal_slot < 0)
        die_in_pack((path + ": the name is too long").c_str());
    pending.name = name;
}

void register_cleanup()
{
    static const bool registered = std::atexit(remove_pending) == 0;
    if (!registered)
        die_in_pack("atexit");
}

// A random name beside the target, so that the rename stays within one
// file system.
std::string name_beside(const std::string& name)
{
    static std::mt19937_64 names(std::random_device{}());
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".pack-%016llx", static_cast<unsigned long long>(names()));
    return name + suffix;
}

// A file of a new name beside the target, for update; it exists only once.
std::FILE* create_named(const replacement& out, unsigned mode)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = name_beside(out.name);
        hold_name(out, name);
        if (std::FILE* stream = create_child_for_update(out.folder, name, mode))
            return stream;
        forget_name();
        if (errno != EEXIST)
            die_errno_in_pack(out.target.c_str());
    }
    die_in_pack((out.target + ": no temporary name beside it is free").c_str());
}

const char* kind_text(target_facts::kind_t kind)
{
    switch (kind) {
    case target_facts::folder: return "a folder";
    case target_facts::character_device: return "a character device";
    case target_facts::block_device: return "a block device";
    case target_facts::fifo: return "a FIFO";
    case target_facts::socket: return "a socket";
    case target_facts::link: return "a link";
    default: return "not a plain file";
    }
}

std::string octal(unsigned mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// Refuses, before anything is written, a target that no write of this
// tool replaces.
void check_target(const replacement& out)
{
    const target_facts& facts = out.original.facts;
    const std::string& file = out.target;
    if (facts.kind != target_facts::regular)
        die_in_pack((file + ": not a regular file (" + kind_text(facts.kind) + "): nothing is written to it").c_str());
    if (!facts.writable)
        die_in_pack((file + ": this user may not write it (mode " + octal(facts.mode) + "): not replaced").c_str());
    if (facts.links > 1)
        die_in_pack((file + ": has " + std::to_string(facts.links) +
                     " names (hard links), which would keep the old bytes: not replaced")
                        .c_str());
    if ((facts.mode & 06000) != 0)
        die_in_pack((file + ": has its set-user-ID or set-group-ID bit (mode " + octal(facts.mode) + "): not replaced")
                        .c_str());
}

// Opens, checks and locks the target. A writer that waited for the lock may
// find another file at the name then, put there by the writer before it:
// that one is opened in turn.
void hold_target(replacement& out)
{
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (!open_target(out.folder, out.name, out.original))
            die_errno_in_pack(out.target.c_str());
        out.exists = out.original.facts.kind != target_facts::nothing;
        if (!out.exists)
            return;
        check_target(out);
        // Locked already for this run: a second lock of this process's would wait for the first.
        const bool held = pending.run != nullptr && pending.run->locked.facts.id == out.original.facts.id;
        if (!held && !lock_target(out.original))
            die_errno_in_pack(out.target.c_str());
        if (identity_at(out.folder, out.name) == out.original.facts.id) {
            if (!restat_target(out.original))
                die_errno_in_pack(out.target.c_str());
            return;
        }
        std::fclose(out.original.stream);
        out.original.stream = nullptr;
    }
    die_in_pack((out.target + ": replaced again and again by other writers while this one waited").c_str());
}

// The digest of size bytes of stream at offset; false when they cannot all be read.
bool digest_of(std::FILE* stream, file_position offset, std::uint64_t size, std::uint64_t& digest)
{
    if (seek_position(stream, offset, SEEK_SET) != 0)
        return false;
    utf_digest::xxh3_stream hash;
    std::vector<char> block(1 << 16);
    for (std::uint64_t left = size; left != 0;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        if (std::fread(block.data(), 1, want, stream) != want)
            return false;
        hash.update(block.data(), want);
        left -= want;
    }
    digest = hash.value();
    return true;
}

// Whether the target still stands at its name as it was copied.
bool target_unchanged(replacement& out)
{
    const target_facts before = out.original.facts;
    if (!(identity_at(out.folder, out.name) == before.id) || !restat_target(out.original) ||
        out.original.facts.size != before.size || out.original.facts.modified != before.modified)
        return false;
    for (const replacement::watched& extent : out.extents) {
        std::uint64_t digest = 0;
        if (!digest_of(out.original.stream, extent.offset, extent.size, digest) || digest != extent.digest)
            return false;
    }
    return true;
}

} // namespace

replacement::~replacement()
{
    if (pending.open == this) {
        remove_pending();
        pending.open = nullptr;
    }
}

namespace {

// Finds the target's name and holds its folder.
void locate_target(replacement& out, const char* file)
{
    out.target = file;
    std::error_code error;
    // Through a link, to the file that it names, as editors write.
    if (fs::is_symlink(fs::path(file), error)) {
        const fs::path resolved = fs::weakly_canonical(fs::path(file), error);
        if (error)
            die_in_pack((std::string(file) + ": " + error.message()).c_str());
        out.target = resolved.string();
    }
    const fs::path target(out.target);
    out.name = utf8_of(target.filename());
    if (out.name.empty())
        die_in_pack((out.target + ": not a regular file (a folder): nothing is written to it").c_str());
    const fs::path parent = target.parent_path();
    if (!hold_folder(out.folder, parent.empty() ? fs::path(".") : parent))
        die_errno_in_pack(out.target.c_str());
}

} // namespace

void check_target_of(const char* file)
{
    replacement probe;
    locate_target(probe, file);
    if (!open_target(probe.folder, probe.name, probe.original))
        die_errno_in_pack(probe.target.c_str());
    if (probe.original.facts.kind != target_facts::nothing)
        check_target(probe);
}

run_lock::run_lock(const char* file, std::FILE*& read)
{
    // Windows renames no file over one that a second stream holds: there
    // the write alone is locked.
    if (file == nullptr || !open_files_can_be_replaced)
        return;
    replacement probe;
    locate_target(probe, file);
    // As a replacement holds its target, for the whole run.
    hold_target(probe);
    if (!probe.exists)
        die_errno_in_pack(probe.target.c_str());
    if (!(identity_of_stream(read) == probe.original.facts.id)) {
        // The FILE that the stream read went while this run waited: the one
        // at its name now is read, from the descriptor locked.
        held_target again;
        if (!open_target(probe.folder, probe.name, again) || !(again.facts.id == probe.original.facts.id))
            die_in_pack((probe.target + ": replaced by another writer while this one waited for it: nothing is "
                                        "written (run again)")
                            .c_str());
        std::fclose(read);
        read = std::exchange(again.stream, nullptr);
    }
    std::swap(locked.stream, probe.original.stream);
    locked.facts = probe.original.facts;
    pending.run = this;
}

run_lock::~run_lock()
{
    if (pending.run == this)
        pending.run = nullptr;
}

void open_replacement(replacement& out, const char* file)
{
    register_cleanup();
    locate_target(out, file);
    hold_target(out);

    const unsigned mode = out.exists ? out.original.facts.mode : new_file_mode();
    pending.open = &out;
    pending.stream = create_unnamed_child(out.folder, mode);
    if (pending.stream == nullptr)
        pending.stream = create_named(out, mode);
    if (pending.stream == nullptr)
        die_errno_in_pack(out.target.c_str());
    out.stream = pending.stream;
    if (out.exists && !give_owner(out.stream, out.original.facts.owner, out.original.facts.group))
        die_in_pack((out.target + ": its owner " + std::to_string(out.original.facts.owner) + " and group " +
                     std::to_string(out.original.facts.group) +
                     ", which this user cannot give its replacement, would be lost: not replaced")
                        .c_str());
}

void copy_target(replacement& out)
{
    std::FILE* source = out.original.stream;
    if (source == nullptr || seek_position(source, 0, SEEK_SET) != 0)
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
    std::rewind(out.stream);
}

void watch_extent(replacement& out, file_position offset, std::uint64_t size)
{
    // The extent was found by FILE's name: that must still lead to the file held.
    if (!(identity_of_path(fs::path(out.target)) == out.original.facts.id))
        die_in_pack((out.target + ": its name came to lead to another file meanwhile: nothing is written").c_str());
    replacement::watched extent{offset, size, 0};
    if (out.original.stream == nullptr || !digest_of(out.original.stream, offset, size, extent.digest))
        die_errno_in_pack(out.target.c_str());
    out.extents.push_back(extent);
}

void put_in_place(replacement& out)
{
    std::FILE* written = pending.stream;
    pending.stream = nullptr;
    out.stream = nullptr;
    const bool flushed = std::fflush(written) == 0 && std::ferror(written) == 0;
    if (pending.name.empty()) {
        // A file without a name: linked beside the target first.
        const std::string name = name_beside(out.name);
        hold_name(out, name);
        if (flushed && !link_unnamed_child(written, out.folder, name)) {
            forget_name();
            std::fclose(written);
            die_errno_in_pack(out.target.c_str());
        }
    }
    if (std::fclose(written) != 0 || !flushed)
        die_errno_in_pack(out.target.c_str());
    if (out.exists && !target_unchanged(out))
        die_in_pack((out.target +
                     ": changed by another program while its copy was written: nothing is written (run again)")
                        .c_str());
    if (!replace_child_file(out.folder, pending.name, out.name, out.original))
        die_errno_in_pack(out.target.c_str());
    forget_name();
    pending.open = nullptr;
}

} // namespace utf_pack
