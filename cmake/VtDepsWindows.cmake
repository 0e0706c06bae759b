# Third-party libraries of the Windows build: MinGW's sysroot and the prefixes
# that scripts/build-windows-deps cross-built under build/deps-windows/ (the
# toolchain file puts them on CMake's and pkg-config's search paths).
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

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

pkg_check_modules(VT_LIBCRYPTO IMPORTED_TARGET libcrypto)
if(NOT VT_LIBCRYPTO_FOUND)
  vt_windows_dep_missing(OpenSSL)
endif()
add_library(OpenSSL::Crypto INTERFACE IMPORTED)
# The system libraries hang on libcrypto itself, so that they follow it on
# every link line (also where another library brings ws2_32 earlier).
target_link_libraries(PkgConfig::VT_LIBCRYPTO INTERFACE ws2_32 crypt32 user32 advapi32 bcrypt)
target_link_libraries(OpenSSL::Crypto INTERFACE PkgConfig::VT_LIBCRYPTO)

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

# ICU for case mapping (store, ui-kit), static with its data inside.
find_path(VT_ICU_INCLUDE unicode/uchar.h)
find_library(VT_ICU_UC NAMES libsicuuc.a)
find_library(VT_ICU_I18N NAMES libsicuin.a)
find_library(VT_ICU_DATA NAMES libsicudt.a)
if(VT_ICU_INCLUDE AND VT_ICU_UC AND VT_ICU_I18N AND VT_ICU_DATA)
  add_library(ICU::uc INTERFACE IMPORTED)
  target_include_directories(ICU::uc SYSTEM INTERFACE ${VT_ICU_INCLUDE})
  target_compile_definitions(ICU::uc INTERFACE U_STATIC_IMPLEMENTATION)
  target_link_libraries(ICU::uc INTERFACE ${VT_ICU_UC} ${VT_ICU_DATA} advapi32)
  add_library(ICU::i18n INTERFACE IMPORTED)
  target_link_libraries(ICU::i18n INTERFACE ${VT_ICU_I18N} ICU::uc)
  set(ICU_FOUND TRUE)
endif()

find_package(OpenGL COMPONENTS OpenGL)

# Dear ImGui: the core and its SDL2 + OpenGL 3 back ends compiled here from
# Debian's source package.
find_path(VT_IMGUI_SRC imgui.cpp PATH_SUFFIXES src)
if(VT_IMGUI_SRC AND TARGET PkgConfig::SDL2 AND NOT TARGET vt_imgui)
  add_library(vt_imgui STATIC
    ${VT_IMGUI_SRC}/imgui.cpp ${VT_IMGUI_SRC}/imgui_draw.cpp ${VT_IMGUI_SRC}/imgui_tables.cpp
    ${VT_IMGUI_SRC}/imgui_widgets.cpp ${VT_IMGUI_SRC}/imgui_demo.cpp
    ${VT_IMGUI_SRC}/backends/imgui_impl_sdl.cpp ${VT_IMGUI_SRC}/backends/imgui_impl_opengl3.cpp)
  target_include_directories(vt_imgui SYSTEM PUBLIC ${VT_IMGUI_SRC} ${VT_IMGUI_SRC}/backends)
  target_compile_options(vt_imgui PRIVATE -w)
  target_link_libraries(vt_imgui PUBLIC PkgConfig::SDL2 OpenGL::GL imm32)
  add_library(vt::imgui ALIAS vt_imgui)
endif()

# What each part of the Windows build has: modules check these.
set(VT_HAVE_MEDIA FALSE)
if(FFMPEG_FOUND AND TARGET PkgConfig::SDL2)
  set(VT_HAVE_MEDIA TRUE)
endif()
