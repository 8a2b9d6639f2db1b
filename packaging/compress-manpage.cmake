# Runs in CPack after the install into its staging folder and before the
# package is made: Debian ships manual pages compressed (gzip -9n, so the
# package is reproducible). cmake --install keeps the page uncompressed.
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.1"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.3")
list(FILTER pages INCLUDE REGEX "/share/man/man[13]/[^/]+\\.[13]$")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ERROR: could not compress ${page}")
  endif()
endforeach()
