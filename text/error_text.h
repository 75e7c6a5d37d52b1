#pragma once
// The text of the error box, which the window shows and the command prints.
#include <string>
#include <string_view>

namespace tollimar::text {

// An error message as the error box shows it: a full stop is added when the
// last character sorts above "." in code page 1251 byte order (letters,
// digits and every Cyrillic letter do).
std::string ErrorBoxText(std::string_view utf8Message);

// Whether ErrorBoxText adds the full stop to a message ending in utf8Tail.
bool NeedsClosingFullStop(std::string_view utf8Tail);

}  // namespace tollimar::text
