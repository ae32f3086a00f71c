// The scan's text: a line for each table found, and the progress line that
// a long scan keeps on a terminal.
#include "rowgrid.h"

#include <cinttypes>

// Prints a line for each hit of a scan and keeps a progress line that is redrawn in place. Both
// callbacks get the same utf_scan_text as their context, and its progress_length ties them
// together: the width of the progress line now shown, 0 for none. A hit first blanks that line, so
// that its own text starts on an empty one, and a later progress call draws it again.
void clear_utf_scan_progress(utf_scan_text& text)
{
    if (text.progress_length == 0)
        return;
    // Spaces as wide as the line overwrite it, and the second carriage return puts the cursor back
    // at the start.
    std::fprintf(text.progress, "\r%*s\r", text.progress_length, "");
    std::fflush(text.progress);
    text.progress_length = 0;
}

void write_utf_scan_text(const utf_scan_hit& hit, void* context)
{
    auto& text = *static_cast<utf_scan_text*>(context);
    // Taken before the clearing, which sets the length to 0.
    const bool progress_shown = text.progress_length != 0;
    clear_utf_scan_progress(text);
    std::FILE* out = text.out;
    const int digits = utf_scan_offset_digits(hit.file_size);
    std::fprintf(out, "%s0x%0*" PRIx64 " ", text.prefix.c_str(), digits, static_cast<std::uint64_t>(hit.offset));
    if (hit.name != nullptr)
        std::fputs(text.escaped ? escape_utf_text(hit.name).c_str() : hit.name, out);
    std::fprintf(out, " rows %" PRIu32 " columns %u size 0x%08" PRIx32 " extent 0x%08" PRIx64, hit.table.rows,
                 unsigned{hit.table.columns}, hit.table.table_size, static_cast<std::uint64_t>(hit.extent));
    if (hit.depth > 0)
        std::fprintf(out, " depth %d in 0x%0*" PRIx64, hit.depth, digits, static_cast<std::uint64_t>(hit.parent));
    if (hit.path != nullptr && *hit.path != '\0') {
        std::fputs(" path ", out);
        std::fputs(text.escaped ? escape_utf_text(hit.path).c_str() : hit.path, out);
    }
    std::fputc('\n', out);
    if (progress_shown)
        std::fflush(out);  // before the progress line comes back
}

void show_utf_scan_progress(file_position scanned, file_position size, void* context)
{
    auto& text = *static_cast<utf_scan_text*>(context);
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::now();
    if (!text.progress_wanted || now - text.started < 1s || now - text.shown_at < 100ms)
        return;
    text.shown_at = now;
    // Hits still in the buffer come out before the progress line is drawn.
    std::fflush(text.out);
    const int length = std::fprintf(text.progress, "\rrowlens: scanned %" PRId64 " of %" PRId64 " MiB (%d%%)",
                                    scanned >> 20, size >> 20, static_cast<int>(100 * scanned / size));
    std::fflush(text.progress);
    // The leading carriage return takes no column: 41 characters written leave 40 to blank. A
    // failed write counts as no line.
    text.progress_length = length > 0 ? length - 1 : 0;
}
