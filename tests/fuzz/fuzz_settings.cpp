// libFuzzer target: the settings reader on arbitrary file bytes, and Save's
// format read back.
//
// Every input is first parsed as a whole file. Then settings are made from
// it (four bytes of interval, one byte of options, the rest the domain code),
// formatted as Save writes them and parsed again: they must read back as they
// were, unless the code holds a byte that the file's line rules cannot carry
// (LF, CR, Ctrl-Z) or is longer than a file may hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "settings/settings_format.h"

namespace {

namespace settings = tollimar::settings;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "settings: %s\n", what);
  std::abort();
}

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07u;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3Fu);
    }
    constexpr std::uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::size_t LineCount(std::string_view bytes) {
  std::size_t lines = 0;
  for (const char c : bytes) lines += c == '\n' ? 1 : 0;
  return lines + 1;
}

void CheckParse(std::string_view bytes) {
  const settings::ReadResult result = settings::ParseSettings(bytes);
  if (!result.exists) Broken("parsed bytes always exist");
  if (result.effects.size() > LineCount(bytes)) Broken("more effects than lines");
  if (result.effects.size() > settings::kFileOrderEffects) Broken("more effects than are ever listed");
  for (const settings::Effect& effect : result.effects) {
    if (const auto* code = std::get_if<settings::DomainCode>(&effect)) {
      if (code->code.find_first_of("\r\n\x1A") != std::string::npos) {
        Broken("a domain code holds a line break or Ctrl-Z");
      }
    }
  }
  if (result.error && (result.error->empty() || !IsUtf8(*result.error))) {
    Broken("an error message must be non-empty UTF-8");
  }
}

bool IsTrimmed(unsigned char byte) { return byte <= 32; }

void CheckRoundTrip(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return;
  settings::SavedSettings values;
  std::uint32_t minutes = 0;
  std::memcpy(&minutes, data, sizeof minutes);
  values.minutes = static_cast<std::int32_t>(minutes);
  values.startMinimised = (data[4] & 1) != 0;
  values.connectAtStart = (data[4] & 2) != 0;
  values.periodicUpdate = (data[4] & 4) != 0;
  values.domainCode.assign(reinterpret_cast<const char*>(data + 5), size - 5);

  const std::string file = settings::FormatSettings(values);
  if (file.size() < 2 || file.substr(file.size() - 2) != "\r\n") Broken("Save's last line must end in CR LF");
  const settings::ReadResult result = settings::ParseSettings(file);

  std::string_view code = values.domainCode;
  while (!code.empty() && IsTrimmed(static_cast<unsigned char>(code.front()))) code.remove_prefix(1);
  while (!code.empty() && IsTrimmed(static_cast<unsigned char>(code.back()))) code.remove_suffix(1);
  // A code the line rules cannot carry, or a file larger than reading takes
  // (Save refuses those), need not read back.
  if (code.find_first_of("\r\n\x1A") != std::string_view::npos || file.size() > settings::kLargestFile) {
    CheckParse(file);
    return;
  }
  const std::vector<settings::Effect> expected = {
      settings::DomainCode{std::string(code)},
      settings::Interval{values.minutes},
      settings::Options{values.startMinimised, values.connectAtStart, values.periodicUpdate},
  };
  if (result.error) Broken("Save's own file must read without error");
  if (result.effects != expected) Broken("Save's file does not read back as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckParse(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckRoundTrip(data, size);
  return 0;
}
