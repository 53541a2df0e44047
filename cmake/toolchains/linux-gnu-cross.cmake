# Shared part of the cross toolchains for the control boards: Debian's cross
# compilers (g++-<triple>), their sysroot under /usr/<triple>, and qemu-user
# as the emulator so that cross-built programs (and tests, when a GoogleTest
# for the target is installed) can run on the build machine.
#
# The including file sets CORVOS_CROSS_TRIPLE, CORVOS_CROSS_PROCESSOR and
# CORVOS_CROSS_QEMU before including this one.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CORVOS_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${CORVOS_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${CORVOS_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CORVOS_CROSS_TRIPLE}-g++)
# ar, ranlib and strip are found through the compiler's prefix; strip is what
# `cmake --install --strip` uses.

# Headers and libraries come from the target's sysroot (or from Debian's
# multiarch directories for the target); programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${CORVOS_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# binfmt_misc need not be set up: the emulator is called by name. -L lets it
# find the target's dynamic loader for programs that are not linked static.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVOS_CROSS_QEMU} -L /usr/${CORVOS_CROSS_TRIPLE})

# Without a GoogleTest built for the target there is nothing to test with:
# switch the tests off unless the user asked for them.
if(NOT DEFINED CACHE{BUILD_TESTING}
   AND NOT EXISTS /usr/lib/${CORVOS_CROSS_TRIPLE}/cmake/GTest/GTestConfig.cmake)
  set(BUILD_TESTING OFF CACHE BOOL "Build the tests")
endif()
