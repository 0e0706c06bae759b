#pragma once
// The window's texts in English and Italian: the `UiText` table (188 keys) and
// the `CommonText` labels (40), looked up by key in the current `Language`,
// plus the builders that fill placeholders and turn connection ages into
// texts (the sessions' errors are in text/error_texts.h). Every function is
// pure and thread-safe; `tr` and `common_text` return views of constant data
// without allocating.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>


namespace vt::app {

enum class Language : uint8_t { English = 0, Italian = 1 };

enum class UiText : uint8_t {
#define VT_UI_TEXT(key, en, it) key,
#include "text/ui_text_table.inc"
#undef VT_UI_TEXT
};
inline constexpr std::size_t kUiTextCount = 188;

// The common labels by index (0 to 39).
enum class CommonText : uint8_t {
  AppName, HostName, Computers, AddComputer, Connect, Disconnect, Connecting, Reconnecting, Connected, Offline,
  Cancel, Done, Save, Delete, Edit, Settings, Quit, Name, Address, Password,
  PairWithComputer, CheckSameCode, Allow, Deny, PairedDevices, FullScreen, ExitFullScreen, Displays, Clipboard,
  SendFile, Sound, Statistics, AllowConnections, OpenAtLogin, SharingThisPc, NotSharing, Acknowledgements,
  NoHardwareDecoder, ConnectionLost, PairingDeclined,
};
inline constexpr std::size_t kCommonTextCount = 40;

std::string_view tr(Language language, UiText key);

// The key's text with each "{}" replaced, in order, by the next argument;
// surplus arguments are ignored, placeholders left without one stay "{}",
// and arguments are inserted verbatim (a "{}" inside one is not filled).
std::string tr_fill(Language language, UiText key, std::span<const std::string_view> args);
std::string tr_fill(Language language, UiText key, std::initializer_list<std::string_view> args);

std::string_view common_text(Language language, CommonText label);
// By number; an index past the table gives the empty text.
std::string_view common_text(Language language, std::size_t index);

// The age of a computer's last connection, from the seconds since (may be negative).
std::string last_connected_text(Language language, int64_t seconds);
// How many seconds from now that text stays the same (at least 1).
int64_t last_connected_text_stays(int64_t seconds);

}  // namespace vt::app
