# The parser tests once more, under the address and undefined-behaviour
# sanitizers (program kavro_parser_sanitized_tests, its CTest cases named
# "Sanitized.<suite>"): the tests of the code that reads outside input
# (API wire format, on-drive metadata, configuration, Opal replies, LED and
# options files, printf ring, command lines) and that code itself are compiled
# again, instrumented, into one program; everything else it needs comes
# uninstrumented from the tree's own libraries. A library's copy of a source
# compiled here is never linked in: every symbol it defines is defined here
# first (which holds as long as that copy is an object of its own, outside the
# library's unity batches). The whole tree instrumented is KAVRO_SANITIZE
# (scripts/test.sh --sanitize-engine).
option(KAVRO_SANITIZED_PARSERS "Build and test the parser tests under the sanitizers in this tree" ON)
if(NOT KAVRO_BUILD_TESTS OR NOT KAVRO_SANITIZED_PARSERS OR KAVRO_SANITIZE
   OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT TARGET kavroctl_app OR NOT TARGET kavro_gpu_emu)
  return()
endif()

set(sp_name kavro_parser_sanitized_tests)
# Test sources, by folder.
set(sp_tests
  server/common/tests/wire_format_test.cpp
  server/common/tests/wire_read_test.cpp
  server/storage/tests/meta_header_test.cpp
  server/storage/tests/kavro_config_test.cpp
  server/sed/tests/opal_response_test.cpp
  server/sed/tests/opal_data_test.cpp
  server/led/tests/led_config_files_test.cpp
  server/led/tests/led_config_check_test.cpp
  server/base/tests/server_config_test.cpp
  server/gpu/tests/printf_ring_test.cpp
  ctl/tests/args_test.cpp
  ctl/tests/parse_int_test.cpp
  ctl/tests/command_tree_test.cpp)
# The code under test, by the library that owns it ("|" between files), each
# compiled with its library's include folders and definitions. The generated
# API code is left out: it is the protobuf compiler's output, and its reading of
# the wire is the protobuf library's, uninstrumented either way.
set(sp_code
  kavro_meta "server/storage/meta_header.cpp"
  kavro_storage "server/storage/kavro_config.cpp|server/storage/config_entries.cpp|\
server/storage/config_limits.cpp|server/storage/config_upgrade.cpp"
  kavro_sed "server/sed/opal_response.cpp|server/sed/opal_data.cpp|server/sed/opal_uid.cpp"
  kavro_led "server/led/src/led_config_files.cpp|server/led/src/led_config_check.cpp"
  kavro_base "server/base/src/server_config.cpp|server/base/src/option_store.cpp"
  kavro_gpu_emu "server/gpu/src/printf_ring.cpp"
  kavroctl_common "ctl/pkg/common/attrs.cpp|ctl/pkg/common/byte_size.cpp|ctl/pkg/common/ids.cpp|\
ctl/pkg/common/parse_int.cpp|ctl/pkg/common/devices.cpp|ctl/pkg/common/fstab.cpp|ctl/pkg/common/utf8_text.cpp"
  kavroctl_cmdline "ctl/internal/cmdline/parser.cpp|ctl/internal/cmdline/help.cpp|ctl/internal/cmdline/command.cpp"
  kavroctl_kvutils "ctl/internal/kvutils/event_text.cpp")

set(sp_sources)
set(sp_owners)
while(sp_code)
  list(POP_FRONT sp_code owner files)
  string(REPLACE "|" ";" files "${files}")
  list(TRANSFORM files PREPEND ${CMAKE_SOURCE_DIR}/)
  list(APPEND sp_sources ${files})
  # Each in an object of its own in the library too, so that the linker never
  # needs the library's object for a neighbour's symbol.
  get_target_property(owner_dir ${owner} SOURCE_DIR)
  set_source_files_properties(${files} DIRECTORY ${owner_dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  list(APPEND sp_owners ${owner})
endwhile()
list(TRANSFORM sp_tests PREPEND ${CMAKE_SOURCE_DIR}/)

add_executable(${sp_name} ${sp_tests} ${sp_sources})
# The owners' include folders and definitions; the test folders' helpers.
foreach(owner ${sp_owners})
  target_include_directories(${sp_name} PRIVATE $<TARGET_PROPERTY:${owner},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${sp_name} PRIVATE $<TARGET_PROPERTY:${owner},COMPILE_DEFINITIONS>)
endforeach()
target_include_directories(${sp_name} PRIVATE
  ${CMAKE_SOURCE_DIR}/server/common/tests ${CMAKE_SOURCE_DIR}/server/storage/tests
  ${CMAKE_SOURCE_DIR}/server/sed/tests ${CMAKE_SOURCE_DIR}/server/led/tests ${CMAKE_SOURCE_DIR}/ctl/tests)
target_link_libraries(${sp_name} PRIVATE
  kavro_common kavro_meta kavro_storage kavro_sed kavro_emu_sed kavro_led kavro_emu_led kavro_emu_driver
  kavro_os kavro_base kavro_base_testing kavro_gpu kavroctl_app ctl_test_record
  kavro_common_testing GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads ZLIB::ZLIB SQLite::SQLite3)
# No optimisation, line tables only: the quickest to build, readable reports.
target_compile_options(${sp_name} PRIVATE ${KAVRO_WARNINGS} ${KAVRO_SANITIZE_FLAGS} -O0 -g1)
target_link_options(${sp_name} PRIVATE -fsanitize=address,undefined)
add_dependencies(${sp_name} kavro_api_headers)
# In unity batches, as the test programs: GoogleTest is parsed once a batch.
set_target_properties(${sp_name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                             UNITY_BUILD_BATCH_SIZE ${KAVRO_UNITY_BATCH})
target_compile_options(${sp_name} PRIVATE -Wno-subobject-linkage)
# A CTest case a test suite, each a process of its own: the leak check at
# exit costs about a second a process, too much for a process a test, and the
# configuration's singleton tests need a process without earlier tests.
set(sp_suites)
foreach(src ${sp_tests})
  file(STRINGS ${src} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\([A-Za-z0-9_]+,")
  foreach(line ${lines})
    string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${line}")
    list(APPEND sp_suites ${suite})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES sp_suites)
foreach(suite ${sp_suites})
  # Parameterised suites run as <instantiation>/<suite>.<test>/<param>.
  add_test(NAME Sanitized.${suite} COMMAND ${sp_name} --gtest_filter=${suite}.*:*/${suite}.*)
  set_tests_properties(Sanitized.${suite} PROPERTIES TIMEOUT 300 LABELS sanitized)
endforeach()
