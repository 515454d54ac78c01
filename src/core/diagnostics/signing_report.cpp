/*
 * Builds the signing summary and the variable table, and answers whether a single variable is
 * present. The summary uses that presence check for the two update-signing variables alone; its
 * other contents are constants or defaults. The check takes one of two routes, the values kept for
 * secret variables or the live environment, and gives back only a yes or no.
 */
#include "core/diagnostics/signing_report.hpp"

#include "core/util/env.hpp"
#include "core/util/utf8.hpp"

namespace kestro::diagnostics {

namespace {

// The platform the report describes is the one this build runs on.
#if defined(__linux__)
constexpr std::string_view kSigningPlatform = "linux";
#else
constexpr std::string_view kSigningPlatform = "unknown";
#endif

}  // namespace

SigningStatusReport signing_status() {
  SigningStatusReport report;
  report.current_platform = kSigningPlatform;
  // The order here is the order of the names in the report. A variable that is set but not UTF-8
  // is listed as missing too.
  for (std::string_view name : {kUpdateSigningKeyVar, kUpdateSigningPasswordVar}) {
    if (!signing_env_var_present(std::string(name))) report.missing_env_vars.emplace_back(name);
  }
  report.unconfigured_items = {"Windows code signing", "macOS code signing", "macOS notarization",
                               "Linux package signing", "Update signature verification"};
  return report;
}

// Plain documentation: no row is looked up in the environment. The first two names come from the
// constants signing_status checks, so table and check cannot drift apart.
std::vector<SigningEnvVarDoc> signing_env_var_docs() {
  return {
      {std::string(kUpdateSigningKeyVar), "Windows/Linux", "Base64-encoded private key for signing updates"},
      {std::string(kUpdateSigningPasswordVar), "Windows/Linux", "Password for the signing private key"},
      {"WINDOWS_CERTIFICATE_THUMBPRINT", "Windows", "SHA-1 thumbprint of the code signing certificate"},
      {"WINDOWS_TIMESTAMP_URL", "Windows", "URL of the timestamp server (optional, defaults to DigiCert)"},
      {"APPLE_CERTIFICATE", "macOS", "Base64-encoded .p12 certificate file"},
      {"APPLE_CERTIFICATE_PASSWORD", "macOS", "Password for the .p12 certificate"},
      {"APPLE_SIGNING_IDENTITY", "macOS", "Signing identity (e.g., 'Developer ID Application: Company (TEAMID)')"},
      {"APPLE_ID", "macOS", "Apple ID email for notarization"},
      {"APPLE_PASSWORD", "macOS", "App-specific password for notarization"},
      {"APPLE_TEAM_ID", "macOS", "Apple Developer Team ID"},
      {"APPLE_PROVIDER_SHORT_NAME", "macOS", "Provider short name (for accounts with multiple teams)"},
      {"GPG_PRIVATE_KEY", "Linux", "ASCII-armored GPG private key for package signing"},
      {"GPG_PASSPHRASE", "Linux", "Passphrase for the GPG key"},
  };
}

// The explicit length 2 in the character set keeps its NUL, which a plain literal would lose.
// Refusing NUL also matters for c_str() below, where a name such as "A", NUL, "B" would be looked
// up as "A".
bool signing_env_var_present(const std::string& name) {
  // No variable can be named with an "=" or a NUL; the lookup would find another one.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) return false;
  // The secret ones left the environment at start; what they held then was kept.
  if (platform::is_secret_env_var(name)) {
    const auto value = platform::secret_env_value(name);
    // Testing the optional first keeps an absent value from being dereferenced.
    return value && util::is_valid_utf8(*value);
  }
  return util::unicode_env(name.c_str()).has_value();
}

}  // namespace kestro::diagnostics
