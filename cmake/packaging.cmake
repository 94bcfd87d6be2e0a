# The Debian packages: `cpack -G DEB` in the build directory (or
# `cpack --config build/CPackConfig.cmake -G DEB`) makes tova_VERSION_ARCH.deb,
# and tova-mount_VERSION_ARCH.deb where tova-mount is built, from the same
# install rules as `cmake --install` (components tova and mount), so that
# tova alone never needs libfuse.
set(CPACK_PACKAGE_NAME tova)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description begins with its own synopsis line, so no
# summary is given for both (CPack would put it before each).
set(TOVA_PACKAGE_SUMMARY "floppy disk backup utility with multi-volume sets")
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
install(FILES cmake/debian/copyright cmake/debian/changelog DESTINATION share/doc/tova COMPONENT tova)
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/debian/compress-docs.cmake")
# The libraries it links, as dpkg-shlibdeps finds them; without dpkg-dev, the
# ones a C++ program of this toolchain needs.
find_program(TOVA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TOVA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tova)
set(CPACK_DEBIAN_TOVA_PACKAGE_NAME tova)
set(CPACK_DEBIAN_TOVA_DESCRIPTION "${TOVA_PACKAGE_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
if(TOVA_MOUNT_BUILT)
  list(APPEND CPACK_COMPONENTS_ALL mount)
  install(FILES cmake/debian/copyright DESTINATION share/doc/tova-mount COMPONENT mount)
  install(FILES cmake/debian/mount-changelog DESTINATION share/doc/tova-mount RENAME changelog COMPONENT mount)
  set(CPACK_DEBIAN_MOUNT_PACKAGE_NAME tova-mount)
  set(CPACK_DEBIAN_MOUNT_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_MOUNT_DESCRIPTION
    "backup sets of tova as a read-only file system\n"
    "tova-mount shows the backup sets that tova writes onto floppy disks as a\n"
    "read-only file system with FUSE: a directory of volume files, a pile of\n"
    "copied floppies or of floppy images, one image or a device. Any file can\n"
    "be read at any offset without restoring the set, and damaged or incomplete\n"
    "files are named in a report and fail at their end instead of passing for\n"
    "good copies.")
  string(REPLACE ";" "" CPACK_DEBIAN_MOUNT_DESCRIPTION "${CPACK_DEBIAN_MOUNT_DESCRIPTION}")
  # fusermount3 unmounts what it mounts; the libraries come from dpkg-shlibdeps.
  set(CPACK_DEBIAN_MOUNT_PACKAGE_DEPENDS "tova (= ${PROJECT_VERSION}), fuse3")
  if(NOT TOVA_DPKG_SHLIBDEPS)
    string(APPEND CPACK_DEBIAN_MOUNT_PACKAGE_DEPENDS ", libfuse3-3, libc6, libstdc++6, libgcc-s1")
  endif()
endif()
include(CPack)
