#pragma once

// What release builds need for code signing and update signing: a status summary, the table of
// the thirteen signing variables, and a presence check of one variable. Only whether a variable
// exists in this process's environment is ever looked at (for the secret ones, which the
// executables take out of it at start, whether it was there then); no value is read out,
// answered or logged.

#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "platform/child_env.hpp"

namespace kestro::diagnostics {

struct SigningStatus {
  bool windows_configured = false;
  bool macos_configured = false;
  bool macos_notarization_configured = false;
  bool linux_configured = false;
  bool update_signing_configured = false;
};
constexpr auto json_record(const SigningStatus*) {
  using R = SigningStatus;
  return json::record<R>("SigningStatus", json::field("windowsConfigured", &R::windows_configured),
                         json::field("macosConfigured", &R::macos_configured),
                         json::field("macosNotarizationConfigured", &R::macos_notarization_configured),
                         json::field("linuxConfigured", &R::linux_configured),
                         json::field("updateSigningConfigured", &R::update_signing_configured));
}

struct SigningStatusReport {
  SigningStatus status;
  std::string current_platform;
  bool current_platform_configured = false;
  std::vector<std::string> missing_env_vars;
  std::vector<std::string> unconfigured_items;
};
constexpr auto json_record(const SigningStatusReport*) {
  using R = SigningStatusReport;
  return json::record<R>(
      "SigningStatusReport", json::field("status", &R::status), json::field("currentPlatform", &R::current_platform),
      json::field("currentPlatformConfigured", &R::current_platform_configured),
      json::field("missingEnvVars", &R::missing_env_vars), json::field("unconfiguredItems", &R::unconfigured_items));
}

struct SigningEnvVarDoc {
  std::string name;
  std::string platform;
  std::string description;
};
constexpr auto json_record(const SigningEnvVarDoc*) {
  using R = SigningEnvVarDoc;
  return json::record<R>("SigningEnvVarDoc", json::field("name", &R::name), json::field("platform", &R::platform),
                         json::field("description", &R::description));
}

// The two variables that sign update packages: the minisign secret key and its password, secrets
// no child process gets (platform/child_env.hpp).
using platform::kUpdateSigningKeyVar;
using platform::kUpdateSigningPasswordVar;

// Every flag false and every item unconfigured whatever the environment holds; only
// `missingEnvVars` looks at it (the update-signing variables that are unset or not UTF-8).
SigningStatusReport signing_status();
// The fixed table of the thirteen variables, in its order.
std::vector<SigningEnvVarDoc> signing_env_var_docs();
// Whether the environment holds `name` with a UTF-8 value (an empty value counts); a secret
// variable as the process was given it (platform::secret_env_value).
bool signing_env_var_present(const std::string& name);

}  // namespace kestro::diagnostics
