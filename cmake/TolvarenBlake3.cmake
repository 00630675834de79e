# BLAKE3 as a static library built from the official C sources that Debian's
# librust-blake3-dev installs; nothing of it is copied into this repository.
# The version folder is found by a glob so that a package update needs no edit.
file(GLOB _tolvaren_blake3_candidates LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT _tolvaren_blake3_candidates COMPARE NATURAL ORDER DESCENDING)
set(TOLVAREN_BLAKE3_DIR "")
foreach(_dir IN LISTS _tolvaren_blake3_candidates)
  if(EXISTS "${_dir}/blake3.h" AND EXISTS "${_dir}/blake3_dispatch.c")
    set(TOLVAREN_BLAKE3_DIR "${_dir}")
    break()
  endif()
endforeach()
if(NOT TOLVAREN_BLAKE3_DIR)
  message(FATAL_ERROR "BLAKE3 C sources not found under /usr/share/cargo/registry/blake3-*/c "
                      "(install the Debian package librust-blake3-dev)")
endif()
message(STATUS "BLAKE3 C sources: ${TOLVAREN_BLAKE3_DIR}")

set(_blake3_sources
  "${TOLVAREN_BLAKE3_DIR}/blake3.c"
  "${TOLVAREN_BLAKE3_DIR}/blake3_dispatch.c"
  "${TOLVAREN_BLAKE3_DIR}/blake3_portable.c")
set(_blake3_definitions "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  # The hand-written x86-64 kernels; blake3_dispatch.c picks one at run time.
  foreach(_kernel sse2 sse41 avx2 avx512)
    list(APPEND _blake3_sources "${TOLVAREN_BLAKE3_DIR}/blake3_${_kernel}_x86-64_unix.S")
  endforeach()
else()
  list(APPEND _blake3_definitions BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()

add_library(tolvaren_blake3 STATIC ${_blake3_sources})
add_library(tolvaren::blake3 ALIAS tolvaren_blake3)
set_target_properties(tolvaren_blake3 PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(tolvaren_blake3 PRIVATE ${_blake3_definitions})
# Third-party code: built as its authors ship it, outside our warning set.
target_include_directories(tolvaren_blake3 SYSTEM PUBLIC "${TOLVAREN_BLAKE3_DIR}")
