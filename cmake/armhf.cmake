# Cross-compiles for 32-bit ARMv7 Linux (Debian armhf) against the multiarch
# -dev:armhf packages that scripts/setup.sh --armhf installs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests and test discovery run the ARM programs under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)

# GCC notes that the ARM parameter-passing ABI changed in GCC 7; nothing here
# mixes objects built by older compilers.
add_compile_options(-Wno-psabi)
