/*
 * Builds the launcher's context once through build_app_context() and checks it against literal
 * values, from names and window geometry to plug-in settings, permission count and default icon.
 * The updater's public key is checked in its encoded form first, then decoded by base64_decode()
 * so that its text can be looked at.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "core/app/configuration.hpp"
#include "core/shell/app_context.hpp"

namespace kestro::app {
namespace {

std::string base64_decode(const std::string& text) {
  // Base64 turns four characters into three bytes, so a buffer as long as the input has room for
  // the whole result: the 152-character key below decodes to at most 114 bytes.
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts a zero byte for each '=' of padding, so n can exceed the real length
  // until the trailing zeros are dropped.
  out.resize(static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=' && !out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

TEST(AppContext, TheLaunchersConfiguration) {
  const shell::AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.product_name, "Kestro Launcher");
  EXPECT_EQ(ctx.version, "3.2.3");
  EXPECT_EQ(ctx.identifier, "com.kestro.launcher");
  // Fatal, since the next line indexes the first window.
  ASSERT_EQ(ctx.windows.size(), 1u);
  const shell::WindowConfig& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Kestro Launcher");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1400, 900));
  EXPECT_EQ(w.min_width, 1200);
  EXPECT_EQ(w.min_height, 720);
  EXPECT_FALSE(w.max_width);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);  // shown by the setup hook
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.resizable);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);

  EXPECT_EQ(ctx.security.asset_protocol_scope, (std::vector<std::string>{"$APPDATA/**"}));
  EXPECT_NE(ctx.security.content_security_policy.find("script-src 'self';"), std::string::npos);

  ASSERT_EQ(ctx.plugins.updater.endpoints.size(), 1u);
  EXPECT_TRUE(ctx.plugins.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(ctx.plugins.updater.endpoints[0].ends_with("/launcher/update.json"));
  // A minisign public-key file: a comment line, then the key line.
  EXPECT_EQ(ctx.plugins.updater.pubkey.size(), 152u);
  const std::string key_file = base64_decode(ctx.plugins.updater.pubkey);
  EXPECT_TRUE(key_file.starts_with("untrusted comment: minisign public key ")) << key_file;
  EXPECT_NE(key_file.find("\nRW"), std::string::npos);

  EXPECT_EQ(ctx.package.name, "Kestro Launcher");
  EXPECT_EQ(ctx.package.package_name, "kestro-launcher");
  EXPECT_EQ(ctx.permissions.allowed.size(), 148u);
  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  // Four bytes a pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
}

}  // namespace
}  // namespace kestro::app
