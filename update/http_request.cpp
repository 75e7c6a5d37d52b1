/*
 * Takes an http address apart into host, port and path, percent-encodes the value of a form line,
 * and writes the head of the POST request. The body length passed for the head must be that of the
 * encoded line, since encoding can triple a byte.
 */
#include "update/http_request.h"

namespace tollimar::http {
namespace {

// Only ASCII letters and digits pass, whatever the locale; even '-', '.' and '_' get encoded, so
// "a-b" becomes "a%2Db".
bool IsUnreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9');
}

}  // namespace

std::optional<ActivationAddress> ParseActivationAddress(std::string_view address) {
  constexpr std::string_view kScheme = "http://";
  if (!address.starts_with(kScheme)) return std::nullopt;
  address.remove_prefix(kScheme.size());
  const std::size_t slash = address.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = address.substr(0, slash);
  ActivationAddress result;
  result.path = std::string(address.substr(slash));
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (const char digit : digits) {
      if (digit < '0' || digit > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned>(digit - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    result.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  result.host = std::string(authority);
  return result;
}

std::string EncodeFormLine(std::string_view formLine) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::size_t equals = formLine.find('=');
  if (equals == std::string_view::npos) return std::string(formLine);
  // The name and the first '=' are copied as they stand; a later '=' belongs to the value and
  // becomes "%3D".
  std::string body(formLine.substr(0, equals + 1));
  for (const char c : formLine.substr(equals + 1)) {
    // Where char is signed, bytes from 0x80 up are negative, and the shift below would index
    // outside kHex. Byte 0xE9 gives "%E9".
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte)) {
      body += c;
    } else if (byte == ' ') {
      body += '+';
    } else {
      body += '%';
      body += kHex[byte >> 4];
      body += kHex[byte & 0x0F];
    }
  }
  return body;
}

std::string BuildRequestHead(std::string_view host, std::string_view path, std::size_t bodyLength) {
  std::string head;
  head.reserve(256 + host.size() + path.size());
  head.append("POST ").append(path).append(" HTTP/1.0\r\n");
  head.append("Connection: keep-alive\r\n");
  head.append("Content-Type: application/x-www-form-urlencoded\r\n");
  head.append("Content-Length: ").append(std::to_string(bodyLength)).append("\r\n");
  head.append("Host: ").append(host).append("\r\n");
  head.append("Accept: text/html, */*\r\n");
  head.append("User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n");
  // The empty line ends the head; the body must follow directly.
  head.append("\r\n");
  return head;
}

}  // namespace tollimar::http
