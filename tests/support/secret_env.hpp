#pragma once

// The launcher's secrets as a test hands them to a program it starts, and the look at an
// environment that must hold none of them (a process's /proc/<pid>/environ, what a child wrote
// down of its own).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/sandbox.hpp"

namespace kestro::test {

// The update-signing key and its password, the package-signing passphrase and the backend's
// internal secret, each with a value found nowhere else.
inline const std::vector<std::pair<std::string, std::string>>& launcher_secrets() {
  static const std::vector<std::pair<std::string, std::string>> secrets = {
      {"KESTRO_UPDATE_SIGNING_PRIVATE_KEY", "secret-signing-key"},
      {"KESTRO_UPDATE_SIGNING_PRIVATE_KEY_PASSWORD", "secret-signing-password"},
      {"GPG_PASSPHRASE", "secret-gpg-passphrase"},
      {"KESTRO_INTERNAL_SECRET", "secret-internal"},
  };
  return secrets;
}

// An ordinary variable set beside them, which every environment that was really read shows.
inline constexpr const char* kPassedOnEntry = "KESTRO_TEST_PASSED_ON=kept";

// Sets the secrets and the ordinary variable for the programs the test starts.
inline void set_launcher_secrets(ScopedEnv& env) {
  for (const auto& [name, value] : launcher_secrets()) env.set(name, value);
  env.set("KESTRO_TEST_PASSED_ON", "kept");
}

// `environment` ("NAME=value" entries, one a line or each ended by a NUL) holds the ordinary
// variable and no secret, neither by its name nor by its value; `whose` names it in a failure.
inline void expect_no_secrets(const std::string& environment, const std::string& whose) {
  EXPECT_NE(environment.find(kPassedOnEntry), std::string::npos) << whose << ":\n" << environment;
  for (const auto& [name, value] : launcher_secrets()) {
    EXPECT_EQ(environment.find(name + "="), std::string::npos) << whose << ": " << name;
    EXPECT_EQ(environment.find(value), std::string::npos) << whose << ": the value of " << name;
  }
}

}  // namespace kestro::test
