# The image codecs, as imported targets: ZLIB::ZLIB, JPEG::JPEG
# (libjpeg-turbo's libjpeg), PNG::PNG and, but in the page, TIFF::TIFF.
# Natively the system's (Debian's -dev packages); for Windows and the page
# the static libraries that tools/build-codecs.sh installs into a prefix,
# named by -DCMAKE_PREFIX_PATH.
include_guard(GLOBAL)
enable_language(C)
if(CMAKE_CROSSCOMPILING)
  # A cross build searches its target's root alone (CMAKE_FIND_ROOT_PATH in
  # mode ONLY), every other path taken as a path under that root: the
  # prefixes are roots of their own.
  list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
endif()
if(WIN32)
  # The static zlib, never an import library of zlib1.dll.
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(ZLIB REQUIRED)
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
if(NOT EMSCRIPTEN)
  find_package(TIFF REQUIRED)
  # A static libtiff needs the zlib it was built with, which FindTIFF does
  # not name.
  set_property(TARGET TIFF::TIFF APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
endif()
