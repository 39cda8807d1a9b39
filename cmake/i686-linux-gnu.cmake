# Cross build for 32-bit x86 Linux with Debian's g++-i686-linux-gnu.  An
# x86-64 kernel runs 32-bit programs itself, so the tests run natively;
# every program is linked statically, so that none needs the target's
# shared libraries installed on this machine.
set(RAW2BMP_TRIPLET i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
