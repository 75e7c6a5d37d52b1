#pragma once
// Which characters are controls: what a terminal or a desktop entry's reader
// may act on rather than show.
#include <string_view>

namespace tollimar::text {

// A control character: C0 (U+0000..U+001F) except those in allowed, DEL
// (U+007F), or C1 (U+0080..U+009F). A C1 control arrives as two bytes of
// UTF-8, but a terminal may take it as a command all the same.
constexpr bool IsControl(char32_t c, std::u32string_view allowed = {}) noexcept {
  if (c < 0x20) return allowed.find(c) == std::u32string_view::npos;
  return c >= 0x7F && c <= 0x9F;
}

}  // namespace tollimar::text
