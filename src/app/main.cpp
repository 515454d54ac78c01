// kestro-launcher: the desktop executable. It runs the core in the GTK shell with the embedded
// web UI, and starts itself again when a restart was asked for.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gtk_shell.hpp"
#include "core/app/folder_locks.hpp"
#include "core/app/run.hpp"
#include "core/dispatch/app.hpp"
#include "core/webview/assets.hpp"
#include "platform/allocator.hpp"
#include "platform/child_env.hpp"
#include "platform/process_spawn.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kestro-launcher [--help | --version] [--] [ARGUMENT]...\n"
    "Starts the Kestro Launcher. When it is already running for this user, the running launcher\n"
    "shows its window instead and this start ends (its arguments are handed over and have no\n"
    "effect).\n"
    "The exit status is 0 when the launcher ended normally or handed over, 1 when it could not\n"
    "start (no display), 2 for a usage error.\n"
    "\n"
    "options:\n"
    "  --help      print this text\n"
    "  --version   print the version\n"
    "The folders and services it uses are set in the environment; the README lists the variables.\n";

// Options are read before anything starts, so that --help and --version neither start the
// launcher nor reach a running one, and a wrong option fails the same way whether one runs or
// not. Answers the exit code when the command line ends the program here.
std::optional<int> handle_options(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") break;
    if (!a.starts_with("-") || a == "-") continue;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version" || a == "-V") {
      std::printf("Kestro Launcher %s\n", KESTRO_APP_VERSION);
      return 0;
    }
    std::fprintf(
        stderr, "kestro-launcher: unknown option '%s'\nusage: kestro-launcher [--help | --version] (--help for more)\n",
        args[i].c_str());
    return 2;
  }
  return std::nullopt;
}

// The program to start again on a restart, read before anything runs: an update renames the new
// program over this path, while /proc/self/exe goes on naming the one this process runs.
std::string running_program() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return "/proc/self/exe";
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  // First, while this is the only thread: the web view's helper processes, which the toolkit
  // starts with this process's environment, must not inherit the launcher's secrets.
  kestro::platform::take_secret_env_vars();
  kestro::platform::keep_few_allocator_arenas();
  // Before this image starts any process: the children found now are the replaced image's, when a
  // restart brought this one in, and nothing else would ever reap them.
  kestro::platform::InheritedChildren inherited = kestro::platform::InheritedChildren::take();
  std::vector<std::string> args(argv, argv + argc);
  if (const auto done = handle_options(args)) return *done;
  const std::string program = running_program();
  // Held past run(): a restart hands them on to the new image instead of letting another process in.
  kestro::app::FolderLocks folder_locks = kestro::app::FolderLocks::inherited_from_environment();
  int code = 0;
  bool restart = false;
  {
    kestro::desktop::GtkShell shell(args);
    kestro::app::RunOptions options;
    options.assets = kestro::webview::embedded_web_assets();
    options.folder_locks = &folder_locks;
    options.on_app_built = [&shell, &inherited](kestro::dispatch::App& app) {
      shell.use_runtime(app.runtime());
      inherited.reap_on(app.runtime());
    };
    code = kestro::app::run(shell, options);
    restart = shell.restart_requested();
  }
  if (restart) {
    folder_locks.hand_on_to_exec();
    std::fflush(nullptr);
    std::vector<char*> exec_args;
    for (auto& a : args) exec_args.push_back(a.data());
    exec_args.push_back(nullptr);
    // The new image is the launcher again: it gets the secrets this one was started with.
    std::vector<std::string> env = kestro::platform::environment_with_secrets();
    std::vector<char*> exec_env;
    for (auto& e : env) exec_env.push_back(e.data());
    exec_env.push_back(nullptr);
    ::execve(program.c_str(), exec_args.data(), exec_env.data());
    ::execve("/proc/self/exe", exec_args.data(), exec_env.data());
    std::perror("kestro-launcher: restart failed");
    return 1;
  }
  return code;
}
