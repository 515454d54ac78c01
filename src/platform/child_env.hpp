#pragma once

// The environment handed to the processes the launcher starts (games, the file browser). The
// launcher's own secrets stay behind: a child gets everything else. The executables also take the
// secrets out of their own environment at start, so that no process started behind the core's
// back (the web view's helper processes, whatever a library launches) inherits them.

#include <array>
#include <optional>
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

// Takes the secret variables out of this process's environment and keeps their values for
// secret_env_value. Their text in the block the process was started with is cleared as well:
// /proc/<pid>/environ shows that block, and any process of the same user (a game the launcher
// started, say) may read it. The first thing main() does, before any thread starts (the C
// library's unsetenv is not safe against a getenv in another thread) and before any process is
// started (it would inherit them). Later calls do nothing.
void take_secret_env_vars();

// The value of the secret variable `name` (of kSecretEnvVars) as this process was given it: the
// one take_secret_env_vars kept, or in a process that never took them (the tests), the one the
// environment holds now. None when it is unset or `name` is not a secret variable.
std::optional<std::string> secret_env_value(std::string_view name);

// The environment a new image of this program is started with (a restart): the current one with
// the secret variables that were taken out put back, as "NAME=value" entries.
std::vector<std::string> environment_with_secrets();

}  // namespace kestro::platform
