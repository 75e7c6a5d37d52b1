# One place for the warning flags; every target of ours links this.
if(NOT TARGET tollimar_warnings)
  add_library(tollimar_warnings INTERFACE)
  target_compile_options(tollimar_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual)
endif()
