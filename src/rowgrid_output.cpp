#include "platform.h"
#include "rowgrid_output.h"

#include "rowgrid_walk.h"
#include "util.h"
#include "util_hooks.h"

using rowlens_platform::is_terminal;
using rowlens_platform::write_past_buffer;
using rowlens_util::set_held_output_flush;

namespace utf_output {

held_output held;

namespace {

// Before a report: what is held goes out where it can, but a target that
// refuses it (a full disk) must not put its own report in the place of the
// one on its way.
void flush_before_report()
{
    const std::size_t to_target = held.capture != nullptr ? held.capture_from : held.used;
    held.used = 0;
    held.capture_from = 0;
    if (to_target != 0)
        write_past_buffer(held.target, held.bytes, to_target);
}

} // namespace

// A refused output is reported under the function that writes it, not the
// walk's name: the walk may be sound where the target is not.
#define die_output_refused() die_stream_at("rowgrid", __LINE__, held.owner, held.target, "fwrite")

void begin(std::FILE* target, const char* owner)
{
    held.used = 0;
    held.target = target;
    held.owner = owner;
    held.capture = nullptr;
    held.terminal = is_terminal(target);
    set_held_output_flush(flush_before_report);
}

void flush_held_output()
{
    const std::size_t count = held.used;
    held.used = 0;  // the report's own flush of the output finds nothing
    std::size_t to_target = count;
    if (held.capture != nullptr) {
        to_target = held.capture_from;
        held.capture->append(held.bytes + to_target, count - to_target);
        held.capture_from = 0;
    }
    if (to_target != 0 && !write_past_buffer(held.target, held.bytes, to_target))
        die_output_refused();
}

void capture_into(std::string* slot)
{
    if (held.capture != nullptr) {
        held.capture->append(held.bytes + held.capture_from, held.used - held.capture_from);
        held.used = held.capture_from;
    }
    held.capture = slot;
    held.capture_from = held.used;
}

void end()
{
    flush_held_output();
    if (std::fflush(held.target) != 0)
        die_output_refused();
    // The target may be closed once the output is done.
    set_held_output_flush(nullptr);
}

void write_long_bytes(const char* bytes, std::size_t length)
{
    flush_held_output();
    if (length > sizeof held.bytes && held.capture != nullptr) {
        held.capture->append(bytes, length);
        return;
    }
    if (length > sizeof held.bytes) {
        if (!write_past_buffer(held.target, bytes, length))
            die_output_refused();
        return;
    }
    std::memcpy(held.bytes, bytes, length);
    held.used = length;
}

} // namespace utf_output
