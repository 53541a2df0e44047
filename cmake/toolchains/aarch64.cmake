# 64-bit ARMv8 control boards, with Debian's g++-aarch64-linux-gnu.
set(CORVOS_CROSS_TRIPLE aarch64-linux-gnu)
set(CORVOS_CROSS_PROCESSOR aarch64)
set(CORVOS_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
