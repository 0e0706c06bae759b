#pragma once
// The console of the modes without a window and the program's arguments. On
// Windows a program of the window subsystem attaches to its parent's console
// when it has no standard output; here every process already has its
// terminal's streams, so that is a no-op.
#include <string>
#include <vector>

namespace vt::platform {

void attach_parent_console();

// Whether the program's standard error reaches anyone: a console, a file or a
// pipe. A Windows program started from Explorer or a shortcut has none, so
// what it prints is lost; here a process always has one.
bool standard_error_reaches_someone();

// The arguments after the program's name, as UTF-8. Windows hands main() its
// arguments in the ANSI code page, which loses every character outside it:
// there they are read again from the UTF-16 command line.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace vt::platform
