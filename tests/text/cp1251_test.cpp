/*
 * Checks the conversion between UTF-8 and code page 1251 in both directions. Two tables of literal
 * pairs pin down chosen characters and malformed input; two loops then go over byte values, one
 * converting them to UTF-8 and back, the other comparing the decoder with iconv. The round trip
 * alone would still pass if both directions shared a mistake, so the comparison with an
 * independent converter is needed too.
 */
#include "text/cp1251.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace tollimar::text {
namespace {

// The same text in both encodings. The decoding test reads the pair backwards, so rows that expect
// a substitute ? belong only in the encoding test: decoding ? cannot give the original back.
struct EncodeCase {
  const char* name;
  std::string utf8;
  std::string cp1251;
};

TEST(Cp1251Test, EncodesUtf8) {
  // A well-formed character without a place in the code page gives one ?, however many bytes it
  // has. In malformed input a cut but possible sequence gives one ?, as E2 82 before A does; in E0
  // 80 AF the 80 cannot follow E0, so each of the three bytes gives its own. The literal "\xC3"
  // "A" is split because A would otherwise be read as part of the hex escape.
  const EncodeCase cases[] = {
      {"empty", "", ""},
      {"ASCII", "dmn=ABC123 ~!", "dmn=ABC123 ~!"},
      {"controls and NUL", std::string("a\0b\r\n\x7F", 6), std::string("a\0b\r\n\x7F", 6)},
      {"Cyrillic capital Zhe", "Ж", "\xC6"},
      {"Cyrillic A and ya, the ends of the run", "Ая", "\xC0\xFF"},
      {"Ukrainian sentence", "Адресу встановлено",
       "\xC0\xE4\xF0\xE5\xF1\xF3 \xE2\xF1\xF2\xE0\xED\xEE\xE2\xEB\xE5\xED\xEE"},
      {"Ukrainian letters", "ЇїІіЄєҐґ", "\xAF\xBF\xB2\xB3\xAA\xBA\xA5\xB4"},
      {"Yo", "Ёё", "\xA8\xB8"},
      {"right single quotation mark", "\u2019", "\x92"},
      {"euro sign", "€", "\x88"},
      {"numero sign", "№", "\xB9"},
      {"no-break space", "\u00A0", "\xA0"},
      {"U+0098 for the unassigned byte", "\u0098", "\x98"},
      {"Latin e acute", "é", "?"},
      {"CJK", "中文", "??"},
      {"four-byte emoji is one character", "a\U0001F600b", "a?b"},
      {"other C1 control", "\u0080", "?"},
      {"replacement character", "\uFFFD", "?"},
      {"lone continuation byte", "\x80", "?"},
      {"two-byte lead at the end", "\xC3", "?"},
      {"two-byte lead before ASCII", "\xC3" "A", "?A"},
      {"cut three-byte sequence is one ?", "\xE2\x82" "A", "?A"},
      {"cut four-byte sequence at the end", "\xF0\x9F\x98", "?"},
      {"overlong slash, C0", "\xC0\xAF", "??"},
      {"overlong slash, E0", "\xE0\x80\xAF", "???"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"F5 and FF never start a character", "\xF5\xFF", "??"},
      {"good character after a bad one", "\xFFЖ", "?\xC6"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToCp1251(c.utf8), c.cp1251);
  }
}

TEST(Cp1251Test, DecodesToUtf8) {
  const EncodeCase cases[] = {
      {"empty", "", ""},
      {"ASCII", "time=60\r\n", "time=60\r\n"},
      {"Zhe", "Ж", "\xC6"},
      {"quotation mark", "\u2019", "\x92"},
      {"euro sign", "€", "\x88"},
      {"unassigned byte", "\u0098", "\x98"},
      {"Ukrainian sentence", "Адресу встановлено",
       "\xC0\xE4\xF0\xE5\xF1\xF3 \xE2\xF1\xF2\xE0\xED\xEE\xE2\xEB\xE5\xED\xEE"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cp1251ToUtf8(c.cp1251), c.utf8);
  }
}

TEST(Cp1251Test, EveryByteRoundTrips) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) {
    // Built from a count and a character, so that byte 0 gives a string of length one.
    const std::string one(1, static_cast<char>(byte));
    SCOPED_TRACE(byte);
    EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(one)), one);
    all += one;
  }
  EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(all)), all);
}

// The hand-written table against glibc's own, byte by byte. glibc leaves
// 0x98 unassigned, where ours gives U+0098.
TEST(Cp1251Test, UpperHalfAgreesWithIconv) {
  iconv_t converter = ::iconv_open("UTF-8", "CP1251");
  if (converter == reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1))) GTEST_SKIP() << "glibc has no CP1251 converter here";
  for (int byte = 0x80; byte < 0x100; ++byte) {
    if (byte == 0x98) continue;
    SCOPED_TRACE(byte);
    char in[1] = {static_cast<char>(byte)};
    char out[8] = {};
    // iconv moves both pointers and lowers both counts, so they are set up afresh for each byte;
    // dst - out is then the length written.
    char* src = in;
    char* dst = out;
    std::size_t inLeft = 1;
    std::size_t outLeft = sizeof out;
    ASSERT_NE(::iconv(converter, &src, &inLeft, &dst, &outLeft), static_cast<std::size_t>(-1))
        << "errno " << errno;
    EXPECT_EQ(Cp1251ToUtf8(std::string_view(in, 1)),
              std::string(out, static_cast<std::size_t>(dst - out)));
  }
  ::iconv_close(converter);
}

}  // namespace
}  // namespace tollimar::text
