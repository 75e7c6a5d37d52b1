#pragma once
// The settings file "tollimar.cfg": three lines of code page 1251 text that
// carry the domain code, the interval and the three options between runs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The longest domain code the file may hold, in bytes. Reading keeps no more
// of any line than this, so a file of any size reads in bounded memory; a
// longer code fails the reading at its line ("The domain code is longer than
// 1 MiB"), and Save refuses to write one.
inline constexpr std::size_t kLongestDomainCode = std::size_t{1} << 20;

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

// Reads the file at path (normally kFileName in the current directory),
// holding a shared lock on it meanwhile. Never throws; a missing file (or
// anything there that is not a regular file) gives exists == false and no
// effects. A line is handled by the first of the words "domain", "time",
// "option" that it contains, in that order, so a domain code containing
// "time" or "option" reads back as written. The file is read in pieces: its
// size does not change the memory it takes.
ReadResult ReadSettingsFile(const std::filesystem::path& path);

// The parsing alone, for bytes already in memory: the line rules (CR LF or LF
// ends a line, a lone CR is dropped, Ctrl-Z ends the data) and the handling
// of each line. A bad number, and a domain code longer than
// kLongestDomainCode, stop it there. A bad number longer than
// kLongestDomainCode is quoted in the message as far as that, followed by
// "…".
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
// When path is a symbolic link, the file it leads to is replaced, but only
// where the kernel's protected_symlinks rule would follow the link: in a
// sticky world-writable directory (/tmp) a link owned by another user than
// the effective one, and not by the directory's owner, fails the Save with
// "File access denied"; every link of a chain is checked. The new file has no
// name until it is whole where the file system allows (O_TMPFILE); each Save
// first removes the temporary files that killed Saves left beside the target
// (see ReplaceFile: only files that carry its marks). A domain code longer
// than kLongestDomainCode once trimmed is refused before anything is
// written, as reading would refuse it.
void WriteSettingsFile(const std::filesystem::path& path, const SavedSettings& values);

// The whole-number conversion of a "time" value: leading spaces (not tabs),
// one optional "+" or "-", then decimal digits, or hexadecimal digits after
// "$", "x", "X", "0x" or "0X"; nothing may follow. Decimal must lie in
// -2147483648..2147483647; hexadecimal is a 32-bit pattern read as signed
// ("$FFFFFFFF" is -1), and a sign before it negates the pattern. Nothing when
// the text is not such a number.
std::optional<std::int32_t> ParseWholeNumber(std::string_view text);

// The message for a failed file operation, from the system's error code
// (errno): the classic messages where the meaning matches, otherwise
// "I/O error " and the code.
std::string IoErrorMessage(int systemError);

}  // namespace tollimar::settings
