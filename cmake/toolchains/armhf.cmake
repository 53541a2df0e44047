# 32-bit ARMv7 hard-float control boards, with Debian's g++-arm-linux-gnueabihf.
set(CORVOS_CROSS_TRIPLE arm-linux-gnueabihf)
set(CORVOS_CROSS_PROCESSOR arm)
set(CORVOS_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
