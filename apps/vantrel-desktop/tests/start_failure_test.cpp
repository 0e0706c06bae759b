// A window that can't start tells the user: on standard error always (in
// English), and in a message box in the user's language when standard error
// reaches nobody. Each reason is said once, in that language, with what the
// system said kept as it was.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/window.h"

namespace vt::app {
namespace {

using StartKind = StartError::Kind;

size_t occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The text without the system's own texts, which may say anything.
std::string without_parts(std::string text, const std::vector<std::string>& parts) {
  for (const auto& part : parts) {
    if (part.empty()) continue;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part)) text.erase(at, part.size());
  }
  return text;
}

// Every kind the window shell and the App report, with system texts that look
// like what drivers and SDL really say (colons, parentheses and all).
std::vector<StartError> every_kind() {
  return {
      {StartKind::NoDisplay, "", "", ""},
      {StartKind::DisplayNotSet, "", "", ""},
      {StartKind::VideoUnavailable, "No available video device", "", ""},
      {StartKind::VideoUnavailable, "", "", ""},
      {StartKind::WindowNotMade, "Couldn't find matching GLX visual", "", ""},
      {StartKind::NoGlContext, "Could not create GL context: GLXBadFBConfig", "", ""},
      {StartKind::GlTooOld, "", "3.2 (Compatibility Profile) Mesa 22.3.6", "llvmpipe (LLVM 15.0.6, 256 bits)"},
      {StartKind::GlTooOld, "", "3.1.0 - Build 9.17.10.4459", ""},
      {StartKind::GlTooOld, "", "1.1.0", "GDI Generic"},
      {StartKind::GlTooOld, "", "", ""},
      {StartKind::GlContextUnusable, "wglMakeCurrent(): The handle is invalid.", "", ""},
      {StartKind::GlFunctionMissing, "glGetStringi", "", ""},
      {StartKind::InputUnavailable, "", "", ""},
      {StartKind::RendererUnavailable, "", "", ""},
  };
}

bool names_graphics(StartKind kind) {
  return kind == StartKind::NoGlContext || kind == StartKind::GlTooOld || kind == StartKind::GlFunctionMissing;
}

// Each kind, in each language: one "The window couldn't open:" and no other
// colon of ours, OpenGL 3.3 named once where the driver is to blame (never
// twice), the system's texts verbatim, and in the Italian box no English.
TEST(StartFailure, EveryReasonSaidOnceInTheUsersLanguage) {
  const std::vector<std::string_view> english_words = {"the ", "can't", "couldn't", "isn't", "doesn't", " is ",
                                                       "needs", "offers", "driver's", "graphics", "available",
                                                       "cannot", "display", "window"};
  for (const StartError& e : every_kind()) {
    const std::vector<std::string> system = {e.detail, e.gl_version, e.gl_renderer};
    for (Language language : {Language::English, Language::Italian}) {
      const StartFailureNotice notice = start_failure_notice(language, e);
      const std::string& text = notice.text;
      const std::string ours = without_parts(text, system);
      SCOPED_TRACE(text);
      EXPECT_EQ(occurrences(ours, ":"), 1u);
      EXPECT_EQ(occurrences(text, "OpenGL 3.3"), names_graphics(e.kind) ? 1u : 0u);
      const bool advice = e.kind == StartKind::GlContextUnusable || names_graphics(e.kind);
      EXPECT_EQ(occurrences(text, "\n\n"), advice ? 1u : 0u);
      for (const auto& part : system) EXPECT_NE(text.find(part), std::string::npos) << part;
      if (e.detail.empty()) {
        EXPECT_EQ(occurrences(text, "()"), 0u);  // nothing said, no empty parentheses
      }
      if (language == Language::Italian) {
        EXPECT_EQ(notice.title, "Vantrel non può avviarsi");
        EXPECT_EQ(text.find(start_error_text(Language::English, e)), std::string::npos);
        // (DISPLAY is the variable's own name)
        const std::string italian = without_parts(ours, {"DISPLAY"});
        for (auto word : english_words) EXPECT_EQ(italian.find(word), std::string::npos) << word;
      } else {
        EXPECT_EQ(notice.title, "Vantrel can't start");
      }
    }
  }
}

// What the user under Wine with an OpenGL 3.2 driver reads, in full.
TEST(StartFailure, ADriverWithoutOpenGl33InBothLanguages) {
  const StartError e{StartKind::GlTooOld, "", "3.2 (Compatibility Profile) Mesa 22.3.6",
                     "llvmpipe (LLVM 15.0.6, 256 bits)"};
  EXPECT_EQ(start_failure_notice(Language::English, e).text,
            "The window couldn't open: this computer's graphics driver doesn't offer OpenGL 3.3, which Vantrel "
            "needs; it offers OpenGL 3.2 (Compatibility Profile) Mesa 22.3.6 on llvmpipe (LLVM 15.0.6, 256 bits)."
            "\n\nInstall the graphics card maker's driver, or use a computer with newer graphics.");
  EXPECT_EQ(start_failure_notice(Language::Italian, e).text,
            "Non è stato possibile aprire la finestra: il driver grafico di questo computer non offre OpenGL 3.3, "
            "che serve a Vantrel; offre OpenGL 3.2 (Compatibility Profile) Mesa 22.3.6 su llvmpipe (LLVM 15.0.6, "
            "256 bits).\n\nInstalla il driver del produttore della scheda grafica o usa un computer con una grafica "
            "più recente.");
}

// Standard error is English whatever the window's language; the box comes
// only when nobody sees standard error, in the window's language.
TEST(StartFailure, AMessageBoxOnlyWhenNobodySeesStandardError) {
  const StartError e{StartKind::GlFunctionMissing, "glGetStringi", "", ""};
  for (bool error_seen : {true, false}) {
    std::optional<StartFailureNotice> shown;
    ::testing::internal::CaptureStderr();
    const int code = report_start_failure(Language::Italian, e, error_seen,
                                          [&](const StartFailureNotice& n) { shown = n; });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err,
              "Vantrel: this computer's graphics driver lacks glGetStringi, a part of OpenGL 3.3 that Vantrel needs\n");
    ASSERT_EQ(shown.has_value(), !error_seen);
    if (shown) {
      EXPECT_EQ(shown->text,
                "Non è stato possibile aprire la finestra: al driver grafico di questo computer manca glGetStringi, "
                "una parte di OpenGL 3.3 che serve a Vantrel.\n\nInstalla il driver del produttore della scheda "
                "grafica o usa un computer con una grafica più recente.");
    }
  }
  // A reason without the system's text reads without empty parentheses.
  EXPECT_EQ(start_error_text(Language::English, {StartKind::WindowNotMade, "", "", ""}),
            "the system couldn't create the window");
  EXPECT_EQ(start_error_text(Language::English, {StartKind::DisplayNotSet, "", "", ""}),
            "no display can be reached (the DISPLAY variable is not set)");
}

}  // namespace
}  // namespace vt::app
