# Cross-builds engram for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) against the target's libraries in
# /usr/aarch64-linux-gnu; the tests run the programs on this machine through
# qemu-user (Debian's qemu-user), which finds the target's loader there too.
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(ENGRAM_TARGET_ROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${ENGRAM_TARGET_ROOT})
# Programs (Python, the emulator) are the host's; libraries, headers and
# packages the target's alone.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ENGRAM_QEMU_AARCH64 qemu-aarch64)
if(NOT ENGRAM_QEMU_AARCH64)
  set(ENGRAM_QEMU_AARCH64 qemu-aarch64)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ENGRAM_QEMU_AARCH64} -L ${ENGRAM_TARGET_ROOT})
