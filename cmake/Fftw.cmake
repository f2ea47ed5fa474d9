# The studio's spectra (mel spectra and voice shaping) transform on Debian's FFTW3 in single precision
# (libfftw3-dev), behind studio/SpectrumFft.h; the real-time analysis keeps the project's own transform.
find_library(QUILLMORA_FFTW3F NAMES fftw3f)
find_path(QUILLMORA_FFTW3_INCLUDE fftw3.h)
if(NOT QUILLMORA_FFTW3F OR NOT QUILLMORA_FFTW3_INCLUDE)
  message(FATAL_ERROR "FFTW3 not found: install libfftw3-dev (scripts/setup.sh)")
endif()

add_library(quillmora_fftw INTERFACE)
target_link_libraries(quillmora_fftw INTERFACE ${QUILLMORA_FFTW3F})
target_include_directories(quillmora_fftw SYSTEM INTERFACE ${QUILLMORA_FFTW3_INCLUDE})
