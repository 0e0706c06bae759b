# What makes vantrel.exe a Windows program that a user copies and runs: its
# resources (icon, version information, application manifest), the Windows
# version its imports need in its header, a dist/ folder without debug
# sections (the symbols are kept in symbols/ beside dist/) and with the
# licence texts of everything it carries. Included by the application's
# CMakeLists.txt once the target `vantrel` exists.
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(VT_CONVERT convert)
if(NOT VT_CONVERT)
  message(FATAL_ERROR "ImageMagick's convert makes the program's icon: run scripts/install-deps")
endif()

# The icon file: the 256 x 256 picture the window shows, byte for byte, and
# smaller sizes scaled down from it.
set(vt_icon_png ${CMAKE_CURRENT_SOURCE_DIR}/assets/icon-256.png)
set(VT_ICO ${CMAKE_CURRENT_BINARY_DIR}/vantrel.ico)
add_custom_command(OUTPUT ${VT_ICO}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/make-ico.py ${vt_icon_png} ${VT_ICO}
  DEPENDS ${vt_icon_png} ${CMAKE_SOURCE_DIR}/scripts/make-ico.py
  COMMENT "Making vantrel.ico" VERBATIM)
set(VT_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/vantrel.manifest)
configure_file(windows/vantrel.manifest.in ${VT_MANIFEST} @ONLY)
configure_file(windows/vantrel.rc.in ${CMAKE_CURRENT_BINARY_DIR}/vantrel.rc @ONLY)
target_sources(vantrel PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/vantrel.rc)
# windres reads the icon and the manifest itself: the build does not see them
# as includes of the .rc.
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/vantrel.rc PROPERTIES OBJECT_DEPENDS "${VT_ICO};${VT_MANIFEST}")

# Windows 10 1607 is the oldest system with every function the program
# imports (GetDpiForSystem): the header says so, and an older Windows refuses
# to start it with its own message instead of failing on a missing import.
target_link_options(vantrel PRIVATE -Wl,--major-os-version,10 -Wl,--minor-os-version,0
                    -Wl,--major-subsystem-version,10 -Wl,--minor-subsystem-version,0)

# Debug sections move to symbols/vantrel.exe.debug (outside the folder a user
# copies); the program keeps a link to it by name and checksum, so gdb takes
# it when the two lie side by side (or with `symbol-file`).
set(vt_symbols ${CMAKE_BINARY_DIR}/symbols)
set(vt_objcopy ${VT_MINGW_TRIPLE}-objcopy)
add_custom_command(TARGET vantrel POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vt_symbols}
  COMMAND ${vt_objcopy} --only-keep-debug $<TARGET_FILE:vantrel> ${vt_symbols}/vantrel.exe.debug
  COMMAND ${vt_objcopy} --strip-all --add-gnu-debuglink=${vt_symbols}/vantrel.exe.debug $<TARGET_FILE:vantrel>
  VERBATIM)

# The licence texts: each dependency's prefix has them under share/licenses/
# (scripts/build-windows-deps), and the MinGW runtime (winpthreads, linked in
# and beside as a DLL) and zlib come from the machine's Debian packages.
set(vt_licence_dirs "")
foreach(p IN LISTS VT_WINDOWS_DEP_PREFIXES)
  file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${p}/share/licenses/*)
  list(APPEND vt_licence_dirs ${dirs})
endforeach()
set(vt_licences $<TARGET_FILE_DIR:vantrel>/licenses)
set(vt_licence_commands "")
foreach(d IN LISTS vt_licence_dirs)
  get_filename_component(name ${d} NAME)
  list(APPEND vt_licence_commands COMMAND ${CMAKE_COMMAND} -E copy_directory ${d} ${vt_licences}/${name})
endforeach()
foreach(pkg IN ITEMS mingw-w64-x86-64-dev libz-mingw-w64-dev)
  if(NOT EXISTS /usr/share/doc/${pkg}/copyright)
    message(FATAL_ERROR "/usr/share/doc/${pkg}/copyright is missing: run scripts/install-deps --windows")
  endif()
endforeach()
add_custom_command(TARGET vantrel POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vt_licences}/mingw-w64 ${vt_licences}/zlib
  COMMAND ${CMAKE_COMMAND} -E copy_if_different /usr/share/doc/mingw-w64-x86-64-dev/copyright
          ${vt_licences}/mingw-w64/copyright.txt
  COMMAND ${CMAKE_COMMAND} -E copy_if_different /usr/share/doc/libz-mingw-w64-dev/copyright
          ${vt_licences}/zlib/copyright.txt
  ${vt_licence_commands}
  VERBATIM)
