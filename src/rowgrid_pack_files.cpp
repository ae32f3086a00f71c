#include "rowgrid_pack_files.h"

#include "rowgrid.h"
#include "rowgrid_pack_model.h"

#include <cerrno>

using rowlens_platform::identity_of_path;
using rowlens_platform::hold_folder;
using rowlens_platform::opened_file;
using rowlens_platform::open_regular_file;
using rowlens_platform::open_file_below;

namespace utf_pack {

namespace {

// The cell file's name in reports: DIR, then the document's text escaped.
std::string shown_path(const cell_folder& folder, const std::string& relative)
{
    return folder.dir + path_separator + escape_utf_text(relative.c_str());
}

} // namespace

// Empty until set, so a caller has to test it first: calling an empty std::function throws.
std::function<void()> before_cell_files_are_read;

void open_cell_folder(cell_folder& folder, const char* dir, const char* target)
{
    folder.dir = dir;
    if (!hold_folder(folder.held, dir))
        die_errno_in_pack(dir);
    // The target as it is written: through a link, to the link's target.
    folder.target = identity_of_path(target);
}

std::FILE* open_document(const cell_folder& folder, const std::string& json_name)
{
    const opened_file document = open_regular_file(json_name);
    if (document.outcome == opened_file::not_regular)
        die_in_pack((json_name + ": not a regular file").c_str());
    if (document.outcome != opened_file::opened) {
        // die_errno_in_pack gets only the name, so the error kept in the result goes back into
        // errno first.
        errno = document.error;
        die_errno_in_pack(json_name.c_str());
    }
    if (document.id == folder.target)
        die_in_pack((json_name + ": is the file that the pack would write; it cannot be its own source").c_str());
    return document.stream;
}

cell_file open_cell_file(const cell_folder& folder, const std::string& relative, const std::string& place)
{
    const std::string shown = shown_path(folder, relative);
    const opened_file found = open_file_below(folder.held, relative);
    // Only opened leaves by a break; the other cases rely on pack_fails not returning, or they
    // would run into the next one.
    switch (found.outcome) {
    case opened_file::opened:
        break;
    case opened_file::failed:
        pack_fails(place, shown + ": " + found.reason);
    case opened_file::folder_failed:
        pack_fails(place, folder.dir + ": " + found.reason);
    case opened_file::through_link:
        pack_fails(place, "refused: " + shown + " passes through a link, which is not followed");
    case opened_file::link_at_end:
        pack_fails(place, "refused: " + shown + " is a link, which is not followed");
    case opened_file::outside:
        pack_fails(place, "refused: " + shown + " leads outside " + folder.dir);
    case opened_file::not_regular:
        pack_fails(place, shown + ": not a regular file");
    }
    if (found.id == folder.target) {
        std::fclose(found.stream);
        pack_fails(place, "refused: " + shown + " is the file that the pack would write");
    }
    if (found.size > max_32) {
        std::fclose(found.stream);
        pack_fails(place, shown + ": " + std::to_string(found.size) + " bytes, more than a data cell's 32-bit size holds");
    }
    return {found.stream, found.size};
}

std::string member_text(const std::string& key)
{
    // The key a1 gives .a1, while 1a gives ["1a"] and an empty key [""].
    bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
    for (const char c : key)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    return plain ? "." + key : "[" + quoted_text(key) + "]";
}

std::string quoted_text(std::string_view text)
{
    std::string shown = "\"";
    std::size_t start = 0;
    // Goes one step past the last byte so that the final piece is written too. The text is cut at
    // zero bytes because c_str() would end there.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '"' && text[i] != '\0')
            continue;
        shown += escape_utf_text(std::string(text.substr(start, i - start)).c_str());
        if (i < text.size())
            shown += text[i] == '"' ? "\\\"" : "\\x00";
        start = i + 1;
    }
    return shown + "\"";
}

std::string hex_of(file_position position)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(position));
    return text;
}

} // namespace utf_pack
