# Cross-building the modules for arm64 (aarch64) Linux on an x86_64 Debian machine with Debian's own
# cross compiler (g++-aarch64-linux-gnu) and the arm64 Python headers (libpython3.14-dev:arm64).
# Debian is multiarch: the arm64 headers and libraries sit beside the host's under /usr, in
# aarch64-linux-gnu folders, so there is no separate sysroot. `./dev wheel --arch arm64` hands this
# file to scikit-build-core through the CMAKE_TOOLCHAIN_FILE environment variable.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Link-time optimisation needs the archiver and indexer that understand the cross compiler's LTO objects.
set(CMAKE_CXX_COMPILER_AR aarch64-linux-gnu-gcc-ar)
set(CMAKE_CXX_COMPILER_RANLIB aarch64-linux-gnu-gcc-ranlib)

# Programs (the build tools) are the host's; libraries and headers are the target's, which the
# multiarch folders hold.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Anything CMake itself would run of the target's (try_run, tests) goes through the emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
