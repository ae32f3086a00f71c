// The packer's reader of JSON text: each value handed to a handler as an
// event as it is read, in blocks of a stream, nothing held but the text or
// number at hand and one byte a level of nesting. Strict RFC 8259: UTF-8
// checked, no comments, no trailing commas, one value and white space only;
// a UTF-8 byte-order mark at the start is passed over.
//
// The handler's members, each returning nothing:
//   null(), boolean(bool), number_integer(std::int64_t) for a negative
//   integer, number_unsigned(std::uint64_t), number_float(std::string_view
//   text) for a fraction, an exponent or an integer past 64 bits,
//   string(std::string_view), key(std::string_view), start_object(),
//   end_object(), start_array(), end_array(), and expected_key(): the key
//   that the handler expects next, each of its bytes plain (as a string
//   holds it unescaped), or an empty view for none. A key that the block
//   holds as those very bytes comes as expected_key_read() instead of key().
// A text handed over is valid until the handler returns: mostly it is a view
// of the block that holds it, copied nowhere.
// Text that is no JSON ends the process with a report: "NAME: parse error at
// line L, column C: ...", its last read escaped for a terminal; so do arrays
// and objects nested deeper than max_json_depth, which no document of the
// project's takes and whose open containers would otherwise be held without
// bound.
#ifndef ROWLENS_ROWGRID_PACK_JSON_H
#define ROWLENS_ROWGRID_PACK_JSON_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace utf_pack {

// Far beyond the deepest document of the project: a table.json of tables
// nested as deep as the reader takes them opens four or five containers a
// level.
inline constexpr std::size_t max_json_depth = 1024;

// The bytes that a string holds as they stand: all but the quote, the
// backslash, control characters and those of UTF-8 sequences.
constexpr auto plain_in_string = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c)
        plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// The stream in blocks, with what the lexer takes from it.
struct json_input {
    std::FILE* stream = nullptr;
    std::string name;  // for reports
    // 64 KiB read at a time, and a zero byte after what was read, which ends
    // every run of white space, plain text or digits without a check of the end.
    std::vector<char> block = std::vector<char>(64 * 1024 + 1);
    std::size_t size = 0, at = 0;
    // Before the block: its bytes, line ends, and where the last line began.
    std::uint64_t before = 0, lines = 0, line_start = 0;
    std::string token;  // the string or number being read, for "last read"

    // The next byte, or -1 at the end of the stream.
    int peek()
    {
        if (at == size && !fill())
            return -1;
        return static_cast<unsigned char>(block[at]);
    }
    int get()
    {
        const int c = peek();
        if (c >= 0)
            ++at;
        return c;
    }
    bool fill();
    // Passes over white space; the next byte, or -1. Mostly there is none
    // between the values of a compact row.
    int skip_space()
    {
        if (static_cast<unsigned char>(block[at]) > ' ')
            return static_cast<unsigned char>(block[at]);
        return skip_space_run();
    }
    int skip_space_run();
    // A string after its opening quote: a view of the block where the block
    // holds it whole with no escape and no byte past ASCII, else built in text.
    std::string_view read_string(std::string& text);
    void read_string_slowly(std::string& text);
    // After a key's opening quote: whether the block holds the key's bytes,
    // each plain, and the closing quote there, which are then passed over.
    bool read_key_as(std::string_view key);
    // A number from its first byte on; its kind. Another than an integer of
    // 64 bits comes as its text: a view of the block where the block holds
    // it whole, else built in token.
    enum class number_kind { natural, negative, other };
    number_kind read_number(std::uint64_t& natural, std::int64_t& negative, std::string_view& text);
    number_kind read_number_slowly(std::uint64_t& natural, std::int64_t& negative, std::string_view& text);
    // The rest of true, false or null after its first byte.
    void read_literal(const char* rest);
    [[noreturn]] void fail(const char* context, const std::string& what);
    // "line L, column C" of the byte at hand.
    std::string place() const;
    // Ends the process when one more container would be nested too deep.
    void open_container(std::string& open, char kind);
};

// The quick paths of the lexer, inlined into the reader's loop: a string or
// a number that the block holds whole, with a byte after it.
inline std::string_view json_input::read_string(std::string& text)
{
    std::size_t end = at;
    while (plain_in_string[static_cast<unsigned char>(block[end])])
        ++end;
    if (block[end] == '"') {
        const std::string_view view(block.data() + at, end - at);
        at = end + 1;
        return view;
    }
    read_string_slowly(text);
    return text;
}

inline bool json_input::read_key_as(std::string_view key)
{
    if (key.empty() || size - at <= key.size())
        return false;
    const char* const here = block.data() + at;
    for (std::size_t i = 0; i < key.size(); ++i)
        if (here[i] != key[i])
            return false;
    if (here[key.size()] != '"')
        return false;
    at += key.size() + 1;
    return true;
}

inline json_input::number_kind json_input::read_number(std::uint64_t& natural, std::int64_t& negative,
                                                       std::string_view& text)
{
    // Up to 19 digits, which always fit 64 bits, with a byte after them that
    // ends the number, and no zero in front; the rest the long way.
    const bool minus = block[at] == '-';
    const std::size_t first = at + (minus ? 1 : 0);
    const std::size_t last = first + 19;
    const auto digit = [&](std::size_t i) { return static_cast<unsigned char>(block[i] - '0'); };
    std::uint64_t magnitude = 0;
    std::size_t end = first;
    while (digit(end) <= 9 && end < last)
        magnitude = magnitude * 10 + digit(end++);
    constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
    if (end < size && end > first && !(block[first] == '0' && end - first > 1) && digit(end) > 9 &&
        block[end] != '.' && block[end] != 'e' && block[end] != 'E' && (!minus || magnitude <= most_negative)) {
        at = end;
        if (!minus) {
            natural = magnitude;
            return number_kind::natural;
        }
        negative = magnitude == most_negative ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude);
        return number_kind::negative;
    }
    return read_number_slowly(natural, negative, text);
}

template <typename Handler>
void read_json_events(std::FILE* stream, const std::string& name, Handler& handler)
{
    json_input in;
    in.stream = stream;
    in.name = name;
    std::string objects;        // the open containers, innermost last: 1 an object, 0 an array
    std::string text;
    if (in.peek() == 0xef) {  // a byte-order mark
        in.get();
        if (in.get() != 0xbb || in.get() != 0xbf)
            in.fail("value", "invalid BOM; must be 0xEF 0xBB 0xBF if given");
    }
    bool key_next = false;  // a member's key and its colon come before the value
    for (;;) {
        if (key_next) {
            key_next = false;
            if (in.skip_space() != '"')
                in.fail("object key", in.peek() < 0 ? "unexpected end of input; expected string literal"
                                                    : "unexpected character; expected string literal");
            in.get();
            if (in.read_key_as(handler.expected_key()))
                handler.expected_key_read();
            else
                handler.key(in.read_string(text));
            if (in.skip_space() != ':')
                in.fail("object separator", "unexpected character; expected ':'");
            in.get();
        }
        // A value.
        const int c = in.skip_space();
        switch (c) {
        case '{':
            in.get();
            handler.start_object();
            if (in.skip_space() == '}') {
                in.get();
                handler.end_object();
                break;
            }
            in.open_container(objects, 1);
            key_next = true;
            continue;
        case '[':
            in.get();
            handler.start_array();
            if (in.skip_space() == ']') {
                in.get();
                handler.end_array();
                break;
            }
            in.open_container(objects, 0);
            continue;
        case '"':
            in.get();
            handler.string(in.read_string(text));
            if (text.capacity() > (std::size_t{1} << 20))
                std::string().swap(text);  // a long text's room goes with it
            break;
        case 't': in.get(); in.read_literal("rue"); handler.boolean(true); break;
        case 'f': in.get(); in.read_literal("alse"); handler.boolean(false); break;
        case 'n': in.get(); in.read_literal("ull"); handler.null(); break;
        default: {
            if (c != '-' && !(c >= '0' && c <= '9'))
                in.fail("value", c < 0 ? "unexpected end of input; expected '[', '{', or a literal"
                                       : "unexpected character; expected '[', '{', or a literal");
            std::uint64_t natural = 0;
            std::int64_t negative = 0;
            std::string_view number;
            switch (in.read_number(natural, negative, number)) {
            case json_input::number_kind::natural: handler.number_unsigned(natural); break;
            case json_input::number_kind::negative: handler.number_integer(negative); break;
            case json_input::number_kind::other:
                handler.number_float(number);
                in.token.clear();
                break;
            }
        }
        }
        // What follows a value: the next member or element, or the end of
        // its container, or of the text.
        for (;;) {
            if (objects.empty()) {
                if (in.skip_space() >= 0)
                    in.fail("value", "unexpected character; expected end of input");
                return;
            }
            const bool in_object = objects.back() != 0;
            const int next = in.skip_space();
            in.get();
            if (next == ',') {
                key_next = in_object;
                break;
            }
            if (in_object ? next == '}' : next == ']') {
                objects.pop_back();
                if (next == '}')
                    handler.end_object();
                else
                    handler.end_array();
                continue;
            }
            in.fail(in_object ? "object" : "array",
                    next < 0 ? "unexpected end of input"
                             : (in_object ? "unexpected character; expected '}'" : "unexpected character; expected ']'"));
        }
    }
}

} // namespace utf_pack

#endif
