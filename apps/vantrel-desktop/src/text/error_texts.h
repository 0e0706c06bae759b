#pragma once
// Why a session ended, as the window says it: the host session's and the VNC
// session's errors turned into texts of the current `Language`. Pure and
// thread-safe.
#include <string>

#include "text/text_tables.h"
#include "vt/client/session_error.h"
#include "vt/rfb/error.h"

namespace vt::app {

// Why a host session ended, in the language (details stay as carried).
std::string session_error_text(Language language, const client::SessionError& error);
// Why a VNC session ended or failed, in the language.
std::string vnc_error_text(Language language, const rfb::RfbError& error);

}  // namespace vt::app
