// tollimar-update: posts the domain code from tollimar.cfg to the dynamic DNS
// service once, prints the outcome and ends with a status that names it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string_view>
#include <vector>

#include "cli/update_command.h"

namespace {

// A standard stream that was closed when the program started gets /dev/null,
// opened for reading only: otherwise the next file or socket opened (a name
// lookup's, say) would take its number, and what was meant for standard
// output would go there unseen. Writes to it fail instead, and are reported.
// In this order each open takes the lowest free number, the one closed.
void HoldClosedStandardStreams() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDONLY | O_NOCTTY);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  HoldClosedStandardStreams();
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

  tollimar::cli::CommandContext context;
  context.out = &std::cout;
  context.err = &std::cerr;
  context.outIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  context.errIsTerminal = ::isatty(STDERR_FILENO) == 1;
  int status = tollimar::cli::RunUpdateCommand(arguments, context);
  // Everything written has been flushed; some file systems (NFS) report a
  // failed write only when the file is closed.
  if (status != tollimar::cli::kExitOutputLost && ::close(STDOUT_FILENO) != 0 && errno != EINTR) {
    status = tollimar::cli::ReportLostOutput(context, errno);
  }
  std::cerr.flush();
  return status;
}
