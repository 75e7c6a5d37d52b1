#include "settings/settings_format.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "text/bytes.h"
#include "text/cp1251.h"

namespace tollimar::settings {
namespace {

constexpr char kCtrlZ = '\x1A';  // ends the readable data, as in DOS text files

// The words that decide what a line is, packed as the last bytes of a line
// are packed in LineState::recent: first byte highest.
constexpr std::uint64_t Packed(std::string_view word) {
  std::uint64_t packed = 0;
  for (const char c : word) packed = (packed << 8) | static_cast<unsigned char>(c);
  return packed;
}
constexpr std::uint64_t Mask(std::size_t bytes) { return (std::uint64_t{1} << (8 * bytes)) - 1; }

bool IsLineControl(char c) { return c == '\n' || c == '\r' || c == kCtrlZ || c == '='; }

}  // namespace

std::optional<std::int32_t> WholeNumberReader::result() const {
  if (state_ != State::kZero && state_ != State::kHex && state_ != State::kDecimal) return std::nullopt;
  // The sign negates the pattern, modulo 2^32: "-$1" is -1, "-$FFFFFFFF" is 1.
  return static_cast<std::int32_t>(negative_ ? 0u - value_ : value_);
}

void WholeNumberReader::step(char c) {
  switch (state_) {
    case State::kSpaces:
      if (c == ' ') return;
      if (c == '+' || c == '-') {
        negative_ = c == '-';
        state_ = State::kSigned;
        return;
      }
      [[fallthrough]];
    case State::kSigned:
      if (c == '$' || c == 'x' || c == 'X') {
        state_ = State::kHexStart;
      } else if (c == '0') {
        state_ = State::kZero;  // a decimal 0, or the start of "0x"
      } else {
        addDecimalDigit(c);
      }
      return;
    case State::kZero:
      if (c == 'x' || c == 'X') {
        state_ = State::kHexStart;
      } else {
        addDecimalDigit(c);
      }
      return;
    case State::kHexStart:
    case State::kHex: {
      // At most 32 bits of pattern: eight significant digits (leading zeros
      // do not count, as they do not for decimal either).
      const int digit = text::HexDigitValue(c);
      if (digit < 0 || value_ > 0x0FFFFFFFu) {
        state_ = State::kInvalid;
        return;
      }
      value_ = (value_ << 4) | static_cast<std::uint32_t>(digit);
      state_ = State::kHex;
      return;
    }
    case State::kDecimal:
      addDecimalDigit(c);
      return;
    case State::kInvalid:
      return;
  }
}

void WholeNumberReader::addDecimalDigit(char c) {
  // The magnitude may reach 2^31 for a negative number only.
  const std::uint32_t limit = negative_ ? 0x80000000u : 0x7FFFFFFFu;
  if (c < '0' || c > '9') {
    state_ = State::kInvalid;
    return;
  }
  const auto digit = static_cast<std::uint32_t>(c - '0');
  if (value_ > (limit - digit) / 10) {
    state_ = State::kInvalid;
    return;
  }
  value_ = value_ * 10 + digit;
  state_ = State::kDecimal;
}

void SettingsParser::add(std::string_view bytes) {
  while (!bytes.empty() && !stopped_) {
    // The bytes up to the next one that does more than lengthen the line.
    std::size_t plain = 0;
    while (plain < bytes.size() && !IsLineControl(bytes[plain])) ++plain;
    addToLine(bytes.substr(0, plain));
    if (plain == bytes.size() || stopped_) return;
    const char c = bytes[plain];
    bytes.remove_prefix(plain + 1);
    switch (c) {
      case kCtrlZ:
        endLine();
        stopped_ = true;
        return;
      case '\r':  // every CR goes, whether it ends a line or not
        break;
      case '\n':
        endLine();
        break;
      default:  // '='
        if (line_.equals) {
          addToLine(std::string_view(&c, 1));
        } else {
          startValue();
        }
    }
  }
}

ReadResult SettingsParser::finish() && {
  if (!stopped_) endLine();
  result_.exists = true;
  return std::move(result_);
}

// The first '=' of a line: its value starts after it.
void SettingsParser::startValue() {
  LineState& line = line_;
  line.recent = (line.recent << 8) | static_cast<unsigned char>('=');  // no word spans it
  line.equals = true;
  line.value.clear();
  line.valueCut = false;
  line.number = {};
}

// Bytes of the line that are none of LF, CR, Ctrl-Z and the first '='.
void SettingsParser::addToLine(std::string_view bytes) {
  LineState& line = line_;
  findWords(bytes);
  const std::size_t room = kLongestDomainCode - line.value.size();
  line.value.append(bytes.substr(0, room));
  if (bytes.size() > room) {
    line.valueCut = true;
    // A domain line whose value is too long fails whatever else it holds:
    // no need to read the rest of it.
    if (line.domain && line.equals) return stop(kDomainCodeTooLong);
  }
  for (const char c : bytes) {
    if (!line.number.add(c)) break;
  }
}

// Notes the words that end in bytes. Those that end in its first five
// bytes may have begun before them (in an earlier piece, or before a CR),
// so those five are looked at with the line's last bytes before them; any
// other lies wholly inside.
void SettingsParser::findWords(std::string_view bytes) {
  constexpr std::size_t kSpanning = 5;  // the longest word's length, less one
  LineState& line = line_;
  std::uint64_t recent = line.recent;
  const std::size_t head = std::min(bytes.size(), kSpanning);
  for (std::size_t i = 0; i < head; ++i) {
    recent = (recent << 8) | static_cast<unsigned char>(bytes[i]);
    line.domain = line.domain || (recent & Mask(6)) == Packed("domain");
    line.time = line.time || (recent & Mask(4)) == Packed("time");
    line.option = line.option || (recent & Mask(6)) == Packed("option");
  }
  if (bytes.size() > head) {
    line.domain = line.domain || bytes.find("domain") != std::string_view::npos;
    line.time = line.time || bytes.find("time") != std::string_view::npos;
    line.option = line.option || bytes.find("option") != std::string_view::npos;
    // The last eight bytes, those of the head already in.
    for (std::size_t i = std::max(head, bytes.size() > 8 ? bytes.size() - 8 : 0); i < bytes.size(); ++i) {
      recent = (recent << 8) | static_cast<unsigned char>(bytes[i]);
    }
  }
  line.recent = recent;
}

// Handles the line read so far. Only the first of the words, in this
// order, decides what the line is: "domain=timeless" is a domain code, not
// a bad interval.
void SettingsParser::endLine() {
  LineState& line = line_;
  if (line.domain) {
    if (line.valueCut) return stop(kDomainCodeTooLong);
    addEffect(DomainCode{line.value});
  } else if (line.time) {
    const std::optional<std::int32_t> minutes = line.number.result();
    if (!minutes) {
      // A value too long to keep is quoted as far as it is kept.
      return stop("'" + text::Cp1251ToUtf8(line.value) + (line.valueCut ? "\u2026" : "") +
                  "' is not a valid integer value");
    }
    addEffect(Interval{*minutes});
  } else if (line.option) {
    // A character beyond the end of the line counts as not "1".
    const auto box = [&line](std::size_t i) { return i < line.value.size() && line.value[i] == '1'; };
    addEffect(Options{box(0), box(1), box(2)});
  }
  line.recent = 0;
  line.domain = line.time = line.option = line.equals = line.valueCut = false;
  line.value.clear();  // keeps its buffer for the next line
  line.number = {};
}

void SettingsParser::stop(std::string message) {
  result_.error = std::move(message);
  stopped_ = true;
}

// Effects that change nothing after the one before them are left out: the
// same effect again, a domain code the next one replaces at once. Beyond
// kFileOrderEffects, the list is folded to the last effect of each kind, in
// their order: the window ends up as every line leaves it (the field's
// text, the boxes, the timer with the interval and box of the last lines),
// without holding an effect for each line of a file of any size.
// The list is folded where it is, in room taken once: a file of many lines
// does not make memory come and go for each of them either.
void SettingsParser::addEffect(Effect effect) {
  std::vector<Effect>& effects = result_.effects;
  if (!effects.empty()) {
    if (effects.back() == effect) return;
    if (std::holds_alternative<DomainCode>(effect) && std::holds_alternative<DomainCode>(effects.back())) {
      effects.back() = std::move(effect);
      return;
    }
  }
  if (effects.capacity() == 0) effects.reserve(kFileOrderEffects + 1);
  effects.push_back(std::move(effect));
  if (effects.size() <= kFileOrderEffects) return;

  std::array<bool, kFileOrderEffects + 1> kept{};
  std::array<bool, std::variant_size_v<Effect>> seen{};
  for (std::size_t i = effects.size(); i-- > 0;) {
    kept[i] = !seen[effects[i].index()];
    seen[effects[i].index()] = true;
  }
  std::size_t to = 0;
  for (std::size_t i = 0; i < effects.size(); ++i) {
    if (!kept[i]) continue;
    if (to != i) effects[to] = std::move(effects[i]);
    ++to;
  }
  effects.erase(effects.begin() + static_cast<std::ptrdiff_t>(to), effects.end());
}

std::optional<std::int32_t> ParseWholeNumber(std::string_view text) {
  WholeNumberReader reader;
  for (const char c : text) {
    if (!reader.add(c)) break;
  }
  return reader.result();
}

ReadResult ParseSettings(std::string_view bytes) {
  SettingsParser parser;
  parser.add(bytes);
  return std::move(parser).finish();
}

std::string FormatSettings(const SavedSettings& values) {
  const auto digit = [](bool checked) { return checked ? '1' : '0'; };
  std::string bytes = "domain=";
  bytes += text::TrimControlBytes(values.domainCode);  // without leading and trailing bytes 0..32
  bytes += "\r\ntime=";
  bytes += std::to_string(values.minutes);
  bytes += "\r\noption=";
  bytes += digit(values.startMinimised);
  bytes += digit(values.connectAtStart);
  bytes += digit(values.periodicUpdate);
  bytes += "\r\n";
  return bytes;
}

}  // namespace tollimar::settings
