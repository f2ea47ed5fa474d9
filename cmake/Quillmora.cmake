# Shared compile settings and the helper that turns one subsystem folder into one library.

add_library(quillmora_settings INTERFACE)
target_compile_features(quillmora_settings INTERFACE cxx_std_20)
target_include_directories(quillmora_settings INTERFACE ${PROJECT_SOURCE_DIR})
# No multiply-add fusing: arrangements and seeded choirs must come out bit for bit the same on every platform.
target_compile_options(quillmora_settings INTERFACE -Wall -Wextra -Wno-unused-parameter -ffp-contract=off)

if(QUILLMORA_SANITIZE OR QUILLMORA_FUZZ)
  # GCC's "undefined" group leaves out float-to-integer overflow; name it so both compilers check it.
  set(_san -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(quillmora_settings INTERFACE ${_san})
  target_link_options(quillmora_settings INTERFACE ${_san})
endif()

# Fuzzing instruments every library for coverage; only the fuzz programs link libFuzzer itself, so the
# ordinary tests of the same build still run as they are.
if(QUILLMORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUILLMORA_FUZZ needs clang (libFuzzer); configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  target_compile_options(quillmora_settings INTERFACE -fsanitize=fuzzer-no-link)
endif()

if(QUILLMORA_TSAN)
  if(QUILLMORA_SANITIZE)
    message(FATAL_ERROR "QUILLMORA_TSAN and QUILLMORA_SANITIZE cannot be combined")
  endif()
  set(_tsan -fsanitize=thread -fno-omit-frame-pointer)
  target_compile_options(quillmora_settings INTERFACE ${_tsan})
  target_link_options(quillmora_settings INTERFACE ${_tsan})
endif()

find_package(Threads REQUIRED)

# quillmora_library(<target> <folder> [deps...]): every .cpp directly in <folder> becomes one static library;
# a folder of headers only becomes an interface library.
function(quillmora_library target folder)
  file(GLOB _sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  if(_sources)
    add_library(${target} STATIC ${_sources})
    target_link_libraries(${target} PUBLIC quillmora_settings Threads::Threads ${ARGN})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE quillmora_settings Threads::Threads ${ARGN})
  endif()
endfunction()
