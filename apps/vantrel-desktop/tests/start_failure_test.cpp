// A window that can't start tells the user: on standard error always, and in
// a message box in the user's language when standard error reaches nobody.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/window.h"

namespace vt::app {
namespace {

TEST(StartFailure, AMessageBoxOnlyWhenNobodySeesStandardError) {
  const std::string why = "OpenGL 3.3 is not available: GLX_ARB_create_context is missing";
  struct Case {
    Language language;
    bool error_seen;
    std::optional<StartFailureNotice> shown;
  };
  const Case cases[] = {
      {Language::English, true, std::nullopt},
      {Language::English, false,
       StartFailureNotice{"Vantrel can't start",
                          "The window couldn't open: " + why +
                              "\n\nVantrel needs OpenGL 3.3, which this computer's graphics driver doesn't offer. "
                              "Install the graphics card maker's driver, or use a computer whose graphics support it."}},
      {Language::Italian, false,
       StartFailureNotice{"Vantrel non può avviarsi",
                          "Non è stato possibile aprire la finestra: " + why +
                              "\n\nVantrel richiede OpenGL 3.3, che il driver grafico di questo computer non offre. "
                              "Installa il driver del produttore della scheda grafica o usa un computer la cui "
                              "grafica lo supporti."}},
  };
  for (const auto& c : cases) {
    std::optional<StartFailureNotice> shown;
    EXPECT_EQ(report_start_failure(c.language, why, c.error_seen, [&](const StartFailureNotice& n) { shown = n; }), 1);
    ASSERT_EQ(shown.has_value(), c.shown.has_value()) << c.error_seen;
    if (shown) {
      EXPECT_EQ(shown->title, c.shown->title);
      EXPECT_EQ(shown->text, c.shown->text);
    }
  }
}

// Other reasons are shown as they are, without the advice about OpenGL.
TEST(StartFailure, OtherReasonsWithoutTheOpenGlAdvice) {
  EXPECT_EQ(start_failure_notice(Language::Italian, "cannot open the window: no display").text,
            "Non è stato possibile aprire la finestra: cannot open the window: no display");
}

}  // namespace
}  // namespace vt::app
