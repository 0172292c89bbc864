# 64-bit ARM (Debian arm64), for example a Raspberry Pi 4 or 5 on a 64-bit system.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VIGLA_CROSS_TRIPLET aarch64-linux-gnu)
set(VIGLA_CROSS_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
