#pragma once
// The tables of form lines: the unit tests of the encoder and of the request
// on the wire check each row, and the fuzz seed generator writes them as
// seeds of the form encoding target.
#include <string>
#include <vector>

namespace tollimar::http::tables {

using namespace std::string_literals;

// The codes the service documents travel over the wire in exchange_test;
// these rows cover the other kinds of byte.
struct EncodingCase {
  const char* name;
  std::string formLine;
  std::string body;
};

inline std::vector<EncodingCase> EncodingCases() {
  return {
      {"letters and digits stay", "dmn=AZaz09", "dmn=AZaz09"},
      {"blanks become plus signs", "dmn=  ", "dmn=++"},
      {"punctuation is escaped", "dmn=~*+!'()/:", "dmn=%7E%2A%2B%21%27%28%29%2F%3A"},
      {"control bytes are escaped", "dmn=\x00\x09\x0A\x0D\x1F\x7F"s, "dmn=%00%09%0A%0D%1F%7F"},
      {"high bytes are escaped in upper case", "dmn=\x80\xAB\xFF", "dmn=%80%AB%FF"},
      {"the name stays as it is", "a b-c=d e", "a b-c=d+e"},
      {"a line without = stays as it is", "dmn", "dmn"},
  };
}

// A domain code, and the Content-Length and body of the request that sends it.
struct RequestCase {
  const char* name;
  std::string code;
  std::string contentLength;
  std::string body;
};

inline std::vector<RequestCase> RequestCases() {
  return {
      {"ABC123", "ABC123", "10", "dmn=ABC123"},
      {"empty code", "", "4", "dmn="},
      {"blank", "a b", "7", "dmn=a+b"},
      {"punctuation", "x-y_z.1", "17", "dmn=x%2Dy%5Fz%2E1"},
      {"= and &", "a=b&c", "13", "dmn=a%3Db%26c"},
      {"percent sign", "50%", "9", "dmn=50%25"},
      {"code page 1251 letters", "\xC6\xF3\xEA", "13", "dmn=%C6%F3%EA"},
      {"body over one write", std::string(40000, 'a'), "40004", "dmn=" + std::string(40000, 'a')},
  };
}

}  // namespace tollimar::http::tables
