/*
 * Holds the English and Italian strings in two constant arrays built from X-macro tables and
 * indexed by enum value. A lookup is therefore one array read plus a choice of member. `tr_fill`
 * and `last_connected_text` build owned strings by scanning the looked-up text for "{}" markers
 * and splicing in arguments or a number.
 */
#include "text/text_tables.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>


namespace vt::app {
namespace {

struct TextPair {
  std::string_view english;
  std::string_view italian;
};

// The `UiText` enumerators expand from the same include in the same order, so each enumerator's
// value is its row here.
constexpr std::array<TextPair, kUiTextCount> kUiTexts = {{
#define VT_UI_TEXT(key, en, it) {en, it},
#include "text/ui_text_table.inc"
#undef VT_UI_TEXT
}};

constexpr std::array<TextPair, kCommonTextCount> kCommonTexts = {{
#define VT_COMMON_TEXT(en, it) {en, it},
#include "text/common_text_table.inc"
#undef VT_COMMON_TEXT
}};

// The build fails when an enum's last named member no longer sits at count − 1, for example when a
// key is added without raising `kUiTextCount`.
static_assert(static_cast<std::size_t>(UiText::StartRendererUnavailable) + 1 == kUiTextCount);
static_assert(static_cast<std::size_t>(CommonText::PairingDeclined) + 1 == kCommonTextCount);

constexpr std::string_view pick(const TextPair& pair, Language language) {
  return language == Language::Italian ? pair.italian : pair.english;
}

}  // namespace

std::string_view tr(Language language, UiText key) {
  return pick(kUiTexts[static_cast<std::size_t>(key)], language);
}

std::string_view common_text(Language language, CommonText label) {
  return pick(kCommonTexts[static_cast<std::size_t>(label)], language);
}

std::string_view common_text(Language language, std::size_t index) {
  // This is the only bounds-checked lookup. The enum overloads index without a check and rely on
  // the enum's range.
  if (index >= kCommonTextCount) return {};
  return pick(kCommonTexts[index], language);
}

// Copies the text up to each "{}", then the argument, then continues after the marker, so an
// argument's own braces are never scanned. For example, "A {} B {}" with {"x"} gives "A x B {}".
std::string tr_fill(Language language, UiText key, std::span<const std::string_view> args) {
  std::string_view rest = tr(language, key);
  std::string out;
  for (std::string_view arg : args) {
    auto at = rest.find("{}");
    if (at == std::string_view::npos) break;
    out += rest.substr(0, at);
    out += arg;
    rest.remove_prefix(at + 2);
  }
  out += rest;
  return out;
}

std::string tr_fill(Language language, UiText key, std::initializer_list<std::string_view> args) {
  return tr_fill(language, key, std::span<const std::string_view>(args.begin(), args.size()));
}

// Gives the seconds until `last_connected_text` next changes its number. For example, 125 s ("2
// minutes") stays for 60 − 5 = 55 s, and 3,700 s stays for 3,500 s. Negative input takes the first
// branch, where the cap limits the wait to one day.
int64_t last_connected_text_stays(int64_t seconds) {
  if (seconds < 60) return std::min<int64_t>(60 - seconds, 86400);
  if (seconds < 3600) return 60 - seconds % 60;
  // Hours are counted up to 48 hours (172,800 s); from there on the text counts whole days.
  if (seconds < 172800) return 3600 - seconds % 3600;
  return 86400 - seconds % 86400;
}

// Negative seconds read as "just now". For example, 7,200 s picks the hours text with 2, and
// 200,000 s picks the days text with 2.
std::string last_connected_text(Language language, int64_t seconds) {
  if (seconds < 60) return std::string(tr(language, UiText::LastConnectedJustNow));
  UiText key = UiText::LastConnectedDays;
  int64_t number = seconds / 86400;
  if (seconds < 3600) {
    key = UiText::LastConnectedMinutes;
    number = seconds / 60;
  } else if (seconds < 172800) {
    key = UiText::LastConnectedHours;
    number = seconds / 3600;
  }
  // Every "{}" of these texts takes the number.
  std::string out;
  std::string_view rest = tr(language, key);
  std::string digits = std::to_string(number);
  for (auto at = rest.find("{}"); at != std::string_view::npos; at = rest.find("{}")) {
    out += rest.substr(0, at);
    out += digits;
    rest.remove_prefix(at + 2);
  }
  out += rest;
  return out;
}

}  // namespace vt::app
