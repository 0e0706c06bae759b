# Third-party libraries, found once for every module. Their headers are system
# includes so that warnings-as-errors applies to our own code only.
include_guard(GLOBAL)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/VtDepsWindows.cmake)
  return()
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(benchmark QUIET)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil)
pkg_check_modules(FFMPEG_TOOLS IMPORTED_TARGET libavformat libswscale)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XKBCOMMON_X11 REQUIRED IMPORTED_TARGET xkbcommon-x11 xkbcommon xcb xcb-xkb)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(VNCSERVER IMPORTED_TARGET libvncserver libvncclient)
find_package(OpenGL REQUIRED COMPONENTS OpenGL)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)

# Dear ImGui from Debian: the core comes prebuilt in libimgui.a; the SDL2 and
# OpenGL 3 back ends are compiled here from the package's own sources (so
# they match the core's headers). Their warnings are not ours.
set(VT_IMGUI_BACKENDS /usr/share/doc/libimgui-dev/examples/backends)
if(EXISTS ${VT_IMGUI_BACKENDS}/imgui_impl_sdl.cpp AND NOT TARGET vt_imgui)
  add_library(vt_imgui STATIC ${VT_IMGUI_BACKENDS}/imgui_impl_sdl.cpp ${VT_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp)
  target_include_directories(vt_imgui SYSTEM PUBLIC /usr/include/imgui /usr/include/imgui/backends)
  target_compile_options(vt_imgui PRIVATE -w)
  # The package's bundled GL loader writes one entry past its table; the back
  # end takes the GL functions from libGL instead.
  set_source_files_properties(${VT_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp PROPERTIES
    COMPILE_DEFINITIONS IMGUI_IMPL_OPENGL_LOADER_CUSTOM
    COMPILE_OPTIONS "-include;${CMAKE_SOURCE_DIR}/cmake/imgui_gl_loader.h")
  target_link_libraries(vt_imgui PUBLIC PkgConfig::IMGUI PkgConfig::SDL2 OpenGL::GL ${CMAKE_DL_LIBS})
  add_library(vt::imgui ALIAS vt_imgui)
endif()
