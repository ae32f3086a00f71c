// Fuzz target for extraction, into a scratch folder of the process's own:
//
//   SCRATCH/victim.txt   a file that no extraction may change
//   SCRATCH/outside/     a folder that must stay empty
//   SCRATCH/dir/         DIR, made by the extraction and removed after it
//
// The input is extracted into DIR, which does not exist yet, unless its JSON
// form outgrows a cap: a few bytes can describe billions of rows, and the
// form's size bounds what an extraction writes. Whether the
// extraction ends in a report or not, nothing outside DIR may have been
// written, and DIR may hold only folders and regular files. An extraction
// that ends without a report must have written a table.json whose every
// "file" is a plain relative path to a file in DIR that holds the cell's
// bytes. Then the input is extracted again with force, into a DIR where
// links stand in the place of table.json (to victim.txt) and of each folder
// that the first extraction made (to outside/): no link may be followed.
#include "driver.h"
#include "rowgrid.h"
#include "util.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void remove_scratch(const fs::path& root)
{
    std::error_code error;
    fs::remove_all(root, error);
}

struct stat status_of(const fs::path& path)
{
    struct stat status {};
    require(lstat(path.c_str(), &status) == 0, "the scratch folder was changed");
    return status;
}

bool same_status(const struct stat& a, const struct stat& b)
{
    return a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size && a.st_nlink == b.st_nlink &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Made at the first input, and removed when the process ends. Its paths are
// made once, and its folder is held open to be listed after each extraction.
struct scratch {
    fs::path root = fs::temp_directory_path() / ("rowlens-fuzz-extract-" + std::to_string(getpid()));
    fs::path dir = root / "dir";
    fs::path victim_path = root / "victim.txt";
    fs::path outside_path = root / "outside";
    fs::path document_path = dir / "table.json";
    struct stat victim {};
    struct stat outside {};
    DIR* listing = nullptr;

    scratch()
    {
        remove_scratch(root);
        fs::create_directories(outside_path);
        {
            const stream_ptr canary(std::fopen(victim_path.c_str(), "wb"));
            require(canary != nullptr && std::fputs("the canary\n", canary.get()) >= 0, "no victim.txt");
        }
        victim = status_of(victim_path);
        outside = status_of(outside_path);
        // Its descriptor is moved up out of the way of the driver's check
        // that an input leaves no descriptor open, which watches the lowest.
        const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int held = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 256);
        if (fd >= 0)
            close(fd);
        listing = held < 0 ? nullptr : fdopendir(held);
        require(listing != nullptr, "the scratch folder cannot be listed");
    }
    ~scratch()
    {
        closedir(listing);
        remove_scratch(root);
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
};

// Nothing but DIR changed in the scratch folder.
void require_confined(const scratch& s)
{
    require(same_status(status_of(s.victim_path), s.victim), "victim.txt was written");
    require(same_status(status_of(s.outside_path), s.outside), "a file was written in outside/");
    rewinddir(s.listing);
    while (const dirent* entry = readdir(s.listing)) {
        const std::string_view name = entry->d_name;
        require(name == "." || name == ".." || name == "victim.txt" || name == "outside" || name == "dir",
                "a file was written beside DIR");
    }
}

// DIR holds folders and regular files only; the names of the folders in it
// go to folders when it is not null. Listed through descriptors, each folder
// relative to its parent's, and told apart by the entries' types where the
// file system gives them.
void require_plain_folder(int parent, const char* name, std::vector<std::string>* folders)
{
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        require(errno == ENOENT && parent == AT_FDCWD, "DIR, or a folder in it, is not a folder");
        return;
    }
    DIR* const folder = fdopendir(fd);
    require(folder != nullptr, "a folder of DIR cannot be listed");
    while (const dirent* entry = readdir(folder)) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..")
            continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat status {};
            require(fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0, "DIR changed while listed");
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        require(type == DT_DIR || type == DT_REG, "DIR holds a link or a special file");
        if (type == DT_DIR) {
            if (folders != nullptr)
                folders->emplace_back(entry_name);
            require_plain_folder(fd, entry->d_name, nullptr);
        }
    }
    closedir(folder);
}

void require_plain_tree(const fs::path& dir, std::vector<std::string>* folders = nullptr)
{
    require_plain_folder(AT_FDCWD, dir.c_str(), folders);
}

bool plain_relative_path(const std::string& path)
{
    if (path.empty() || path.front() == '/')
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos)
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// Every data cell of value (a table of the JSON form, or a part of one,
// whose data area begins at `data` in the input) that names a file.
void require_cell_files(const json& value, std::uint64_t data, const std::uint8_t* input, std::size_t size,
                        const fs::path& dir)
{
    if (value.is_array()) {
        for (const json& item : value)
            require_cell_files(item, data, input, size, dir);
        return;
    }
    if (!value.is_object())
        return;
    if (value.contains("data_offset"))  // a table
        data = value.at("offset").get<std::uint64_t>() + 8 + value.at("data_offset").get<std::uint64_t>();
    if (value.contains("file")) {
        const std::string file = value.at("file").get<std::string>();
        require(plain_relative_path(file), "a cell's file is not a plain path inside DIR");
        const std::uint64_t at = data + value.at("offset").get<std::uint64_t>();
        const std::uint64_t length = value.at("size").get<std::uint64_t>();
        require(at <= size && length <= size - at, "a cell's file is outside the input");
        const stream_ptr stream(std::fopen((dir / file).c_str(), "rb"));
        require(stream != nullptr, "a cell's file is missing");
        std::vector<std::uint8_t> bytes(length + 1);
        require(std::fread(bytes.data(), 1, bytes.size(), stream.get()) == length &&
                    std::memcmp(bytes.data(), input + at, length) == 0,
                "a cell's file does not hold the cell's bytes");
    }
    for (const auto& member : value.items())
        require_cell_files(member.value(), data, input, size, dir);
}

constexpr std::size_t json_cap = 64 * 1024;

// Runs one extraction, and passes its report on once the scratch folder has
// been checked.
void extract(const std::uint8_t* data, std::size_t size, const scratch& s, bool force)
{
    try {
        extract_utf(open_input(data, size).get(), 0, s.dir.c_str(), force);
    } catch (const report_thrown&) {
        require_confined(s);
        require_plain_tree(s.dir);
        throw;
    }
    require_confined(s);
}

} // namespace

void fuzz_one_input(const std::uint8_t* data, std::size_t size)
{
    if (!json_forms_within(open_input(data, size).get(), {0}, json_cap))
        return;
    static const scratch s;
    remove_scratch(s.dir);
    extract(data, size, s, false);
    std::vector<std::string> folders;
    require_plain_tree(s.dir, &folders);
    {
        // Read whole, then parsed: the parser reads a stream a byte at a time.
        const stream_ptr table(std::fopen(s.document_path.c_str(), "rb"));
        require(table != nullptr, "no table.json");
        std::string document;
        char chunk[16 * 1024];
        for (std::size_t count = 0; (count = std::fread(chunk, 1, sizeof chunk, table.get())) != 0;)
            document.append(chunk, count);
        require(std::ferror(table.get()) == 0, "table.json cannot be read");
        require_cell_files(json::parse(document), 0, data, size, s.dir);
    }

    remove_scratch(s.dir);
    fs::create_directory(s.dir);
    fs::create_symlink("../victim.txt", s.document_path);
    for (const std::string& folder : folders)
        fs::create_directory_symlink("../outside", s.dir / folder);
    extract(data, size, s, true);
}
