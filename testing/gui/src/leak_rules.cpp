// Leaks that belong to the system's window libraries, not to us: D-Bus
// (SDL's screen-saver and input-method connections), Mesa's software GL and
// Xlib keep caches for the process's life. GL test processes also keep
// Mesa's driver loaded to the end, so what it holds is attributed to it by
// name instead of to an unloaded, nameless module. libx265 (the test host's
// encoder, in GUI tests that stream) loses a few blocks per encoder.
#include <dlfcn.h>

#include <initializer_list>

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:swrast_dri.so\n"
         "leak:libGLX_mesa.so\n"
         "leak:libLLVM\n"
         "leak:libX11.so\n"
         "leak:libxcb.so\n"
         "leak:libx265.so\n";
}

namespace vt::gui_testing {

void pin_gl_driver() {
  for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(lib, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
}

}  // namespace vt::gui_testing
