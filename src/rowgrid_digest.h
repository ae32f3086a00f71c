// The digest of a cell file's bytes, that table.json records beside the
// cell's "file": XXH3 with 64 bits, written as 16 lowercase hex digits. The
// packer compares it with the file's bytes to tell an edited file from one
// left as extracted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace utf_digest {

// XXH3-64 of bytes fed in pieces of any size: the same value as of the
// whole at once.
class xxh3_stream {
public:
    xxh3_stream();
    ~xxh3_stream();
    xxh3_stream(const xxh3_stream&) = delete;
    xxh3_stream& operator=(const xxh3_stream&) = delete;

    void update(const void* bytes, std::size_t size);
    std::uint64_t value() const;
    // value() as 16 lowercase hex digits, leading zeros kept.
    std::string hex() const;

private:
    struct state;
    std::unique_ptr<state> state_;
};

// The text of a digest, as xxh3_stream::hex writes it.
std::string hex(std::uint64_t digest);

} // namespace utf_digest
