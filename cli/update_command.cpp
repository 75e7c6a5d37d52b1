#include "cli/update_command.h"

#include <filesystem>
#include <optional>
#include <variant>

#include "settings/settings_file.h"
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
    " 3  the settings file could not be read, or the command line is wrong\n";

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

// The domain code the file leaves in the window's code field: the last
// domain line's value, or nothing when there is none.
std::string DomainCodeOf(const settings::ReadResult& result) {
  std::string code;
  for (const settings::Effect& effect : result.effects) {
    if (const auto* domain = std::get_if<settings::DomainCode>(&effect)) code = domain->code;
  }
  return code;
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

  *context.out << outText(report.statusText) << '\n';
  context.out->flush();
  switch (report.outcome) {
    case TUpdateOutcome::uoAddressSet:
      return kExitAddressSet;
    case TUpdateOutcome::uoServiceMessage:
      return kExitServiceMessage;
    case TUpdateOutcome::uoNoConnection:
      break;
  }
  if (invocation.verbose) {
    // The address and the exchange's reason; neither holds the domain code.
    *context.err << errText(std::string(kProgramName) + ": " + context.activationAddress + ": " + report.failure)
                 << '\n';
  }
  return kExitNoConnection;
}

}  // namespace

std::string InertOnTerminal(std::string_view utf8) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string shown;
  shown.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    const bool lineEnd = byte == '\n' || (byte == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n');
    if ((byte < 0x20 && byte != '\t' && !lineEnd) || byte == 0x7F) {
      shown += kReplacement;
    } else if (byte == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F &&
               static_cast<unsigned char>(utf8[i + 1]) >= 0x80) {
      shown += kReplacement;  // a C1 control, two bytes in UTF-8
      ++i;
    } else {
      shown += utf8[i];
    }
  }
  return shown;
}

int RunUpdateCommand(std::span<const std::string_view> arguments, const CommandContext& context) {
  const ParsedArguments parsed = ParseArguments(arguments);
  if (parsed.usageError) {
    const std::string message = std::string(kProgramName) + ": " + *parsed.usageError;
    *context.err << ForStream(message, context.errIsTerminal) << '\n'
                 << "Try '" << kProgramName << " --help' for more information.\n";
    return kExitSettingsOrUsage;
  }
  switch (parsed.request) {
    case Request::kHelp:
      *context.out << kHelpText << "\nThis build posts to " << context.activationAddress << ".\n";
      return 0;
    case Request::kVersion:
      *context.out << kVersionText;
      return 0;
    case Request::kUpdate:
      break;
  }
  return RunUpdate(parsed.invocation, context);
}

}  // namespace tollimar::cli
