#include "cli/update_command.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>

#include "settings/settings_file.h"
#include "text/terminal_text.h"
#include "text/error_text.h"
#include "update/activation.h"

namespace tollimar::cli {

namespace {

constexpr std::string_view kHelpText =
    "Usage: tollimar-update [OPTION]...\n"
    "Post the domain code from the settings file to the dynamic DNS service once,\n"
    "and print the outcome: the address was set, the service's message, or that\n"
    "the service could not be reached.\n"
    "\n"
    "  -c, --config=FILE  read the settings from FILE instead of tollimar.cfg in\n"
    "                       the current directory\n"
    "  -v, --verbose      when the exchange fails, say why on standard error\n"
    "      --help         display this help and exit\n"
    "      --version      output version information and exit\n"
    "\n"
    "The settings file is the one Tollimar's window writes. Only its domain code\n"
    "is used: when to update is for cron or a systemd timer to decide.\n"
    "\n"
    "Exit status:\n"
    " 0  the service set the address\n"
    " 1  the service answered with a message, printed on standard output\n"
    " 2  the service could not be reached\n"
    " 3  the settings file could not be read, or the command line is wrong\n"
    " 4  standard output could not be written\n";

constexpr std::string_view kVersionText =
    "tollimar-update (Tollimar) " TOLLIMAR_VERSION "\n"
    "Copyright (c) 2026 The Tollimar developers\n"
    "License MIT: <https://opensource.org/license/mit>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

struct Invocation {
  std::filesystem::path settingsPath = settings::kFileName;
  bool verbose = false;
};

enum class Request { kUpdate, kHelp, kVersion };

// What the command line asks for, or the message of the first thing wrong
// with it, worded as GNU getopt words its own.
struct ParsedArguments {
  Request request = Request::kUpdate;
  Invocation invocation;
  std::optional<std::string> usageError;
};

ParsedArguments ParseArguments(std::span<const std::string_view> arguments) {
  ParsedArguments parsed;
  auto fail = [&parsed](std::string message) {
    parsed.usageError = std::move(message);
    return parsed;
  };
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      return fail("unexpected argument '" + std::string(argument) + "'");
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (argument.starts_with("--")) {
      // "--name" or "--name=value".
      const std::size_t equals = argument.find('=');
      const bool hasValue = equals != std::string_view::npos;
      const std::string_view name = argument.substr(2, hasValue ? equals - 2 : argument.npos);
      const std::string_view attached = hasValue ? argument.substr(equals + 1) : std::string_view();
      if (name == "config") {
        if (hasValue) {
          parsed.invocation.settingsPath = std::string(attached);
        } else if (i + 1 < arguments.size()) {
          parsed.invocation.settingsPath = std::string(arguments[++i]);
        } else {
          return fail("option '--config' requires an argument");
        }
        continue;
      }
      if (name == "verbose" || name == "help" || name == "version") {
        if (hasValue) return fail("option '--" + std::string(name) + "' doesn't allow an argument");
        if (name == "verbose") {
          parsed.invocation.verbose = true;
          continue;
        }
        // --help and --version act where they stand, as with getopt_long.
        parsed.request = name == "help" ? Request::kHelp : Request::kVersion;
        return parsed;
      }
      return fail("unrecognized option '" + std::string(argument) + "'");
    }
    // One or more short options after a single "-": -v, -c FILE, -cFILE, -vc FILE.
    for (std::size_t at = 1; at < argument.size(); ++at) {
      const char option = argument[at];
      if (option == 'v') {
        parsed.invocation.verbose = true;
      } else if (option == 'c') {
        if (at + 1 < argument.size()) {
          parsed.invocation.settingsPath = std::string(argument.substr(at + 1));
        } else if (i + 1 < arguments.size()) {
          parsed.invocation.settingsPath = std::string(arguments[++i]);
        } else {
          return fail("option requires an argument -- 'c'");
        }
        break;
      } else {
        return fail(std::string("invalid option -- '") + option + "'");
      }
    }
  }
  return parsed;
}

// Text for an output stream: made inert when the stream is a terminal.
std::string ForStream(std::string_view text, bool terminal) {
  return terminal ? InertOnTerminal(text) : std::string(text);
}

// Writes text to standard output and pushes it out at once, so that a
// failure shows while errno still holds its reason: 0 when all of it was
// written, else that reason (EIO where the stream left none).
int WriteOut(const CommandContext& context, std::string_view text) {
  std::ostream& out = *context.out;
  errno = 0;
  out << text;
  out.flush();
  if (out) return 0;
  return errno != 0 ? errno : EIO;
}

// The domain code the file leaves in the window's code field: the last
// domain line's value, or nothing when there is none.
std::string DomainCodeOf(const settings::ReadResult& result) {
  std::string code;
  for (const settings::Effect& effect : result.effects) {
    if (const auto* domain = std::get_if<settings::DomainCode>(&effect)) code = domain->code;
  }
  return code;
}

int ExitStatusOf(TUpdateOutcome outcome) {
  switch (outcome) {
    case TUpdateOutcome::uoAddressSet:
      return kExitAddressSet;
    case TUpdateOutcome::uoServiceMessage:
      return kExitServiceMessage;
    case TUpdateOutcome::uoNoConnection:
      break;
  }
  return kExitNoConnection;
}

int RunUpdate(const Invocation& invocation, const CommandContext& context) {
  auto outText = [&context](std::string_view text) { return ForStream(text, context.outIsTerminal); };
  auto errText = [&context](std::string_view text) { return ForStream(text, context.errIsTerminal); };

  const std::string fileName = invocation.settingsPath.string();
  const settings::ReadResult settingsRead = settings::ReadSettingsFile(invocation.settingsPath);
  // The window starts with an empty code without the file; a command run by
  // a timer must not post an empty code because a path is wrong.
  std::optional<std::string> settingsError = settingsRead.error;
  // Why there is none: the system's reason (a directory on the way that may
  // not be searched, a file on the way that is no directory), or "File not
  // found", also for a directory or anything else that is no regular file.
  if (!settingsRead.exists) settingsError = settings::IoErrorMessage(settingsRead.missingReason);
  if (settingsError) {
    *context.err << errText(fileName + ": " + text::ErrorBoxText(*settingsError)) << '\n';
    return kExitSettingsOrUsage;
  }

  const Exchange post = context.exchange ? context.exchange : Exchange(PostActivationRequest);
  const UpdateReport report = RunAddressUpdate(context.activationAddress, DomainCodeOf(settingsRead), post);

  // The outcome's line is the command's report: without it, the status is
  // its own, whatever the outcome was.
  const int lost = WriteOut(context, outText(report.statusText) + "\n");
  const int status = lost != 0 ? ReportLostOutput(context, lost) : ExitStatusOf(report.outcome);
  if (report.outcome == TUpdateOutcome::uoNoConnection && invocation.verbose) {
    // The address and the exchange's reason; neither holds the domain code.
    *context.err << errText(std::string(kProgramName) + ": " + context.activationAddress + ": " + report.failure)
                 << '\n';
  }
  return status;
}

}  // namespace

std::string InertOnTerminal(std::string_view text) { return tollimar::text::InertOnTerminal(text, U"\t\n"); }

int ReportLostOutput(const CommandContext& context, int systemError) {
  *context.err << kProgramName << ": cannot write to standard output: "
               << std::generic_category().message(systemError) << '\n';
  context.err->flush();
  return kExitOutputLost;
}

int RunUpdateCommand(std::span<const std::string_view> arguments, const CommandContext& context) {
  const ParsedArguments parsed = ParseArguments(arguments);
  if (parsed.usageError) {
    const std::string message = std::string(kProgramName) + ": " + *parsed.usageError;
    *context.err << ForStream(message, context.errIsTerminal) << '\n'
                 << "Try '" << kProgramName << " --help' for more information.\n";
    return kExitSettingsOrUsage;
  }
  int lost = 0;
  switch (parsed.request) {
    case Request::kHelp:
      lost = WriteOut(context, std::string(kHelpText) + "\nThis build posts to " + context.activationAddress + ".\n");
      break;
    case Request::kVersion:
      lost = WriteOut(context, kVersionText);
      break;
    case Request::kUpdate:
      return RunUpdate(parsed.invocation, context);
  }
  return lost != 0 ? ReportLostOutput(context, lost) : 0;
}

}  // namespace tollimar::cli
