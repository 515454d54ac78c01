#include "core/telemetry/redaction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/sandbox.hpp"

namespace kestro::telemetry {
namespace {

TEST(SensitiveTextRedaction, HidesEveryFormACredentialIsWrittenIn) {
  kestro::test::ScopedEnv env;
  for (const char* name : {"HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) env.unset(name);
  env.set("HOME", "/home/tester");
  env.set("KESTRO_LAUNCHER_LOG_FULL_URLS", "1");  // an export never shows full URLs
  const struct {
    const char* text;
    const char* redacted;
  } cases[] = {
      // Headers.
      {"Authorization: Bearer eyJhbGciOi.abc-def_1", "Authorization: Bearer <redacted>"},
      {"header authorization=Bearer abc123 sent", "header authorization=Bearer <redacted> sent"},
      {"Authorization: Basic dXNlcjpwdw==", "Authorization: Basic <redacted>"},
      {"sent bearer   tok3n, then", "sent bearer   <redacted>, then"},
      // Credential keys as k=v (text log fields, environment lines, form bodies).
      {"login password=hunter2 user=me", "login password=<redacted> user=me"},
      {"a=1&access_token=xyz&b=2", "a=1&access_token=<redacted>&b=2"},
      {"INFO rpc: connected rpc_token=0a1b2c game_id=3", "INFO rpc: connected rpc_token=<redacted> game_id=3"},
      {"KESTRO_INTERNAL_SECRET=s3 DODE_FLASH_KEY=k9", "KESTRO_INTERNAL_SECRET=<redacted> DODE_FLASH_KEY=<redacted>"},
      {"x-api-key=abc session_prefix=ab12", "x-api-key=<redacted> session_prefix=ab12"},
      {"token=\"quoted value\" next", "token=\"<redacted>\" next"},
      // k: v
      {"password: hunter2 (typed)", "password: <redacted> (typed)"},
      {"refreshToken:abc", "refreshToken:<redacted>"},
      // JSON members, plain and inside a JSON text held in a string.
      {R"({"token":"abc","refresh_token" : "d\"ef","name":"n"})",
       R"({"token":"<redacted>","refresh_token" : "<redacted>","name":"n"})"},
      {R"({"accessToken":123,"hasToken":true,"sessionToken":null})",
       R"({"accessToken":"<redacted>","hasToken":true,"sessionToken":null})"},
      {R"({"message":"body {\"password\":\"pw1\",\"user\":\"u\"}"})",
       R"({"message":"body {\"password\":\"<redacted>\",\"user\":\"u\"}"})"},
      // URLs with a scheme keep only their host; without one, their query and user go.
      {"GET https://user:pw@api.example:8443/v1/login?token=abc failed", "GET https://api.example:8443/... failed"},
      {"fetch api.example/v1/x?sig=abc&exp=1 done", "fetch api.example/v1/x?<redacted> done"},
      {"\"/avatars/1.png?sig=abc\"", "\"/avatars/1.png?<redacted>\""},
      {"proxy admin:pw@proxy.example:3128", "proxy <redacted>@proxy.example:3128"},
      // The launcher's own session key and other names of the one table.
      {R"({"launcher_jwt": "eyJhbGciOi.e30.sig", "jwtExpiry": 3})",
       R"({"launcher_jwt": "<redacted>", "jwtExpiry": 3})"},
      {"jwt=eyJhbGciOi.e30.s next", "jwt=<redacted> next"},
      {"JWT: eyJhbGciOi.e30.s", "JWT: <redacted>"},
      {"db pass=s3cret; bypass=1", "db pass=<redacted>; bypass=1"},
      {"/cdn/a.png&sig=abc123 exp=1", "/cdn/a.png&sig=<redacted> exp=1"},
      {"token = spaced", "token = <redacted>"},
      // A password after blanks alone; other names need "=" or ":".
      {"login with password hunter2 ok", "login with password <redacted> ok"},
      {"passwords are hashed, token expired", "passwords are hashed, token expired"},
      // A game's session hash as an option, wherever the line comes from; a file's digest stays.
      {"game said: args --port=5 --hash=0a1b2c3d --lang=fr", "game said: args --port=5 --hash=<redacted> --lang=fr"},
      {"verified a.pak hash=da39a3ee", "verified a.pak hash=da39a3ee"},
      // The home folder, as it is and percent-encoded.
      {"open /home/tester/.config/x and /home/testers", "open <redacted>/.config/x and /home/testers"},
      {"asset %2Fhome%2Ftester%2F.local and %2fhome%2ftester", "asset <redacted>%2F.local and <redacted>"},
      {"file%3A%2F%2F%2Fhome%2Ftester%2Fa %2Fhome%2Ftesters", "file%3A%2F%2F<redacted>%2Fa %2Fhome%2Ftesters"},
      // What is no secret stays.
      {"why? because a=b and mail me@host.example", "why? because a=b and mail me@host.example"},
      {"Failed to read token_count=3 tokens=4", "Failed to read token_count=3 tokens=4"},
      {"plain line", "plain line"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_sensitive_text(c.text), c.redacted) << c.text;
  // Redacting twice changes nothing more.
  for (const auto& c : cases) EXPECT_EQ(redact_sensitive_text(c.redacted), c.redacted) << c.redacted;
}

TEST(SensitiveTextRedaction, CredentialKeysInAnyCaseAndSpelling) {
  for (const char* key : {"token",
                          "Token",
                          "access_token",
                          "refreshToken",
                          "RPC-TOKEN",
                          "password",
                          "passwd",
                          "pwd",
                          "client_secret",
                          "KESTRO_INTERNAL_SECRET",
                          "apiKey",
                          "X-Api-Key",
                          "KESTRO_FLASH_KEY",
                          "Authorization",
                          "cookie",
                          "KESTRO_RPC_SESSION",
                          "sessionId",
                          "launcher_jwt",
                          "JWT",
                          "pass",
                          "sig",
                          "--hash"}) {
    EXPECT_TRUE(is_credential_key(key)) << key;
  }
  for (const char* key : {"game_id", "session_prefix", "token_preview", "tokens", "key", "hotkey", "message", "url",
                          "bypass", "config", "hash", "passwords"}) {
    EXPECT_FALSE(is_credential_key(key)) << key;
  }
}

// Every name of the credential table, with how it matches: a value after it is hidden; a name
// that only ends with it is a credential too for an ending, not for a whole name or an option;
// an option counts only with its dashes; and only some names take a value after blanks alone.
TEST(SensitiveTextRedaction, EveryCredentialNameHidesItsValue) {
  enum class Match { Ending, Whole, Option };
  const struct {
    const char* name;
    Match match;
    bool spaced = false;
  } names[] = {
      {"token", Match::Ending},
      {"jwt", Match::Ending},
      {"password", Match::Ending, true},
      {"passwd", Match::Ending, true},
      {"passphrase", Match::Ending, true},
      {"secret", Match::Ending},
      {"apikey", Match::Ending},
      {"flashkey", Match::Ending},
      {"privatekey", Match::Ending},
      {"secretkey", Match::Ending},
      {"accesskey", Match::Ending},
      {"clientkey", Match::Ending},
      {"sessionkey", Match::Ending},
      {"signingkey", Match::Ending},
      {"credential", Match::Ending},
      {"credentials", Match::Ending},
      {"cookie", Match::Ending},
      {"authorization", Match::Ending},
      {"rpcsession", Match::Ending},
      {"pwd", Match::Whole},
      {"pass", Match::Whole},
      {"sig", Match::Whole},
      {"signature", Match::Whole},
      {"sessionid", Match::Whole},
      {"sessionhash", Match::Whole},
      {"dodehash", Match::Whole},
      {"hash", Match::Option},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    const std::string name = n.name;
    const std::string key = n.match == Match::Option ? "--" + name : name;
    EXPECT_TRUE(is_credential_key(key));
    EXPECT_EQ(redact_sensitive_text("a " + key + "=v4lue b"), "a " + key + "=<redacted> b");
    EXPECT_EQ(redact_sensitive_text("{\"" + key + "\": \"v4lue\"}"), "{\"" + key + "\": \"<redacted>\"}");
    // A longer name that ends with it, written in another case and spelling.
    const std::string longer = n.match == Match::Option ? "--Game_" + name : "Game_" + name;
    EXPECT_EQ(is_credential_key(longer), n.match == Match::Ending) << longer;
    EXPECT_EQ(is_credential_key(name), n.match != Match::Option);
    const std::string spaced = "with " + key + " v4lue";
    EXPECT_EQ(redact_sensitive_text(spaced), n.spaced ? "with " + key + " <redacted>" : spaced);
  }
}

}  // namespace
}  // namespace kestro::telemetry
