# Cross-building for 64-bit Windows with Debian's MinGW-w64 toolchain (GCC 12,
# posix threads: std::thread and std::jthread work).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VT_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VT_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VT_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VT_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The dependencies cross-built by scripts/build-windows-deps, one prefix each
# under build/deps-windows/<name>-<version>/, and MinGW's own sysroot.
get_filename_component(VT_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(VT_WINDOWS_DEPS ${VT_SOURCE_ROOT}/build/deps-windows CACHE PATH "Cross-built Windows dependencies")
file(GLOB VT_WINDOWS_DEP_PREFIXES LIST_DIRECTORIES true ${VT_WINDOWS_DEPS}/*-*)
list(FILTER VT_WINDOWS_DEP_PREFIXES EXCLUDE REGEX "/src$")
set(CMAKE_FIND_ROOT_PATH /usr/${VT_MINGW_TRIPLE} ${VT_WINDOWS_DEP_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the cross-built prefixes' .pc files, never the host's.
set(vt_pc_dirs "")
foreach(p IN LISTS VT_WINDOWS_DEP_PREFIXES)
  list(APPEND vt_pc_dirs ${p}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" vt_pc_dirs "${vt_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${vt_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs carry the GCC runtime, libstdc++ and winpthreads inside them, so the
# folder a user copies needs only the DLLs of FFmpeg and SDL2 beside the .exe.
# In C++23 std::type_info::operator== is inline in the headers while the static
# libstdc++ of this GCC 12 still defines it out of line (GCC bug 110572): the
# two are the same function, so the linker may take either. Our own code's
# duplicates are caught by the Linux build's linker.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# Links go to lld where the machine has it (cmake/mingw-link-lld says why).
find_program(VT_MINGW_LLD ld.lld)
if(VT_MINGW_LLD)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -wrapper ${VT_SOURCE_ROOT}/cmake/mingw-link-lld")
endif()

# Test programs run under Wine (scripts/wine-run starts them in the prefix of
# the current test run).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VT_SOURCE_ROOT}/scripts/wine-run)
endif()
