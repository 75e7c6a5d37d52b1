#include "text/terminal_text.h"

#include <optional>

#include "text/control.h"
#include "text/utf8.h"

namespace tollimar::text {

std::string InertOnTerminal(std::string_view text, std::u32string_view kept) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  const bool keepsLineFeeds = kept.find(U'\n') != std::u32string_view::npos;
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence next = NextUtf8Sequence(text);
    const std::optional<char32_t> c = next.codePoint;
    const bool lineEnd = keepsLineFeeds && c == U'\r' && text.size() > 1 && text[1] == '\n';
    if (!c || (IsControl(*c, kept) && !lineEnd)) {
      shown += kReplacement;
    } else {
      shown += text.substr(0, next.length);
    }
    text.remove_prefix(next.length);
  }
  return shown;
}

}  // namespace tollimar::text
