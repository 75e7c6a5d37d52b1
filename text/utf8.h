#pragma once
// Reading UTF-8 one sequence at a time, by Unicode's table of well-formed
// byte sequences: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tollimar::text {

struct Utf8Sequence {
  // Bytes taken: the whole sequence when it is well-formed; else its maximal
  // subpart, the longest start that could still have begun one (at least 1),
  // so that a decoder replacing each ill-formed part by one character does
  // as Unicode recommends: "\xE2\x82" then "A" is one bad part, then "A".
  std::size_t length;
  std::optional<char32_t> codePoint;  // empty when ill-formed
};

// The sequence at the start of text, which must not be empty.
inline Utf8Sequence NextUtf8Sequence(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  unsigned char low = 0x80;  // the second byte's range; later bytes take 0x80..0xBF
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // A continuation byte without a lead, C0 and C1 (always overlong), F5..FF.
    return {1, std::nullopt};
  }
  char32_t codePoint = lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size() || byte(i) < (i == 1 ? low : 0x80) || byte(i) > (i == 1 ? high : 0xBF)) {
      return {i, std::nullopt};
    }
    codePoint = (codePoint << 6) | (byte(i) & 0x3Fu);
  }
  return {length, codePoint};
}

}  // namespace tollimar::text
