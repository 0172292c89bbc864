# The part of the cross toolchain files that is the same for every target:
# Debian's cross compiler for VIGLA_CROSS_TRIPLET, the multi-arch libraries
# of that architecture (installed with dpkg --add-architecture), and the
# target's tests run through VIGLA_CROSS_EMULATOR (qemu-user) by ctest.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VIGLA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VIGLA_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VIGLA_CROSS_TRIPLET})
set(CMAKE_CROSSCOMPILING_EMULATOR ${VIGLA_CROSS_EMULATOR})
# Only the target's .pc files: the build machine's would link its own libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VIGLA_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
