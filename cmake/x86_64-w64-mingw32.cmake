# Cross-builds for 64-bit Windows with Debian's MinGW-w64 compiler in its
# "posix" flavour, whose libstdc++ has std::thread and std::mutex (through
# winpthreads). Everything is linked statically, the C++ runtime included, so
# the program needs no DLL beyond Windows' own. The libraries that Debian has
# no Windows package for (SDL2, libmpg123, ICU) are built by
# scripts/build-windows into a folder that it names in TOLVANE_WINDOWS_LIBS.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Headers and libraries come from the MinGW tree (zlib's too) and the folder
# of built libraries, never from this machine's own; programs (pkg-config,
# wine) from here.
set(TOLVANE_WINDOWS_LIBS "" CACHE PATH "The folder of the libraries that scripts/build-windows built")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVANE_WINDOWS_LIBS)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TOLVANE_WINDOWS_LIBS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: an import library (libz.dll.a) would make the program
# need a DLL beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# pkg-config must see the Windows libraries only, never this machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/x86_64-w64-mingw32/lib/pkgconfig)
if(TOLVANE_WINDOWS_LIBS)
  set(ENV{PKG_CONFIG_LIBDIR} ${TOLVANE_WINDOWS_LIBS}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR})
endif()
