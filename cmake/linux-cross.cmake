# What every Linux cross toolchain file here shares.  A toolchain file sets
# RAW2BMP_TRIPLET (the target as Debian names it: g++-TRIPLET installs the
# compiler, /usr/TRIPLET holds its libraries) and CMAKE_SYSTEM_PROCESSOR,
# and, for running the target's programs, CMAKE_CROSSCOMPILING_EMULATOR;
# then it includes this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${RAW2BMP_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RAW2BMP_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${RAW2BMP_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
