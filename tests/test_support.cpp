/*
 * Moves test data between byte vectors, streams, files and strings, and turns the library's
 * reports into values that a test can compare. Writers run between stream_of, which supplies their
 * input, and read_stream, which collects their output. Reports become caught_report exceptions
 * through throw_report, which handler_scope installs and write_caught catches.
 */
#include "test_support.h"

#include "rowgrid.h"
#include "utf_builder.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>

namespace test_support {

std::FILE* stream_of(const std::vector<std::uint8_t>& bytes)
{
    std::FILE* stream = utf_builder::temporary_stream();
    if (stream == nullptr)
        return nullptr;
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
    // Going back to the start is also what permits reading after writing on the same stream.
    std::rewind(stream);
    return stream;
}

namespace {

class report_matcher : public testing::MatcherInterface<const std::string&> {
public:
    // The regex is built from the member pattern_, as the parameter has been moved from by then.
    // This needs pattern_ to be declared before regex_.
    explicit report_matcher(std::string pattern) : pattern_(std::move(pattern)), regex_(pattern_) {}

    bool MatchAndExplain(const std::string& text, testing::MatchResultListener*) const override
    {
        return std::regex_match(text, regex_);
    }
    void DescribeTo(std::ostream* os) const override { *os << "matches the pattern " << pattern_; }
    void DescribeNegationTo(std::ostream* os) const override { *os << "does not match the pattern " << pattern_; }

private:
    std::string pattern_;
    std::regex regex_;
};

} // namespace

testing::Matcher<const std::string&> matches_report(const std::string& pattern)
{
    // The returned Matcher takes ownership of the new object.
    return testing::MakeMatcher(new report_matcher(pattern));
}

testing::AssertionResult text_matches(const std::string& text, const std::string& pattern)
{
    if (std::regex_match(text, std::regex(pattern)))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the text\n" << text << "\ndoes not match the pattern " << pattern;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that did not open gives a begin iterator equal to the end iterator, hence an empty
    // vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_stream(std::FILE* stream)
{
    std::string text;
    std::rewind(stream);
    char chunk[4096];
    for (std::size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, stream)) != 0;)
        text.append(chunk, got);
    return text;
}

void throw_report(const char* report) { throw caught_report{report}; }

std::vector<std::string> names_in(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the sort makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}

scratch_folder::scratch_folder()
{
    // One generator serves the whole process, so that folders made one after another get different
    // names.
    static std::mt19937_64 names(std::random_device{}());
    path = std::filesystem::temp_directory_path() / ("rowlens-scratch-" + std::to_string(names()));
    std::filesystem::remove_all(path);
}

scratch_folder::~scratch_folder()
{
    // With an error code the removal does not throw on a file system error, which a destructor
    // must not let out.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

written write_caught(const std::vector<std::uint8_t>& input, const std::function<void(std::FILE* in, std::FILE* out)>& writer)
{
    // Set before the writer runs and restored on return, also when another kind of exception
    // passes through.
    const handler_scope catching;
    std::FILE* stream = stream_of(input);
    std::FILE* out = utf_builder::temporary_stream();
    written result;
    try {
        writer(stream, out);
    } catch (const caught_report& caught) {
        result.report = caught.text;
    }
    // Read after a report too, so the result keeps what the writer had put out before it stopped.
    result.output = read_stream(out);
    std::fclose(out);
    std::fclose(stream);
    return result;
}

std::string json_form_of(const std::vector<std::uint8_t>& bytes)
{
    std::FILE* stream = stream_of(bytes);
    std::FILE* out = utf_builder::temporary_stream();
    // No handler is set here: a report goes to whichever one is in force.
    write_utf_json(stream, 0, out);
    const std::string text = read_stream(out);
    std::fclose(out);
    std::fclose(stream);
    return text;
}

} // namespace test_support
