#pragma once
// The text of the settings file: three lines of code page 1251 text that
// carry the domain code, the interval and the three options. Bytes in,
// effects out; values in, bytes out; and the whole-number rule of the
// interval. Nothing here touches a file (settings/settings_file.h does).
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

// The longest domain code the file may hold, in bytes. Reading keeps no more
// of any line than this, so a file of any size reads in bounded memory; a
// longer code fails the reading at its line ("The domain code is longer than
// 1 MiB"), and Save refuses to write one.
inline constexpr std::size_t kLongestDomainCode = std::size_t{1} << 20;

// The message of a domain code longer than kLongestDomainCode.
inline constexpr const char* kDomainCodeTooLong = "The domain code is longer than 1 MiB";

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

// The parsing alone, for bytes already in memory: the line rules (CR LF or LF
// ends a line, a lone CR is dropped, Ctrl-Z ends the data) and the handling
// of each line. A line is handled by the first of the words "domain", "time",
// "option" that it contains, in that order, so a domain code containing
// "time" or "option" reads back as written. A bad number, and a domain code
// longer than kLongestDomainCode, stop it there. A bad number longer than
// kLongestDomainCode is quoted in the message as far as that, followed by
// "…".
ReadResult ParseSettings(std::string_view bytes);

// The whole-number conversion of a "time" value, fed one byte at a time, so
// that a value of any length is read without being held: leading spaces and
// zeros may run on for ever and still make a number. See ParseWholeNumber.
class WholeNumberReader {
 public:
  // False once no further bytes can make the text a number.
  bool add(char c) {
    step(c);
    return state_ != State::kInvalid;
  }

  std::optional<std::int32_t> result() const;

 private:
  enum class State { kSpaces, kSigned, kZero, kHexStart, kHex, kDecimal, kInvalid };

  void step(char c);
  void addDecimalDigit(char c);

  State state_ = State::kSpaces;
  bool negative_ = false;
  std::uint32_t value_ = 0;  // the magnitude, or the hexadecimal pattern
};

// ParseSettings for bytes given in pieces of any size, as they are read from
// a file. It never holds a line: only what a line's effect needs (which words
// it holds, the start of its value, the number the value makes), and the
// effects so far, folded so that they stay few.
class SettingsParser {
 public:
  // Takes the next bytes; those after the end of the data (Ctrl-Z, a bad
  // line) are skipped.
  void add(std::string_view bytes);

  // The effects of the whole data (exists is set): the last line needs no
  // break after it.
  ReadResult finish() &&;

 private:
  // What the line read so far asks for.
  struct LineState {
    std::uint64_t recent = 0;  // its last eight bytes, the newest lowest
    bool domain = false;
    bool time = false;
    bool option = false;
    bool equals = false;     // the value starts after the first '=', else with the line
    std::string value;       // the value's first kLongestDomainCode bytes
    bool valueCut = false;   // the value has more bytes than those
    WholeNumberReader number;  // the value as a whole number
  };

  void startValue();
  void addToLine(std::string_view bytes);
  void findWords(std::string_view bytes);
  void endLine();
  void stop(std::string message);
  void addEffect(Effect effect);

  ReadResult result_;
  LineState line_;
  bool stopped_ = false;
};

struct SavedSettings {
  std::string domainCode;  // code page 1251 bytes; trimmed of bytes 0..32 when written
  std::int32_t minutes = 60;
  bool startMinimised = false;
  bool connectAtStart = false;
  bool periodicUpdate = false;
};

// The exact bytes Save writes.
std::string FormatSettings(const SavedSettings& values);

// The whole-number conversion of a "time" value: leading spaces (not tabs),
// one optional "+" or "-", then decimal digits, or hexadecimal digits after
// "$", "x", "X", "0x" or "0X"; nothing may follow. Decimal must lie in
// -2147483648..2147483647; hexadecimal is a 32-bit pattern read as signed
// ("$FFFFFFFF" is -1), and a sign before it negates the pattern. Nothing when
// the text is not such a number.
std::optional<std::int32_t> ParseWholeNumber(std::string_view text);

}  // namespace tollimar::settings
