// What the journeys stand on: typing into a field of the launcher's page that the page fills
// from its own model, in the real window (CTest runs this suite inside with_display.sh and
// dbus-run-session). A failure leaves its screenshot, build/artifacts/webdriver-failed.png.

#include "journey/window_session.hpp"

#include <string>

namespace kestro {
namespace {

using Json = nlohmann::json;

class WebDriverTyping : public test::WindowSession {
 protected:
  WebDriverTyping() : WindowSession("webdriver") {}

  void SetUp() override {
    check_prerequisites();
    if (!ready()) return;
    // Offline: nothing comes from the network.
    as_returning_player();
    sandbox.env().set("KESTRO_LAUNCHER_OFFLINE_MODE", "1");
    start();
  }
};

// A field bound to a model that the page writes back into the field whenever they differ, as the
// page's framework does at each render (here every millisecond, so that a render comes between
// any two of the driver's commands): the text typed replaces what the field held, and the field
// and the model hold it.
TEST_F(WebDriverTyping, TheTextTypedReplacesWhatAFieldTheModelFillsHeld) {
  driver->execute(R"JS(
const field = document.createElement('input');
field.dataset.testid = 'typing-probe';
field.style.cssText = 'position:fixed;left:0;top:0;z-index:2147483647';
const probe = (window.__typingProbe = { model: 'Bramble' });
field.value = probe.model;
field.addEventListener('input', () => (probe.model = field.value));
setInterval(() => { if (field.value !== probe.model) field.value = probe.model; }, 1);
document.body.appendChild(field);
)JS");
  for (const std::string text : {"Bramble le Brave", "", "Aster"}) {
    ASSERT_NO_FATAL_FAILURE(type("[data-testid=typing-probe]", text));
    EXPECT_TRUE(page_shows("return window.__typingProbe.model;", text));
  }
}

}  // namespace
}  // namespace kestro
