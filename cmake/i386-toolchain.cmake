# 32-bit x86 build on a 64-bit Debian host: the multilib compiler with -m32
# against the i386 libraries of Multi-Arch. The programs run through qemu's
# user-mode emulator (ctest and test discovery use it by themselves).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# SSE2 arithmetic, not x87: single-precision results must round as they do
# in the 64-bit build.
set(CMAKE_C_FLAGS_INIT "-m32 -march=i686 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -march=i686 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-i386)

# Debian's libgtest-dev holds 64-bit libraries only: build GoogleTest from
# its sources with this compiler.
set(CORV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, built with the project")
