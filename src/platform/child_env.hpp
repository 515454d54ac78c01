#pragma once

// The environment handed to the processes the launcher starts (games, the file browser, a
// restarted launcher). The launcher's own secrets stay behind: a child gets everything else.

#include <string>
#include <string_view>
#include <vector>

namespace kestro::platform {

// True for variables that hold a secret of the launcher (KESTRO_INTERNAL_SECRET): never given to
// a child process, written to a log or put into an export.
bool is_secret_env_var(std::string_view name) noexcept;

// The current environment as "NAME=value" entries, without the secret variables, in the order
// of the process environment; ready for posix_spawn's envp once null-terminated.
std::vector<std::string> child_environment();

}  // namespace kestro::platform
