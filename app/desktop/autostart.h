#pragma once
// "tollimar --start-at-login" and "tollimar --no-start-at-login", the menu
// entry's two actions: they write or remove the start-at-login entry
// (autostart/autostart_entry.*) and say what they did, in a desktop
// notification where a notification server runs, else on standard output
// (standard error for a failure). No window and no display: they run before
// the application connects to one.
#include <optional>

// The exit status when argv[1] is one of the two commands (0 done, 1 not
// done, 2 a word after it); nothing for any other start, which goes on to
// the window with its arguments untouched.
std::optional<int> RunAutostartCommand(int argc, char* argv[]);
