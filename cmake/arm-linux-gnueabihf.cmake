# Cross build for 32-bit ARM Linux (armhf: ARMv7, hardware floating point)
# with Debian's g++-arm-linux-gnueabihf; the tests run under qemu-user
# (Debian: qemu-user), which finds the target's shared libraries under
# /usr/arm-linux-gnueabihf.
set(RAW2BMP_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
