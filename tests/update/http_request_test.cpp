/*
 * Runs two tables through the request side of the activation exchange: form lines against the body
 * they must encode to, and addresses against the host, port and path they must split into, or a
 * refusal.
 */
#include "update/http_request.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/update/form_cases.h"

namespace tollimar::http {
namespace {

using tables::EncodingCase;

TEST(FormEncoding, EncodesTheValueByteByByte) {
  for (const EncodingCase& row : tables::EncodingCases()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EncodeFormLine(row.formLine), row.body);
  }
}

struct AddressCase {
  const char* address;
  std::optional<ActivationAddress> parsed;
};

TEST(ActivationAddress, TakesApartPlainHttpAddresses) {
  // Ports run from 1 to 65535, so 65535 parses while 0 and 65536 are refused. Leaving out the
  // colon means port 80, but a colon with no digits after it is refused.
  const AddressCase cases[] = {
      {"http://service.example/activate.php", ActivationAddress{"service.example", 80, "/activate.php"}},
      {"http://127.0.0.1:8080/activate.php", ActivationAddress{"127.0.0.1", 8080, "/activate.php"}},
      {"http://h:65535/", ActivationAddress{"h", 65535, "/"}},
      {"https://service.example/activate.php", std::nullopt},
      {"http://service.example", std::nullopt},
      {"http:///activate.php", std::nullopt},
      {"http://:80/activate.php", std::nullopt},
      {"http://h:/activate.php", std::nullopt},
      {"http://h:0/activate.php", std::nullopt},
      {"http://h:65536/activate.php", std::nullopt},
      {"http://h:8o/activate.php", std::nullopt},
  };
  for (const AddressCase& row : cases) {
    SCOPED_TRACE(row.address);
    const std::optional<ActivationAddress> parsed = ParseActivationAddress(row.address);
    // Stops the test on a mismatch, because the lines below dereference row.parsed.
    ASSERT_EQ(parsed.has_value(), row.parsed.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, row.parsed->host);
    EXPECT_EQ(parsed->port, row.parsed->port);
    EXPECT_EQ(parsed->path, row.parsed->path);
  }
}

}  // namespace
}  // namespace tollimar::http
