// Debian's emscripten 3.1.6 ships libc++ 13, from before std::bit_cast and
// before std::to_chars for floating point, which the library's C++20 uses.
// The web build includes this ahead of every source, so that the library's
// sources stay plain C++20; a C++ library that has both keeps its own.
// bench/check_float_text compares float_to_chars with the native C++
// library's to_chars for every finite float.
#ifndef ROWLENS_EMSCRIPTEN_COMPAT_H
#define ROWLENS_EMSCRIPTEN_COMPAT_H
#ifdef __cplusplus
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace rowlens_compat {

struct shortest_float_digits {
    unsigned long digits = 0;  // the decimal is digits x 10^(exponent - count + 1)
    int count = 0;
    int exponent = 0;
};

// The powers of ten that a double holds exactly.
constexpr double tens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                           1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int exact_powers = static_cast<int>(sizeof tens / sizeof tens[0]) - 1;

// Whether digits x 10^power reads back as magnitude (positive, finite). Where
// the power of ten is exact in a double, the decimal in double arithmetic is
// off by at most half an ulp, and it decides wherever it lies clear of the
// midpoints to magnitude's neighbours (exact in double); elsewhere strtof.
inline bool reads_back(float magnitude, unsigned long digits, int power)
{
    if (power >= -exact_powers && power <= exact_powers && magnitude < __FLT_MAX__) {
        const double value = static_cast<double>(magnitude);
        const double below = (value + static_cast<double>(std::nextafter(magnitude, 0.0f))) / 2;
        const double above = (value + static_cast<double>(std::nextafter(magnitude, __FLT_MAX__))) / 2;
        const double decimal = power >= 0 ? static_cast<double>(digits) * tens[power]
                                          : static_cast<double>(digits) / tens[-power];
        const double low = std::nextafter(decimal, 0.0);
        const double high = std::nextafter(decimal, __DBL_MAX__);
        if (low > below && high < above)
            return true;
        if (high < below || low > above)
            return false;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%lue%d", digits, power);
    return std::strtof(text, nullptr) == magnitude;
}

// The count (1 to 9) significant digits nearest to magnitude (positive,
// finite) and the decimal exponent of the first, as printf's "%.*e" rounds
// them, in double arithmetic: magnitude times an exact power of ten is off by
// at most half an ulp, which decides the rounding unless the fraction lies
// within an ulp of one half. False where it does not decide.
inline bool nearest_digits(float magnitude, int count, unsigned long& nearest, int& exponent)
{
    const double value = static_cast<double>(magnitude);
    int guess = static_cast<int>(std::floor(std::log10(value)));
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int scale = count - 1 - guess;
        if (scale < -exact_powers || scale > exact_powers)
            return false;
        const double scaled = scale >= 0 ? value * tens[scale] : value / tens[-scale];
        if (scaled < tens[count - 1]) {
            --guess;
            continue;
        }
        if (scaled >= tens[count]) {
            ++guess;
            continue;
        }
        const double whole = std::floor(scaled);
        const double fraction = scaled - whole;
        if (std::fabs(fraction - 0.5) <= std::nextafter(scaled, __DBL_MAX__) - scaled)
            return false;
        nearest = static_cast<unsigned long>(whole) + (fraction > 0.5 ? 1 : 0);
        exponent = guess;
        if (nearest == static_cast<unsigned long>(tens[count])) {
            nearest /= 10;
            ++exponent;
        }
        return true;
    }
    return false;
}

// The decimal of count significant digits that is nearest to magnitude
// (positive, finite) of those that read back as it, if any.
inline bool float_digits_of_length(float magnitude, int count, shortest_float_digits& found)
{
    unsigned long nearest = 0;
    int exponent = 0;
    if (!nearest_digits(magnitude, count, nearest, exponent)) {
        char rounded[32];
        std::snprintf(rounded, sizeof rounded, "%.*e", count - 1, static_cast<double>(magnitude));
        const char* p = rounded;
        for (nearest = 0; *p != 'e'; ++p)
            if (*p != '.')
                nearest = nearest * 10 + static_cast<unsigned long>(*p - '0');
        exponent = std::atoi(p + 1);
    }
    unsigned long low = 1;
    for (int i = 1; i < count; ++i)
        low *= 10;
    for (const unsigned long candidate : {nearest, nearest - 1, nearest + 1}) {
        if (candidate < low || candidate >= low * 10)
            continue;
        if (reads_back(magnitude, candidate, exponent - count + 1)) {
            found = {candidate, count, exponent};
            return true;
        }
    }
    return false;
}

// The shortest text that reads back as value, in fixed or scientific
// notation, whichever is shorter (fixed on a tie), as the standard's
// to_chars(first, last, float) writes it, and as libstdc++ and MSVC's do:
// a fixed form that would end in padding zeros is the exact integer. value is
// finite: the JSON form spells infinities and NaN itself.
//
// The digits: of the decimals of the fewest digits that read back, the
// nearest to value. For each length, printf's correctly rounded %e gives the
// nearest; when it does not read back, the one neighbour in its last digit on
// the other side of value still may, since the interval of the decimals that
// read back is wider above a power of two than below it. That a length
// reads back holds for every longer length too, so the length is found by
// halving [1, 9] (nine digits always read back).
inline std::to_chars_result float_to_chars(char* first, char* last, float value)
{
    char text[64];
    std::size_t length = 0;
    const bool negative = std::signbit(value);
    if (negative)
        text[length++] = '-';
    const float magnitude = std::fabs(value);
    if (magnitude == 0.0f) {
        text[length++] = '0';
    } else {
        rowlens_compat::shortest_float_digits shortest;
        int low = 1;
        int high = 9;
        while (low < high) {
            const int middle = (low + high) / 2;
            rowlens_compat::shortest_float_digits found;
            if (rowlens_compat::float_digits_of_length(magnitude, middle, found)) {
                shortest = found;
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        if (shortest.count != low)
            rowlens_compat::float_digits_of_length(magnitude, low, shortest);
        unsigned long digits = shortest.digits;
        int count = shortest.count;
        const int exponent = shortest.exponent;
        while (count > 1 && digits % 10 == 0) {
            digits /= 10;
            --count;
        }
        char digit_text[24];
        std::snprintf(digit_text, sizeof digit_text, "%lu", digits);
        // Scientific: d[.ddd]e+XX, the exponent of at least two digits.
        char scientific[32];
        std::size_t scientific_length = 0;
        scientific[scientific_length++] = digit_text[0];
        if (count > 1) {
            scientific[scientific_length++] = '.';
            std::memcpy(scientific + scientific_length, digit_text + 1, static_cast<std::size_t>(count - 1));
            scientific_length += static_cast<std::size_t>(count - 1);
        }
        scientific_length += static_cast<std::size_t>(
            std::snprintf(scientific + scientific_length, sizeof scientific - scientific_length, "e%c%02d",
                          exponent < 0 ? '-' : '+', std::abs(exponent)));
        // Fixed: the digits, with zeros and a point where the exponent puts them.
        char fixed[64];
        std::size_t fixed_length = 0;
        if (exponent < 0) {
            fixed[fixed_length++] = '0';
            fixed[fixed_length++] = '.';
            for (int i = -1; i > exponent; --i)
                fixed[fixed_length++] = '0';
            std::memcpy(fixed + fixed_length, digit_text, static_cast<std::size_t>(count));
            fixed_length += static_cast<std::size_t>(count);
        } else if (exponent >= count) {
            // Zeros would follow the digits: the standard's fixed form is then the exact integer.
            fixed_length = static_cast<std::size_t>(
                std::snprintf(fixed, sizeof fixed, "%.0f", static_cast<double>(magnitude)));
        } else {
            for (int i = 0; i < count; ++i) {
                if (i == exponent + 1)
                    fixed[fixed_length++] = '.';
                fixed[fixed_length++] = digit_text[i];
            }
        }
        const bool use_fixed = fixed_length <= scientific_length;
        std::memcpy(text + length, use_fixed ? fixed : scientific, use_fixed ? fixed_length : scientific_length);
        length += use_fixed ? fixed_length : scientific_length;
    }
    if (static_cast<std::size_t>(last - first) < length)
        return {last, std::errc::value_too_large};
    std::memcpy(first, text, length);
    return {first + length, std::errc{}};
}

} // namespace rowlens_compat

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 14000
namespace std {

template <class To, class From>
constexpr To bit_cast(const From& from) noexcept
{
    static_assert(sizeof(To) == sizeof(From), "bit_cast between types of one size");
    return __builtin_bit_cast(To, from);
}

inline to_chars_result to_chars(char* first, char* last, float value)
{
    return rowlens_compat::float_to_chars(first, last, value);
}

} // namespace std
#endif
#endif
#endif
