/*
 * Checks the app's English and Italian text tables against tab-separated reference files kept
 * beside the tests, then checks how texts are filled and chosen: placeholder filling, the "last
 * connected" phrase, the session, VNC and transfer error texts, and picking the language from a
 * locale name, the environment or an explicit choice. Each table test walks every key by casting
 * its index to the key enum, so the reference rows must stay in key order.
 */
#include "text/error_texts.h"
#include "text/text_tables.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "text/language.h"
#include "vt/base/utf8.h"
#include "vt/platform/ui_language.h"
#include "vt/testing/env.h"

namespace vt::app {
namespace {

constexpr Language kBoth[] = {Language::English, Language::Italian};

// Counts non-overlapping "{}" pairs by searching again two characters past each hit: "{}{}" gives
// 2, and "{{}}" gives 1.
std::size_t placeholders(std::string_view text) {
  std::size_t n = 0;
  for (auto at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++n;
  return n;
}

struct Row {
  std::string english;
  std::string italian;  // empty where the reference gives none
};

// The reference texts kept beside the tests: "index TAB English TAB Italian".
std::vector<Row> reference(const char* file) {
  // A missing or unreadable file yields no rows, which then fails the size checks in the tests
  // instead of going unnoticed.
  std::ifstream in(std::string(VT_SOURCE_DIR) + "/apps/vantrel-desktop/tests/data/" + file);
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string index;
    Row row;
    // The index field is read and thrown away, so row i stands for key i only by its place in the
    // file; a line with just two fields leaves the Italian text empty.
    std::getline(fields, index, '\t');
    std::getline(fields, row.english, '\t');
    std::getline(fields, row.italian, '\t');
    rows.push_back(row);
  }
  return rows;
}

TEST(TextTables, EveryKeyHasBothLanguagesWithTheSamePlaceholders) {
  auto ui = reference("ui_texts.tsv");
  ASSERT_EQ(ui.size(), kUiTextCount);
  for (std::size_t i = 0; i < kUiTextCount; ++i) {
    auto key = static_cast<UiText>(i);
    auto en = tr(Language::English, key);
    auto it = tr(Language::Italian, key);
    EXPECT_EQ(en, ui[i].english) << "key " << i;
    // Italian is compared only where the reference gives it, but every Italian text must still be
    // non-empty, valid UTF-8 and have as many "{}" as the English one.
    if (!ui[i].italian.empty()) {
      EXPECT_EQ(it, ui[i].italian) << "key " << i;
    }
    EXPECT_FALSE(it.empty()) << "key " << i;
    EXPECT_TRUE(base::utf8_valid(it)) << "key " << i;
    EXPECT_EQ(placeholders(en), placeholders(it)) << "key " << i;
  }
  auto common = reference("common_texts.tsv");
  ASSERT_EQ(common.size(), kCommonTextCount);
  for (std::size_t i = 0; i < kCommonTextCount; ++i) {
    EXPECT_EQ(common_text(Language::English, i), common[i].english) << "label " << i;
    EXPECT_EQ(common_text(Language::Italian, i), common[i].italian) << "label " << i;
  }
  // The overload keyed by CommonText must agree with the indexed one at row 39 of the reference.
  EXPECT_EQ(common_text(Language::Italian, CommonText::PairingDeclined), common[39].italian);
  // An index equal to the count is one past the end and gives an empty text.
  EXPECT_EQ(common_text(Language::English, kCommonTextCount), "");
}

TEST(TextTables, FillingPlaceholders) {
  const auto L = Language::English;
  // Values fill "{}" in order: a missing value leaves its "{}" in place, extra values are dropped,
  // a key with no placeholder ignores them all, and a value that itself reads "{}" is not filled
  // again.
  EXPECT_EQ(tr_fill(L, UiText::ReconnectingAttempt, {"2", "3"}), "Connection lost: reconnecting (2 of 3)…");
  EXPECT_EQ(tr_fill(L, UiText::ReconnectingAttempt, {"2"}), "Connection lost: reconnecting (2 of {})…");
  EXPECT_EQ(tr_fill(L, UiText::ReconnectingAttempt, {"2", "3", "4"}), "Connection lost: reconnecting (2 of 3)…");
  EXPECT_EQ(tr_fill(L, UiText::CodesMatch, {"x", "y"}), "Codes Match");
  EXPECT_EQ(tr_fill(L, UiText::ReconnectingAttempt, {"{}", "5"}), "Connection lost: reconnecting ({} of 5)…");
  EXPECT_EQ(tr_fill(Language::Italian, UiText::StatsPicture, {"1", "2", "3", "4"}), "Immagine 1×2 su 3×4");
}

TEST(TextTables, LastConnected) {
  // Under 60 seconds, including negative ages and INT64_MIN, reads "just now"; minutes are rounded
  // down up to 3599 s, hours up to 172799 s (47 h), and days from 172800 s; INT64_MAX / 86400
  // gives 106751991167300, so the largest age must not overflow.
  const std::pair<int64_t, std::string> cases[] = {
      {-5, "Last connected just now"},        {0, "Last connected just now"},
      {59, "Last connected just now"},        {60, "Last connected 1 min ago"},
      {3599, "Last connected 59 min ago"},    {3600, "Last connected 1 h ago"},
      {108000, "Last connected 30 h ago"},    {172799, "Last connected 47 h ago"},
      {172800, "Last connected 2 days ago"},  {INT64_MIN, "Last connected just now"},
      {INT64_MAX, "Last connected 106751991167300 days ago"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(last_connected_text(Language::English, seconds), text) << seconds;
  EXPECT_EQ(last_connected_text(Language::Italian, 7200), "Ultimo collegamento 2 h fa");
}

TEST(TextTables, SessionAndVncErrors) {
  using client::SessionError;
  EXPECT_EQ(session_error_text(Language::Italian, SessionError::network("no address")), "Errore di rete: no address");
  EXPECT_EQ(session_error_text(Language::English, SessionError::identity("bad")),
            "This PC's identity couldn't be read: bad");
  EXPECT_EQ(session_error_text(Language::English, SessionError::PairingDeclined),
            "Pairing was declined on the other computer.");
  EXPECT_EQ(session_error_text(Language::English, SessionError::Closed), "Session closed.");

  using rfb::RfbConnectError;
  using rfb::RfbError;
  // A refusal reason made only of blanks adds nothing, while any other reason is appended exactly
  // as sent, spaces included.
  const std::pair<RfbError, std::string> cases[] = {
      {RfbError::Refused{"   "}, "The computer refused the session."},
      {RfbError::Refused{""}, "The computer refused the session."},
      {RfbError::Refused{"busy"}, "The computer refused the session: busy"},
      {RfbError::Refused{" busy "}, "The computer refused the session:  busy "},
      {RfbError::UnsupportedEncoding{-314}, "The VNC server sent something unexpected (-314)"},
      {RfbError::UnsupportedMessage{200}, "The VNC server sent something unexpected (200)"},
      {RfbError::Protocol{"bad rect"}, "The VNC server sent something unexpected: bad rect"},
      {RfbError::Closed{}, "The computer closed the connection."},
      {RfbError::ConnectFailed{RfbConnectError::Other{"boom"}}, "Network error: boom"},
      {RfbError::ConnectFailed{RfbConnectError::AddressNotFound{}}, "Address not found. Check the computer's name."},
      {RfbError::NeedsCredentials{rfb::CredentialKind::Password}, "Wrong username or password."},
      {RfbError::NoSupportedAuth{{1}}, tr(Language::English, UiText::VncErrUnsupported).data()},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(vnc_error_text(Language::English, error), text);
  EXPECT_EQ(vnc_error_text(Language::Italian, RfbError::ConnectFailed{RfbConnectError::Interrupted{}}),
            "Il collegamento si è interrotto.");
}

TEST(Language, ItalianLocales) {
  // Leading and trailing spaces, no-break spaces and tabs are dropped and case is ignored; "it"
  // counts only alone or followed by "-", "_" or ".", so "itx" and "italian" stay English.
  for (const char* it : {"it", "IT", "it-IT", "it_CH", " it-IT ", "\u00a0it-CH\t", "it_IT.UTF-8"}) {
    EXPECT_EQ(is_italian_locale(it), Language::Italian) << it;
  }
  for (const char* en : {"italiano", "italian", "itx", "en-US", "i", "", "C"}) {
    EXPECT_EQ(is_italian_locale(en), Language::English) << en;
  }
}

#ifdef _WIN32
// The system language is the user's locale; "--lang" wins over it.
TEST(Language, SystemLanguageFromTheUsersLocale) {
  auto name = platform::ui_locale_name();
  ASSERT_TRUE(name);
  EXPECT_EQ(system_ui_language(), is_italian_locale(*name)) << *name;
  EXPECT_EQ(choose_language(std::string("en")), Language::English);
  EXPECT_EQ(choose_language(std::string("it")), Language::Italian);
  EXPECT_EQ(choose_language(std::nullopt), system_ui_language());
}
#else
// The system language comes from LC_ALL, LC_MESSAGES, LANG: the first that is
// set, valid UTF-8 and not empty.
TEST(Language, SystemLanguageFromTheEnvironment) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    Language expected;
  };
  // An empty LC_ALL is skipped in favour of LC_MESSAGES; a set LC_ALL wins over the rest; "\xff"
  // is not valid UTF-8, so with LC_MESSAGES unset LANG decides.
  const Case cases[] = {
      {"", "it", "en_US", Language::Italian},
      {nullptr, nullptr, "it_IT.UTF-8", Language::Italian},
      {"en_US", "it", "it", Language::English},
      {"\xff", nullptr, "it", Language::Italian},
      {nullptr, nullptr, nullptr, Language::English},
  };
  vt::testing::EnvGuard env;
  auto set = [&](const char* name, const char* value) {
    env.set(name, value ? std::optional<std::string>(value) : std::nullopt);
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_EQ(system_ui_language(), c.expected);
  }
  set("LC_ALL", nullptr);
  set("LC_MESSAGES", nullptr);
  set("LANG", "it");
  // An explicit language wins, and without one the environment set just above (LANG=it) decides.
  EXPECT_EQ(choose_language(std::string("en")), Language::English);
  EXPECT_EQ(choose_language(std::nullopt), Language::Italian);
}
#endif

}  // namespace
}  // namespace vt::app
