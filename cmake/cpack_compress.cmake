# Run by cpack on the staged files before it builds the package: Debian keeps the
# changelog and the manual pages compressed, with gzip -9n so that no name or time
# stamp makes two builds of one source differ.
file(GLOB_RECURSE files "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/man/*")
list(APPEND files "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/sensor/changelog")
foreach(file IN LISTS files)
  execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
