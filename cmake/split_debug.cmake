# What a build puts in bin/ is what a user ships: it carries no debug sections. Each binary's
# debug information is kept beside the build output, in debug/<file>.debug, and the binary names
# it in a debug link (name and CRC-32), so a debugger still symbolises a crash dump or a core.
set(VORL0_DEBUG_DIR ${CMAKE_BINARY_DIR}/debug)
file(MAKE_DIRECTORY ${VORL0_DEBUG_DIR})
function(vorl0_split_debug)
  foreach(target ${ARGN})
    set(debug ${VORL0_DEBUG_DIR}/$<TARGET_FILE_NAME:${target}>.debug)
    # The link is added from inside the debug folder: it records the file name alone.
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
      COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:${target}>
      COMMAND ${CMAKE_COMMAND} -E chdir ${VORL0_DEBUG_DIR}
              ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug $<TARGET_FILE:${target}>
      VERBATIM)
  endforeach()
endfunction()
