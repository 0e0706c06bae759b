# Third-party libraries of the Windows build: MinGW's sysroot and the prefixes
# that scripts/build-windows-deps cross-built under build/deps-windows/ (the
# toolchain file puts them on CMake's and pkg-config's search paths).
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Each prefix is a link into the machine's cache of built dependencies, and
# what CMake finds in a prefix stays in its cache. When a dependency is built
# again (another version, or another way), its link changes: the configure
# step runs again (the links' folder changed) and what was found behind the
# old links is looked up again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VT_WINDOWS_DEPS})
set(vt_dep_builds "")
foreach(p IN LISTS VT_WINDOWS_DEP_PREFIXES)
  file(REAL_PATH ${p} real)
  list(APPEND vt_dep_builds ${real})
endforeach()
if(DEFINED VT_WINDOWS_DEP_BUILDS AND NOT "${vt_dep_builds}" STREQUAL "${VT_WINDOWS_DEP_BUILDS}")
  message(STATUS "Windows dependencies were built again: looking them up again")
  get_cmake_property(cached CACHE_VARIABLES)
  foreach(v IN LISTS cached)
    if(v MATCHES "^(VT_(LIBCRYPTO|FMT|JSON|SDL2|IMGUI)_|pkgcfg_lib_|__pkg_config_|(FFMPEG|OPUS|SPNG)_|CURL_DIR$)")
      unset(${v} CACHE)
    endif()
  endforeach()
endif()
set(VT_WINDOWS_DEP_BUILDS "${vt_dep_builds}" CACHE INTERNAL "The builds behind the dependency links")

# A dependency that is not there yet says how to get it.
function(vt_windows_dep_missing what)
  message(FATAL_ERROR "${what} for Windows not found under ${VT_WINDOWS_DEPS}: run scripts/build-windows-deps "
                      "(make windows does it)")
endfunction()

# zlib comes from Debian's libz-mingw-w64-dev; its static archive, so the
# programs need no zlib1.dll.
find_library(VT_ZLIB_STATIC NAMES libz.a REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${VT_ZLIB_STATIC})

# libcrypto's static archive as a library of its own that needs the system's
# libraries: the linker then finds them after it, even when another module
# (net) has named ws2_32 earlier on the line.
pkg_check_modules(VT_LIBCRYPTO libcrypto)
find_library(VT_LIBCRYPTO_STATIC NAMES libcrypto.a HINTS ${VT_LIBCRYPTO_LIBRARY_DIRS} NO_DEFAULT_PATH
             NO_CMAKE_FIND_ROOT_PATH)
if(NOT VT_LIBCRYPTO_FOUND OR NOT VT_LIBCRYPTO_STATIC)
  vt_windows_dep_missing(OpenSSL)
endif()
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${VT_LIBCRYPTO_STATIC}
  INTERFACE_INCLUDE_DIRECTORIES "${VT_LIBCRYPTO_INCLUDE_DIRS}"
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;user32;advapi32;bcrypt")

# Header-only {fmt} and nlohmann-json from the machine's Debian -dev packages.
find_path(VT_FMT_INCLUDE fmt/format.h)
find_path(VT_JSON_INCLUDE nlohmann/json.hpp)
if(NOT VT_FMT_INCLUDE OR NOT VT_JSON_INCLUDE)
  vt_windows_dep_missing("{fmt} or nlohmann-json")
endif()
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${VT_FMT_INCLUDE})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${VT_JSON_INCLUDE})

find_package(CURL CONFIG QUIET)
pkg_check_modules(FFMPEG IMPORTED_TARGET libavcodec libavutil)
pkg_check_modules(OPUS IMPORTED_TARGET opus)
pkg_check_modules(SPNG IMPORTED_TARGET spng)
if(NOT OPUS_FOUND OR NOT SPNG_FOUND)
  vt_windows_dep_missing("Opus or libspng")
endif()
# Debian's build flags compile libopus with _FORTIFY_SOURCE: its checked
# memcpy lives in GCC's libssp.
target_link_libraries(PkgConfig::OPUS INTERFACE ssp)

# SDL2 as its DLL, without SDL2main and without -mwindows (test programs are
# console programs; the application says its subsystem itself).
find_path(VT_SDL2_INCLUDE SDL2/SDL.h)
find_library(VT_SDL2_IMPLIB NAMES libSDL2.dll.a)
if(VT_SDL2_INCLUDE AND VT_SDL2_IMPLIB)
  add_library(PkgConfig::SDL2 UNKNOWN IMPORTED)
  set_target_properties(PkgConfig::SDL2 PROPERTIES IMPORTED_LOCATION ${VT_SDL2_IMPLIB}
    INTERFACE_INCLUDE_DIRECTORIES "${VT_SDL2_INCLUDE};${VT_SDL2_INCLUDE}/SDL2"
    INTERFACE_COMPILE_DEFINITIONS SDL_MAIN_HANDLED)
  set(SDL2_FOUND TRUE)
endif()

find_package(OpenGL COMPONENTS OpenGL)

# Dear ImGui: the core, its SDL2 + OpenGL 3 back ends and its std::string
# input helpers (which Debian's libimgui carries inside) compiled here from
# Debian's source package.
# Its prefix holds sources, not an include folder: looked for in the prefixes
# themselves.
find_path(VT_IMGUI_SRC imgui.cpp PATHS ${VT_WINDOWS_DEP_PREFIXES} PATH_SUFFIXES src NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
if(VT_IMGUI_SRC AND TARGET PkgConfig::SDL2 AND NOT TARGET vt_imgui)
  if(NOT EXISTS ${VT_IMGUI_SRC}/misc/cpp/imgui_stdlib.cpp)
    vt_windows_dep_missing("Dear ImGui's misc/cpp/imgui_stdlib.cpp")
  endif()
  add_library(vt_imgui STATIC
    ${VT_IMGUI_SRC}/imgui.cpp ${VT_IMGUI_SRC}/imgui_draw.cpp ${VT_IMGUI_SRC}/imgui_tables.cpp
    ${VT_IMGUI_SRC}/imgui_widgets.cpp ${VT_IMGUI_SRC}/imgui_demo.cpp
    ${VT_IMGUI_SRC}/backends/imgui_impl_sdl.cpp ${VT_IMGUI_SRC}/backends/imgui_impl_opengl3.cpp
    ${VT_IMGUI_SRC}/misc/cpp/imgui_stdlib.cpp)
  target_include_directories(vt_imgui SYSTEM PUBLIC ${VT_IMGUI_SRC} ${VT_IMGUI_SRC}/backends ${VT_IMGUI_SRC}/misc/cpp)
  target_compile_options(vt_imgui PRIVATE -w)
  target_link_libraries(vt_imgui PUBLIC PkgConfig::SDL2 OpenGL::GL imm32)
  add_library(vt::imgui ALIAS vt_imgui)
endif()

# What each part of the Windows build has: modules check these.
set(VT_HAVE_MEDIA FALSE)
if(FFMPEG_FOUND AND TARGET PkgConfig::SDL2)
  set(VT_HAVE_MEDIA TRUE)
endif()
