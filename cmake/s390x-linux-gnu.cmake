# Cross build for s390x (big-endian) Linux with Debian's g++-s390x-linux-gnu; the tests run
# under qemu-user (Debian: qemu-user), which finds the target's shared
# libraries under /usr/s390x-linux-gnu.
set(RAW2BMP_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
