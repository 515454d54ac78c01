// kestro-invoke: starts the launcher's core with the headless shell and calls commands given as
// `NAME JSON` pairs (or read from standard input), printing each answer as `OK <json>` or
// `ERR <json>` on its own line.

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell/app.hpp"
#include "core/shell/headless_shell.hpp"
#include "core/shell/invoke_runner.hpp"
#include "core/shell/run.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kestro-invoke [options] [NAME JSON]...\n"
    "Starts the launcher core without a window and calls commands. Without NAME JSON pairs, reads\n"
    "one call per line from standard input: NAME, then optionally its JSON argument object\n"
    "(default {}); empty lines and lines starting with # are skipped.\n"
    "Each answer is printed on its own line as `OK <json>` or `ERR <json>`, in the order of the\n"
    "calls. The exit status is 0 when every call was dispatched, 1 when an argument was not JSON,\n"
    "2 for a usage error.\n"
    "\n"
    "options:\n"
    "  --all-at-once        send every call before waiting for any answer (by default each call\n"
    "                       waits for the answer of the one before)\n"
    "  --list               print the registered commands (`command NAME MODE KEYS...`) and the\n"
    "                       managed states in registration order (`state NAME`)\n"
    "  --pick-folder PATH   answer the next folder dialog with PATH (repeatable; with no answer\n"
    "                       left, a folder dialog is cancelled)\n"
    "  --help               print this text\n";

struct CommandLine {
  kestro::InvokeOptions options;
  std::vector<kestro::Invocation> calls;
  std::vector<std::string> folder_answers;
};

std::optional<CommandLine> parse_command_line(int argc, char** argv) {
  CommandLine cl;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--list") {
      cl.options.list = true;
    } else if (a == "--all-at-once") {
      cl.options.all_at_once = true;
    } else if (a == "--pick-folder" && i + 1 < argc) {
      cl.folder_answers.emplace_back(argv[++i]);
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a.starts_with("-")) {
      return std::nullopt;
    } else {
      positional.emplace_back(a);
    }
  }
  if (positional.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < positional.size(); i += 2) cl.calls.push_back({positional[i], positional[i + 1]});
  return cl;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestro;
  const auto cl = parse_command_line(argc, argv);
  if (!cl) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  App* app = nullptr;
  HeadlessShell* shell_ptr = nullptr;
  HeadlessShell shell([&](const ShellHooks& hooks) {
    return run_invocations(*app, *shell_ptr, hooks, cl->options, cl->calls, std::cin, std::cout);
  });
  shell_ptr = &shell;
  for (const auto& path : cl->folder_answers) shell.script_folder_pick(std::filesystem::path(path));
  RunOptions run_options;
  run_options.console_to_stderr = true;
  run_options.on_app_built = [&app](App& built) { app = &built; };
  return run(shell, run_options);
}
