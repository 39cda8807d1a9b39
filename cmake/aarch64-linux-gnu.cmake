# Cross build for aarch64 Linux with Debian's g++-aarch64-linux-gnu; the tests run
# under qemu-user (Debian: qemu-user), which finds the target's shared
# libraries under /usr/aarch64-linux-gnu.
set(RAW2BMP_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
