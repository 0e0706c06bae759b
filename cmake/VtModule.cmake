# vt_module(<name> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
#
# Declares the static library vt_<name> (alias vt::<name>) from src/*.cpp with
# its public headers in include/, and its tests:
#   tests/*_test.cpp        -> vt_<name>_tests,       label "unit" (CTest runs each program in shards)
#   tests/*_peer_test.cpp   -> vt_<name>_peer_tests,  label "peer" (real servers and streams)
#   tests/*_gui_test.cpp    -> vt_<name>_gui_tests,   label "gui"  (windows under Xvfb)
#   tests/fuzz/<t>_fuzz.cpp -> a libFuzzer target with VT_FUZZ, otherwise a test
#                              that replays tests/fuzz/corpus/<t>/ (label "unit")
include_guard(GLOBAL)

add_library(vt_warnings INTERFACE)
target_compile_options(vt_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# g++ 12's flow-based diagnostics give false positives inside the standard
# library at -O2/-O3 (vector::insert, variant destructors): shown, not fatal,
# in optimised builds. The test build (-O1) keeps them fatal.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(vt_warnings INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=free-nonheap-object -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds -Wno-error=maybe-uninitialized>)
endif()

add_library(vt_sanitize INTERFACE)
if(VT_SANITIZE)
  target_compile_options(vt_sanitize INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(vt_sanitize INTERFACE -fsanitize=address,undefined)
  # Each program (not each library) gets the runtime's start options.
  target_sources(vt_sanitize INTERFACE
    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${CMAKE_CURRENT_LIST_DIR}/sanitizer_options.c>)
endif()
link_libraries(vt_sanitize)

find_package(GTest REQUIRED)

# Shards per test program in CTest, by label. A shard is one process that runs
# every n-th test of the program (GoogleTest's own sharding): a few processes
# per program instead of one per test case, since a sanitizer process that loads
# FFmpeg, SDL2 and x265 costs far more to start than most cases take to run.
# Peer tests, and the window's tests that run sessions, mostly wait on servers
# and streams: more shards let them overlap.
set(VT_TEST_SHARDS_unit 2 CACHE STRING "CTest shards per unit test program")
set(VT_TEST_SHARDS_peer 8 CACHE STRING "CTest shards per peer test program")
set(VT_TEST_SHARDS_gui 6 CACHE STRING "CTest shards per gui test program")

# Test programs build at -O0 in the sanitizer build (VT_TEST_PROGRAM_FLAGS):
# their code is assertions and fixtures, and -O1 with debug information nearly
# doubles their compile time; the libraries under test keep the preset's flags.
# The Windows build takes -Og instead: without sanitizers it compiles them an
# eighth faster than -O0, into objects a fifth of the size.
set(VT_TEST_PROGRAM_FLAGS "" CACHE STRING "Extra compile flags for test programs (the test preset: -O0)")
# Test programs also build in batches of this many files (a unity build; the
# test preset: 4): the files of one program share most of their headers, and
# reading them once per batch instead of once per file saves about a third of
# their compile time. Off when empty.
set(VT_TEST_UNITY "" CACHE STRING "Files per unity batch of a test program (empty: no unity build)")

# vt_add_gtest(<target> <label> <sources>...)
#
# A GoogleTest program linked with ${VT_TEST_LINK}, run by CTest as
# <target>/<i> shards, each leaving its cases' results and times in
# test-results/<target>-<i>.json (scripts/slowest-tests lists the slowest).
# One case alone: <program> --gtest_filter=Suite.Case
function(vt_add_gtest target label)
  add_executable(${target} ${ARGN} ${CMAKE_SOURCE_DIR}/testing/support/src/hang_watch.cpp)
  target_link_libraries(${target} PRIVATE ${VT_TEST_LINK} vt_test_support GTest::gtest GTest::gmock GTest::gtest_main vt_warnings)
  target_compile_definitions(${target} PRIVATE VT_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VT_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(VT_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VT_TEST_UNITY})
    # A fixture in a file's anonymous namespace is no fault when the file is one part of a batch.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/testing/support/src/hang_watch.cpp TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    # GoogleTest brings in <windows.h>, which without this brings in the old
    # Winsock header: a later file of the batch could no longer include
    # <winsock2.h>. A test file that wants the other parts includes them.
    if(WIN32)
      target_compile_definitions(${target} PRIVATE WIN32_LEAN_AND_MEAN)
    endif()
  endif()
  if(VT_TEST_PROGRAM_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${VT_TEST_PROGRAM_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
  set(shards ${VT_TEST_SHARDS_${label}})
  # Peer and window shards, the long ones, start first so that their waiting
  # overlaps the rest of the suite. A shard that mostly computes takes two of
  # CTest's slots and one that mostly waits on its peers one: the test command
  # runs CTest with two slots per core.
  set(cost 1)
  set(processors 2)
  if(label STREQUAL "peer")
    set(cost 1000)
    set(processors 1)
  elseif(label STREQUAL "gui")
    set(cost 1000)
  endif()
  # Each shard runs in a network namespace of its own (only loopback): what
  # one test does to its network (a link to a namespace of its own, with an
  # address) is no network change for another test's session. Programs built
  # for Windows run under the cross-compiling emulator instead.
  if(CMAKE_CROSSCOMPILING)
    set(command ${target})
  else()
    set(command ${CMAKE_SOURCE_DIR}/scripts/netns-run --fresh $<TARGET_FILE:${target}>)
  endif()
  # Under Wine every program of the run shares one display (scripts/windows-test):
  # its screen, clipboard and keyboard. The cases a module names in
  # VT_WINDOWS_DISPLAY_TESTS (GoogleTest patterns) leave the shards and run
  # one after another as <target>/display, which holds the run's lock on the
  # display, wine_display, like the program's own tests on the display.
  set(shard_filter "")
  if(WIN32 AND VT_WINDOWS_DISPLAY_TESTS)
    list(JOIN VT_WINDOWS_DISPLAY_TESTS ":" display_tests)
    set(shard_filter ";GTEST_FILTER=-${display_tests}")
    add_test(NAME ${target}/display COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target}/display PROPERTIES LABELS ${label} COST 1000 RESOURCE_LOCK wine_display
      ENVIRONMENT "GTEST_FILTER=${display_tests};GTEST_OUTPUT=json:${CMAKE_BINARY_DIR}/test-results/${target}-display.json")
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${target}/${i} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target}/${i} PROPERTIES LABELS ${label} COST ${cost} PROCESSORS ${processors}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i};GTEST_OUTPUT=json:${CMAKE_BINARY_DIR}/test-results/${target}-${i}.json${shard_filter}")
  endforeach()
endfunction()

# vt_declare_tests(<name> <libraries to link>...)
#
# The tests and fuzz targets under ${CMAKE_CURRENT_SOURCE_DIR}/tests of a module
# or of the application library, linked with the given libraries.
function(vt_declare_tests name)
  set(VT_TEST_LINK ${ARGN})

  # Fuzz targets: real libFuzzer binaries in the fuzz build, corpus replays otherwise.
  file(GLOB fuzz_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
  foreach(fsrc IN LISTS fuzz_srcs)
    get_filename_component(fname ${fsrc} NAME_WE)
    set(ftarget vt_${name}_${fname})
    add_executable(${ftarget} ${fsrc})
    target_link_libraries(${ftarget} PRIVATE ${VT_TEST_LINK} vt_warnings)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus/${fname})
    if(VT_FUZZ)
      target_compile_options(${ftarget} PRIVATE -fsanitize=fuzzer)
      target_link_options(${ftarget} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY VT_FUZZ_TARGETS "${ftarget}|${corpus}")
    else()
      target_link_libraries(${ftarget} PRIVATE vt_fuzz_replay)
      if(VT_TEST_PROGRAM_FLAGS)
        separate_arguments(flags UNIX_COMMAND "${VT_TEST_PROGRAM_FLAGS}")
        target_compile_options(${ftarget} PRIVATE ${flags})
      endif()
      add_test(NAME ${name}.${fname}.replay COMMAND ${ftarget} ${corpus})
      set_tests_properties(${name}.${fname}.replay PROPERTIES LABELS unit)
    endif()
  endforeach()

  if(VT_FUZZ OR NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB all_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  # Under Wine the unit tests run; the peer and window tests need the Linux
  # test peers. A module lists in VT_WINDOWS_SKIP_TESTS the unit test files
  # that exercise Linux-only parts (and support files, as support/<name>), and
  # in VT_WINDOWS_DISPLAY_TESTS the cases that use the run's display (see
  # vt_add_gtest).
  if(WIN32)
    list(FILTER all_tests EXCLUDE REGEX "_(peer|gui)_test\\.cpp$")
    foreach(skip IN LISTS VT_WINDOWS_SKIP_TESTS)
      list(FILTER all_tests EXCLUDE REGEX "/${skip}$")
    endforeach()
  endif()
  set(unit_tests "")
  set(peer_tests "")
  set(gui_tests "")
  foreach(t IN LISTS all_tests)
    if(t MATCHES "_peer_test\\.cpp$")
      list(APPEND peer_tests ${t})
    elseif(t MATCHES "_gui_test\\.cpp$")
      list(APPEND gui_tests ${t})
    else()
      list(APPEND unit_tests ${t})
    endif()
  endforeach()
  file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(WIN32)
    foreach(skip IN LISTS VT_WINDOWS_SKIP_TESTS)
      list(FILTER test_support EXCLUDE REGEX "/${skip}$")
    endforeach()
  endif()
  if(unit_tests)
    vt_add_gtest(vt_${name}_tests unit ${unit_tests} ${test_support})
  endif()
  if(peer_tests)
    vt_add_gtest(vt_${name}_peer_tests peer ${peer_tests} ${test_support})
  endif()
  if(gui_tests)
    vt_add_gtest(vt_${name}_gui_tests gui ${gui_tests} ${test_support})
  endif()
endfunction()

# vt_platform_sources(<list var> <src dir>)
#
# Keeps the sources of this build's platform: drops <src dir>/win/ on Linux
# and <src dir>/linux/ on Windows.
function(vt_platform_sources var dir)
  if(WIN32)
    set(other "${dir}/linux/")
  else()
    set(other "${dir}/win/")
  endif()
  set(kept "")
  foreach(f IN LISTS ${var})
    string(FIND "${f}" "${other}" at)
    if(NOT at EQUAL 0)
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# Platform forms are chosen by folder: src/linux/ builds only on Linux,
# src/win/ only on Windows; everything else under src/ builds on both.
function(vt_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  vt_platform_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR}/src)
  if(srcs)
    add_library(vt_${name} STATIC ${srcs})
    target_include_directories(vt_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(vt_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS} vt_warnings)
  else()
    add_library(vt_${name} INTERFACE)
    target_include_directories(vt_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(vt_${name} INTERFACE ${M_DEPS})
  endif()
  add_library(vt::${name} ALIAS vt_${name})

  vt_declare_tests(${name} vt_${name} ${M_TEST_DEPS})
endfunction()

# Plain main() for fuzz targets built without libFuzzer: feeds every file of the
# corpus folders (or single files) named on the command line to the target.
add_library(vt_fuzz_replay STATIC ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
target_link_libraries(vt_fuzz_replay PRIVATE vt_warnings)
