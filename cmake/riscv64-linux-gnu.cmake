# Cross build for 64-bit RISC-V Linux with Debian's g++-riscv64-linux-gnu; the tests run
# under qemu-user (Debian: qemu-user), which finds the target's shared
# libraries under /usr/riscv64-linux-gnu.
set(RAW2BMP_TRIPLET riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64 -L /usr/riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
