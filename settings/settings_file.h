#pragma once
// The settings file "tollimar.cfg": three lines of code page 1251 text that
// carry the domain code, the interval and the three options between runs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tollimar::settings {

inline constexpr const char* kFileName = "tollimar.cfg";

// A failure to read or write the file, or a bad number in it. what() is the
// message for the user, in UTF-8, without a closing full stop
// ("File access denied", "I/O error 112", "'abc' is not a valid integer value").
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one line of the file asks for, in file order.
struct DomainCode { std::string code; };  // code page 1251 bytes, untrimmed
struct Interval { std::int32_t minutes; };
struct Options { bool startMinimised; bool connectAtStart; bool periodicUpdate; };
using Effect = std::variant<DomainCode, Interval, Options>;

struct ReadResult {
  bool exists = false;                // a regular file of that name was there
  std::vector<Effect> effects;        // to apply in this order, even when error is set
  std::optional<std::string> error;   // reading stopped here; the message as SettingsError's
  bool readToEnd() const { return exists && !error; }
};

// Reads the file at path (normally kFileName in the current directory).
// Never throws; a missing file gives exists == false and no effects.
ReadResult ReadSettingsFile(const std::filesystem::path& path);

// The parsing alone, for bytes already in memory.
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

// Replaces the file at path with the formatted settings, atomically, mode
// 0600. Throws SettingsError; on failure the old file is left whole.
void WriteSettingsFile(const std::filesystem::path& path, const SavedSettings& values);

}  // namespace tollimar::settings
