# 32-bit ARM (Debian armhf), for example a Raspberry Pi on a 32-bit system.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VIGLA_CROSS_TRIPLET arm-linux-gnueabihf)
set(VIGLA_CROSS_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# g++ notes on every std::sort of a struct that its parameter passing changed
# in GCC 7.1; nothing built with an older compiler is linked here.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
