# What a build puts in bin/ is what a user ships: no debug sections and no COFF symbol table (two
# fifths of each file). The symbols and the DWARF go to debug/<file>.debug. The binary names that
# file by its build id, the CodeView record of its debug directory (the PE form of a debug link):
# debug/.build-id/<first byte>/<rest>.debug leads to it, where gdb looks once debug/ is its debug
# file directory. A .gnu_debuglink section would not do: its name is too long for a PE section
# header and needs a string table, which only the symbol-table pointer can locate.
set(VORL0_DEBUG_DIR ${CMAKE_BINARY_DIR}/debug)
file(MAKE_DIRECTORY ${VORL0_DEBUG_DIR})
function(vorl0_split_debug)
  foreach(target ${ARGN})
    target_link_options(${target} PRIVATE -Wl,--build-id)
    set(debug ${VORL0_DEBUG_DIR}/$<TARGET_FILE_NAME:${target}>.debug)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
      COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:${target}>
      COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DBINARY=$<TARGET_FILE:${target}> -DDEBUG_FILE=${debug}
              -DDEBUG_DIR=${VORL0_DEBUG_DIR} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/build_id_link.cmake
      VERBATIM)
  endforeach()
endfunction()
