#pragma once
// Byte-level rules shared by the exchange and the settings file.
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

// The value of a hexadecimal digit (0-9, a-f, A-F); -1 for any other byte.
constexpr int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tollimar::text
