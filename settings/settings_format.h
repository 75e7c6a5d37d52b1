#pragma once
// The text of the settings file: three lines of code page 1251 text that
// carry the domain code, the interval and the three options. Bytes in,
// effects out; values in, bytes out. Nothing here touches a file
// (settings/settings_file.h does).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tollimar::settings {

// What one line of the file asks for, in file order.
struct DomainCode {
  std::string code;  // code page 1251 bytes, untrimmed
  bool operator==(const DomainCode&) const = default;
};
struct Interval {
  std::int32_t minutes;
  bool operator==(const Interval&) const = default;
};
struct Options {
  bool startMinimised;
  bool connectAtStart;
  bool periodicUpdate;
  bool operator==(const Options&) const = default;
};
using Effect = std::variant<DomainCode, Interval, Options>;

// The largest settings file, in bytes. A larger one is not read ("The
// settings file is larger than 1 MiB"), and Save refuses to write one.
inline constexpr std::size_t kLargestFile = std::size_t{1} << 20;
inline constexpr const char* kFileTooLarge = "The settings file is larger than 1 MiB";
inline constexpr const char* kSavedFileTooLarge = "The settings file would be larger than 1 MiB";

// How many effects are listed in file order before the list is folded (see
// ReadResult::effects).
inline constexpr std::size_t kFileOrderEffects = 8;

struct ReadResult {
  bool exists = false;                // a regular file of that name was there
                                      // (always true from ParseSettings)
  // To apply in this order, even when error is set. One for each line that
  // asks for something, except that an effect that changes nothing after the
  // one before it is left out (the same again; a domain code replaced by the
  // next one). Should more than kFileOrderEffects remain, only the last of
  // each kind so far is kept, in their order: applied in order, they leave
  // the same code, interval and options, and so the same timer, as every
  // line would have.
  std::vector<Effect> effects;
  std::optional<std::string> error;   // reading stopped here; the message as SettingsError's
  int missingReason = 0;              // without the file: the errno of the look for it
                                      // (ENOENT also for anything that is no regular file)
  bool readToEnd() const { return exists && !error; }
};

// The bytes of a file, parsed: the line rules (CR LF or LF ends a line, a
// lone CR is dropped, Ctrl-Z ends the data) and the handling of each line.
// A line is handled by the first of the words "domain", "time", "option"
// that it contains, in that order, so a domain code containing "time" or
// "option" reads back as written. A bad number stops it there; more than
// kLargestFile bytes are refused whole.
ReadResult ParseSettings(std::string_view bytes);

struct SavedSettings {
  std::string domainCode;  // code page 1251 bytes; trimmed of bytes 0..32 when written
  std::int32_t minutes = 60;
  bool startMinimised = false;
  bool connectAtStart = false;
  bool periodicUpdate = false;
};

// The exact bytes Save writes.
std::string FormatSettings(const SavedSettings& values);

}  // namespace tollimar::settings
