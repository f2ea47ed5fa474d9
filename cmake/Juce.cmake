# The JUCE modules are compiled once into one static library that every JUCE user links.
find_package(JUCE CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
# Debian's JUCE leaves out its bundled codecs; the system ones stand in.
pkg_check_modules(QUILLMORA_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisfile vorbisenc ogg libpng libjpeg zlib)

add_library(quillmora_juce STATIC)
target_link_libraries(quillmora_juce
  PRIVATE
    juce::juce_core juce::juce_events juce::juce_data_structures juce::juce_graphics
    juce::juce_gui_basics juce::juce_gui_extra juce::juce_audio_basics juce::juce_audio_devices
    juce::juce_audio_formats juce::juce_audio_processors juce::juce_audio_utils
  PUBLIC
    juce::juce_recommended_config_flags juce::juce_recommended_lto_flags
    PkgConfig::QUILLMORA_CODECS)
target_compile_definitions(quillmora_juce
  PUBLIC
    JUCE_WEB_BROWSER=0 JUCE_USE_CURL=0 JUCE_JACK=1 JUCE_DISPLAY_SPLASH_SCREEN=0
  INTERFACE
    $<TARGET_PROPERTY:quillmora_juce,COMPILE_DEFINITIONS>)
target_include_directories(quillmora_juce INTERFACE $<TARGET_PROPERTY:quillmora_juce,INCLUDE_DIRECTORIES>)
set_target_properties(quillmora_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
