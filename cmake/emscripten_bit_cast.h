// Debian's emscripten 3.1.6 ships a C++ library from before std::bit_cast,
// while its compiler has the builtin that the standard one stands on. The web
// build includes this ahead of every source, so that the library's sources
// stay plain C++20; a C++ library that has bit_cast keeps its own.
#ifndef ROWLENS_EMSCRIPTEN_BIT_CAST_H
#define ROWLENS_EMSCRIPTEN_BIT_CAST_H
#ifdef __cplusplus
#include <bit>
#ifndef __cpp_lib_bit_cast
namespace std {
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept
{
    static_assert(sizeof(To) == sizeof(From), "bit_cast between types of one size");
    return __builtin_bit_cast(To, from);
}
} // namespace std
#endif
#endif
#endif
