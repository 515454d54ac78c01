#include "core/app/configuration.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/net/hosts.hpp"

namespace kestro::app {

namespace {

// The shell's own standard form for a page that holds a native bridge: only the app's own
// scripts run (no inline script, no eval), so nothing injected into the page can reach the
// bridge. Styles and fonts may come from the web-font service the entry document names; images
// from the app, the local-file scheme and the network (news and game pictures).
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' https:; "
    "font-src 'self' https: data:; img-src 'self' asset: https: http: data: blob:; "
    "media-src 'self' asset: https:; connect-src 'self' asset:; object-src 'none'; base-uri 'self'; "
    "form-action 'none'; frame-src 'self'; frame-ancestors 'none'";

constexpr const char* kShellOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = shell::kMainWindowLabel;
  w.url = "index.html";
  w.title = "Kestro Launcher";
  w.width = 1400;
  w.height = 900;
  w.min_width = 1200;
  w.min_height = 720;
  w.center = true;
  w.visible = false;
  w.decorations = false;
  w.shadow = true;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.fullscreen = false;
  w.maximized = false;
  w.focus = true;
  w.transparent = false;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.drag_drop_enabled = true;
  w.zoom_hotkeys_enabled = false;
  w.incognito = false;
  return w;
}

}  // namespace

shell::IconImage default_window_icon() {
  // The emblem: a gold ring shaped like an egg with an open centre, on a transparent ground.
  constexpr std::uint32_t kSize = 32;
  shell::IconImage icon{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const double dx = (x + 0.5 - 16.0);
      const double dy = (y + 0.5 - 16.5);
      const double outer = std::hypot(dx / 12.5, dy / 15.0);
      const double inner = std::hypot(dx / 6.0, dy / 8.0);
      // Coverage falls off over about one pixel at both edges.
      const double cover = std::clamp((1.0 - outer) * 12.0, 0.0, 1.0) * std::clamp((inner - 1.0) * 6.0, 0.0, 1.0);
      const double t = std::clamp((x + y) / 62.0, 0.0, 1.0);  // top-left to bottom-right
      const double shine = 1.0 - std::abs(t - 0.5) * 2.0;
      std::uint8_t* px = &icon.rgba[(y * kSize + x) * 4];
      px[0] = static_cast<std::uint8_t>(0xD4 + (0xF4 - 0xD4) * shine);
      px[1] = static_cast<std::uint8_t>(0xAF + (0xE4 - 0xAF) * shine);
      px[2] = static_cast<std::uint8_t>(0x37 + (0xBC - 0x37) * shine);
      px[3] = static_cast<std::uint8_t>(std::lround(cover * 255.0));
    }
  }
  return icon;
}

shell::AppContext build_app_context(webview::AssetTable assets) {
  shell::AppContext ctx;
  ctx.product_name = "Kestro Launcher";
  ctx.version = KESTRO_APP_VERSION;
  ctx.identifier = "com.kestro.launcher";
  ctx.windows.push_back(main_window());
  ctx.security.content_security_policy = kContentSecurityPolicy;
  ctx.security.asset_protocol_scope = {"$APPDATA/**"};
  ctx.plugins.fs_require_literal_leading_dot = false;
  ctx.plugins.updater.endpoints = {fmt::format("https://{}/launcher/update.json", net::content_host())};
  ctx.plugins.updater.pubkey = KESTRO_UPDATE_PUBKEY;
  ctx.plugins.shell.open = true;
  ctx.plugins.shell.open_pattern = kShellOpenPattern;
  ctx.package = {"Kestro Launcher", KESTRO_APP_VERSION, "Kestro", "Kestro Launcher V3 - Game Launcher",
                 "kestro-launcher"};
  ctx.permissions = webview::main_window_permissions();
  ctx.assets = assets;
  ctx.default_window_icon = default_window_icon();
  return ctx;
}

}  // namespace kestro::app
