// libFuzzer target: the form encoder. Its output, decoded by the decoder
// below (written from the form rules, not from the encoder), gives back the
// input; and it is pure ASCII of the allowed alphabet: letters, digits, "+"
// and "%" followed by two upper-case hexadecimal digits, where an escape
// never stands for a letter, a digit or the blank.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "update/http_request.h"

namespace {

using tollimar::http::EncodeFormLine;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "form encoding: %s\n", what);
  std::abort();
}

bool IsLetterOrDigit(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

int UpperHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of an encoded form field; nullopt when the text holds anything
// outside the alphabet, or an escape that did not need to be one.
std::optional<std::string> DecodeValue(std::string_view encoded) {
  std::string value;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (IsLetterOrDigit(static_cast<unsigned char>(c))) {
      value += c;
    } else if (c == '+') {
      value += ' ';
    } else if (c == '%') {
      if (encoded.size() - i < 3) return std::nullopt;
      const int high = UpperHexDigit(encoded[i + 1]);
      const int low = UpperHexDigit(encoded[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      const auto byte = static_cast<unsigned char>(high * 16 + low);
      if (IsLetterOrDigit(byte) || byte == ' ') return std::nullopt;
      value += static_cast<char>(byte);
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return value;
}

void CheckField(std::string_view value) {
  // The program's own form line: "dmn=" and the code.
  const std::string body = EncodeFormLine("dmn=" + std::string(value));
  if (body.compare(0, 4, "dmn=") != 0) Broken("the name and its = must come first, unchanged");
  const std::optional<std::string> decoded = DecodeValue(std::string_view(body).substr(4));
  if (!decoded) Broken("the encoded value holds a byte outside the alphabet or a needless escape");
  if (*decoded != value) Broken("decoding the body does not give back the value");
}

void CheckLine(std::string_view line) {
  // Any line: split at the first "=", the name passes unchanged.
  const std::string body = EncodeFormLine(line);
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    if (body != line) Broken("a line without = must stay as it is");
    return;
  }
  if (body.compare(0, equals + 1, line.substr(0, equals + 1)) != 0) Broken("the name changed");
  const std::optional<std::string> decoded = DecodeValue(std::string_view(body).substr(equals + 1));
  if (!decoded || *decoded != line.substr(equals + 1)) Broken("the value does not decode to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckField(bytes);
  CheckLine(bytes);
  return 0;
}
