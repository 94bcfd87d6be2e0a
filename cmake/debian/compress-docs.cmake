# Run by cpack before it makes the Debian package (CPACK_PRE_BUILD_SCRIPTS):
# Debian keeps manual pages and changelogs compressed with gzip -9n (no name
# or time stamp in the header, so the package builds the same each time).
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
# Each package's files lie under a folder of its own (component install).
file(GLOB_RECURSE pages "${root}/*.1")
list(FILTER pages INCLUDE REGEX "/share/man/man1/[^/]+\\.1$")
file(GLOB_RECURSE changelogs "${root}/*changelog")
list(FILTER changelogs INCLUDE REGEX "/share/doc/tova(-mount)?/changelog$")
foreach(f IN LISTS pages changelogs)
  execute_process(COMMAND gzip -9nf "${f}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${f} failed (${rc})")
  endif()
endforeach()
if(NOT pages)
  message(FATAL_ERROR "no manual page under ${root} to compress")
endif()
