# Helpers shared by every folder.

# The test programs of the concurrent parts (platform core, RPC run time, zavio32,
# server, service, devhost and its drivers, the whole system). Their cases carry the
# label "concurrent"; scripts/test runs them under ThreadSanitizer.
set(TROVIX_CONCURRENT_TESTS
  platform_core_tests kovex_rpc_tests rpc_reply_files_tests zavio32_client_tests zavio32_query_tests server_tests
  service_host_test scm_test devio_tests trovixkernel_tests trovixdriverkernel_tests
  service_e2e_tests inprocess_e2e_tests zavio32x_tests trovixdriveruser_tests usb_bridge_tests
  disk_io_tests usb_board_cpu_tests zavmem_tests ulonk_tests ulonk_devhost_tests device_manager_tests
  zavio32_close_hook_tests disk_io_e2e_tests browser_e2e_tests ulon_server_tests ulon_e2e_tests
  hotplug_e2e_tests platform_eventlog_tests)

# The test programs' own code needs no -O2: at -O1 they build in half the time,
# and what they test keeps its own flags. Under the sanitizers their code goes
# to -O0 and, in the address build, without the fuzzers' coverage: the address
# sanitizer's instrumentation of large test functions at -O1 more than doubles
# the compile time, and the tests' time is spent in the code they test.
if(TROVIX_SANITIZE)
  set(TROVIX_GTEST_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O0>)
  if(TROVIX_SANITIZE STREQUAL "address")
    list(APPEND TROVIX_GTEST_OPTIONS -fno-sanitize=fuzzer-no-link)
  endif()
else()
  set(TROVIX_GTEST_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O1>)
endif()

# trovix_add_gtest(NAME SOURCES ... LIBS ... [LABELS ...] [PREFIX text] [RUN_SERIAL] [COST seconds]
#                  [SERIAL_CASES filter] [LOCKED_CASES filter LOCK resource])
# A GoogleTest executable whose cases run as separate CTest tests, so ctest -j
# spreads them over the cores. Each case makes its own system root.
# RUN_SERIAL: every case needs the machine to itself (it changes how the kernel
# schedules a service, or measures how soon a program gets a processor), so
# ctest runs no other test beside it. SERIAL_CASES: only the cases the GoogleTest
# filter names do. LOCKED_CASES: the cases the filter names take the resource
# lock LOCK, so that no two cases holding it (of any program) run at once: the
# window tests that drive their screen without pause take "screen", as two of
# them beside each other would starve the programs they watch on a small machine.
# COST: about how long a case takes under the sanitizers. A fresh build folder has no
# times of earlier runs, and ctest starts the tests of a higher cost first, so that the
# long ones do not start last and hold up the end of the run. The cases that take a
# lock start before all others: the lock makes them a chain, and the chain is long.
function(trovix_add_gtest name)
  cmake_parse_arguments(T "RUN_SERIAL" "PREFIX;SERIAL_CASES;LOCKED_CASES;LOCK;COST" "SOURCES;LIBS;LABELS" ${ARGN})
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
  endif()
  target_compile_options(${name} PRIVATE ${TROVIX_GTEST_OPTIONS})
  set_property(GLOBAL APPEND PROPERTY TROVIX_TEST_TARGETS ${name})
  set_property(GLOBAL APPEND PROPERTY TROVIX_GTEST_TARGETS ${name})
  set(props TIMEOUT 300)
  if(T_COST)
    list(APPEND props COST ${T_COST})
  endif()
  if(name IN_LIST TROVIX_CONCURRENT_TESTS)
    list(APPEND T_LABELS concurrent)
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # PREFIX tells apart the cases of two executables built from the same sources.
  # Listing a sanitized program's cases on a busy machine can take longer than the default 5 s.
  set(discover ${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_PREFIX}")
  if(T_LOCKED_CASES AND NOT T_LOCK)
    message(FATAL_ERROR "trovix_add_gtest(${name}): LOCKED_CASES without LOCK")
  endif()
  if(T_RUN_SERIAL)
    gtest_discover_tests(${discover} PROPERTIES ${props} RUN_SERIAL TRUE)
  elseif(T_SERIAL_CASES OR T_LOCKED_CASES)
    # The other cases first, then each filter's own.
    set(special ${T_SERIAL_CASES} ${T_LOCKED_CASES})
    list(JOIN special ":" special)
    gtest_discover_tests(${discover} TEST_FILTER "-${special}" PROPERTIES ${props})
    if(T_SERIAL_CASES)
      gtest_discover_tests(${discover} TEST_FILTER "${T_SERIAL_CASES}" PROPERTIES ${props} RUN_SERIAL TRUE)
    endif()
    if(T_LOCKED_CASES)
      gtest_discover_tests(${discover} TEST_FILTER "${T_LOCKED_CASES}" PROPERTIES ${props} RESOURCE_LOCK ${T_LOCK}
                           COST 10000)
    endif()
  else()
    gtest_discover_tests(${discover} PROPERTIES ${props})
  endif()
endfunction()

# trovix_add_fuzzer(NAME SOURCES ... LIBS ... CORPUS dir)
# The sources define LLVMFuzzerTestOneInput. In the normal build the target is a
# replay test that feeds every file of the corpus folder to it; in the clang
# fuzzing and address-sanitizer builds it is a libFuzzer program that scripts/test
# runs for a bounded time, and the sanitizer build replays the corpus with it.
function(trovix_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(TROVIX_FUZZING OR TROVIX_SANITIZE STREQUAL "address")
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY TROVIX_FUZZERS "${name} ${F_CORPUS}")
    if(NOT TROVIX_FUZZING)
      # -runs=0: every corpus file once, nothing new tried and nothing written.
      add_test(NAME ${name}_replay COMMAND ${name} -runs=0 ${F_CORPUS})
      set_property(GLOBAL APPEND PROPERTY TROVIX_TEST_TARGETS ${name})
    endif()
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    add_test(NAME ${name}_replay COMMAND ${name} ${F_CORPUS})
    set_property(GLOBAL APPEND PROPERTY TROVIX_TEST_TARGETS ${name})
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/MessageTable.cmake)

# trovix_precompile_headers()
# Parsing the standard headers (and GoogleTest's in the tests) is about a third of
# clang's time on a source of this project. With clang they are compiled once into
# a precompiled header that every target reuses: one for the test programs (with
# GoogleTest) and one for the rest. A reused header needs the same code-model
# flags, so executables compile as position independent code as libraries do
# (-fPIC; they still link as PIE). Targets of their own code generation or
# visibility flags, or that use Qt (three or more sources), precompile their own.
# GCC spends its time in code generation and loads its far larger precompiled
# headers about as slowly as it parses them, so its builds go without.
# TROVIX_PCH=OFF builds without, to check that each source includes what it uses.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  option(TROVIX_PCH "Precompile the standard headers" ON)
else()
  option(TROVIX_PCH "Precompile the standard headers" OFF)
endif()
set(TROVIX_PCH_STD_HEADERS <algorithm> <atomic> <chrono> <condition_variable> <cstdint>
  <cstdio> <cstdlib> <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <sstream> <string> <thread> <vector>)
if(TROVIX_PCH)
  set(CMAKE_CXX_COMPILE_OPTIONS_PIE ${CMAKE_CXX_COMPILE_OPTIONS_PIC})
endif()

# The headers as target_precompile_headers takes them, for C++ sources only ($<ANGLE-R>
# keeps each header's '>' out of the expression).
function(trovix_pch_headers out)
  set(headers ${ARGN})
  list(TRANSFORM headers REPLACE "^<(.+)>$" "$<$<COMPILE_LANGUAGE:CXX>:<\\1$<ANGLE-R>>")
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

function(trovix_precompile_headers)
  if(NOT TROVIX_PCH)
    return()
  endif()
  set(holder_source ${CMAKE_BINARY_DIR}/trovix_pch_holder.cpp)
  file(CONFIGURE OUTPUT ${holder_source} CONTENT "// Holds the precompiled headers other targets reuse.\n")
  trovix_pch_headers(std ${TROVIX_PCH_STD_HEADERS})
  trovix_pch_headers(gtest <gtest/gtest.h>)
  # The holders link nothing (not even what link_libraries gives every target), as
  # every target may depend on them.
  add_library(trovix_pch OBJECT ${holder_source})
  set_property(TARGET trovix_pch PROPERTY LINK_LIBRARIES "")
  target_precompile_headers(trovix_pch PRIVATE ${std})
  add_library(trovix_test_pch OBJECT ${holder_source})
  set_property(TARGET trovix_test_pch PROPERTY LINK_LIBRARIES GTest::gtest)
  target_precompile_headers(trovix_test_pch PRIVATE ${std} ${gtest})
  # A header precompiled at -O1 does not load into a -O0 source, and the other way round.
  target_compile_options(trovix_test_pch PRIVATE ${TROVIX_GTEST_OPTIONS})
  get_property(test_targets GLOBAL PROPERTY TROVIX_GTEST_TARGETS)
  get_target_property(common_options trovix_pch COMPILE_OPTIONS)

  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
         OR target MATCHES "^trovix_(test_)?pch$")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      set(c_sources ${sources})
      list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
      list(LENGTH sources count)
      if(count EQUAL 0)
        continue()
      endif()
      # C sources get no header: the holders have none for C.
      list(FILTER c_sources INCLUDE REGEX "\\.c$")
      get_target_property(source_dir ${target} SOURCE_DIR)
      list(TRANSFORM c_sources REPLACE "^([^/$])" "${source_dir}/\\1")
      if(c_sources)
        set_source_files_properties(${c_sources} TARGET_DIRECTORY ${target}
          PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
      get_target_property(libs ${target} LINK_LIBRARIES)
      set(test OFF)
      if(target IN_LIST test_targets)
        set(test ON)
      endif()
      # Options beyond everyone's: the test programs' own are the only ones a reused header allows.
      get_target_property(options ${target} COMPILE_OPTIONS)
      list(REMOVE_ITEM options ${common_options})
      if(test)
        list(REMOVE_ITEM options ${TROVIX_GTEST_OPTIONS})
      endif()
      get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
      get_target_property(inlines_hidden ${target} VISIBILITY_INLINES_HIDDEN)
      if(options OR visibility OR inlines_hidden OR "Qt6::Widgets" IN_LIST libs)
        if(count GREATER_EQUAL 3)
          set(headers ${std})
          if(test)
            list(APPEND headers ${gtest})
          endif()
          if("Qt6::Widgets" IN_LIST libs)
            trovix_pch_headers(qt <QtWidgets/QApplication> <QtWidgets/QWidget> <QtGui/QPainter>)
            list(APPEND headers ${qt})
          endif()
          target_precompile_headers(${target} PRIVATE ${headers})
        endif()
      elseif(test)
        target_precompile_headers(${target} REUSE_FROM trovix_test_pch)
      else()
        target_precompile_headers(${target} REUSE_FROM trovix_pch)
      endif()
    endforeach()
  endwhile()
endfunction()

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
