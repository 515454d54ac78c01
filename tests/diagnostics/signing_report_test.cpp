/*
 * Checks the commands that report on release signing from the environment variables they find.
 * Tests that change variables do so through a ScopedEnv, and the commands look at the environment
 * on each call, so one harness can serve several settings in turn. Presence is what gets reported;
 * the values themselves stay out of the status answer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/diagnostics/diagnostics_commands.hpp"
#include "core/diagnostics/signing_report.hpp"
#include "support/app_harness.hpp"
#include "support/sandbox.hpp"

namespace kestro::diagnostics {
namespace {

dispatch::CommandTable signing_table() {
  dispatch::CommandTable table;
  register_signing_commands(table);
  return table;
}

// The whole text is compared, so member order counts too. Even with both variables set, each
// configured flag stays false and the list of unconfigured items is unchanged.
TEST(SigningReport, OnlyTheMissingListFollowsTheEnvironment) {
  test::ScopedEnv env;
  test::AppHarness h(signing_table());
  const std::string key(kUpdateSigningKeyVar);
  const std::string password(kUpdateSigningPasswordVar);
  const std::string fixed_tail = R"("currentPlatform":"linux","currentPlatformConfigured":false,"missingEnvVars":)";
  const std::string items = R"("unconfiguredItems":["Windows code signing","macOS code signing","macOS notarization",)"
                            R"("Linux package signing","Update signature verification"]})";
  const std::string status =
      R"({"status":{"windowsConfigured":false,"macosConfigured":false,"macosNotarizationConfigured":false,)"
      R"("linuxConfigured":false,"updateSigningConfigured":false},)";

  env.unset(key);
  env.unset(password);
  // The raw string pieces add the brackets, quotes and comma around the two names, giving a JSON
  // array of two strings with the key's name first.
  EXPECT_EQ(h.call("get_signing_status").json,
            status + fixed_tail + R"([")" + key + R"(",")" + password + R"("],)" + items);
  // A variable that is set but empty counts as present, so only the key is still listed.
  env.set(password, "");
  EXPECT_EQ(h.call("get_signing_status").json, status + fixed_tail + R"([")" + key + R"("],)" + items);
  env.set(key, "secret-key-value");
  const auto both = h.call("get_signing_status").json;
  EXPECT_EQ(both, status + fixed_tail + "[]," + items);
  EXPECT_EQ(both.find("secret-key-value"), std::string::npos);
  env.set(key, "\xff");  // not UTF-8: counts as missing
  EXPECT_EQ(h.call("get_signing_status").json, status + fixed_tail + R"([")" + key + R"("],)" + items);
}

TEST(SigningReport, DocumentsThirteenVariables) {
  test::AppHarness h(signing_table());
  // Parsing serves for the count and the values, but nlohmann::json sorts object members by name.
  // Their order is therefore checked on the raw text below.
  const auto docs = nlohmann::json::parse(h.call("get_signing_env_docs").json);
  ASSERT_EQ(docs.size(), 13u);
  EXPECT_EQ(docs[0]["name"], std::string(kUpdateSigningKeyVar));
  EXPECT_EQ(docs[1]["name"], std::string(kUpdateSigningPasswordVar));
  EXPECT_EQ(docs[3]["name"], "WINDOWS_TIMESTAMP_URL");
  // Each row in its key order.
  EXPECT_NE(
      h.call("get_signing_env_docs")
          .json.find(R"x({"name":"WINDOWS_TIMESTAMP_URL","platform":"Windows","description":"URL of the timestamp )x"
                     R"x(server (optional, defaults to DigiCert)"})x"),
      std::string::npos);
  EXPECT_EQ(docs[12]["name"], "GPG_PASSPHRASE");
}

TEST(SigningReport, PresenceCheckOfOneVariable) {
  test::ScopedEnv env;
  env.set("KESTRO_TEST_SIGNING_EMPTY", "");
  env.set("KESTRO_TEST_SIGNING_SET", "v");
  env.unset("KESTRO_TEST_SIGNING_UNSET");
  test::AppHarness h(signing_table());
  // "KESTRO_TEST_SIGNING_SET=v" must not match the environment entry of that very form, and the
  // name with a NUL must not be cut down to the variable that is set; either slip would answer
  // true.
  const struct {
    const char* args;
    const char* answer;
  } cases[] = {
      {R"({"name":"KESTRO_TEST_SIGNING_EMPTY"})", "true"},       {R"({"name":"KESTRO_TEST_SIGNING_SET"})", "true"},
      {R"({"name":"KESTRO_TEST_SIGNING_UNSET"})", "false"},      {R"({"name":"KESTRO_TEST_SIGNING_SET=v"})", "false"},
      {R"({"name":"KESTRO_TEST_SIGNING_SET\u0000X"})", "false"}, {R"({"name":""})", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call("check_signing_env_var", c.args).json, c.answer) << c.args;
  // Leaving the name out fails the call, whereas an empty name is a valid question answered with
  // false.
  const auto missing = h.call("check_signing_env_var", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("name"), std::string::npos) << missing.json;
}

}  // namespace
}  // namespace kestro::diagnostics
