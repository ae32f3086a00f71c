/*
 * Describes the sample and test tables in code, using the table builder, so that samples and
 * expected results share one source. Each table declares its columns first and then adds rows
 * whose cells follow the column order, skipping constant and undefined columns, which take no
 * cell. Nested tables are built beforehand and put into a data cell of the outer one.
 */
#include "sample_tables.h"

#include <bit>
#include <cfloat>
#include <iterator>
#include <limits>

namespace {

using namespace utf_builder;

// The start of a WAVE file's header: a data cell that holds no table.
std::vector<std::uint8_t> wave_header()
{
    return {'R', 'I', 'F', 'F', 0x24, 0x7d, 0x00, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
}

// A sound bank: one row per cue, with every type code, a constant, an
// undefined column, a cue whose tracks are a nested table, one whose data
// is a raw file header, and one with no data at all.
table sound_bank()
{
    table tracks("Tracks");
    tracks.column(0x5a, "file").column(0x50, "channel").column(0x54, "start_sample");
    tracks.row({text("click_l.adx"), number(0), number(0)});
    tracks.row({text("click_r.adx"), number(1), number(120)});

    // Twelve columns, but each row gives ten cells: version is a constant and comment is
    // undefined. Adding a stored column means adding a cell at the same place in all three rows.
    table bank("SoundBank");
    bank.constant(0x32, "version", number(3))
        .column(0x52, "cue_id")
        .column(0x5a, "name")
        .column(0x50, "priority")
        .column(0x51, "loop_mode")
        .column(0x53, "category")
        .column(0x54, "offset_ms")
        .column(0x55, "pitch_cents")
        .column(0x56, "sample_count")
        .column(0x58, "volume")
        .column(0x1a, "comment")
        .column(0x5b, "tracks");
    bank.row({number(100), text("button_click"), number(200), number(0), number(2), number(0),
              number(0), number(4410), real(0.8f), data(tracks)});
    // Negative values are given as their 32-bit two's complement patterns: 0xffffff88 is -120 for
    // offset_ms and 0xfffffb50 is -1200 for pitch_cents.
    bank.row({number(101), text("menu_loop"), number(10), number(1), number(1), number(0xffffff88),
              number(0xfffffb50), number(2646000), real(0.35f), data(wave_header())});
    bank.row({number(102), text("error_beep"), number(255), number(0), number(2), number(250),
              number(700), number(0), real(1.0f), data_at(0, 0)});
    return bank;
}

} // namespace

utf_builder::table items_table()
{
    table t("Items");
    t.column(0x52, "id").column(0x5a, "label");
    t.row({number(1), text("first")}).row({number(2), text("second")});
    return t;
}

std::vector<sample_table> sample_tables()
{
    return {{"items.utf", items_table()}, {"soundbank.utf", sound_bank()}};
}

table every_code_table()
{
    table inner("Inner");
    inner.column(0x50, "n");
    inner.row({number(7)});

    table t("Every");
    t.column(0x50, "u8")
        .column(0x51, "u8b")
        .column(0x52, "u16")
        .column(0x53, "u16b")
        .column(0x54, "s32")
        .column(0x55, "s32b")
        .column(0x56, "u64")
        .column(0x58, "f32")
        .column(0x5a, "text")
        .column(0x5b, "data")
        .constant(0x32, "const16", number(513))
        .constant(0x3a, "const_text", text("fixed"))
        .column(0x1a, "undefined");
    // Row i takes floats[i] and texts[i], so both arrays need the same length; the loop counts by
    // floats alone. The two NaNs are made from bit patterns to fix their signs.
    const float floats[] = {-0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::bit_cast<float>(0x7fc00000u),
                            std::bit_cast<float>(0xffc00000u), FLT_MAX, 0.8f, 1.0f};
    // Four texts are not UTF-8, each for its own reason: bytes that never occur in it, an overlong
    // form, a surrogate (U+D800) and a value above U+10FFFF.
    const char* texts[] = {"plain", "quote \" backslash \\ line\nfeed\ttab\x01", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
                           "\xff\xfe", "\xc0\xaf", "\xed\xa0\x80", "", "\xf4\x90\x80\x80", "a\x7f"};
    for (std::size_t i = 0; i < std::size(floats); ++i) {
        const bool high = i % 2 == 0;
        // Row 0 holds the nested table, row 1 four bytes that are no table, and the others an
        // empty cell.
        cell blob = i == 0 ? data(inner) : i == 1 ? data(std::vector<std::uint8_t>{'R', 'I', 'F', 'F'}) : data_at(0, 0);
        t.row({number(high ? 255 : i), number(i), number(high ? 65535 : i), number(i),
               number(high ? 0x80000000u : 0x7fffffffu), number(0xffffffffu),
               number(high ? UINT64_MAX : i), real(floats[i]), text(texts[i]), blob});
    }
    return t;
}
