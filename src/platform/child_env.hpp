#pragma once

// The environment handed to the processes the launcher starts (games, the file browser). The
// launcher's own secrets stay behind: a child gets everything else.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::platform {

// The secret the backend's internal calls carry.
inline constexpr std::string_view kInternalSecretVar = "KESTRO_INTERNAL_SECRET";
// The two variables that sign update packages: the minisign secret key and its password (the
// signing report looks for them).
inline constexpr std::string_view kUpdateSigningKeyVar = "KESTRO_UPDATE_SIGNING_PRIVATE_KEY";
inline constexpr std::string_view kUpdateSigningPasswordVar = "KESTRO_UPDATE_SIGNING_PRIVATE_KEY_PASSWORD";

// Every variable that holds a secret of the launcher: the ones above and the keys, certificates
// and passwords of the release signing the signing report documents. The one list: a variable
// the launcher reads a secret from is named here, and no child process is given any of them.
inline constexpr std::array<std::string_view, 8> kSecretEnvVars = {
    kInternalSecretVar,           kUpdateSigningKeyVar, kUpdateSigningPasswordVar, "APPLE_CERTIFICATE",
    "APPLE_CERTIFICATE_PASSWORD", "APPLE_PASSWORD",     "GPG_PRIVATE_KEY",         "GPG_PASSPHRASE",
};

// True for the variables of kSecretEnvVars: never given to a child process, written to a log or
// put into an export.
bool is_secret_env_var(std::string_view name) noexcept;

// The current environment as "NAME=value" entries, without the secret variables, in the order
// of the process environment; ready for posix_spawn's envp once null-terminated.
std::vector<std::string> child_environment();

}  // namespace kestro::platform
