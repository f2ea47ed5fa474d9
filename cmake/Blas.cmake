# The studio's matrix products run on Debian's single-threaded OpenBLAS (libopenblas-serial-dev): the render
# already spreads its work over many threads, so the library must never start threads of its own. It is found
# in its own folder and linked by full path, so the system's switchable libblas never stands in for it.
set(_blas_arch_dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
find_library(QUILLMORA_OPENBLAS_SERIAL NAMES openblas PATHS ${_blas_arch_dir}/openblas-serial NO_DEFAULT_PATH)
find_path(QUILLMORA_OPENBLAS_SERIAL_INCLUDE cblas.h
  PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial NO_DEFAULT_PATH)
if(NOT QUILLMORA_OPENBLAS_SERIAL OR NOT QUILLMORA_OPENBLAS_SERIAL_INCLUDE)
  message(FATAL_ERROR "Serial OpenBLAS not found: install libopenblas-serial-dev (scripts/setup.sh)")
endif()

add_library(quillmora_blas INTERFACE)
target_link_libraries(quillmora_blas INTERFACE ${QUILLMORA_OPENBLAS_SERIAL})
target_include_directories(quillmora_blas SYSTEM INTERFACE ${QUILLMORA_OPENBLAS_SERIAL_INCLUDE})
