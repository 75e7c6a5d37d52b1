#pragma once
// Byte-level rules shared by the exchange, the settings file and the
// start-at-login entry.
#include <string_view>

namespace tollimar::text {

// Removes leading and trailing bytes 0 to 32 (blanks and control
// characters): the domain code as it is posted and as it is saved.
constexpr std::string_view TrimControlBytes(std::string_view bytes) noexcept {
  const auto isControlOrBlank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!bytes.empty() && isControlOrBlank(bytes.front())) bytes.remove_prefix(1);
  while (!bytes.empty() && isControlOrBlank(bytes.back())) bytes.remove_suffix(1);
  return bytes;
}

// Removes leading and trailing blanks and TABs: a header value of the reply,
// a key or value of a desktop entry.
constexpr std::string_view TrimBlanks(std::string_view text) noexcept {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The value of a hexadecimal digit (0-9, a-f, A-F); -1 for any other byte.
constexpr int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tollimar::text
