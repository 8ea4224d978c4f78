# The CUDA language for the cuda back end: always with KAVRO_GPU=cuda, and in
# an emu tree for the CUDA variant of kavro_server (KAVRO_CUDA_VARIANT).
include(CheckLanguage)
if(NOT KAVRO_GPU STREQUAL "cuda" AND NOT KAVRO_CUDA_VARIANT STREQUAL "OFF")
  if(NOT CMAKE_CUDA_COMPILER AND NOT DEFINED ENV{CUDACXX})
    find_program(KAVRO_NVCC nvcc HINTS /usr/local/cuda/bin)
    if(KAVRO_NVCC)
      set(CMAKE_CUDA_COMPILER ${KAVRO_NVCC})
    endif()
  endif()
  check_language(CUDA)
  if(CMAKE_CUDA_COMPILER)
    set(KAVRO_CUDA_VARIANT ON)
  elseif(KAVRO_CUDA_VARIANT STREQUAL "ON")
    message(FATAL_ERROR "KAVRO_CUDA_VARIANT=ON, but no CUDA compiler was found")
  else()
    set(KAVRO_CUDA_VARIANT OFF)
    message(STATUS "CUDA variant of kavro_server: skipped, no nvcc on PATH or in /usr/local/cuda/bin")
  endif()
endif()
if(KAVRO_GPU STREQUAL "cuda" OR KAVRO_CUDA_VARIANT)
  enable_language(CUDA)
  # This CMake does not know nvcc 13's C++20 dialect flag; the program needs it.
  set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION "-std=c++20")
  set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION "-std=c++20")
  # Global: the service programs of other folders link the runtime through the
  # GPU program.
  find_package(CUDAToolkit REQUIRED GLOBAL)
endif()
