# One place for the warning flags; every target of ours links this.
# TOLLIMAR_WARNINGS_AS_ERRORS makes them errors (the clang lane of
# scripts/test builds so).
option(TOLLIMAR_WARNINGS_AS_ERRORS "Make the warnings of our own code errors" OFF)
if(NOT TARGET tollimar_warnings)
  add_library(tollimar_warnings INTERFACE)
  target_compile_options(tollimar_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
    $<$<BOOL:${TOLLIMAR_WARNINGS_AS_ERRORS}>:-Werror>)
endif()
