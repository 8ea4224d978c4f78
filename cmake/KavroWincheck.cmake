# The Windows honesty check (target `wincheck`, part of the default build):
# every product source under server/ and ctl/ also compiles as Windows code,
# against the real Windows headers (mingw-w64, syntax only) and with our
# warnings. Sources are found through the targets that own them, so each is
# checked with its own target's definitions and include folders, less the
# emulated host's: a product source that reaches into emu/ fails here.
#
# Not checked: tests and test helpers (tests/, testing/), and the sources below,
# which are Linux-only by design. Keep this list short.
set(KAVRO_LINUX_ONLY_SOURCES
  # GPU program units: nvcc or emulated-GPU code, never host code of Windows.
  "server/gpu/program/.*\\.cu"
  # Emulation glue: the emulated BMC in place of the WMI IPMI provider.
  "server/led/src/ipmi_provider_emu\\.cpp"
  # Linux forms of concerns that Windows does with CryptoAPI and data
  # protection (opal_pwd_hash_win32.cpp, sed_key_store_win.cpp).
  "server/sed/opal_pwd_hash_openssl\\.cpp"
  "server/storage/host_key_protector\\.cpp")

set(KAVRO_WINCHECK_SKIPPED ${CMAKE_BINARY_DIR}/wincheck_skipped.txt)
file(REMOVE ${KAVRO_WINCHECK_SKIPPED})
find_program(KAVRO_MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(NOT KAVRO_WINCHECK OR NOT KAVRO_MINGW_CXX OR WIN32)
  if(WIN32)
    set(reason "skipped, this is a Windows build")
  elseif(NOT KAVRO_WINCHECK)
    set(reason "skipped, KAVRO_WINCHECK is OFF")
  else()
    set(reason "skipped, no x86_64-w64-mingw32-g++-posix (package mingw-w64)")
  endif()
  file(WRITE ${KAVRO_WINCHECK_SKIPPED} "${reason}\n")
  message(STATUS "Windows check: ${reason}")
  return()
endif()

# GPU host sources are checked as the CUDA back end, the one Windows builds.
find_path(KAVRO_CUDA_INCLUDE_DIR cuda_runtime.h
  HINTS ${CUDAToolkit_INCLUDE_DIRS} $ENV{CUDA_PATH}/include /usr/local/cuda/include)

# Only the portable third-party headers are visible besides our own folders.
set(wc_dir ${CMAKE_BINARY_DIR}/wincheck)
set(wc_inc ${wc_dir}/include)
file(MAKE_DIRECTORY ${wc_inc})
foreach(lib google grpcpp grpc grpc++ absl spdlog fmt yaml-cpp nlohmann sqlite3.h zlib.h zconf.h)
  if(EXISTS /usr/include/${lib} AND NOT EXISTS ${wc_inc}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${wc_inc}/${lib} SYMBOLIC)
  endif()
endforeach()

set(wc_flags -std=c++20 -fsyntax-only ${KAVRO_WARNINGS} -DUNICODE -D_UNICODE)

# The generated API headers and the logger cost seconds per source; they are
# parsed once, into a precompiled header that every check includes first. No
# header in it may bring in the Windows headers (gRPC's do), or their macros
# would reach sources that never see them on Windows.
# Because of that first include, the Windows macros that collide with names in
# the API header are mended in the platform header (kavro/os/win.h), never left
# to the order of includes.
set(wc_pch ${wc_dir}/wincheck_pch.h)
file(WRITE ${wc_pch}.in "#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include \"kavroapi.pb.h\"
#include \"kavroapiv2.pb.h\"
#include <spdlog/spdlog.h>
")
configure_file(${wc_pch}.in ${wc_pch} COPYONLY)
# Built with the definitions of the logger and its formatter, and every check
# gets them too: the header is included into sources that never use the logger,
# and without them the logger is header-only, whose Windows form brings in
# <windows.h> (GetMessage would become GetMessageW in the API code).
set(spdlog_defs)
foreach(lib spdlog::spdlog fmt::fmt)
  get_target_property(lib_defs ${lib} INTERFACE_COMPILE_DEFINITIONS)
  if(lib_defs)
    list(APPEND spdlog_defs ${lib_defs})
  endif()
endforeach()
list(TRANSFORM spdlog_defs PREPEND -D)
set(gen_dir ${CMAKE_BINARY_DIR}/server/common/gen)
add_custom_command(OUTPUT ${wc_pch}.gch
  COMMAND ${KAVRO_MINGW_CXX} -std=c++20 ${KAVRO_WARNINGS} -DUNICODE -D_UNICODE ${spdlog_defs}
          -I${gen_dir} -I${wc_inc} -x c++-header ${wc_pch} -o ${wc_pch}.gch
  DEPENDS ${wc_pch} ${gen_dir}/kavroapi.pb.h ${gen_dir}/kavroapiv2.pb.h
  COMMENT "wincheck: precompiled header"
  VERBATIM)

# Every target of the tree (only sources under server/ and ctl/ are checked).
function(kavro_wincheck_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kavro_wincheck_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
kavro_wincheck_targets(${CMAKE_SOURCE_DIR} wc_targets)

file(GLOB_RECURSE wc_headers CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/server/*.h ${CMAKE_SOURCE_DIR}/ctl/*.h)
string(REPLACE "." "\\." src_re "${CMAKE_SOURCE_DIR}")
set(emu_include_re "^(${src_re}/emu/|/usr/include)")
# Sources are checked in batches, a batch per target and up to
# KAVRO_WINCHECK_BATCH sources: one mingw run parses the Windows, gRPC and
# standard headers once for the whole batch (they cost most of a source's check).
set(KAVRO_WINCHECK_BATCH 24 CACHE STRING "Sources in one batch of the Windows check")
set(stamps)
set(seen)
set(wc_count 0)
set(gpu_skipped 0)
foreach(tgt ${wc_targets})
  get_target_property(type ${tgt} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
    continue()
  endif()
  get_target_property(sources ${tgt} SOURCES)
  get_target_property(tgt_dir ${tgt} SOURCE_DIR)
  get_target_property(as_cuda ${tgt} KAVRO_WINCHECK_AS_CUDA)
  set(extra)
  set(exclude_re "${emu_include_re}")
  if(as_cuda)
    if(NOT KAVRO_CUDA_INCLUDE_DIR)
      set(gpu_skipped 1)
      continue()
    endif()
    set(extra -DKAVRO_GPU_CUDA=1 -isystem ${KAVRO_CUDA_INCLUDE_DIR})
    set(exclude_re "^(${src_re}/emu/|/usr/include|/usr/local/cuda|${KAVRO_CUDA_INCLUDE_DIR})")
  endif()
  set(incs "$<FILTER:$<TARGET_PROPERTY:${tgt},INCLUDE_DIRECTORIES>,EXCLUDE,${exclude_re}>")
  set(defs "$<TARGET_PROPERTY:${tgt},COMPILE_DEFINITIONS>")
  set(checked)
  foreach(src ${sources})
    if(src MATCHES "\\$<" OR NOT src MATCHES "\\.(cpp|cc)$")
      continue()
    endif()
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${tgt_dir})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
    if(NOT rel MATCHES "^(server|ctl)/" OR rel MATCHES "(^|/)(tests|testing)/" OR path IN_LIST seen)
      continue()
    endif()
    set(linux_only FALSE)
    foreach(re ${KAVRO_LINUX_ONLY_SOURCES})
      if(rel MATCHES "^${re}$")
        set(linux_only TRUE)
      endif()
    endforeach()
    if(linux_only)
      continue()
    endif()
    list(APPEND seen ${path})
    list(APPEND checked ${path})
  endforeach()
  list(LENGTH checked n)
  math(EXPR wc_count "${wc_count} + ${n}")
  set(batch_no 0)
  while(checked)
    list(LENGTH checked n)
    if(n GREATER KAVRO_WINCHECK_BATCH)
      list(SUBLIST checked 0 ${KAVRO_WINCHECK_BATCH} batch)
      list(SUBLIST checked ${KAVRO_WINCHECK_BATCH} -1 checked)
    else()
      set(batch ${checked})
      set(checked)
    endif()
    set(batch_src ${wc_dir}/${tgt}_${batch_no}.cpp)
    set(text "// Windows check of target ${tgt}, batch ${batch_no}\n")
    set(names)
    foreach(path ${batch})
      string(APPEND text "#include \"${path}\"\n")
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
      list(APPEND names ${rel})
    endforeach()
    # Rewritten only when it changes, so a configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${batch_src} CONTENT "${text}" @ONLY)
    list(JOIN names " " names)
    set(stamp ${batch_src}.ok)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${KAVRO_MINGW_CXX} ${wc_flags} ${spdlog_defs} -include ${wc_pch} "$<$<BOOL:${defs}>:-D$<JOIN:${defs},;-D>>"
              ${extra} "$<$<BOOL:${incs}>:-I$<JOIN:${incs},;-I>>" -I${gen_dir} -I${wc_inc} ${batch_src}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${batch} ${batch_src} ${wc_pch}.gch ${wc_headers}
      COMMENT "wincheck ${names}"
      COMMAND_EXPAND_LISTS
      VERBATIM)
    list(APPEND stamps ${stamp})
    math(EXPR batch_no "${batch_no} + 1")
  endwhile()
endforeach()
if(gpu_skipped)
  file(APPEND ${KAVRO_WINCHECK_SKIPPED} "GPU host sources skipped: no CUDA headers (cuda_runtime.h) found\n")
  message(STATUS "Windows check: GPU host sources skipped, no CUDA headers found")
endif()

list(LENGTH stamps wc_batches)
message(STATUS "Windows check: ${wc_count} sources in ${wc_batches} batches")
add_custom_target(wincheck ALL DEPENDS ${stamps})
add_dependencies(wincheck kavro_api_headers)
