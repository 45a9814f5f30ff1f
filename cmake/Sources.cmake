# Libraries are collected by folder so that a new source file needs no edit here.

# The shared segment's layout, which the synthesis core and the engine host
# both read; it depends on neither.
file(GLOB CORVLAYOUT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/layout/*.cpp)
add_library(corvlayout STATIC ${CORVLAYOUT_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(corvlayout PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(corvlayout PUBLIC ${CORV_SANITIZE_FLAGS})

# Synthesis core, command set and unit families.
file(GLOB_RECURSE QXSYNTH_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/synth/*.cpp)
add_library(qxsynth STATIC ${QXSYNTH_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
# Includes name their folder from src/; only the unit families' public
# headers are found by their bare names.
target_include_directories(qxsynth PUBLIC
  ${CMAKE_SOURCE_DIR}/src/synth/include
  ${CMAKE_SOURCE_DIR}/src)
# Only the version reply carries the revision: a definition on the whole
# library would change every object's command line at each commit, and
# ccache would then rebuild the tree.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/synth/server/QX_InfoCommands.cpp
  PROPERTIES COMPILE_DEFINITIONS CORV_GIT_REV="${CORV_GIT_REV}")
# It links no host library: what it calls of the host is declared in its own
# headers and defined by the host (corvhost_core_side below).
target_link_libraries(qxsynth PUBLIC corvlayout Threads::Threads ${CMAKE_DL_LIBS} rt)
target_compile_options(qxsynth PUBLIC ${CORV_SANITIZE_FLAGS})

find_package(PkgConfig REQUIRED)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
target_link_libraries(qxsynth PUBLIC PkgConfig::SNDFILE)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
target_link_libraries(qxsynth PUBLIC PkgConfig::FFTW3F)

# I/O library behind the flat C interface.
file(GLOB_RECURSE CVIO_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/iolib/*.cpp)
add_library(cvio STATIC ${CVIO_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(cvio PUBLIC ${CMAKE_SOURCE_DIR}/iolib)
target_link_libraries(cvio PUBLIC Threads::Threads)
# The MIDI service talks to the ALSA sequencer.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CVIO_ALSA REQUIRED IMPORTED_TARGET alsa)
target_link_libraries(cvio PUBLIC PkgConfig::CVIO_ALSA)
# The gamepad service's game-controller layer.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
target_link_libraries(cvio PRIVATE PkgConfig::SDL2)
target_compile_options(cvio PUBLIC ${CORV_SANITIZE_FLAGS})

# Engine host: everything under src/ outside the synthesis core and the segment
# layout, but the program's main.
file(GLOB_RECURSE CORVHOST_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(FILTER CORVHOST_SOURCES EXCLUDE REGEX "/src/(synth|layout)/")
list(FILTER CORVHOST_SOURCES EXCLUDE REGEX "/src/app/main\\.cpp$")
# Built with PipeWire's headers in their own object library (Juce.cmake).
list(FILTER CORVHOST_SOURCES EXCLUDE REGEX "/src/devices/pipewire/")
# The host's side of the core's narrow headers (synth/server/QX_HostMemory.h,
# QX_HostBuffers.h, synth/include/LinkAccess.h), the folder coreside/: the
# core does not link the host and comes after it on a link line, so these
# reach every program that links the host as objects of their own, which the
# linker keeps whole whatever else of the host the program draws from the
# archive.
file(GLOB CORVHOST_CORE_SIDE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/coreside/*.cpp)
list(REMOVE_ITEM CORVHOST_SOURCES ${CORVHOST_CORE_SIDE})
add_library(corvhost STATIC ${CORVHOST_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(corvhost PUBLIC ${CMAKE_SOURCE_DIR}/src)
# The server's version is the project's: a header of its own, which only
# the files that name the version include, and which is written again only
# when the version changes.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/CorvantineVersion.h @ONLY CONTENT
  "// Written by CMake from the project's version.\n#pragma once\n\n\
inline constexpr const char* kCorvantineVersion = \"@PROJECT_VERSION@\";\n\
// Without the patch number, as the status line gives it.\n\
inline constexpr const char* kCorvantineMajorMinor = \"@PROJECT_VERSION_MAJOR@.@PROJECT_VERSION_MINOR@\";\n")
target_include_directories(corvhost PUBLIC ${CMAKE_BINARY_DIR}/generated)
# Ableton Link as Debian installs it; the host's own interface scan is found
# before the library's (include folder searched first).
find_package(AbletonLink CONFIG REQUIRED)
target_include_directories(corvhost BEFORE PUBLIC ${CMAKE_SOURCE_DIR}/src/clock/linkhost/include)
target_link_libraries(corvhost PUBLIC Ableton::Link)
add_library(corvhost_core_side OBJECT ${CORVHOST_CORE_SIDE})
target_include_directories(corvhost_core_side BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/src/clock/linkhost/include)
# Usage requirements only: an object library has no link step.
target_link_libraries(corvhost_core_side PRIVATE qxsynth Ableton::Link)
target_link_libraries(corvhost PUBLIC $<TARGET_OBJECTS:corvhost_core_side>)
# Link's 64-bit atomics need libatomic on 32-bit x86.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_link_libraries(corvhost PUBLIC atomic)
endif()
target_link_libraries(corvhost PUBLIC corvlayout qxsynth cvio)
# oscpack builds the host side's OSC notices (headers as <oscpack/osc/...>).
target_link_libraries(corvhost PUBLIC oscpack)

if(EXISTS ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
  add_executable(corvantine ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
  target_link_libraries(corvantine PRIVATE corvhost)
  # Each headless block follows a sleep and finds its code cold, so its
  # functions are laid out side by side: a few pages instead of two dozen.
  # scripts/idle-block-order.sh writes the list; a name it no longer finds
  # is passed over.
  if(CORV_LLD)
    target_link_options(corvantine PRIVATE
      -Wl,--symbol-ordering-file=${CMAKE_SOURCE_DIR}/cmake/idle-block.order -Wl,--no-warn-symbol-ordering)
    set_property(TARGET corvantine APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/idle-block.order)
  endif()
endif()

include(${CMAKE_SOURCE_DIR}/cmake/Juce.cmake)

# The judge's openers are the only way a client's sound file is opened: the
# server's own files cannot name libsndfile's open by path, in any target
# linked into it (scripts/check-file-opens.py holds every one to this).
foreach(target corvlayout qxsynth cvio corvhost corvhost_core_side corvpw corvantine)
  if(TARGET ${target})
    target_compile_options(${target} PRIVATE -include ${CMAKE_SOURCE_DIR}/cmake/NoSoundFileOpenByName.h)
  endif()
endforeach()

# A cold build compiles the heavy host headers (JUCE, asio, Link) once per
# batch of files instead of once per file: about a quarter of the compile
# time. Every library's sources are kept free of file-local names that
# another file of the same library defines too, so any batching works.
option(CORV_UNITY_BUILD "Compile the libraries' sources in unity batches" ON)
set(CORV_UNITY_BATCH 8 CACHE STRING "Source files per unity batch of a library")
if(CORV_UNITY_BUILD)
  set_target_properties(qxsynth cvio corvhost corvhost_core_side corvpw PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${CORV_UNITY_BATCH})
  # A file's own types that hold anonymous-namespace members are "included"
  # into the batch, which GCC mistakes for a header's types.
  foreach(lib qxsynth cvio corvhost corvhost_core_side corvpw)
    target_compile_options(${lib} PRIVATE -Wno-subobject-linkage)
  endforeach()
  include(${CMAKE_SOURCE_DIR}/cmake/UnityAlone.cmake)
  corv_keep_alone_files(${QXSYNTH_SOURCES} ${CVIO_SOURCES} ${CORVHOST_SOURCES} ${CORVHOST_CORE_SIDE}
    ${CORV_PIPEWIRE_SOURCES})
endif()
