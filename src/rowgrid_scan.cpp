// The scan: every position of a file where a table starts that the listing
// takes without a report.
//
// The file is read once, front to back, in windows of a fixed size that
// overlap by the magic's length less one, so that memory stays the same
// whatever the file's size and no magic across a window's edge is missed.
// Each "@UTF" met is a candidate. Most bytes that merely spell the magic are
// turned away by the header alone: regions that the walk must read but that
// lie beyond the end of the file. The rest are walked as verify_utf walks
// them, and the walk's reports, under a handler of the scan's own, turn the
// candidate down rather than end the process. A table that passes vouches
// for the tables inside its data cells, which its walk met on its way: they
// are not walked again.
#include "platform.h"
#include "rowgrid.h"
#include "rowgrid_json.h"
#include "rowgrid_output.h"
#include "rowgrid_table_path.h"
#include "rowgrid_walk.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <bit>
#include <map>
#include <string>
#include <vector>

using rowlens_platform::seek_position;
using rowlens_platform::tell_position;

namespace {

constexpr std::size_t window_size = 1024 * 1024;
constexpr std::size_t magic_length = 4;
// Thrown by the scan's report handler: the candidate is no table.
struct refused_candidate {};

[[noreturn]] void refuse_candidate(const char*) { throw refused_candidate{}; }

// Puts the scan's handler in place for the walk of a candidate, then the
// caller's back: the scan's own reads and the visitor report as the caller
// has it.
struct refusing_reports {
    die_handler previous = set_die_handler(refuse_candidate);
    refusing_reports() = default;
    ~refusing_reports() { set_die_handler(previous); }
    refusing_reports(const refusing_reports&) = delete;
    refusing_reports& operator=(const refusing_reports&) = delete;
};

// Bytes from position, as many as the file holds of count; never a report.
std::size_t read_at(std::FILE* stream, file_position position, unsigned char* bytes, std::size_t count)
{
    if (seek_position(stream, position, SEEK_SET) != 0) {
        std::clearerr(stream);
        return 0;
    }
    const std::size_t read = std::fread(bytes, 1, count, stream);
    std::clearerr(stream);
    return read;
}

// What the walk must read of a table at `table`, inside a file of `size`
// bytes: the header, a schema entry of at least five bytes per column, the
// string table, and (where rows have a width) every row up to the end of the
// last, since the walk refuses a row whose columns do not fill it, and a
// name inside the string table where there are rows. A table that fails any
// of these is refused by the walk as well.
bool regions_inside(std::FILE* stream, file_position table, file_position size)
{
    using utf_format::header_size;
    unsigned char bytes[header_size];
    if (size - table < file_position{header_size} ||
        read_at(stream, table, bytes, sizeof bytes) != sizeof bytes)
        return false;
    const file_position base = table + utf_format::base_offset;
    const utf_format::table_header header = utf_format::decode_header(bytes);
    if (table + file_position{header_size} + file_position{utf_format::schema_entry_size} * header.columns > size)
        return false;
    if (header.data_offset < header.string_table_offset)
        return false;
    if (header.data_offset != header.string_table_offset && base + header.data_offset > size)
        return false;
    const file_position rows_end = base + header.rows_offset + file_position{header.rows} * header.row_width;
    if (header.rows != 0 && header.row_width != 0 && rows_end > size)
        return false;
    // Every row names its table: a name beyond the string table is refused at the first.
    return header.rows == 0 || header.name_offset <= header.data_offset - header.string_table_offset;
}

// Where a walk met a table inside a data cell: how deep, and in which table.
struct placement {
    int depth;
    file_position parent;
};

struct scan {
    std::FILE* stream;
    file_position size;
    // Tables ahead of the scan's position that a passing walk met inside
    // its data cells; those that the walk in progress meets, each where it
    // met it first.
    std::map<file_position, placement> vouched;
    std::map<file_position, placement> met;
    std::vector<file_position> path;  // the tables that hold the one the walk is in, by depth
    std::string name;
    utf_table_paths::namer paths;
};

void note_table(file_position table, int depth, void* context)
{
    auto& s = *static_cast<scan*>(context);
    // The walk tells of a table before those inside it.
    s.path.resize(static_cast<std::size_t>(depth) + 1);
    s.path.back() = table;
    if (depth > 0)
        s.met.emplace(table, placement{depth, s.path[static_cast<std::size_t>(depth) - 1]});
}

// The header's facts of the table at the candidate, or valid 0, and where
// it stands in a table before it.
utf_walk_result try_candidate(scan& s, file_position candidate, placement& place)
{
    s.vouched.erase(s.vouched.begin(), s.vouched.lower_bound(candidate));
    const bool vouched = !s.vouched.empty() && s.vouched.begin()->first == candidate;
    place = vouched ? s.vouched.begin()->second : placement{0, -1};
    if (!vouched && !regions_inside(s.stream, candidate, s.size))
        return {};
    const refusing_reports reports;
    try {
        if (vouched)
            return query_utf(s.stream, candidate, nullptr);
        s.met.clear();
        const utf_walk_result result = verify_utf(s.stream, candidate, note_table, &s);
        s.vouched.insert(s.met.upper_bound(candidate), s.met.end());
        return result;
    } catch (const refused_candidate&) {
        std::clearerr(s.stream);
        return {};
    }
}

} // namespace

void scan_utf(std::FILE* stream, utf_scan_visitor visit, utf_scan_progress progress, void* context)
{
    if (seek_position(stream, 0, SEEK_END) != 0)
        die_errno("fseek");
    scan s{stream, tell_position(stream), {}, {}, {}, {}, {}};
    if (s.size == -1)
        die_errno("ftell");
    if (s.size < file_position{magic_length})
        return;
    // No larger than the file, whose every window it holds when it is small.
    const std::size_t capacity = s.size < file_position{window_size} ? static_cast<std::size_t>(s.size) : window_size;
    const utf_walk::malloc_ptr<unsigned char> window(static_cast<unsigned char*>(std::malloc(capacity)));
    if (window == nullptr)
        die_errno("malloc");
    file_position start = 0;
    while (s.size - start >= file_position{magic_length}) {
        const file_position left = s.size - start;
        const std::size_t wanted = left < file_position{window_size} ? static_cast<std::size_t>(left) : window_size;
        if (seek_position(stream, start, SEEK_SET) != 0)
            die_errno("fseek");
        if (std::fread(window.get(), 1, wanted, stream) != wanted)
            die_stream(stream, "fread");
        const unsigned char* const bytes = window.get();
        const unsigned char* const last = bytes + wanted - magic_length;  // the last place a magic fits
        for (const unsigned char* at = bytes; at <= last; ++at) {
            at = static_cast<const unsigned char*>(std::memchr(at, '@', static_cast<std::size_t>(last - at) + 1));
            if (at == nullptr)
                break;
            if (at[1] != 'U' || at[2] != 'T' || at[3] != 'F')
                continue;
            const file_position candidate = start + (at - bytes);
            placement place{};
            const utf_walk_result table = try_candidate(s, candidate, place);
            if (table.valid == 0)
                continue;
            const bool named = read_utf_name(stream, candidate, table, s.name);
            const char* name = named ? s.name.c_str() : nullptr;
            const std::string& path = s.paths.next(candidate, name, place.depth, place.parent);
            visit({candidate, table, name, file_position{table.table_size} + 8, place.depth, place.parent, s.size,
                   path.c_str()},
                  context);
        }
        // The next window begins where a magic could still begin unseen.
        start += static_cast<file_position>(wanted - (magic_length - 1));
        if (progress != nullptr)
            progress(start, s.size, context);
    }
}

namespace {

struct json_scan {
    utf_scan_progress progress;
    void* context;
    const char* file_name;
    bool& first;
};

void write_json_hit(const utf_scan_hit& hit, void* context)
{
    using namespace utf_output;
    auto& scan = *static_cast<json_scan*>(context);
    if (!scan.first)
        write_literal(",\n");
    scan.first = false;
    write_literal("{");
    if (scan.file_name != nullptr) {
        write_literal("\"file\":");
        utf_json::write_text(scan.file_name, std::strlen(scan.file_name));
        write_literal(",");
    }
    write_literal("\"offset\":");
    commit(put_unsigned(reserve(20), static_cast<std::uint64_t>(hit.offset)));
    write_literal(",\"name\":");
    utf_json::write_text(hit.name, hit.name != nullptr ? std::strlen(hit.name) : 0);
    write_literal(",\"path\":");
    if (hit.path == nullptr || *hit.path == '\0')
        write_literal("null");
    else
        utf_json::write_text(hit.path, std::strlen(hit.path));
    const struct {
        const char* key;
        std::uint64_t value;
    } facts[] = {{",\"rows\":", hit.table.rows},
                 {",\"columns\":", hit.table.columns},
                 {",\"size\":", hit.table.table_size},
                 {",\"extent\":", static_cast<std::uint64_t>(hit.extent)},
                 {",\"depth\":", static_cast<std::uint64_t>(hit.depth)}};
    for (const auto& fact : facts) {
        write_bytes(fact.key, std::strlen(fact.key));
        commit(put_unsigned(reserve(20), fact.value));
    }
    write_literal(",\"parent\":");
    if (hit.depth == 0)
        write_literal("null");
    else
        commit(put_unsigned(reserve(20), static_cast<std::uint64_t>(hit.parent)));
    write_literal("}");
}

void tell_json_progress(file_position scanned, file_position size, void* context)
{
    const auto& scan = *static_cast<const json_scan*>(context);
    if (scan.progress != nullptr)
        scan.progress(scanned, size, scan.context);
}

} // namespace

void write_utf_scan_json_members(std::FILE* stream, const char* file_name, bool& first, std::FILE* out,
                                 utf_scan_progress progress, void* context)
{
    json_scan scan{progress, context, file_name, first};
    utf_output::begin(out, __func__);
    scan_utf(stream, write_json_hit, tell_json_progress, &scan);
    utf_output::end();
}

void write_utf_scan_json(std::FILE* stream, std::FILE* out, utf_scan_progress progress, void* context)
{
    if (std::fputs("[", out) == EOF)
        die_stream(out, "fwrite");
    bool first = true;
    write_utf_scan_json_members(stream, nullptr, first, out, progress, context);
    if (std::fputs("]\n", out) == EOF || std::fflush(out) != 0)
        die_stream(out, "fwrite");
}

int utf_scan_offset_digits(file_position file_size)
{
    const auto last = static_cast<std::uint64_t>(file_size > 0 ? file_size - 1 : 0);
    const int digits = (static_cast<int>(std::bit_width(last)) + 3) / 4;
    return digits > 8 ? digits : 8;
}
