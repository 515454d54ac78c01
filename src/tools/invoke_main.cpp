// kestro-invoke: starts the launcher's core with the headless shell and calls commands given as
// `NAME JSON` pairs (or read from standard input), printing each answer as `OK <json>` or
// `ERR <json>` on its own line, and with --events every event as `EVENT <name> <json>`.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/app/command_list.hpp"
#include "core/app/run.hpp"
#include "core/app/setup.hpp"
#include "core/dispatch/app.hpp"
#include "core/dispatch/command_shapes.hpp"
#include "core/dispatch/plugins.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/util/expected.hpp"
#include "platform/allocator.hpp"
#include "platform/child_env.hpp"
#include "tools/headless_shell.hpp"
#include "tools/invoke_runner.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kestro-invoke [options] [--] [NAME JSON]...\n"
    "Starts the launcher core without a window and calls commands. Without NAME JSON pairs, reads\n"
    "one call per line from standard input: NAME, then optionally its JSON argument object\n"
    "(default {}); empty lines and lines starting with # are skipped.\n"
    "Each answer is printed on its own line as `OK <json>` or `ERR <json>`, in the order of the\n"
    "calls. Options are read only before the first NAME (or up to `--`): everything after it is a\n"
    "call, so an argument such as -1 is not taken for an option.\n"
    "The exit status is 0 when every call was dispatched, 1 when an argument was not JSON or another\n"
    "process (a launcher, another kestro-invoke) uses its configuration or data folder, 2 for a\n"
    "usage error, 3 when the wait for events ran out.\n"
    "\n"
    "options:\n"
    "  --all-at-once        send each call as soon as it is given (a line of standard input as soon\n"
    "                       as it is read), without waiting for the answers of the calls before\n"
    "                       it, which may still run (by default each call waits for the answer of\n"
    "                       the one before); the answers are still printed in the order of the\n"
    "                       calls, so a quick call's answer comes after those of slower calls\n"
    "                       sent before it\n"
    "  --events             print every event the core emits as `EVENT <name> <json>` on its own\n"
    "                       line, in the order emitted, among the answers (start-up events too)\n"
    "  --wait NAME          after the last call, keep running until an event NAME was emitted\n"
    "                       (repeatable: each --wait NAME needs one more; events count from the\n"
    "                       start of the run)\n"
    "  --timeout SECS       how long --wait may take (default 60; fractions allowed); when it runs\n"
    "                       out, the missing events are named on standard error and the exit\n"
    "                       status is 3\n"
    "  --list               print the registered commands (`command NAME MODE KEYS...`) and the\n"
    "                       managed states in registration order (`state NAME`), and end\n"
    "                       without starting the core\n"
    "  --command-types DIR  write what the page is told of the commands (their arguments and\n"
    "                       answers) and of the failure codes into DIR as native-commands.json,\n"
    "                       native-commands.ts and native-codes.ts (DIR is ui/src/bridge), and\n"
    "                       end without starting the core\n"
    "  --pick-folder PATH   answer the next folder dialog with PATH (repeatable; with no answer\n"
    "                       left, a folder dialog is cancelled)\n"
    "  --help               print this text\n";

constexpr double kMaxTimeoutSecs = 365.0 * 24 * 3600;

// A game list answer is most of a megabyte on one line. Through a pipe of the default 64 KiB the
// writer stops a dozen times for the reader to catch up, and on a busy machine each stop waits for
// a time slice; with room for the whole line it is written in one go.
constexpr int kStdoutPipeBytes = 1 << 20;

// Best effort: a limit below this size (fs/pipe-max-size) leaves the pipe as it was.
void widen_stdout_pipe() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  if (::fcntl(STDOUT_FILENO, F_GETPIPE_SZ) >= kStdoutPipeBytes) return;
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kStdoutPipeBytes);
}

struct CommandLine {
  kestro::tools::InvokeOptions options;
  bool list = false;
  std::optional<std::filesystem::path> command_types;
  std::vector<kestro::tools::Invocation> calls;
  std::vector<std::string> folder_answers;
};

// A number of seconds: digits with an optional fraction, at most a year.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  double secs = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs, std::chars_format::fixed);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())) || ec != std::errc() ||
      end != text.data() + text.size() || !(secs <= kMaxTimeoutSecs)) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(secs * 1000)));
}

// The command line, or the text of a usage error.
kestro::Expected<CommandLine, std::string> parse_command_line(int argc, char** argv) {
  using kestro::unexpected;
  CommandLine cl;
  int i = 1;
  const auto value_of = [&]() -> std::optional<std::string_view> {
    if (i + 1 >= argc) return std::nullopt;
    return std::string_view(argv[++i]);
  };
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (!a.starts_with("-") || a == "-") break;  // the first call's name: options end here
    if (a == "--list") {
      cl.list = true;
    } else if (a == "--all-at-once") {
      cl.options.all_at_once = true;
    } else if (a == "--events") {
      cl.options.events = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--command-types") {
      const auto value = value_of();
      if (!value || value->empty()) return unexpected(std::string("option --command-types needs a folder"));
      cl.command_types = std::filesystem::path(*value);
    } else if (a == "--pick-folder" || a == "--wait" || a == "--timeout") {
      const auto value = value_of();
      if (!value) return unexpected(fmt::format("option {} needs a value", a));
      if (a == "--pick-folder") {
        cl.folder_answers.emplace_back(*value);
      } else if (a == "--wait") {
        if (value->empty()) return unexpected(std::string("option --wait needs an event name"));
        cl.options.wait_for.emplace_back(*value);
      } else if (auto timeout = parse_seconds(*value)) {
        cl.options.timeout = *timeout;
      } else {
        return unexpected(fmt::format("option --timeout needs a number of seconds, not '{}'", *value));
      }
    } else {
      return unexpected(fmt::format("unknown option '{}'", a));
    }
  }
  std::vector<std::string> positional(argv + i, argv + argc);
  if (positional.size() % 2 != 0) {
    return unexpected(fmt::format("the call {} has no JSON argument (give {{}} for none)", positional.back()));
  }
  for (std::size_t k = 0; k < positional.size(); k += 2) cl.calls.push_back({positional[k], positional[k + 1]});
  return cl;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestro;
  // First, while this is the only thread: nothing the core or a library starts may inherit the
  // launcher's secrets.
  platform::take_secret_env_vars();
  // A run reading calls from its input may last as long as a launcher does.
  platform::keep_few_allocator_arenas();
  const auto cl = parse_command_line(argc, argv);
  if (!cl) {
    std::fprintf(stderr, "kestro-invoke: %s\nusage: kestro-invoke [options] [--] [NAME JSON]... (--help for more)\n",
                 cl.error().c_str());
    return 2;
  }
  // Only a print: no core starts, nothing is locked, read or written.
  if (cl->list) {
    tools::print_command_list(app::build_command_table(), app::managed_state_names(), std::cout);
    return 0;
  }
  if (cl->command_types) {
    const auto description = dispatch::describe_commands(app::build_command_table(), dispatch::build_plugin_table());
    for (const auto& [name, text] : {std::pair{"native-commands.json", dispatch::command_shapes_file(description)},
                                     std::pair{"native-commands.ts", dispatch::command_types_module(description)},
                                     std::pair{"native-codes.ts", dispatch::refusal_codes_module()}}) {
      if (auto written = persist::write_file_atomic(*cl->command_types / name, text); !written) {
        std::fprintf(stderr, "kestro-invoke: cannot write %s: %s\n", (*cl->command_types / name).c_str(),
                     written.error().text().c_str());
        return 1;
      }
    }
    return 0;
  }
  widen_stdout_pipe();
  tools::HeadlessShell* shell_ptr = nullptr;
  // The runner prints each event as it comes: the shell keeps none once the runner observes them.
  tools::HeadlessShell shell(
      [&](const shell::ShellHooks& hooks) {
        return run_invocations(*shell_ptr, hooks, cl->options, cl->calls, std::cin, std::cout);
      },
      tools::HeadlessShell::EventRecord::UntilObserved);
  shell_ptr = &shell;
  for (const auto& path : cl->folder_answers) shell.script_folder_pick(std::filesystem::path(path));
  app::RunOptions run_options;
  run_options.console_to_stderr = true;
  return run(shell, run_options);
}
