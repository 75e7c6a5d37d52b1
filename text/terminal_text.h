#pragma once
// Text made safe to show where a control character could act: a terminal, a
// desktop notification.
#include <string>
#include <string_view>

namespace tollimar::text {

// Every control character (see IsControl) other than those in kept becomes
// U+FFFD, as does every byte that is not part of well-formed UTF-8 (one
// U+FFFD for each maximal ill-formed part, as Unicode recommends): a terminal
// may take a lone byte 0x9B for a C1 control. Where a line feed is kept, so
// is a carriage return right before one.
std::string InertOnTerminal(std::string_view text, std::u32string_view kept = {});

}  // namespace tollimar::text
