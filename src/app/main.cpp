// kestro-launcher: the desktop executable. It runs the core in the GTK shell with the embedded
// web UI, and starts itself again when a restart was asked for.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/gtk_shell.hpp"
#include "core/shell/app.hpp"
#include "core/shell/config_lock.hpp"
#include "core/shell/run.hpp"
#include "core/webview/assets.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Held past run(): a restart hands it on to the new image instead of letting another process in.
  kestro::ConfigFolderLock config_lock = kestro::ConfigFolderLock::inherited_from_environment();
  int code = 0;
  bool restart = false;
  {
    kestro::desktop::GtkShell shell(args);
    kestro::RunOptions options;
    options.assets = kestro::webview::embedded_web_assets();
    options.config_lock = &config_lock;
    options.on_app_built = [&shell](kestro::App& app) { shell.use_runtime(app.runtime()); };
    code = kestro::run(shell, options);
    restart = shell.restart_requested();
  }
  if (restart) {
    config_lock.hand_on_to_exec();
    std::fflush(nullptr);
    std::vector<char*> exec_args;
    for (auto& a : args) exec_args.push_back(a.data());
    exec_args.push_back(nullptr);
    ::execv("/proc/self/exe", exec_args.data());
    std::perror("kestro-launcher: restart failed");
    return 1;
  }
  return code;
}
