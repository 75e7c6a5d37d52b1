#include "text/cp1251.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "text/utf8.h"

namespace tollimar::text {
namespace {

// Bytes 0x00..0x7F are ASCII. The upper half, 0x80..0xFF, as Windows defines
// code page 1251. 0x98 is unassigned there; it stands for U+0098 so that every
// byte string survives the trip to UTF-8 and back.
constexpr std::array<char16_t, 128> kUpperHalf = {
    // 0x80
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    // 0x90
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    // 0xA0
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    // 0xB0
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    // 0xC0..0xFF: А..я, U+0410..U+044F in order
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

struct Reverse {
  char16_t codePoint;
  unsigned char byte;
};

// The upper half sorted by character, for the way back.
constexpr std::array<Reverse, 128> kReverse = [] {
  std::array<Reverse, 128> pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    pairs[i] = {kUpperHalf[i], static_cast<unsigned char>(0x80 + i)};
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const Reverse& a, const Reverse& b) { return a.codePoint < b.codePoint; });
  return pairs;
}();

constexpr char kReplacement = '?';

char EncodeCodePoint(char32_t codePoint) {
  if (codePoint < 0x80) return static_cast<char>(codePoint);
  // Fast path for the Cyrillic capitals and small letters, the common case.
  if (codePoint >= 0x0410 && codePoint <= 0x044F) {
    return static_cast<char>(0xC0 + (codePoint - 0x0410));
  }
  if (codePoint > 0xFFFF) return kReplacement;
  const auto key = static_cast<char16_t>(codePoint);
  const auto* it = std::lower_bound(
      kReverse.begin(), kReverse.end(), key,
      [](const Reverse& entry, char16_t value) { return entry.codePoint < value; });
  if (it == kReverse.end() || it->codePoint != key) return kReplacement;
  return static_cast<char>(it->byte);
}

// Writes one character of the upper half (U+0080..U+FFFF) as UTF-8 at out;
// returns the end of what it wrote.
char* PutUtf8(char* out, char16_t codePoint) {
  if (codePoint < 0x800) {
    *out++ = static_cast<char>(0xC0 | (codePoint >> 6));
    *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    *out++ = static_cast<char>(0xE0 | (codePoint >> 12));
    *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return out;
}

}  // namespace

std::string Utf8ToCp1251(std::string_view utf8) {
  // Never more bytes out than in: written in place, then cut to size.
  std::string out(utf8.size(), '\0');
  char* end = out.data();
  while (!utf8.empty()) {
    if (static_cast<unsigned char>(utf8[0]) < 0x80) {
      *end++ = utf8[0];
      utf8.remove_prefix(1);
      continue;
    }
    // A malformed sequence becomes one "?" for each maximal subpart (Unicode's
    // recommended practice, the same as the WHATWG decoder).
    const Utf8Sequence next = NextUtf8Sequence(utf8);
    *end++ = next.codePoint ? EncodeCodePoint(*next.codePoint) : kReplacement;
    utf8.remove_prefix(next.length);
  }
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

std::string Cp1251ToUtf8(std::string_view bytes) {
  // Three bytes of UTF-8 at most for each byte (the table has nothing above
  // U+FFFF); written in place, then cut to size.
  std::string out(bytes.size() * 3, '\0');
  char* end = out.data();
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      *end++ = c;
    } else {
      end = PutUtf8(end, kUpperHalf[byte - 0x80u]);
    }
  }
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

}  // namespace tollimar::text
