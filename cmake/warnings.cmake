# Every target of the project links corvos_warnings.
add_library(corvos_warnings INTERFACE)
target_compile_options(corvos_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wold-style-cast -Wnon-virtual-dtor -Wimplicit-fallthrough)
if(CORVOS_WERROR)
  target_compile_options(corvos_warnings INTERFACE -Werror)
endif()
