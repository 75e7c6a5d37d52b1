#pragma once
// tollimar-update: one address update from the command line, for machines
// without a desktop. It reads the window program's settings file, posts the
// domain code the same way Connect does, prints the outcome and says it in
// its exit status. No Qt here.
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "update/address_update.h"

namespace tollimar::cli {

// The exit statuses, one per outcome, one for everything that stops the
// command before it posts, and one for output that could not be written
// (whatever the outcome was: the line that says it is lost).
inline constexpr int kExitAddressSet = 0;
inline constexpr int kExitServiceMessage = 1;
inline constexpr int kExitNoConnection = 2;
inline constexpr int kExitSettingsOrUsage = 3;
inline constexpr int kExitOutputLost = 4;

inline constexpr std::string_view kProgramName = "tollimar-update";

// Where the command posts and writes. main() fills it for the real program;
// tests point the address at a loopback server and collect the streams.
struct CommandContext {
  std::string activationAddress = DefaultActivationAddress();
  Exchange exchange;  // empty: PostActivationRequest
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // A terminal shows control characters as actions (moving the cursor,
  // setting its title), so on one the service's text is made inert.
  bool outIsTerminal = false;
  bool errIsTerminal = false;
};

// Runs the command with its arguments (without the program name) and returns
// its exit status. Standard output is flushed before it returns: when what
// was written to it could not be, it says so on standard error and returns
// kExitOutputLost.
int RunUpdateCommand(std::span<const std::string_view> arguments, const CommandContext& context);

// Says on standard error that standard output could not be written, for the
// errno systemError, and returns kExitOutputLost.
int ReportLostOutput(const CommandContext& context, int systemError);

// Text made safe to show on a terminal: every control character except tab,
// line feed and a carriage return right before a line feed becomes U+FFFD, as
// do DEL, each C1 control (U+0080 to U+009F) and every byte that is not part
// of well-formed UTF-8 (one U+FFFD for each maximal ill-formed part, as
// Unicode recommends): a terminal may take a lone byte 0x9B for a C1 control.
std::string InertOnTerminal(std::string_view text);

}  // namespace tollimar::cli
