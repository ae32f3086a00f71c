#include "rowgrid_digest.h"

#include "rowgrid_output.h"

// Header-only: the functions are compiled into this source, so that no build
// (the Windows and the WebAssembly ones among them) links a library for them.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace utf_digest {

struct xxh3_stream::state {
    XXH3_state_t xxh3;
};

xxh3_stream::xxh3_stream() : state_(std::make_unique<state>())
{
    XXH3_64bits_reset(&state_->xxh3);
}

xxh3_stream::~xxh3_stream() = default;

void xxh3_stream::update(const void* bytes, std::size_t size)
{
    if (size != 0)
        XXH3_64bits_update(&state_->xxh3, bytes, size);
}

std::uint64_t xxh3_stream::value() const
{
    return XXH3_64bits_digest(&state_->xxh3);
}

std::string xxh3_stream::hex() const
{
    return utf_digest::hex(value());
}

std::string hex(std::uint64_t digest)
{
    std::string text(16, '0');
    utf_output::put_hex(text.data(), digest, 16);
    return text;
}

} // namespace utf_digest
