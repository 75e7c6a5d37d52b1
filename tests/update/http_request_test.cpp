#include "update/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace tollimar::http {
namespace {

using namespace std::string_literals;

// The codes the service documents travel over the wire in exchange_test;
// these rows cover the other kinds of byte.
struct EncodingCase {
  const char* name;
  std::string formLine;
  std::string body;
};

TEST(FormEncoding, EncodesTheValueByteByByte) {
  const EncodingCase cases[] = {
      {"letters and digits stay", "dmn=AZaz09", "dmn=AZaz09"},
      {"blanks become plus signs", "dmn=  ", "dmn=++"},
      {"punctuation is escaped", "dmn=~*+!'()/:", "dmn=%7E%2A%2B%21%27%28%29%2F%3A"},
      {"control bytes are escaped", "dmn=\x00\x09\x0A\x0D\x1F\x7F"s, "dmn=%00%09%0A%0D%1F%7F"},
      {"high bytes are escaped in upper case", "dmn=\x80\xAB\xFF", "dmn=%80%AB%FF"},
      {"the name stays as it is", "a b-c=d e", "a b-c=d+e"},
      {"a line without = stays as it is", "dmn", "dmn"},
  };
  for (const EncodingCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EncodeFormLine(row.formLine), row.body);
  }
}

struct AddressCase {
  const char* address;
  std::optional<ActivationAddress> parsed;
};

TEST(ActivationAddress, TakesApartPlainHttpAddresses) {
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
    ASSERT_EQ(parsed.has_value(), row.parsed.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, row.parsed->host);
    EXPECT_EQ(parsed->port, row.parsed->port);
    EXPECT_EQ(parsed->path, row.parsed->path);
  }
}

}  // namespace
}  // namespace tollimar::http
