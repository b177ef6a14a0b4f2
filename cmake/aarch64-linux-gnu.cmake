# Cross-building for 64-bit ARM gateways with Debian's cross toolchain and multiarch libraries
# (the :arm64 -dev packages live next to the host's, under aarch64-linux-gnu directories).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for the target")
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# Target programs (test discovery, the tests themselves) run under user-mode emulation, with the
# multiarch arm64 C library (/lib/ld-linux-aarch64.so.1, installed with the :arm64 packages). The
# cross toolchain's own copy under /usr/aarch64-linux-gnu is older and hangs the first thread a
# program starts under qemu-user, so it is not used as the emulator's prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
