# The studio's matrix products run on Debian's OpenBLAS in its pthread build (libopenblas-pthread-dev), held
# to one thread per call by studio/Blas.cpp: the render already spreads its work over many threads, and this
# build, unlike the serial one, stays correct when many threads call it at once. It is found in its own
# folder and linked by full path, so the system's switchable libblas never stands in for it.
set(_blas_arch_dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
find_library(QUILLMORA_OPENBLAS NAMES openblas PATHS ${_blas_arch_dir}/openblas-pthread NO_DEFAULT_PATH)
find_path(QUILLMORA_OPENBLAS_INCLUDE cblas.h
  PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread NO_DEFAULT_PATH)
if(NOT QUILLMORA_OPENBLAS OR NOT QUILLMORA_OPENBLAS_INCLUDE)
  message(FATAL_ERROR "OpenBLAS not found: install libopenblas-pthread-dev (scripts/setup.sh)")
endif()

add_library(quillmora_blas INTERFACE)
target_link_libraries(quillmora_blas INTERFACE ${QUILLMORA_OPENBLAS})
target_include_directories(quillmora_blas SYSTEM INTERFACE ${QUILLMORA_OPENBLAS_INCLUDE})
