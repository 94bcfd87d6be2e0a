# The Debian package: `cpack -G DEB` in the build directory (or
# `cpack --config build/CPackConfig.cmake -G DEB`) makes tova_VERSION_ARCH.deb
# from the same install rules as `cmake --install`.
set(CPACK_PACKAGE_NAME tova)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "floppy disk backup utility with multi-volume sets")
set(CPACK_PACKAGE_DESCRIPTION
  "tova backs up directories onto a set of floppy disks and brings them back:\n"
  "sets that span as many disks as they need, LZSS packing, CRC-16 checks,\n"
  "append, restore and extract, list, delete, undelete and renew inside a set,\n"
  "recovery from damaged disks, control files, English and Japanese messages.\n"
  "It reads and writes the sets of the DOS program TOVA.EXE, on real media,\n"
  "on mounted directories or on piles of emulated floppies of exact capacity.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(TOVA_PACKAGE_CONTACT "tova developers <tova@users.invalid>" CACHE STRING
    "The Debian package's maintainer, as the changelog names them")
set(CPACK_PACKAGE_CONTACT "${TOVA_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# What Debian asks of every package besides the program: the copyright file
# and, compressed, the manual page and the changelog.
install(FILES cmake/debian/copyright cmake/debian/changelog DESTINATION share/doc/tova)
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/debian/compress-docs.cmake")
# The libraries it links, as dpkg-shlibdeps finds them; without dpkg-dev, the
# ones a C++ program of this toolchain needs.
find_program(TOVA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TOVA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
