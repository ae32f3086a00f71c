// Helpers shared by the unit and command-line tests.
#ifndef ROWLENS_TESTS_TEST_SUPPORT_H
#define ROWLENS_TESTS_TEST_SUPPORT_H

#include "util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A temporary stream holding the bytes, positioned at its start.
std::FILE* stream_of(const std::vector<std::uint8_t>& bytes);

// Matches a whole text (a report, or a tool's standard error) against an
// ECMAScript regular expression. std::regex is used rather than the test
// framework's own, so that the patterns mean the same on every platform.
testing::Matcher<const std::string&> matches_report(const std::string& pattern);

// The same as an assertion, for EXPECT_TRUE: says what the text was.
testing::AssertionResult text_matches(const std::string& text, const std::string& pattern);

// Where output is thrown away.
#ifdef _WIN32
inline constexpr const char* null_device = "NUL";
#else
inline constexpr const char* null_device = "/dev/null";
#endif

// The whole content of a file; empty when it cannot be read.
std::string read_text(const std::string& path);
// The same as bytes.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path);
// The whole content of a stream, from its start.
std::string read_stream(std::FILE* stream);

// The names in a folder, sorted: what a pack or an extraction left there.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// The JSON form of the table at the start of the bytes, as write_utf_json writes it.
std::string json_form_of(const std::vector<std::uint8_t>& bytes);

// A report caught by a handler that throws it, rather than ending the
// process; the handler is set for the scope's life.
struct caught_report {
    std::string text;
};
void throw_report(const char* report);
struct handler_scope {
    die_handler previous = set_die_handler(throw_report);
    ~handler_scope() { set_die_handler(previous); }
    handler_scope() = default;
    handler_scope(const handler_scope&) = delete;
    handler_scope& operator=(const handler_scope&) = delete;
};

// What one of the library's writers wrote from the bytes to an output, and
// the report that ended it, if one did: the writer runs under a handler that
// throws the report back here.
struct written {
    std::string output;
    std::optional<std::string> report;
};
written write_caught(const std::vector<std::uint8_t>& input, const std::function<void(std::FILE* in, std::FILE* out)>& writer);

// A fresh folder's path under the temporary directory, not yet made; the
// folder goes with the object.
struct scratch_folder {
    std::filesystem::path path;
    scratch_folder();
    ~scratch_folder();
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
};

// A table.json document without the layout that extraction records, in
// every table it holds: what the packer lays out by its own rules.
template <typename Json>
void drop_layouts(Json& value)
{
    if (value.is_object()) {
        value.erase("layout");
        for (auto& member : value.items())
            drop_layouts(member.value());
    } else if (value.is_array()) {
        for (auto& element : value)
            drop_layouts(element);
    }
}

} // namespace test_support

#endif
