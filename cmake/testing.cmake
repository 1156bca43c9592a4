# Test executables for both targets. On every lane each GoogleTest case is its own CTest test, so
# one crash hides no other result and every lane counts in the same unit. Under wine the listing
# and every case run through the build's emulator (cmake/wine.sh), which makes the prefix on
# first use.

if(WIN32)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  file(GLOB VORL0_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp
       ${CMAKE_SOURCE_DIR}/tests/support/win32/*.cpp)
else()
  find_package(GTest REQUIRED)
  file(GLOB VORL0_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp
       ${CMAKE_SOURCE_DIR}/tests/support/posix/*.cpp)
endif()
include(GoogleTest)

add_library(vorl0_test_support STATIC ${VORL0_SUPPORT_SOURCES})
target_include_directories(vorl0_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
# The unit tests and their helpers reach the insides (hooks, OS layer, internal headers).
target_link_libraries(vorl0_test_support PUBLIC vorl0_internal GTest::gtest)

# Registers each case of a test executable; extra arguments go to gtest_discover_tests.
function(vorl0_add_gtest name)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VORL0_TEST_DIR})
  if(WIN32)
    set(environment "")
  elseif(VORL0_TSAN_ONLY)
    set(environment "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
  else()
    set(environment "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 ${ARGN}
    PROPERTIES ENVIRONMENT "${environment}")
endfunction()

file(GLOB VORL0_UNIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp)
add_executable(vorl0_tests ${VORL0_UNIT_SOURCES})
# The test process starts as the launcher does, with its ordered global and fault handlers; its
# main adds the unit-test process's environment (tests/support/unit_test_process.h).
target_link_libraries(vorl0_tests PRIVATE launcher_global vorl0_test_support GTest::gtest)
target_compile_definitions(vorl0_tests PRIVATE VORL0_TEST_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
if(WIN32)
  # The launcher's manifest: without its declared Windows 10 support, version checks see 6.2.
  target_sources(vorl0_tests PRIVATE ${CMAKE_SOURCE_DIR}/launcher/launcher.rc)
endif()
# A child process for the tests of process control and of the process's command line; the
# concurrency suites use it too.
add_executable(process_child tests/fixtures/process_child.cpp)
target_link_libraries(process_child PRIVATE vorl0_internal)
# Its assertion action answers dialogs through the tests' scripted SDL table.
target_sources(process_child PRIVATE tests/fixtures/process_child_assert.cpp tests/support/scripted_sdl.cpp)
target_include_directories(process_child PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(process_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VORL0_TEST_DIR})
add_dependencies(vorl0_tests process_child)

if(NOT WIN32)
  # The checksums are compared with the system's own libraries on random buffers.
  find_package(ZLIB REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(vorl0_tests PRIVATE ZLIB::ZLIB OpenSSL::Crypto)
  target_compile_definitions(vorl0_tests PRIVATE VORL0_HAVE_ZLIB VORL0_HAVE_OPENSSL)
endif()
if(VORL0_TSAN_ONLY)
  # TSan runs every test that starts a thread, named one by one (or by whole suite) in
  # tests/unit/tsan_tests.txt beside the suites.
  file(STRINGS ${CMAKE_SOURCE_DIR}/tests/unit/tsan_tests.txt tsan_tests REGEX "^[^#]")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/tsan_tests.txt)
  list(JOIN tsan_tests ":" tsan_filter)
  vorl0_add_gtest(vorl0_tests TEST_FILTER "${tsan_filter}")
  return()
endif()
vorl0_add_gtest(vorl0_tests)
# The launcher built again with a fixture of the tests' beside it.
function(vorl0_add_launcher_twin name fixture)
  add_executable(${name} WIN32 launcher/launcher.cpp ${fixture})
  if(NOT WIN32)
    target_sources(${name} PRIVATE launcher/posix_main.cpp)
  endif()
  target_link_libraries(${name} PRIVATE launcher_global vorl0_internal)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VORL0_TEST_DIR})
endfunction()
# A recorder of message boxes, and a trace of the start-up rows and at-exit thunks.
vorl0_add_launcher_twin(launcher_recording tests/fixtures/box_recorder.cpp)
vorl0_add_launcher_twin(launcher_traced tests/fixtures/startup_trace.cpp)

# A module named as the application verifier's core module.
add_library(vrfcore SHARED tests/fixtures/vrfcore.cpp)
set_target_properties(vrfcore PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VORL0_TEST_DIR}
  RUNTIME_OUTPUT_DIRECTORY ${VORL0_TEST_DIR})
add_dependencies(vorl0_tests vrfcore)

# An engine module that lacks KelvaneMain.
add_library(engine_no_entry SHARED tests/fixtures/engine_no_entry.cpp)
set_target_properties(engine_no_entry PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VORL0_TEST_DIR}
  RUNTIME_OUTPUT_DIRECTORY ${VORL0_TEST_DIR})

# A stand-in core module whose answers the end-to-end tests choose.
add_library(core_stub SHARED tests/fixtures/core_stub.cpp)
set_target_properties(core_stub PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VORL0_TEST_DIR}
  RUNTIME_OUTPUT_DIRECTORY ${VORL0_TEST_DIR})

# An engine module built as one outside the tree: public/ alone, linked against the core module.
add_library(engine_face SHARED tests/fixtures/engine_face.cpp)
set_target_properties(engine_face PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VORL0_TEST_DIR}
  RUNTIME_OUTPUT_DIRECTORY ${VORL0_TEST_DIR} BUILD_RPATH "$ORIGIN")
target_include_directories(engine_face PRIVATE ${CMAKE_SOURCE_DIR}/public)
target_compile_definitions(engine_face PRIVATE VORL0_IMPORTING_MODULE)
target_link_libraries(engine_face PRIVATE vorl0)
if(NOT WIN32)
  # A symbol the core module does not export fails the link, as it does on win64.
  target_link_options(engine_face PRIVATE -Wl,--no-undefined)
endif()

file(GLOB VORL0_E2E_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.cpp)
add_executable(e2e_tests ${VORL0_E2E_SOURCES})
target_link_libraries(e2e_tests PRIVATE vorl0_test_support GTest::gtest_main)
add_dependencies(e2e_tests launcher vorl0 rizovo2 launcher_recording launcher_traced engine_no_entry core_stub
  engine_face)
vorl0_add_gtest(e2e_tests)
if(WIN32)
  # A crash address in the stripped core module still symbolises with gdb and the debug file. gdb
  # is a Linux program: the script runs natively, not through the emulator.
  add_test(NAME ShippedCoreModule.GdbSymbolisesACrashAddress
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/gdb_symbolise.sh ${CMAKE_NM} $<TARGET_FILE:vorl0> ${VORL0_DEBUG_DIR}
            ${VORL0_DEBUG_DIR}/$<TARGET_FILE_NAME:vorl0>.debug GlpiExImpl::GetCoreMask 16)
endif()

# Modules for the module-loading tests: one release build and one debug build ("BuiltDebug").
foreach(fixture module_plain module_debug)
  add_library(${fixture} SHARED tests/fixtures/module_fixture.cpp)
  set_target_properties(${fixture} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VORL0_TEST_DIR}
    RUNTIME_OUTPUT_DIRECTORY ${VORL0_TEST_DIR})
  add_dependencies(vorl0_tests ${fixture})
endforeach()
target_compile_definitions(module_debug PRIVATE FIXTURE_BUILT_DEBUG)
