// emscripten 3.1.6's C++ library (Debian's) has C++20's <bit> without std::bit_cast, which
// the engine uses to see a stored float as the bits of its cell. Its compiler has the
// builtin the library function is made of; the browser build includes this header first
// in every file. With a library that has std::bit_cast this header does nothing.
#pragma once

#include <bit>

#ifndef __cpp_lib_bit_cast
namespace std {
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
    static_assert(sizeof(To) == sizeof(From));
    return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif
