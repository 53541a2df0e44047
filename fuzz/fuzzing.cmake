# Included by the top-level CMakeLists before the sources, when CORVOS_FUZZ is
# on: every library is then built with libFuzzer's coverage hooks and with
# AddressSanitizer and UndefinedBehaviorSanitizer, so that the fuzz targets
# see inside the code they drive. Needs clang; with another compiler the fuzz
# targets are left out and the build goes on as usual.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(CORVOS_FUZZ_ENABLED ON)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The "Fuzz" build type: quick to build, line tables for the reports.
  set(CMAKE_CXX_FLAGS_FUZZ "-O1 -gline-tables-only")
  set(CMAKE_C_FLAGS_FUZZ "-O1 -gline-tables-only")
else()
  set(CORVOS_FUZZ_ENABLED OFF)
  message(WARNING "CORVOS_FUZZ needs clang (libFuzzer); the fuzz targets are not built")
endif()
