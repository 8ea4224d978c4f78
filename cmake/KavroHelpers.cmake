# Shared build helpers. Our own code builds with warnings as errors; generated
# code and third-party headers are kept out of that.

set(KAVRO_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)

# The generated API headers, gRPC and the logger cost seconds in every source
# that includes them; targets of the service and the tool with several sources
# parse them once, as a precompiled header (by absolute path, so a target need
# not link the API to use it). Emulated-host targets rarely include them.
option(KAVRO_PCH "Precompile the heavy shared headers (about 400 MB of disk per target)" OFF)
set(KAVRO_PCH_HEADERS <cstdint> <functional> <map> <memory> <mutex> <string> <vector>
  ${CMAKE_BINARY_DIR}/server/common/gen/kavroapi.pb.h
  ${CMAKE_BINARY_DIR}/server/common/gen/kavroapi.grpc.pb.h
  <spdlog/spdlog.h>)
function(kavro_precompile name)
  cmake_parse_arguments(KP "" "" "SOURCES;EXTRA" ${ARGN})
  list(LENGTH KP_SOURCES n)
  if(NOT KAVRO_PCH OR n LESS 3 OR NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "/(server|ctl)(/|$)")
    return()
  endif()
  target_precompile_headers(${name} PRIVATE ${KAVRO_PCH_HEADERS} ${KP_EXTRA})
  # GCC loses the system-header status of headers it reads from a precompiled
  # header, so its false bounds findings inside the standard library's inlined
  # string code would stop sources that build cleanly without one. Real
  # overruns are the sanitizer tree's to find.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                                           -Wno-restrict)
  endif()
  # spdlog's definitions must match the precompiled header's users.
  target_link_libraries(${name} PRIVATE spdlog::spdlog)
  add_dependencies(${name} kavro_api_headers)
endfunction()

# Test programs compile as unity batches: most of their sources include
# GoogleTest and many the generated API headers, which cost far more than the
# tests themselves. A source that cannot share a batch (a clash of file-local
# names) sets SKIP_UNITY_BUILD_INCLUSION.
option(KAVRO_UNITY_TESTS "Compile the test programs as unity batches" ON)
set(KAVRO_UNITY_BATCH 6 CACHE STRING "Sources in one unity batch of a test program")
# Libraries likewise: most of the service's and the tool's sources include the
# API, gRPC and logger headers. File-local names stay unique within a library.
option(KAVRO_UNITY_LIBS "Compile the libraries as unity batches" ON)
set(KAVRO_UNITY_LIBS_BATCH 16 CACHE STRING "Sources in one unity batch of a library")

# kavro_library(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(kavro_library name)
  cmake_parse_arguments(KL "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${KL_SOURCES})
  target_compile_options(${name} PRIVATE ${KAVRO_WARNINGS})
  if(KAVRO_UNITY_LIBS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                             UNITY_BUILD_BATCH_SIZE ${KAVRO_UNITY_LIBS_BATCH})
  endif()
  target_link_libraries(${name} PUBLIC ${KL_PUBLIC_DEPS} PRIVATE ${KL_PRIVATE_DEPS})
  kavro_precompile(${name} SOURCES ${KL_SOURCES})
endfunction()

# kavro_test(NAME SOURCES ... DEPS ... [PROPERTIES ...]): one GoogleTest program, each test a CTest
# case; PROPERTIES are set on every case (e.g. a RESOURCE_LOCK).
function(kavro_test name)
  if(NOT KAVRO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(KT "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_compile_options(${name} PRIVATE ${KAVRO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${KT_DEPS} kavro_common_testing GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(KAVRO_UNITY_TESTS)
    # GoogleTest and the API headers are parsed once a batch rather than once a
    # source; batches keep a test program's compile spread over the cores.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                             UNITY_BUILD_BATCH_SIZE ${KAVRO_UNITY_BATCH})
    # GCC takes a source included into the batch for a header, and a fixture of
    # a file-local base for a header's type that could clash across files.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  kavro_precompile(${name} SOURCES ${KT_SOURCES} EXTRA <gtest/gtest.h> <gmock/gmock.h>)
  # A parameterised case is named by its suite's name generator, never by the
  # printed value (which may hold heap addresses and need not be unique).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300 ${KT_PROPERTIES})
endfunction()

# kavro_bench(NAME SOURCES ... DEPS ...): one Google Benchmark program (never run by CTest).
function(kavro_bench name)
  if(NOT KAVRO_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(KB "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${KB_SOURCES})
  target_compile_options(${name} PRIVATE ${KAVRO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${KB_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# kavro_windows_sources(TARGET <source>...): sources written for Windows only
# (the Windows form of a concern whose other form is built here). They belong
# to the target everywhere, so the Windows check (cmake/KavroWincheck.cmake)
# sees them with the target's include folders, but are compiled on Windows only.
function(kavro_windows_sources target)
  target_sources(${target} PRIVATE ${ARGN})
  if(NOT WIN32)
    set_source_files_properties(${ARGN} PROPERTIES HEADER_FILE_ONLY ON)
  endif()
endfunction()

# Every product source is in the Windows check now; an older per-folder call
# still configures and adds nothing.
function(kavro_wincheck name)
endfunction()
