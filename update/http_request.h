#pragma once
// The bytes of the activation request: the address it goes to, the encoded
// form body and the request head.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tollimar::http {

// "http://HOST[:PORT]/PATH", taken apart.
struct ActivationAddress {
  std::string host;  // as written: it is also the value of the Host header
  std::uint16_t port = 80;
  std::string path;  // with its leading "/"
};

// nullopt when address is not a plain HTTP address with a host and a path.
std::optional<ActivationAddress> ParseActivationAddress(std::string_view address);

// "name=value" as a form body: the name and the first "=" unchanged; in the
// value, A-Z, a-z and 0-9 unchanged, the blank as "+", every other byte as
// "%XX" in upper-case hexadecimal. Nothing is added.
std::string EncodeFormLine(std::string_view formLine);

// The request line and the six header lines, in this fixed order, and the
// empty line that ends the head. No other header is ever sent.
std::string BuildRequestHead(std::string_view host, std::string_view path, std::size_t bodyLength);

}  // namespace tollimar::http
