#pragma once
// Text lines for the user's terminal. The program's texts are UTF-8; a Windows
// console shows the bytes of a stream in its own code page (an OEM one:
// "640×360" would read "640Ã—360"), so a stream that is a console is given
// the text as UTF-16 through the console itself. Everywhere else, and for a
// stream redirected to a file or a pipe, the bytes go out unchanged.
#include <cstdio>
#include <string_view>

namespace vt::base {

// Writes `text` to `stream` (flushed first, so that the order of earlier
// writes is kept). False when the text could not be written whole.
bool write_text(std::FILE* stream, std::string_view text);

// Whether `stream` is a Windows console (never elsewhere).
bool is_console(std::FILE* stream);

}  // namespace vt::base
