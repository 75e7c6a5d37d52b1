#include "settings/settings_format.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "text/bytes.h"
#include "text/cp1251.h"
#include "text/whole_number.h"

namespace tollimar::settings {
namespace {

constexpr char kCtrlZ = '\x1A';  // ends the readable data, as in DOS text files

bool Holds(std::string_view line, std::string_view word) { return line.find(word) != std::string_view::npos; }

// Effects that change nothing after the one before them are left out: the
// same effect again, a domain code the next one replaces at once. Beyond
// kFileOrderEffects, the list is folded to the last effect of each kind, in
// their order: the window ends up as every line leaves it (the field's text,
// the boxes, the timer with the interval and box of the last lines).
void AddEffect(std::vector<Effect>& effects, Effect effect) {
  if (!effects.empty()) {
    if (effects.back() == effect) return;
    if (std::holds_alternative<DomainCode>(effect) && std::holds_alternative<DomainCode>(effects.back())) {
      effects.back() = std::move(effect);
      return;
    }
  }
  effects.push_back(std::move(effect));
  if (effects.size() <= kFileOrderEffects) return;
  std::vector<Effect> lastOfEach;
  for (auto it = effects.rbegin(); it != effects.rend(); ++it) {
    if (std::none_of(lastOfEach.begin(), lastOfEach.end(),
                     [&it](const Effect& kept) { return kept.index() == it->index(); })) {
      lastOfEach.push_back(std::move(*it));
    }
  }
  effects.assign(std::make_move_iterator(lastOfEach.rbegin()), std::make_move_iterator(lastOfEach.rend()));
}

}  // namespace

ReadResult ParseSettings(std::string_view bytes) {
  ReadResult result;
  result.exists = true;
  if (bytes.size() > kLargestFile) {
    result.error = kFileTooLarge;
    return result;
  }
  bytes = bytes.substr(0, bytes.find(kCtrlZ));
  while (!bytes.empty()) {
    const std::size_t lineFeed = bytes.find('\n');
    std::string line(bytes.substr(0, lineFeed));
    bytes.remove_prefix(lineFeed == std::string_view::npos ? bytes.size() : lineFeed + 1);
    std::erase(line, '\r');  // before a LF or alone, a CR is no part of the text

    const std::size_t equals = line.find('=');
    const std::string_view value =
        equals == std::string::npos ? std::string_view(line) : std::string_view(line).substr(equals + 1);
    // Only the first of the words, in this order, decides what the line is:
    // "domain=timeless" is a domain code, not a bad interval.
    if (Holds(line, "domain")) {
      AddEffect(result.effects, DomainCode{std::string(value)});
    } else if (Holds(line, "time")) {
      const std::optional<std::int32_t> minutes = text::ParseWholeNumber(value);
      if (!minutes) {
        result.error = "'" + text::Cp1251ToUtf8(value) + "' is not a valid integer value";
        return result;
      }
      AddEffect(result.effects, Interval{*minutes});
    } else if (Holds(line, "option")) {
      // A character beyond the end of the line counts as not "1".
      const auto box = [&value](std::size_t i) { return i < value.size() && value[i] == '1'; };
      AddEffect(result.effects, Options{box(0), box(1), box(2)});
    }
  }
  return result;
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
