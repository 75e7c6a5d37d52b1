// tollimar-update: posts the domain code from tollimar.cfg to the dynamic DNS
// service once, prints the outcome and ends with a status that names it.
#include <unistd.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "cli/update_command.h"

int main(int argc, char* argv[]) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

  tollimar::cli::CommandContext context;
  context.out = &std::cout;
  context.err = &std::cerr;
  context.outIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  context.errIsTerminal = ::isatty(STDERR_FILENO) == 1;
  const int status = tollimar::cli::RunUpdateCommand(arguments, context);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
