# Helpers shared by every component's CMakeLists.txt.

# Our own code builds with warnings as errors.
function(noviq_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# noviq_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A library whose public headers live in <folder>/include.
function(noviq_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  noviq_warnings(${name})
endfunction()

# noviq_program(name SOURCES ... LIBS ...)
# Programs land in <build>/bin so that tests can find them all in one place.
function(noviq_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  noviq_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY NOVIQ_PROGRAMS ${name})
endfunction()

# Where this machine lets a test have network and PID namespaces of its own
# (root, mostly), each PORTS test below runs in them and needs no lock.
set(NOVIQ_RUN_ISOLATED ${CMAKE_CURRENT_LIST_DIR}/run_isolated)
execute_process(COMMAND ${NOVIQ_RUN_ISOLATED} true RESULT_VARIABLE NOVIQ_ISOLATION_RESULT
                OUTPUT_QUIET ERROR_QUIET TIMEOUT 20)
if(NOVIQ_ISOLATION_RESULT STREQUAL "0")
  set(NOVIQ_TESTS_ISOLATED ON)
  message(STATUS "Tests that use the service's ports run isolated, in parallel")
else()
  set(NOVIQ_TESTS_ISOLATED OFF)
  message(STATUS "Tests that use the service's ports share one lock (no namespaces here)")
endif()

# Every test: a system bus address where no bus answers, so that no test
# reaches the machine's own logind (a test that wants logind starts its own).
set(NOVIQ_TEST_ENVIRONMENT DBUS_SYSTEM_BUS_ADDRESS=unix:path=${CMAKE_BINARY_DIR}/no-bus)
# Every test of the asan build: leaks of outside libraries that the leak check
# does not report. An environment modification ("VAR=set:value") of its own:
# test properties passed through gtest_discover_tests hold one value each.
set(NOVIQ_TEST_SANITIZER_ENVIRONMENT)
if(NOVIQ_SANITIZE STREQUAL "asan")
  set(NOVIQ_TEST_SANITIZER_ENVIRONMENT
      LSAN_OPTIONS=set:suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp:print_suppressions=0)
endif()

# noviq_test(name SOURCES ... LIBS ... [TSAN] [PORTS] [DEPENDS targets...])
# A GoogleTest program whose cases are registered with CTest one by one.
#   TSAN   also run this test in the ThreadSanitizer stage of scripts/test.
#   PORTS  the test starts a service, binds the service's fixed ports or runs a
#          program under a module program's name (NOVIQVaru, FeatureExtraction),
#          which any running service waits for: it runs in namespaces of its
#          own, or else takes the shared resource lock, so that ctest -j
#          stays safe.
#   DEPENDS programs the test starts; their location is passed as NOVIQ_BIN_DIR.
function(noviq_test name)
  cmake_parse_arguments(A "TSAN;PORTS" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} noviq_testsupport GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    NOVIQ_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    NOVIQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  noviq_warnings(${name})
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  # One label each: a list would be split apart on its way through gtest_discover_tests.
  if(A_TSAN)
    set(props LABELS tsan TIMEOUT 300)
    set_property(GLOBAL APPEND PROPERTY NOVIQ_TSAN_TESTS ${name})
  else()
    set(props LABELS unit TIMEOUT 300)
  endif()
  list(APPEND props ENVIRONMENT ${NOVIQ_TEST_ENVIRONMENT})
  if(NOVIQ_TEST_SANITIZER_ENVIRONMENT)
    list(APPEND props ENVIRONMENT_MODIFICATION ${NOVIQ_TEST_SANITIZER_ENVIRONMENT})
  endif()
  if(A_PORTS AND NOVIQ_TESTS_ISOLATED)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${NOVIQ_RUN_ISOLATED})
  elseif(A_PORTS)
    list(APPEND props RESOURCE_LOCK noviq_service_ports)
  endif()
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
