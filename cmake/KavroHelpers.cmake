# Shared build helpers. Our own code builds with warnings as errors; generated
# code and third-party headers are kept out of that.

set(KAVRO_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)

# kavro_library(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(kavro_library name)
  cmake_parse_arguments(KL "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${KL_SOURCES})
  target_compile_options(${name} PRIVATE ${KAVRO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${KL_PUBLIC_DEPS} PRIVATE ${KL_PRIVATE_DEPS})
endfunction()

# kavro_test(NAME SOURCES ... DEPS ...): one GoogleTest program, each test a CTest case.
function(kavro_test name)
  if(NOT KAVRO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(KT "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_compile_options(${name} PRIVATE ${KAVRO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${KT_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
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
