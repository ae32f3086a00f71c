#include "platform.h"
#include "rowgrid_output.h"

#include "rowgrid_walk.h"
#include "util.h"

namespace utf_output {

held_output held;

void begin(std::FILE* target)
{
    held.used = 0;
    held.target = target;
    set_held_output_flush(flush_held_output);
}

void flush_held_output()
{
    const std::size_t count = held.used;
    held.used = 0;  // the report's own flush of the output finds nothing
    if (count != 0 && !write_past_buffer(held.target, held.bytes, count))
        die_stream_in_walk(held.target, "fwrite");
}

void end()
{
    flush_held_output();
    if (std::fflush(held.target) != 0)
        die_stream_in_walk(held.target, "fwrite");
    // The target may be closed once the output is done.
    set_held_output_flush(nullptr);
}

void write_long_bytes(const char* bytes, std::size_t length)
{
    flush_held_output();
    if (length > sizeof held.bytes) {
        if (!write_past_buffer(held.target, bytes, length))
            die_stream_in_walk(held.target, "fwrite");
        return;
    }
    std::memcpy(held.bytes, bytes, length);
    held.used = length;
}

} // namespace utf_output
