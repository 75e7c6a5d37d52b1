#pragma once
// The settings file "tollimar.cfg" on disk: read whole (1 MiB at most), and
// replaced whole on Save. Its text is settings/settings_format.h's.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "settings/settings_format.h"

namespace tollimar::settings {

inline constexpr const char* kFileName = "tollimar.cfg";

// A failure to read or write the file, or a bad number in it. what() is the
// message for the user, in UTF-8, without a closing full stop
// ("File access denied", "I/O error 112", "'abc' is not a valid integer value").
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the file at path (normally kFileName in the current directory) and
// parses it as ParseSettings does. Never throws; a missing file (or anything
// there that is not a regular file) gives exists == false and no effects. A
// file larger than kLargestFile is refused (kFileTooLarge) without being
// read further than that.
ReadResult ReadSettingsFile(const std::filesystem::path& path);

// Replaces the file at path with the formatted settings, atomically, mode
// 0600. Throws SettingsError; on failure the old file is left whole.
// When path is a symbolic link, the file it leads to is replaced, but only
// where the kernel's protected_symlinks rule would follow the link: in a
// sticky world-writable directory (/tmp) a link owned by another user than
// the effective one, and not by the directory's owner, fails the Save with
// "File access denied"; every link of a chain is checked. The new file has no
// name until it is whole where the file system allows (O_TMPFILE); each Save
// first removes the temporary files that killed Saves left beside the target
// (see ReplaceFile: only files of its own kind). Settings whose file
// would be larger than kLargestFile are refused (kSavedFileTooLarge) before
// anything is written, as reading would refuse the file.
void WriteSettingsFile(const std::filesystem::path& path, const SavedSettings& values);

// The message for a failed file operation, from the system's error code
// (errno): the classic messages where the meaning matches, otherwise
// "I/O error " and the code.
std::string IoErrorMessage(int systemError);

}  // namespace tollimar::settings
