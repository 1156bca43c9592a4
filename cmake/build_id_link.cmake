# Links DEBUG_DIR/.build-id/<first byte>/<rest>.debug to DEBUG_FILE, from BINARY's build id: the
# signature of the CodeView record in its debug directory, as objdump prints it and gdb reads it.
execute_process(COMMAND ${OBJDUMP} -p ${BINARY} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
string(REGEX MATCH "format RSDS signature ([0-9a-f]+)" found "${headers}")
if(failed OR NOT found)
  message(FATAL_ERROR "${BINARY} carries no build id")
endif()
string(SUBSTRING ${CMAKE_MATCH_1} 0 2 head)
string(SUBSTRING ${CMAKE_MATCH_1} 2 -1 rest)
get_filename_component(name ${DEBUG_FILE} NAME)
file(MAKE_DIRECTORY ${DEBUG_DIR}/.build-id/${head})
file(REMOVE ${DEBUG_DIR}/.build-id/${head}/${rest}.debug)
file(CREATE_LINK ../../${name} ${DEBUG_DIR}/.build-id/${head}/${rest}.debug SYMBOLIC)
