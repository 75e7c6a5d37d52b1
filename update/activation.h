#pragma once
// The one network exchange: an HTTP/1.0 form POST of the domain code to the
// service's activation address, and the reading of the reply.
#include <stdexcept>
#include <string>

#include "update/exchange_options.h"

namespace tollimar {

// Every failure of the exchange ends in this error. Its message is a short
// description of the cause, for diagnostics only.
class EActivationFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Posts formLine ("name=value", code page 1251 bytes) to address, which is
// "http://HOST[:PORT]/activate.php" (the program always uses port 80; tests
// name a loopback port). Returns the reply body exactly as received, possibly
// empty, or throws EActivationFailed. Blocks until the exchange has ended,
// bounded by the exchange's own time limits.
std::string PostActivationRequest(const std::string& address, const std::string& formLine);

namespace http {

// The same exchange with the given time limits and resolver.
std::string PostActivationRequest(const std::string& address, const std::string& formLine,
                                  const ExchangeOptions& options);

}  // namespace http

}  // namespace tollimar
