/*
 * Picks the closing full stop by the message's last byte in code page 1251.
 */
#include "text/error_text.h"

#include "text/cp1251.h"

namespace tollimar::text {

bool NeedsClosingFullStop(std::string_view utf8Tail) {
  const std::string bytes = Utf8ToCp1251(utf8Tail);
  // Without the cast, Cyrillic bytes (0x80 and up) would be negative where char is signed, and get
  // no full stop.
  return !bytes.empty() && static_cast<unsigned char>(bytes.back()) > '.';
}

std::string ErrorBoxText(std::string_view utf8Message) {
  std::string shown(utf8Message);
  if (NeedsClosingFullStop(utf8Message)) shown += '.';
  return shown;
}

}  // namespace tollimar::text
