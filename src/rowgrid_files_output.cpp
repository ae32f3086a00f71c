// What the scan and the check of several files write around each file's own
// output: the JSON array of the scan, and a file that cannot be read.
#include "rowgrid.h"

void begin_utf_scan_json_array(std::FILE* out) { std::fputs("[", out); }

void end_utf_scan_json_array(std::FILE* out) { std::fputs("]\n", out); }

void write_utf_unreadable_file(std::FILE* out, const char* name, const char* failure, utf_file_form form, bool& first)
{
    if (form == utf_file_form::text) {
        std::fprintf(out, "%s: cannot be read: %s\n", name, failure);
        return;
    }
    if (form == utf_file_form::json_member && !first)
        std::fputs(",\n", out);
    first = false;
    std::fputs("{\"file\":", out);
    write_utf_json_text(out, name);
    std::fputs(",\"error\":", out);
    write_utf_json_text(out, failure);
    std::fputs(form == utf_file_form::json_member ? "}" : "}\n", out);
}
