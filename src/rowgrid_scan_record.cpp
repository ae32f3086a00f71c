/*
 * Writes the table list as JSON and computes the digests that its entries carry. Both digests pull
 * file contents through one chunked reader, so a large file is never held whole in memory. A
 * folder is listed completely and sorted before its first file is opened. A digest that could not
 * be computed is an empty optional, and the list writer then leaves its member out.
 */
#include "rowgrid_scan_record.h"

#include "rowgrid_digest.h"
#include "rowgrid_json.h"
#include "rowgrid_output.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

using rowlens_platform::seek_position;
using rowlens_platform::held_folder;
using rowlens_platform::utf8_of;
using rowlens_platform::path_of_utf8;
using rowlens_platform::opened_file;
using rowlens_platform::open_file_below;

namespace utf_scan_record {

namespace {

// A fixed eight bytes, most significant first, so the digest does not depend on the host's byte
// order and the contents start at a known place.
void feed_size(utf_digest::xxh3_stream& digest, std::uint64_t size)
{
    unsigned char bytes[8];
    encode_be(size, bytes, 8);
    digest.update(bytes, sizeof bytes);
}

// Feeds up to size bytes of the rest of stream; how many it held, or none
// where a read failed.
std::optional<std::uint64_t> feed_stream(utf_digest::xxh3_stream& digest, std::FILE* stream, std::uint64_t size)
{
    // At most 1 MiB: a size of 2,500,000 is read as 1,048,576 twice, then 402,848. A size of 0
    // skips the loop and returns 0, not none.
    std::vector<unsigned char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)));
    std::uint64_t fed = 0;
    while (fed < size) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - fed, chunk.size()));
        const std::size_t read = std::fread(chunk.data(), 1, wanted, stream);
        digest.update(chunk.data(), read);
        fed += read;
        if (read != wanted)
            break;
    }
    // A short read may be the end of the file or an error; only the flag tells them apart, so it
    // is read before it is cleared.
    const bool failed = std::ferror(stream) != 0;
    std::clearerr(stream);
    return failed ? std::nullopt : std::optional<std::uint64_t>(fed);
}

} // namespace

void write_scan_list(std::FILE* out, const std::vector<scan_entry>& entries, const char* owner)
{
    using namespace utf_output;
    // The length is that of the key with its comma, quotes and colon: 10 for digest, 9 for files.
    const auto digest_member = [](const char* key, std::size_t length, std::optional<std::uint64_t> digest) {
        if (!digest)
            return;
        write_bytes(key, length);
        write_literal("\"");
        const std::string text = utf_digest::hex(*digest);
        write_bytes(text.data(), text.size());
        write_literal("\"");
    };
    begin(out, owner);
    write_literal("{\"tables\":[");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const scan_entry& entry = entries[i];
        if (i != 0)
            write_literal(",");
        write_literal("\n{\"offset\":");
        commit(put_unsigned(reserve(20), static_cast<std::uint64_t>(entry.offset)));
        write_literal(",\"extent\":");
        commit(put_unsigned(reserve(20), entry.extent));
        if (entry.name_recorded) {
            write_literal(",\"name\":");
            if (entry.name)
                utf_json::write_text(entry.name->data(), entry.name->size());
            else
                write_literal("null");
        }
        write_literal(",\"folder\":");
        utf_json::write_text(entry.folder.data(), entry.folder.size());
        digest_member(",\"digest\":", 10, entry.digest);
        digest_member(",\"files\":", 9, entry.files);
        write_literal("}");
    }
    write_literal("\n]}\n");
    end();
}

std::optional<std::uint64_t> extent_digest(std::FILE* stream, file_position offset, std::uint64_t extent)
{
    if (offset < 0 || seek_position(stream, offset, SEEK_SET) != 0) {
        std::clearerr(stream);
        return std::nullopt;
    }
    utf_digest::xxh3_stream digest;
    // Tests for a failed read, not for a count of 0: with no bytes left the result is the digest
    // of empty input.
    if (!feed_stream(digest, stream, extent))
        return std::nullopt;
    return digest.value();
}

std::optional<std::uint64_t> folder_digest(const held_folder& root, const std::string& folder)
{
    namespace fs = std::filesystem;
    const fs::path top = root.path / path_of_utf8(folder);
    // Each entry by its path below the folder, '/' between the components.
    struct entry {
        std::string path;
        bool file;
    };
    std::vector<entry> entries;
    std::error_code error;
    fs::recursive_directory_iterator walk(top, fs::directory_options::none, error);
    // A failed increment ends the loop too, hence the check after it; without that, a partial
    // listing would pass for a whole one.
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const fs::file_status status = walk->symlink_status(error);
        if (error)
            return std::nullopt;
        // Folders add nothing themselves, so an empty one leaves the digest unchanged.
        if (fs::is_directory(status))
            continue;
        std::string path;
        for (const fs::path& component : walk->path().lexically_relative(top))
            path += (path.empty() ? "" : "/") + utf8_of(component);
        entries.push_back({std::move(path), fs::is_regular_file(status)});
    }
    if (error)
        return std::nullopt;
    // Directory iteration has no specified order; comparing bytes gives the same one in any
    // locale.
    std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.path < b.path; });
    utf_digest::xxh3_stream digest;
    for (const entry& e : entries) {
        // No path contains a zero, so it marks where the path ends.
        digest.update(e.path.data(), e.path.size() + 1);  // with its terminating zero
        if (!e.file) {
            // Stands where a file's size would begin; a size starting with this byte would be at
            // least 255 * 2^56.
            digest.update("\xff", 1);
            continue;
        }
        const opened_file opened = open_file_below(root, folder + "/" + e.path);
        if (opened.outcome != opened_file::opened)
            return std::nullopt;
        feed_size(digest, opened.size);
        // None compares unequal to the size, so a failed read and a file that has shrunk are both
        // refused, after the close.
        const bool whole = feed_stream(digest, opened.stream, opened.size) == opened.size;
        std::fclose(opened.stream);
        if (!whole)
            return std::nullopt;
    }
    return digest.value();
}

} // namespace utf_scan_record
