#include "rowgrid_pack_json.h"

#include "rowgrid.h"
#include "rowgrid_pack_model.h"
#include "rowgrid_pack_values.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace utf_pack {

// Replaces a used-up block with the next one and returns false at the end of the stream. It is
// called with at equal to size, since bytes not yet read would be lost.
bool json_input::fill()
{
    // Line ends found by memchr: a block holds a few hundred of them.
    const char* const first = block.data();
    const char* const last = first + size;
    for (const char* p = first; (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(last - p)))) != nullptr;) {
        ++lines;
        // The offset just past the line end: with before at 65536 and a line end at index 9, p
        // moves on to index 10 and the new line starts at 65546.
        line_start = before + static_cast<std::uint64_t>(++p - first);
    }
    // Adds the old size, so it has to stand before fread sets the new one, and after the loop,
    // which measures from the old before.
    before += size;
    size = std::fread(block.data(), 1, block.size() - 1, stream);
    block[size] = '\0';
    at = 0;
    if (size == 0 && std::ferror(stream) != 0)
        die_stream_in_pack(stream, "fread");
    return size != 0;
}

// A zero byte within the input is not white space and is returned as 0. The one that closes the
// block is not taken for input, as the inner loop stops at size.
int json_input::skip_space_run()
{
    for (;;) {
        while (at < size) {
            const char c = block[at];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
                return static_cast<unsigned char>(c);
            ++at;
        }
        if (!fill())
            return -1;
    }
}

std::string json_input::place() const
{
    std::uint64_t line = lines + 1, start = line_start;
    for (std::size_t i = 0; i < at && i < size; ++i)
        if (block[i] == '\n') {
            ++line;
            start = before + i + 1;
        }
    const std::uint64_t column = before + at - start + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

void json_input::fail(const char* context, const std::string& what)
{
    std::string report = name + ": parse error at " + place() + ": syntax error while parsing " + context + " - " + what;
    if (!token.empty())
        report += "; last read: '" + escape_utf_text(token.c_str()) + "'";
    die_in_pack(report.c_str());
}

void json_input::open_container(std::string& open, char kind)
{
    if (open.size() >= max_json_depth)
        die_in_pack((name + ": " + place() + ": arrays and objects nested more than " +
                     std::to_string(max_json_depth) + " deep")
                        .c_str());
    open.push_back(kind);
}

namespace {

// U+20AC takes the three-byte branch and becomes e2 82 ac. The caller has refused lone surrogates,
// and a joined pair reaches 0x10ffff at most, so four bytes are enough.
void put_utf8(std::string& text, std::uint32_t point)
{
    if (point < 0x80) {
        text += static_cast<char>(point);
    } else if (point < 0x800) {
        text += static_cast<char>(0xc0 | point >> 6);
        text += static_cast<char>(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
        text += static_cast<char>(0xe0 | point >> 12);
        text += static_cast<char>(0x80 | (point >> 6 & 0x3f));
        text += static_cast<char>(0x80 | (point & 0x3f));
    } else {
        text += static_cast<char>(0xf0 | point >> 18);
        text += static_cast<char>(0x80 | (point >> 12 & 0x3f));
        text += static_cast<char>(0x80 | (point >> 6 & 0x3f));
        text += static_cast<char>(0x80 | (point & 0x3f));
    }
}

} // namespace

// Reads the string again from its first byte, because read_string leaves at there when its quick
// path gives up.
void json_input::read_string_slowly(std::string& text)
{
    text.clear();
    // The report's last read is the string so far, built only when it fails.
    const auto bad = [&](const char* what, bool with_text = true) {
        token = "\"";
        if (with_text)
            token += text;
        fail("value", std::string("invalid string: ") + what);
    };
    const auto four_hex = [&] {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_digit(get());
            if (digit < 0)
                bad("'\\u' must be followed by 4 hex digits", false);
            value = value << 4 | static_cast<std::uint32_t>(digit);
        }
        return value;
    };
    for (;;) {
        // A run of plain bytes, copied whole.
        std::size_t end = at;
        while (end < size && plain_in_string[static_cast<unsigned char>(block[end])])
            ++end;
        text.append(block.data() + at, end - at);
        at = end;
        // The run above ends at a special byte or at the end of the block. In the second case this
        // call refills, and the string goes on in the new block.
        const int c = get();
        if (c < 0) {
            bad("missing closing quote");
        }
        if (c == '"')
            return;
        if (c < 0x20) {
            bad("control characters must be escaped");
        }
        if (c == '\\') {
            switch (get()) {
            case '"': text += '"'; break;
            case '\\': text += '\\'; break;
            case '/': text += '/'; break;
            case 'b': text += '\b'; break;
            case 'f': text += '\f'; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            case 'u': {
                std::uint32_t point = four_hex();
                if (point >= 0xdc00 && point <= 0xdfff)
                    bad("surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF", false);
                if (point >= 0xd800 && point <= 0xdbff) {
                    if (get() != '\\' || get() != 'u')
                        bad("surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF", false);
                    const std::uint32_t low = four_hex();
                    if (low < 0xdc00 || low > 0xdfff)
                        bad("surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF", false);
                    // Each half carries ten bits: d83d and de00 give 0x10000 + (0x3d << 10) +
                    // 0x200, which is 0x1f600.
                    point = 0x10000 + ((point - 0xd800) << 10) + (low - 0xdc00);
                }
                put_utf8(text, point);
                break;
            }
            default: bad("forbidden character after backslash");
            }
            continue;
        }
        if (c < 0x80) {  // a plain byte at the start of a block
            text += static_cast<char>(c);
            continue;
        }
        // A byte of a UTF-8 sequence: well-formed, no overlong form, no
        // surrogate, nothing past U+10FFFF.
        int more = 0;
        // The bounds for the next byte. Only the first one after the lead can be narrower: after
        // e0 a byte below a0 would be an overlong form, and after ed one above 9f a surrogate. The
        // loop below sets them back to 80..bf for the rest.
        int low = 0x80, high = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            low = c == 0xe0 ? 0xa0 : 0x80;
            high = c == 0xed ? 0x9f : 0xbf;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            low = c == 0xf0 ? 0x90 : 0x80;
            high = c == 0xf4 ? 0x8f : 0xbf;
        } else {
            bad("ill-formed UTF-8 byte");
        }
        text += static_cast<char>(c);
        for (int i = 0; i < more; ++i, low = 0x80, high = 0xbf) {
            const int next = get();
            // The end of the stream comes as -1, below any low, so a sequence cut short is refused
            // here too.
            if (next < low || next > high) {
                bad("ill-formed UTF-8 byte");
            }
            text += static_cast<char>(next);
        }
    }
}

namespace {

// An integer's text as the kind of number that it fits, else a number of
// another kind.
json_input::number_kind kind_of(std::string_view text, bool integer, std::uint64_t& natural, std::int64_t& negative)
{
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integer && text[0] == '-')
        return std::from_chars(first, last, negative).ec == std::errc{} ? json_input::number_kind::negative
                                                                         : json_input::number_kind::other;
    // from_chars reports a value out of range as an error, so 18446744073709551616, one more than
    // 64 bits hold, is handed on as text.
    if (integer && std::from_chars(first, last, natural).ec == std::errc{})
        return json_input::number_kind::natural;
    return json_input::number_kind::other;
}

} // namespace

// A fraction, an exponent, 20 digits or more: where the block holds the
// number whole, with a byte after it, and it keeps to the grammar, its text
// is a view of the block. Else byte by byte into token, the report's last
// read, which a number that crosses a block's end or breaks the grammar is.
json_input::number_kind json_input::read_number_slowly(std::uint64_t& natural, std::int64_t& negative,
                                                       std::string_view& text)
{
    {
        const auto digits_from = [&](std::size_t from) {
            std::size_t past = from;
            while (past < size && block[past] >= '0' && block[past] <= '9')
                ++past;
            return past;
        };
        const std::size_t first = at + (block[at] == '-' ? 1 : 0);
        std::size_t end = digits_from(first);
        // Without a digit, or with a zero before more digits, the number is left to the pass
        // below. at has not moved yet, so that pass starts at the first byte.
        bool whole = end > first && !(block[first] == '0' && end - first > 1);
        bool integer = true;
        if (whole && end < size && block[end] == '.') {
            integer = false;
            const std::size_t fraction = end + 1;
            end = digits_from(fraction);
            whole = end > fraction;
        }
        if (whole && end < size && (block[end] == 'e' || block[end] == 'E')) {
            integer = false;
            std::size_t exponent = end + 1;
            if (exponent < size && (block[exponent] == '+' || block[exponent] == '-'))
                ++exponent;
            end = digits_from(exponent);
            whole = end > exponent;
        }
        // Digits that reach the end of the block may go on in the next one, so a byte after them
        // is required.
        if (whole && end < size) {
            text = std::string_view(block.data() + at, end - at);
            at = end;
            return kind_of(text, integer, natural, negative);
        }
    }
    token.clear();
    const auto take_digits = [&] {
        std::size_t count = 0;
        for (int c = peek(); c >= '0' && c <= '9'; c = peek(), ++count)
            token += static_cast<char>(get());
        return count;
    };
    const auto bad = [&](const char* what) {
        // Adds the offending byte to the last read without consuming it, so that the column is
        // that byte's own.
        if (peek() >= 0)
            token += static_cast<char>(peek());
        fail("value", std::string("invalid number; ") + what);
    };
    bool integer = true;
    if (peek() == '-')
        token += static_cast<char>(get());
    // A leading zero is taken alone: 012 comes out as 0, and the reader's loop then refuses the 1,
    // which cannot follow a value.
    if (peek() == '0')
        token += static_cast<char>(get());
    else if (take_digits() == 0)
        bad("expected digit after '-'");
    if (peek() == '.') {
        integer = false;
        token += static_cast<char>(get());
        if (take_digits() == 0)
            bad("expected digit after '.'");
    }
    if (peek() == 'e' || peek() == 'E') {
        integer = false;
        token += static_cast<char>(get());
        if (peek() == '+' || peek() == '-')
            token += static_cast<char>(get());
        if (take_digits() == 0)
            bad("expected digit after exponent");
    }
    const number_kind kind = kind_of(token, integer, natural, negative);
    // For another kind text is a view of token, so token stays filled until the handler has
    // returned, and read_json_events clears it. For an integer it is emptied here, or a later
    // report would show it as the last read.
    if (kind != number_kind::other)
        token.clear();
    text = token;
    return kind;
}

void json_input::read_literal(const char* rest)
{
    // At the end of the stream get returns -1, which equals no byte, so a literal cut short fails
    // as well.
    for (const char* p = rest; *p != '\0'; ++p)
        if (get() != static_cast<unsigned char>(*p))
            fail("value", "invalid literal");
}

} // namespace utf_pack
