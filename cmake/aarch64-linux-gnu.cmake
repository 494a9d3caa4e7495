# Cross-builds for 64-bit ARM (a Raspberry Pi on a 64-bit Debian) with Debian's
# cross compiler and the arm64 -dev packages installed beside this machine's
# own (multiarch): their headers share /usr/include, their libraries and .pc
# files lie in the aarch64-linux-gnu folders. scripts/build-arm64 uses it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config must see the arm64 libraries only, never this machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# The Debian package's architecture: dpkg would name this machine's.
set(TOLVANE_DEB_ARCHITECTURE arm64)
