#include "rowgrid_pack_files.h"

#include "rowgrid_pack_model.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace utf_pack {

namespace {

namespace fs = std::filesystem;

bool is_reserved_on_windows(const std::string& component)
{
    std::string stem = component.substr(0, component.find('.'));
    for (char& c : stem)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : devices)
        if (stem == device)
            return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
           stem[3] <= '9';
}

// Why a "file" value from the document is refused, or null when it names a
// file below DIR by a plain relative path. The value comes from outside
// input, so it may neither climb out of DIR nor name a device.
const char* unsafe_path(const std::string& path)
{
    if (path.empty())
        return "an empty path";
    if (path.front() == '/')
        return "an absolute path";
    if (path.find('\\') != std::string::npos)
        return "a backslash (components are separated by '/')";
    if (path.find(':') != std::string::npos)
        return "a colon (a drive letter or a stream name)";
    for (const char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "a control character";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string component = path.substr(start, end - start);
        if (component.empty())
            return "an empty component";
        if (component == "." || component == "..")
            return "a \".\" or \"..\" component";
        if (component.back() == '.' || component.back() == ' ')
            return "a component that ends in a dot or a space";
        if (is_reserved_on_windows(component))
            return "a name that Windows reserves for a device";
        start = end + 1;
    }
    return nullptr;
}

std::string full_path(const cell_folder& folder, const std::string& relative)
{
    return folder.dir + path_separator + relative;
}

} // namespace

std::uint64_t size_of_cell_file(cell_folder& folder, const std::string& relative, const std::string& place)
{
    if (const char* reason = unsafe_path(relative))
        pack_fails(place, "refused: " + nlohmann::json(relative).dump() + " holds " + reason);
    const std::string full = full_path(folder, relative);
    std::error_code error;
    if (folder.canonical_dir.empty()) {
        folder.canonical_dir = fs::canonical(fs::path(folder.dir), error);
        if (error)
            pack_fails(place, folder.dir + ": " + error.message());
    }
    // Links may not lead out of the directory either.
    const fs::path target = fs::canonical(fs::path(full), error);
    if (error)
        pack_fails(place, full + ": " + error.message());
    const fs::path relative_target = target.lexically_relative(folder.canonical_dir);
    if (relative_target.empty() || *relative_target.begin() == "..")
        pack_fails(place, "refused: " + full + " leads outside " + folder.dir);
    if (!fs::is_regular_file(target, error))
        pack_fails(place, full + ": not a regular file");
    const std::uintmax_t size = fs::file_size(target, error);
    if (error)
        pack_fails(place, full + ": " + error.message());
    if (size > max_32)
        pack_fails(place, full + ": " + std::to_string(size) + " bytes, more than a data cell's 32-bit size holds");
    return size;
}

std::FILE* open_cell_file(const cell_folder& folder, const std::string& relative, std::uint64_t size)
{
    const std::string full = full_path(folder, relative);
    std::error_code error;
    if (fs::file_size(fs::path(full), error) != size || error)
        die_in_pack((full + ": changed while the table was packed").c_str());
    std::FILE* source = std::fopen(full.c_str(), "rb");
    if (source == nullptr)
        die_errno_in_pack(full.c_str());
    return source;
}

} // namespace utf_pack
