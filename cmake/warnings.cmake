# Every target of the project links corvos_warnings.
add_library(corvos_warnings INTERFACE)
target_compile_options(corvos_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wold-style-cast -Wnon-virtual-dtor -Wimplicit-fallthrough)
# GCC for 32-bit ARM notes at every function taking a std::span by value that
# the way such arguments are passed changed in GCC 7.1. That concerns linking
# against code built by GCC before 7.1, which no build of this project does;
# without the flag a cross build prints 17 such notes. Keyed on the target, so
# every ARM build gets it: the toolchain files here, a firmware build system's
# own, and a native build on the board.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^[Aa][Rr][Mm]")
  target_compile_options(corvos_warnings INTERFACE -Wno-psabi)
endif()
if(CORVOS_WERROR)
  target_compile_options(corvos_warnings INTERFACE -Werror)
endif()
