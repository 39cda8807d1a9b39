# python3-raw2bmp, the Python package of python/CMakeLists.txt, beside the
# three packages of the top folder (included where CPack is set up).  Its
# extension needs libraw2bmp1 of this version or later and the C library;
# the package numpy, and Pillow for its plugin.
if(TARGET raw2bmp_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-raw2bmp)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The C library's version from dpkg-shlibdeps; libraw2bmp1 as programs
  # built against it depend on it (its shlibs), which dpkg-shlibdeps cannot
  # read from a package not yet installed.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libraw2bmp1 (>= ${PROJECT_VERSION}), python3 (>= 3.11), python3-numpy")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS python3-pil)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/python3-raw2bmp/postinst
      ${PROJECT_SOURCE_DIR}/packaging/python3-raw2bmp/prerm)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION
         "Kodak C633 and C330 RAW files to BMP pictures - Python 3 module\n" "${raw2bmp_description}\n"
         "\n"
         "This package holds the Python 3 module raw2bmp: the pictures as numpy\n"
         "arrays, the camera's own Y, Cb and Cr planes, the BMP files, and a\n"
         "Pillow plugin that opens the RAW files in every program that uses\n"
         "Pillow.")
endif()
