// The window mode: the window and its App (app/).
#include "app/window.h"

#include "app/app.h"

namespace vt::app {

int run_window(const Options& options) { return run_gui(options); }

}  // namespace vt::app
