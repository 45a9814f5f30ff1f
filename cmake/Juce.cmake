# JUCE device layer (core, events, audio basics, audio devices) as one static
# library. The module sources come from Debian's juce-modules-source-data;
# JACK is reached through its headers only (JUCE loads libjack at run time).

set(JUCE_MODULES_DIR "/usr/share/juce/modules" CACHE PATH "Folder holding the JUCE modules")
if(NOT EXISTS "${JUCE_MODULES_DIR}/juce_audio_devices/juce_audio_devices.cpp")
  message(FATAL_ERROR "JUCE modules not found in ${JUCE_MODULES_DIR}: run scripts/install-deps.sh")
endif()

find_package(ZLIB REQUIRED)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
find_path(JACK_INCLUDE_DIR jack/jack.h REQUIRED)

add_library(corvjuce STATIC
  ${JUCE_MODULES_DIR}/juce_core/juce_core.cpp
  ${JUCE_MODULES_DIR}/juce_events/juce_events.cpp
  ${JUCE_MODULES_DIR}/juce_audio_basics/juce_audio_basics.cpp
  ${JUCE_MODULES_DIR}/juce_audio_devices/juce_audio_devices.cpp)

# SYSTEM keeps JUCE's own warnings out of every file that includes it.
target_include_directories(corvjuce SYSTEM PUBLIC ${JUCE_MODULES_DIR} ${JACK_INCLUDE_DIR})
target_compile_definitions(corvjuce PUBLIC
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_STANDALONE_APPLICATION=1
  JUCE_ALSA=1
  JUCE_JACK=1
  JUCE_USE_CURL=0
  JUCE_WEB_BROWSER=0
  JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_MODAL_LOOPS_PERMITTED=0
  JUCE_MODULE_AVAILABLE_juce_core=1
  JUCE_MODULE_AVAILABLE_juce_events=1
  JUCE_MODULE_AVAILABLE_juce_audio_basics=1
  JUCE_MODULE_AVAILABLE_juce_audio_devices=1)
# The JACK driver names its client after the server's application name
# (src/devices/JackClientName.cpp, in the host library, which comes after
# this one on the link line only for that).
target_compile_definitions(corvjuce PRIVATE "JUCE_JACK_CLIENT_NAME=::cv_jack_client_name()")
target_compile_options(corvjuce PRIVATE -include ${CMAKE_SOURCE_DIR}/src/devices/JackClientName.h)
target_link_libraries(corvjuce PUBLIC "$<LINK_ONLY:corvhost>")
set_property(TARGET corvjuce PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
# Device set-up is not a hot path: a light optimisation level keeps this
# library quick to build on small CI machines.
target_compile_options(corvjuce PRIVATE -w -O1)
# Sanitizer reports name JUCE's frames only when it keeps frame pointers:
# without them a suppression could not name the JUCE function at the top.
# Every build keeps them, so that the objects are the same in each build
# folder and ccache makes them once.
target_compile_options(corvjuce PRIVATE -fno-omit-frame-pointer)
target_link_libraries(corvjuce PUBLIC PkgConfig::ALSA ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS} rt)

# The host library holds the device callback and device services.
target_link_libraries(corvhost PUBLIC corvjuce)

# The PipeWire device type: PipeWire's headers only, the library is loaded at
# run time. Its own object library keeps those headers off every other file.
pkg_check_modules(PIPEWIRE REQUIRED libpipewire-0.3)
file(GLOB CORV_PIPEWIRE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/devices/pipewire/*.cpp)
add_library(corvpw OBJECT ${CORV_PIPEWIRE_SOURCES})
target_include_directories(corvpw SYSTEM PUBLIC ${PIPEWIRE_INCLUDE_DIRS})
target_include_directories(corvpw PRIVATE ${CMAKE_SOURCE_DIR}/src)
# The usage requirements of the host library, without a link edge: the
# objects become part of that library.
target_include_directories(corvpw SYSTEM PRIVATE $<TARGET_PROPERTY:corvjuce,INTERFACE_INCLUDE_DIRECTORIES>)
target_include_directories(corvpw PRIVATE $<TARGET_PROPERTY:qxsynth,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(corvpw PRIVATE $<TARGET_PROPERTY:corvjuce,INTERFACE_COMPILE_DEFINITIONS>
  $<TARGET_PROPERTY:qxsynth,INTERFACE_COMPILE_DEFINITIONS>)
target_compile_options(corvpw PRIVATE ${CORV_SANITIZE_FLAGS})
target_sources(corvhost PRIVATE $<TARGET_OBJECTS:corvpw>)
