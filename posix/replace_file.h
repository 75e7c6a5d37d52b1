#pragma once
// A whole new file in another's place: written beside it, flushed, and
// renamed over it in one step, so that a reader finds the old file or the
// new one and never a part. The settings file and the start-at-login entry
// are written this way.
#include <string>
#include <string_view>

#include "posix/unique_fd.h"

namespace tollimar {

// Where the new file goes: its directory, held open so that nothing done to
// the path meanwhile can send the file elsewhere, and its name there.
struct FileDestination {
  UniqueFd directory;  // O_PATH is enough: a directory we may not read still works
  std::string name;
};

// Puts a file holding exactly bytes, mode 0600 whatever the umask, at
// destination.name in place of whatever has that name (a symbolic link there
// is replaced, not followed). The new file has no name until it is whole and
// on the disk where the file system allows (O_TMPFILE), and then only a
// temporary one, ".<name>.tollimar-tmp-XXXXXX", for the moment before the
// rename; elsewhere it has that name while it is written. Each call first
// removes the temporary files that killed writers left beside the target, and
// nothing else: a file goes only when it has such a name, is this user's
// regular file of mode 0600 with no other link, and no live writer holds it
// (each holds a lock on its new file). Throws std::system_error with the
// errno; the file that was there is then left whole.
void ReplaceFile(const FileDestination& destination, std::string_view bytes);

}  // namespace tollimar
