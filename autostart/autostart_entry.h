#pragma once
// Starting at login: the desktop entry "tollimar.desktop" in the user's
// autostart directory, which desktop sessions start at login. We write it
// with the program's own path and the directory it reads tollimar.cfg from,
// and mark it so that we remove only an entry we wrote.
// https://specifications.freedesktop.org/autostart-spec/latest/
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tollimar::autostart {

inline constexpr const char* kEntryName = "tollimar.desktop";
// Our mark in the entry's [Desktop Entry] group; an entry without it is the
// user's or another program's, and is never replaced or removed.
inline constexpr std::string_view kMarkKey = "X-Tollimar-Autostart";

// Why an entry was not written or removed. what() is one sentence for the
// user, in UTF-8, without a closing full stop; any path in it is shown with
// each control character and each ill-formed part of its UTF-8 as U+FFFD
// (text::InertOnTerminal).
class AutostartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The autostart directory under the base directory rules: $XDG_CONFIG_HOME
// when it is an absolute path, otherwise $HOME/.config; "/autostart" added.
// Either variable may be null (unset). Throws AutostartError when neither
// gives an absolute path.
// https://specifications.freedesktop.org/basedir-spec/latest/
std::filesystem::path AutostartDirectory(const char* xdgConfigHome, const char* home);

// Why text cannot stand in a desktop entry, or empty when it can: an entry
// is UTF-8, and its values hold no control characters (C0, DEL, C1).
std::string Unrepresentable(std::string_view text);

// A value of type string as the file holds it: backslash, newline, tab and
// carriage return escaped, and a space at either end as "\s" (readers strip
// blanks around values).
std::string EscapeString(std::string_view value);

// One argument of an Exec line as the file holds it: in double quotes, with
// '"', '`', '$' and '\' escaped, when it has a character the Exec rules
// reserve; then escaped as a string value, and '%' doubled (field codes).
std::string ExecArgument(std::string_view argument);

// The whole entry for the program at program (absolute) to start in
// directory (absolute) at login. Throws AutostartError when either path
// cannot stand in an entry, or the program's path holds a '%' (GLib would
// not start it).
std::string ComposeEntry(const std::filesystem::path& program, const std::filesystem::path& directory);

// Whether text is an entry we wrote: its [Desktop Entry] group has our mark
// set to true.
bool IsOurEntry(std::string_view text);

enum class WriteOutcome { kCreated, kReplaced };
enum class RemoveOutcome { kRemoved, kNothingThere };

// Puts text at file (the entry's path), creating the missing directories
// mode 0700. Replaces an entry of ours; refuses (AutostartError) when
// anything else has that name: another entry, a symbolic link (not
// followed), a file of another user, something that is not a regular file.
// Written as the settings file is (ReplaceFile): whole or not at all, 0600.
WriteOutcome WriteEntry(const std::filesystem::path& file, std::string_view text);

// Removes the entry at file when it is ours: a regular file (not a link) of
// this user with our mark. Nothing there is no failure. Refuses
// (AutostartError) to remove anything else.
RemoveOutcome RemoveEntry(const std::filesystem::path& file);

// What the command tells the user: a summary line, a body with the details,
// and whether it did what was asked.
struct Report {
  bool ok = false;
  std::string summary;
  std::string body;
};

// Where this process runs: what the entry needs to know about it.
struct Invocation {
  const char* xdgConfigHome = nullptr;
  const char* home = nullptr;
  std::filesystem::path program;    // the running program's file, absolute
  std::filesystem::path directory;  // the current directory, absolute
  std::string problem;              // why program or directory could not be had; empty when fine
};

// This process: the environment, /proc/self/exe, the current directory.
Invocation ThisProcess();

// tollimar --start-at-login and tollimar --no-start-at-login.
Report StartAtLogin(const Invocation& invocation);
Report StopStartingAtLogin(const Invocation& invocation);

}  // namespace tollimar::autostart
