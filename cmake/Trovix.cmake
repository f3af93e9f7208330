# Helpers shared by every folder.

# The test programs of the concurrent parts (platform core, RPC run time, zavio32,
# server, service, devhost and its drivers, the whole system). Their cases carry the
# label "concurrent"; scripts/test runs them under ThreadSanitizer.
set(TROVIX_CONCURRENT_TESTS
  platform_core_tests kovex_rpc_tests zavio32_client_tests zavio32_query_tests server_tests
  service_host_test scm_test devio_tests trovixkernel_tests trovixdriverkernel_tests
  service_e2e_tests inprocess_e2e_tests zavio32x_tests trovixdriveruser_tests usb_bridge_tests
  disk_io_tests usb_board_cpu_tests zavmem_tests ulonk_tests ulonk_devhost_tests device_manager_tests
  zavio32_close_hook_tests disk_io_e2e_tests browser_e2e_tests ulon_server_tests ulon_e2e_tests)

# trovix_add_gtest(NAME SOURCES ... LIBS ... [LABELS ...] [PREFIX text])
# A GoogleTest executable whose cases run as separate CTest tests, so ctest -j
# spreads them over the cores. Each case makes its own system root.
function(trovix_add_gtest name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  # The fuzzing build keeps the target, so folders may still configure it, but
  # never builds or runs it.
  if(TROVIX_FUZZING)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(TROVIX_SANITIZE)
    target_link_libraries(${name} PRIVATE sanitizer_reports)
  else()
    # Test code needs no -O2: at -O1 the test programs build in half the time,
    # and what they test keeps its own flags.
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  endif()
  set_property(GLOBAL APPEND PROPERTY TROVIX_TEST_TARGETS ${name})
  set(props TIMEOUT 300)
  if(name IN_LIST TROVIX_CONCURRENT_TESTS)
    list(APPEND T_LABELS concurrent)
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # PREFIX tells apart the cases of two executables built from the same sources.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${T_PREFIX}" PROPERTIES ${props})
endfunction()

# trovix_add_fuzzer(NAME SOURCES ... LIBS ... CORPUS dir)
# The sources define LLVMFuzzerTestOneInput. In the normal build the target is a
# replay test that feeds every file of the corpus folder to it; in the clang
# fuzzing build it is a libFuzzer program that scripts/test runs for a bounded time.
function(trovix_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(TROVIX_FUZZING)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY TROVIX_FUZZERS "${name} ${F_CORPUS}")
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    add_test(NAME ${name}_replay COMMAND ${name} ${F_CORPUS})
    set_property(GLOBAL APPEND PROPERTY TROVIX_TEST_TARGETS ${name})
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/MessageTable.cmake)

# trovix_stamp_version(TARGET TYPE app|dll|drv FILE major minor build PRODUCT major minor build)
# Gives a deliverable its version record (read by GetFileVersionInfoA) in a
# section of its file.
function(trovix_stamp_version target)
  cmake_parse_arguments(V "" "TYPE" "FILE;PRODUCT" ${ARGN})
  set(types app 1 dll 2 drv 3)
  list(FIND types ${V_TYPE} at)
  math(EXPR at "${at} + 1")
  list(GET types ${at} type)
  list(GET V_FILE 0 fa)
  list(GET V_FILE 1 fb)
  list(GET V_FILE 2 fc)
  list(GET V_PRODUCT 0 pa)
  list(GET V_PRODUCT 1 pb)
  list(GET V_PRODUCT 2 pc)
  math(EXPR fileMS "(${fa} << 16) | ${fb}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR fileLS "${fc} << 16" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR productMS "(${pa} << 16) | ${pb}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR productLS "${pc} << 16" OUTPUT_FORMAT HEXADECIMAL)
  set(source ${CMAKE_BINARY_DIR}/version_stamps/${target}_version.c)
  file(CONFIGURE OUTPUT ${source} CONTENT
"/* Generated: the version record of ${target}. */
#include <stdint.h>
__attribute__((section(\".trovix_version\"), used, aligned(4)))
static const uint32_t trovix_version_stamp[13] = {
  0xFEEF04BDu, 0x00010000u, ${fileMS}u, ${fileLS}u, ${productMS}u, ${productLS}u,
  0x3Fu, 0u, 0x00040004u, ${type}u, 0u, 0u, 0u};
")
  target_sources(${target} PRIVATE ${source})
  # A sanitizer would pad the record with a red zone; readers take the section only at its exact size.
  if(TROVIX_SANITIZE OR TROVIX_FUZZING)
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -fno-sanitize=all)
  endif()
endfunction()
