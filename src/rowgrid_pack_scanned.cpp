/*
 * Packs the folder of an earlier scan back into its archive by record: it plans which tables to
 * write, compares the archive's copy before and after the write, and renews the record. The
 * functions share one scanned_pack and run in the order plan_scanned_pack, note_archive_before,
 * check_archive_after, record_scanned_pack, with the tables themselves written between the second
 * and the third. The plan reads scan.json through scan_reader, checks the entries against each
 * other and the disk, and keeps those whose folder digest differs from the recorded one. The lists
 * edited and writes point into the pack's own tables, so that vector must neither grow nor be
 * reordered once the plan is made. A refusal ends the process with a report of its place, so code
 * after a check may rely on it.
 */
#include "rowgrid_pack_scanned.h"

#include "platform.h"
#include "rowgrid.h"
#include "rowgrid_format.h"
#include "rowgrid_pack_files.h"
#include "rowgrid_pack_json.h"
#include "rowgrid_pack_model.h"
#include "rowgrid_pack_output.h"
#include "rowgrid_pack_values.h"
#include "rowgrid_paths.h"
#include "rowgrid_scan_record.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>

using rowlens_platform::seek_position;
using rowlens_platform::standing;
using rowlens_platform::what_stands;
using rowlens_platform::opened_file;
using rowlens_platform::open_regular_file;

namespace utf_pack {

namespace {

// "0x100 to 0x188": the bytes of an extent, its end excluded.
std::string span_of(const scanned_table& table)
{
    // For an offset of 0x100 and an extent of 0x88 this gives "0x100 to 0x188"; a table that
    // starts at 0x188 is the next one, not an overlap.
    return hex_of(table.offset) + " to " + hex_of(table.offset + static_cast<file_position>(table.extent));
}

// Closes its stream when the scope ends. The test for null is needed because fclose must not be
// given a null pointer.
struct closing_stream {
    std::FILE* stream;
    ~closing_stream()
    {
        if (stream != nullptr)
            std::fclose(stream);
    }
};

// scan.json's events: {"tables": [entry, ...]}, or the list alone, as
// older versions took it; an entry's members other than those below, and
// the top object's other than "tables", are passed over.
struct scan_reader {
    // The reader's place in the document. An object with the list goes start, top, tables, entry,
    // tables, top, done; a list alone goes start, tables, entry, tables, done.
    enum class where { start, top, tables, entry, done };
    // One bit for each known member, so that given can hold the set of those read: offset and
    // folder together make 1 | 8 = 9. Zero is kept for an unknown member.
    enum field : unsigned { offset = 1, extent = 2, name = 4, folder = 8, digest = 16, files = 32 };

    std::string document;
    std::vector<scanned_table> tables;
    where at = where::start;
    // Set by the key "tables" or by a list alone. It tells a document with an empty list, which is
    // accepted, from one without a list.
    bool tables_given = false;
    // Decides where the end of the list leads: to done, or back to the top object, whose other
    // members may still follow.
    bool list_alone = false;
    std::string member_key;  // the member being read of the top object or an entry
    // An unknown member with the value {"a": [1]} counts 1 at its brace, 2 at the bracket, then 1
    // and 0 at their ends. While it is not 0, keys and scalars are ignored, so an "offset" nested
    // in there is not taken for the entry's own.
    std::uint64_t skipping = 0;  // the depth inside a value passed over
    unsigned given = 0;          // the entry's members read so far
    scanned_table entry;

    // Builds the place from the current state, so member_key has to be empty whenever a report
    // concerns an entry as a whole and not one member.
    std::string place() const
    {
        std::string text = document + ": ";
        if (at == where::entry)
            return text + "tables[" + std::to_string(entry.index) + "]" + (member_key.empty() ? "" : member_text(member_key));
        return text + (at == where::top && !member_key.empty() ? member_key : "the document");
    }
    [[noreturn]] void refuse(const std::string& why) const { pack_fails(place(), why); }

    // The bit of the member in member_key, or 0 when it is unknown. The callers use the 0 to pass
    // a member over.
    unsigned member_of_key() const
    {
        static const std::map<std::string, unsigned, std::less<>> members = {
            {"offset", offset}, {"extent", extent}, {"name", name},
            {"folder", folder}, {"digest", digest}, {"files", files}};
        const auto found = members.find(member_key);
        return found != members.end() ? found->second : 0;
    }

    // Objects and arrays share this one method, as they do end(); array tells them apart where it
    // matters.
    void start(bool array)
    {
        if (skipping != 0) {
            ++skipping;
            return;
        }
        switch (at) {
        case where::start:
            at = array ? where::tables : where::top;
            // A list alone can have no "tables" key, so it counts as given here; otherwise
            // plan_scanned_pack would refuse the document.
            list_alone = tables_given = array;
            return;
        case where::top:
            if (member_key != "tables") {
                skipping = 1;
                return;
            }
            if (!array)
                refuse("must be an array of the tables");
            at = where::tables;
            return;
        case where::tables:
            if (array)
                refuse_entry("an entry must be an object");
            // The entry before was moved into tables, and its optional members must not linger:
            // without this reset, an entry without a digest could carry the digest of the one
            // before.
            entry = {};
            entry.index = tables.size();
            given = 0;
            member_key.clear();
            at = where::entry;
            return;
        case where::entry:
            // No known member takes an object or an array, so the wrong value is reported by the
            // kind that was due; a nested value under an unknown member is passed over.
            if (member_of_key() != 0)
                refuse(member_key == "offset" || member_key == "extent" ? "must be a whole number" : "must be a text");
            skipping = 1;
            return;
        case where::done: return;
        }
    }

    // Used while no entry is open: entry.index then still belongs to the one before, so the index
    // comes from the count of entries kept. With two kept, the bad one is tables[2].
    [[noreturn]] void refuse_entry(const std::string& why) const
    {
        pack_fails(document + ": tables[" + std::to_string(tables.size()) + "]", why);
    }

    void end()
    {
        if (skipping != 0) {
            --skipping;
            return;
        }
        switch (at) {
        case where::entry:
            // Only these three are required; name, digest and files may be absent. member_key is
            // borrowed to look up each one's bit, and cleared before the refusal so that the place
            // names the entry, not a member that is not there.
            for (const char* missing : {"offset", "extent", "folder"}) {
                member_key = missing;
                if ((given & member_of_key()) == 0) {
                    member_key.clear();
                    refuse(std::string("missing key \"") + missing + "\"");
                }
            }
            member_key.clear();
            // The entry's index was the size of tables when it began, so it equals its position
            // here.
            tables.push_back(std::move(entry));
            at = where::tables;
            return;
        case where::tables:
            at = list_alone ? where::done : where::top;
            member_key.clear();
            return;
        default: at = where::done; return;
        }
    }

    void on_key(std::string_view text)
    {
        if (skipping != 0)
            return;
        member_key = text;
        // The flag is tested before it is set just below; in the other order the first "tables"
        // would be refused as the second.
        if (at == where::top && member_key == "tables" && tables_given)
            refuse("given twice");
        if (at == where::top && member_key == "tables")
            tables_given = true;
        if (at == where::entry) {
            // An unknown key gives 0, which matches no bit of given, so unknown members may repeat
            // while a known one is refused the second time.
            const unsigned found = member_of_key();
            if ((given & found) != 0)
                refuse("given twice");
            given |= found;
        }
    }

    std::uint64_t natural(const scalar& v, std::uint64_t max, const char* range) const
    {
        std::uint64_t value = 0;
        const refusal why = natural_value(v, max, range, value);
        if (!why.empty())
            refuse(why);
        return value;
    }

    std::string text(const scalar& v) const
    {
        if (v.what != scalar::kind::string)
            refuse("must be a text");
        return std::string(v.text);
    }

    // Takes a text only, so a digest that is null is refused, whereas one that is absent leaves
    // the entry's optional empty.
    std::uint64_t digest_value(const scalar& v) const
    {
        std::uint64_t value = 0;
        const refusal why = digest_of_hex(text(v), value);
        if (!why.empty())
            refuse(why);
        return value;
    }

    void on_scalar(const scalar& v)
    {
        if (skipping != 0)
            return;
        switch (at) {
        // refuse and refuse_entry do not return, so these cases do not fall into the next.
        case where::start: refuse("must be an object that holds \"tables\"");
        case where::top:
            if (member_key == "tables")
                refuse("must be an array of the tables");
            return;
        case where::tables: refuse_entry("an entry must be an object");
        case where::entry: break;
        case where::done: return;
        }
        // A scalar under an unknown key reaches the default case and leaves the entry as it was.
        switch (member_of_key()) {
        case offset:
            // The limit is the largest value of the signed file_position, so the cast cannot turn
            // a large number negative.
            entry.offset = static_cast<file_position>(
                natural(v, static_cast<std::uint64_t>(std::numeric_limits<file_position>::max()), "0 to 9223372036854775807"));
            break;
        case extent: {
            // The extent counts base_offset bytes on top of the header's 32-bit table size:
            // 4294967295 + 8 = 4294967303.
            constexpr std::uint64_t largest = std::uint64_t{max_32} + utf_format::base_offset;
            entry.extent = natural(v, largest, "32 to 4294967303");
            // natural_value has no lower limit but 0, so the minimum is tested here: 31 is
            // refused, 32 passes. No extent is therefore 0, which the overlap check relies on.
            if (entry.extent < utf_format::header_size)
                refuse("a table spans its header's 32 bytes at least");
            break;
        }
        case name:
            // Set for null as well: a recorded null says that the table had no name, and an absent
            // member says nothing. changed_header compares names only in the first case.
            entry.name_recorded = true;
            if (v.what != scalar::kind::null)
                entry.name = text(v);
            break;
        case folder: entry.folder = text(v); break;
        case digest: entry.digest = digest_value(v); break;
        case files: entry.files = digest_value(v); break;
        default: break;
        }
    }

    // The JSON reader's handler.
    void null() { on_scalar({scalar::kind::null}); }
    void boolean(bool) { on_scalar({scalar::kind::boolean}); }
    // The scalar's values are filled by position: kind, negative, natural, text. The zeros in the
    // calls below step over the values not in use.
    void number_integer(std::int64_t value) { on_scalar({scalar::kind::negative, value}); }
    void number_unsigned(std::uint64_t value) { on_scalar({scalar::kind::natural, 0, value}); }
    void number_float(std::string_view value) { on_scalar({scalar::kind::real, 0, 0, value}); }
    void string(std::string_view value) { on_scalar({scalar::kind::string, 0, 0, value}); }
    void key(std::string_view value) { on_key(value); }
    std::string_view expected_key() const { return {}; }
    void expected_key_read() {}
    void start_object() { start(false); }
    void start_array() { start(true); }
    void end_object() { end(); }
    void end_array() { end(); }
};

std::string entry_place(const scanned_pack& pack, const scanned_table& table)
{
    return pack.scan_name + ": tables[" + std::to_string(table.index) + "]";
}

// Every entry against the others, DIR and FILE: each a table of its own,
// within FILE, in a folder of DIR's own.
void check_entries(const scanned_pack& pack, const cell_folder& dir, const std::string& file, std::uint64_t file_size)
{
    for (const scanned_table& table : pack.tables) {
        const std::string place = entry_place(pack, table);
        // The folder name comes from the document and is used below DIR, so its form is judged
        // before anything is looked up on disk.
        if (const char* reason = utf_paths::unsafe_path(table.folder))
            pack_fails(place + ".folder", "refused: " + quoted_text(table.folder) + " holds " + reason);
        if (table.folder.find('/') != std::string::npos)
            pack_fails(place + ".folder", "refused: " + quoted_text(table.folder) + " is not one name within " + dir.dir);
        // The extent is compared first so that the unsigned subtraction cannot wrap: with a file
        // of 100 bytes and an extent of 200, 100 - 200 would be huge and let the offset through.
        // The sums of offset and extent in the overlap check rest on this too.
        if (table.extent > file_size || static_cast<std::uint64_t>(table.offset) > file_size - table.extent)
            pack_fails(place, span_of(table) + " runs past the end of " + file + " (" + std::to_string(file_size) +
                                  " bytes)");
    }
    std::vector<const scanned_table*> by_offset;
    for (const scanned_table& table : pack.tables)
        by_offset.push_back(&table);
    // Sorted by pointer, so that pack.tables keeps scan.json's order. Being stable, entries with
    // one offset stay in list order, and the later one is the one reported.
    std::stable_sort(by_offset.begin(), by_offset.end(),
                     [](const scanned_table* a, const scanned_table* b) { return a->offset < b->offset; });
    // Comparing neighbours is enough: once each table starts at or after the end of the one
    // before, the ends rise as well, and no table can reach past its neighbour.
    for (std::size_t i = 1; i < by_offset.size(); ++i) {
        const scanned_table& before = *by_offset[i - 1];
        const scanned_table& table = *by_offset[i];
        const std::string other = "tables[" + std::to_string(before.index) + "]";
        const file_position before_end = before.offset + static_cast<file_position>(before.extent);
        if (table.offset == before.offset)
            pack_fails(entry_place(pack, table), "the table at " + hex_of(table.offset) + " is " + other + "'s as well");
        // With a table at 0x100 to 0x188, one at 0x180 is refused and one at 0x188 passes. The
        // report tells a table wholly inside the other from one that only runs into it.
        if (table.offset < before_end)
            pack_fails(entry_place(pack, table),
                       span_of(table) + (table.offset + static_cast<file_position>(table.extent) <= before_end
                                             ? " lies inside the extent of "
                                             : " overlaps the extent of ") +
                           other + " (" + span_of(before) + "): a write of either would overwrite the other");
    }
    std::map<std::string, std::size_t> folders;  // by the name as Windows and macOS compare them
    for (const scanned_table& table : pack.tables) {
        // emplace leaves an existing entry alone, so on a clash found->second is the index of the
        // first table with that folder.
        const auto [found, first] = folders.emplace(utf_paths::folded(table.folder), table.index);
        if (!first)
            pack_fails(entry_place(pack, table) + ".folder",
                       quoted_text(table.folder) + " is tables[" + std::to_string(found->second) + "]'s as well");
        const std::string shown = dir.dir + path_separator + escape_utf_text(table.folder.c_str());
        // An empty folder passes here. A link is refused and not followed, since it could lead out
        // of DIR.
        switch (what_stands(dir.held, table.folder)) {
        case standing::folder: case standing::empty_folder: break;
        case standing::link:
            pack_fails(entry_place(pack, table) + ".folder", "refused: " + shown + " is a link, which is not followed");
        case standing::nothing: pack_fails(entry_place(pack, table) + ".folder", shown + ": no such folder");
        case standing::other: pack_fails(entry_place(pack, table) + ".folder", shown + ": not a folder");
        }
    }
}

// The table's name as a report gives it.
std::string shown_name(const scanned_table& table)
{
    return table.name ? quoted_text(*table.name) : std::string("the table without a name");
}

// Why the table at the entry is not the one that was extracted, by its
// header alone, where scan.json records no digest (written before digests
// were): its extent and its name.
std::string changed_header(std::FILE* copy, const scanned_table& table)
{
    // Nothing is decoded until the whole header has been read and its magic matches, so a short
    // read near the end of the copy counts as no table.
    unsigned char head[utf_format::header_size];
    const bool read = seek_position(copy, table.offset, SEEK_SET) == 0 &&
                      std::fread(head, 1, sizeof head, copy) == sizeof head;
    // A short read sets the stream's end-of-file mark; clearing it keeps the mark from affecting
    // later use of the same copy.
    std::clearerr(copy);
    if (!read || std::memcmp(head, utf_format::magic, utf_format::magic_size) != 0)
        return "no table starts at " + hex_of(table.offset) + " any more";
    const utf_format::table_header header = utf_format::decode_header(head);
    // The same sum as the recorded extent, table size plus base_offset, widened to 64 bits first
    // so that a size near the 32-bit limit does not wrap.
    const std::uint64_t extent = std::uint64_t{header.table_size} + utf_format::base_offset;
    if (extent != table.extent)
        return "the table at " + hex_of(table.offset) + " is no longer the one of " + std::to_string(table.extent) +
               " bytes that scan.json names";
    if (!table.name_recorded)
        return {};
    utf_walk_result facts{};
    facts.name_offset = header.name_offset;
    facts.string_table_offset = header.string_table_offset;
    facts.data_offset = header.data_offset;
    std::string name;
    const bool named = read_utf_name(copy, table.offset, facts, name);
    // Unchanged when both sides have no name, or both have the same one. A name gained, lost or
    // altered is reported.
    if (named == table.name.has_value() && (!named || name == *table.name))
        return {};
    return "the table at " + hex_of(table.offset) + " is " + (named ? quoted_text(name) : "one without a name") +
           ", where scan.json records " + shown_name(table);
}

} // namespace

scanned_pack plan_scanned_pack(const char* dir, const char* file)
{
    scanned_pack pack;
    cell_folder held;
    open_cell_folder(held, dir, file);
    pack.scan_name = std::string(dir) + path_separator + "scan.json";
    // The list is rewritten once the archive is: never through a link.
    if (what_stands(held.held, "scan.json") == standing::link)
        die_in_pack((pack.scan_name + ": refused: a link, which is not followed").c_str());
    {
        // The inner block closes scan.json as soon as the list is taken, well before
        // record_scanned_pack replaces that file.
        const closing_stream scan{open_document(held, pack.scan_name)};
        scan_reader reader;
        reader.document = pack.scan_name;
        read_json_events(scan.stream, pack.scan_name, reader);
        if (!reader.tables_given)
            die_in_pack((pack.scan_name + ": holds no \"tables\"").c_str());
        pack.tables = std::move(reader.tables);
    }
    // Opened only to learn that FILE is a regular file and how large it is; the stream is closed
    // again before the entries are checked.
    const opened_file archive = open_regular_file(file);
    if (archive.outcome == opened_file::not_regular)
        die_in_pack((std::string(file) + ": not a regular file").c_str());
    if (archive.outcome != opened_file::opened) {
        // The error is carried in the result, and errno may have changed since, so it is put back
        // for the report to use.
        errno = archive.error;
        die_errno_in_pack(file);
    }
    std::fclose(archive.stream);
    check_entries(pack, held, file, archive.size);
    std::vector<const scanned_table*> in_order;
    for (const scanned_table& table : pack.tables)
        in_order.push_back(&table);
    // An unstable sort will do here, because check_entries has refused equal offsets.
    std::sort(in_order.begin(), in_order.end(),
              [](const scanned_table* a, const scanned_table* b) { return a->offset < b->offset; });
    // A folder whose files are those that extraction wrote needs no write;
    // without a record (an older scan.json) every folder counts as edited.
    for (scanned_table& table : pack.tables)
        table.files_now = utf_scan_record::folder_digest(held.held, table.folder);
    for (const scanned_table* table : in_order)
        if (!table->files || table->files_now != table->files)
            pack.edited.push_back(table);
    return pack;
}

void note_archive_before(scanned_pack& pack, std::FILE* copy)
{
    // Starting afresh keeps a repeated call from listing a table twice.
    pack.writes.clear();
    for (const scanned_table* table : pack.edited) {
        scanned_write write;
        write.table = table;
        write.before = utf_scan_record::extent_digest(copy, table->offset, table->extent);
        if (table->digest) {
            // An extent that gives no digest also differs from the recorded one and so counts as
            // changed.
            if (write.before != table->digest)
                write.changed = (table->name ? escape_utf_text(table->name->c_str()) : std::string("The table")) +
                                " at " + hex_of(table->offset) + " changed in the archive since the extraction";
        } else {
            // Without a recorded digest only the header can be compared, so an edit to the rows
            // alone is not noticed on this path.
            write.changed = changed_header(copy, *table);
        }
        pack.writes.push_back(std::move(write));
    }
}

// Returns true when any written extent differs from its state in note_archive_before. A table that
// had changed is let through without force if the write left its bytes the same, since then
// nothing of it is lost.
bool check_archive_after(scanned_pack& pack, std::FILE* copy, bool force)
{
    bool changed = false;
    for (scanned_write& write : pack.writes) {
        const scanned_table& table = *write.table;
        write.after = utf_scan_record::extent_digest(copy, table.offset, table.extent);
        // The same bytes as before: a second pack of the same folder.
        if (write.after && write.after == write.before)
            continue;
        changed = true;
        if (!write.changed.empty() && !force)
            pack_fails(entry_place(pack, table),
                       write.changed + "; nothing written (--force writes the folder's table over it)");
    }
    return changed;
}

void record_scanned_pack(const scanned_pack& pack)
{
    std::vector<utf_scan_record::scan_entry> entries;
    bool renewed = false;
    // Every table goes into the new list, written or not, because the file is replaced whole; one
    // left out here would vanish from the record.
    for (const scanned_table& table : pack.tables) {
        utf_scan_record::scan_entry entry{table.offset, table.extent, table.name_recorded, table.name,
                                          table.folder, table.digest, table.files};
        for (const scanned_write& write : pack.writes)
            if (write.table == &table && write.after && table.files_now) {
                // Compared before the assignments below, which would make the values equal. An
                // edit that packs to the same bytes still renews the record through files, so the
                // folder no longer counts as edited.
                renewed = renewed || entry.digest != write.after || entry.files != table.files_now;
                entry.digest = write.after;
                entry.files = table.files_now;
            }
        entries.push_back(std::move(entry));
    }
    if (!renewed)
        return;
    replacement out;
    open_replacement(out, pack.scan_name.c_str());
    utf_scan_record::write_scan_list(out.stream, entries, "pack_utf");
    put_in_place(out);
}

} // namespace utf_pack
