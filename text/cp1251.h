#pragma once
// Conversion between UTF-8 and Windows code page 1251, the single-byte
// encoding of the domain code on the wire, of the service's replies and of
// the settings file.
#include <string>
#include <string_view>

namespace tollimar::text {

// UTF-8 to code page 1251. A character the code page cannot represent, and a
// malformed UTF-8 sequence, become "?".
std::string Utf8ToCp1251(std::string_view utf8);

// Code page 1251 to UTF-8. Every byte maps to one character, so any byte
// string converts; the one byte the code page leaves unassigned (0x98)
// becomes U+0098 so that the conversion round-trips.
std::string Cp1251ToUtf8(std::string_view bytes);

}  // namespace tollimar::text
