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

# kavro_wincheck(NAME SOURCES ... INCLUDES ...): the Windows honesty check. Each
# source must also compile against the real Windows headers (mingw-w64, syntax
# only); the check joins the `wincheck` target. Only the portable header
# libraries the sources use are visible besides the given include folders.
find_program(KAVRO_MINGW_CXX x86_64-w64-mingw32-g++-posix)
function(kavro_wincheck name)
  if(NOT KAVRO_WINCHECK OR NOT KAVRO_MINGW_CXX OR WIN32)
    return()
  endif()
  cmake_parse_arguments(KW "" "" "SOURCES;INCLUDES" ${ARGN})
  set(wc_inc ${CMAKE_BINARY_DIR}/wincheck_include)
  file(MAKE_DIRECTORY ${wc_inc})
  foreach(lib google spdlog fmt yaml-cpp nlohmann)
    if(EXISTS /usr/include/${lib} AND NOT EXISTS ${wc_inc}/${lib})
      file(CREATE_LINK /usr/include/${lib} ${wc_inc}/${lib} SYMBOLIC)
    endif()
  endforeach()
  set(flags -std=c++20 -fsyntax-only ${KAVRO_WARNINGS} -DUNICODE -D_UNICODE
    -I${CMAKE_BINARY_DIR}/server/common/gen -I${CMAKE_SOURCE_DIR}/server/common/include)
  set(headers)
  foreach(dir ${KW_INCLUDES})
    list(APPEND flags -I${dir})
    file(GLOB_RECURSE dir_headers CONFIGURE_DEPENDS ${dir}/*.h)
    list(APPEND headers ${dir_headers})
  endforeach()
  list(APPEND flags -I${wc_inc})
  set(stamp_dir ${CMAKE_CURRENT_BINARY_DIR}/wincheck)
  file(MAKE_DIRECTORY ${stamp_dir})
  set(stamps)
  foreach(src ${KW_SOURCES})
    get_filename_component(src_name ${src} NAME_WE)
    get_filename_component(src_path ${src} ABSOLUTE)
    set(stamp ${stamp_dir}/${src_name}.ok)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${KAVRO_MINGW_CXX} ${flags} ${src_path}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${src_path} ${headers}
      COMMENT "wincheck ${name}/${src}"
      VERBATIM)
    list(APPEND stamps ${stamp})
  endforeach()
  add_custom_target(${name}_wincheck DEPENDS ${stamps})
  if(TARGET kavro_common)
    add_dependencies(${name}_wincheck kavro_common)
  endif()
  if(NOT TARGET wincheck)
    add_custom_target(wincheck)
  endif()
  add_dependencies(wincheck ${name}_wincheck)
endfunction()
