// The packer's reader of JSON text: each value handed to a handler as an
// event as it is read, in blocks of a stream, nothing held but the text or
// number at hand and one byte a level of nesting. Strict RFC 8259: UTF-8
// checked, no comments, no trailing commas, one value and white space only;
// a UTF-8 byte-order mark at the start is passed over.
//
// The handler's members, each returning nothing:
//   null(), boolean(bool), number_integer(std::int64_t) for a negative
//   integer, number_unsigned(std::uint64_t), number_float(const std::string&
//   text) for a fraction, an exponent or an integer past 64 bits,
//   string(std::string&), key(std::string&), start_object(), end_object(),
//   start_array(), end_array().
// Text that is no JSON ends the process with a report: "NAME: parse error at
// line L, column C: ...", its last read escaped for a terminal.
#ifndef ROWLENS_ROWGRID_PACK_JSON_H
#define ROWLENS_ROWGRID_PACK_JSON_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace utf_pack {

// The stream in blocks, with what the lexer takes from it.
struct json_input {
    std::FILE* stream = nullptr;
    std::string name;  // for reports
    std::vector<char> block = std::vector<char>(64 * 1024);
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
        if (at < size && static_cast<unsigned char>(block[at]) > ' ')
            return static_cast<unsigned char>(block[at]);
        return skip_space_run();
    }
    int skip_space_run();
    // A string after its opening quote, into text.
    void read_string(std::string& text);
    // A number from its first byte on, into token; its kind.
    enum class number_kind { natural, negative, other };
    number_kind read_number(std::uint64_t& natural, std::int64_t& negative);
    // The rest of true, false or null after its first byte.
    void read_literal(const char* rest);
    [[noreturn]] void fail(const char* context, const std::string& what);
};

template <typename Handler>
void read_json_events(std::FILE* stream, const std::string& name, Handler& handler)
{
    json_input in;
    in.stream = stream;
    in.name = name;
    std::vector<bool> objects;  // the open containers, innermost last: an object or an array
    bool in_object = false;     // the innermost is an object
    std::string text;
    if (in.peek() == 0xef) {  // a byte-order mark
        in.get();
        if (in.get() != 0xbb || in.get() != 0xbf)
            in.fail("value", "invalid BOM; must be 0xEF 0xBB 0xBF if given");
    }
    const auto read_key = [&] {
        if (in.skip_space() != '"')
            in.fail("object key", in.peek() < 0 ? "unexpected end of input; expected string literal"
                                                : "unexpected character; expected string literal");
        in.get();
        in.read_string(text);
        handler.key(text);
        if (in.skip_space() != ':')
            in.fail("object separator", "unexpected character; expected ':'");
        in.get();
    };
    for (;;) {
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
            read_key();
            objects.push_back(true);
            in_object = true;
            continue;
        case '[':
            in.get();
            handler.start_array();
            if (in.skip_space() == ']') {
                in.get();
                handler.end_array();
                break;
            }
            objects.push_back(false);
            in_object = false;
            continue;
        case '"':
            in.get();
            in.read_string(text);
            handler.string(text);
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
            switch (in.read_number(natural, negative)) {
            case json_input::number_kind::natural: handler.number_unsigned(natural); break;
            case json_input::number_kind::negative: handler.number_integer(negative); break;
            case json_input::number_kind::other:
                handler.number_float(in.token);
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
            const int next = in.skip_space();
            in.get();
            if (next == ',') {
                if (in_object)
                    read_key();
                break;
            }
            if (in_object ? next == '}' : next == ']') {
                objects.pop_back();
                in_object = !objects.empty() && objects.back();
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
