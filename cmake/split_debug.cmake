# What a build puts in bin/ is what a user ships: no debug sections and no COFF symbol table (two
# fifths of each file). The debug information and the symbols go to debug/<file>.debug, which the
# binary names in a debug link (name and CRC-32), so a debugger still symbolises a crash dump or a
# core. The link's section name is too long for a PE section header: a string table holding that
# name alone stays, and the header points to it, or binutils readers (gdb too) reject the file.
set(VORL0_DEBUG_DIR ${CMAKE_BINARY_DIR}/debug)
file(MAKE_DIRECTORY ${VORL0_DEBUG_DIR})
function(vorl0_split_debug)
  foreach(target ${ARGN})
    set(debug ${VORL0_DEBUG_DIR}/$<TARGET_FILE_NAME:${target}>.debug)
    # The link is added from inside the debug folder: it records the file name alone.
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
      COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:${target}>
      COMMAND ${CMAKE_COMMAND} -E chdir ${VORL0_DEBUG_DIR}
              ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug $<TARGET_FILE:${target}>
      VERBATIM)
  endforeach()
endfunction()
