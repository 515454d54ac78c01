#pragma once

// The main-thread part of kestro-invoke: sends `NAME JSON` calls through the command dispatcher
// and prints each answer as `OK <json>` or `ERR <json>` on its own line, in the order of the
// calls; with `events`, every event the core emits as `EVENT <name> <json>` among them.

#include <chrono>
#include <iostream>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::dispatch {
class App;
class CommandTable;
}  // namespace kestro::dispatch

namespace kestro::shell {
struct ShellHooks;
}  // namespace kestro::shell

namespace kestro::tools {

class HeadlessShell;

struct Invocation {
  std::string name;
  std::string json;  // the argument object as text
};

struct InvokeOptions {
  // Send each call as soon as it is given (a line of input as soon as it is read), while the calls
  // before it may still run; their answers are still printed in call order. By default each call
  // waits for the answer of the one before, so a later call sees what an earlier one changed.
  bool all_at_once = false;
  // Print every event, from the start of the run, as `EVENT <name> <json>` when it is emitted.
  bool events = false;
  // After the last call, keep running until these events were emitted: a name listed n times
  // needs n events of that name (counted from the start of the run).
  std::vector<std::string> wait_for;
  // How long that wait may take before the run ends with kWaitTimedOut.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

// The exit code of a run whose wait for events ran out.
inline constexpr int kWaitTimedOut = 3;

// The commands (`command NAME MODE KEYS...`) and then the managed states (`state NAME`), one a line.
void print_command_list(const dispatch::CommandTable& commands, const std::vector<std::string_view>& states,
                        std::ostream& out);

// One call per line: NAME, then optionally its JSON argument object (default {}). Empty lines
// and lines starting with # give none.
std::optional<Invocation> parse_invocation_line(std::string_view line);

// Runs the calls (from `calls`, or when that is empty, from the lines of `in`), then waits for
// the events of `options.wait_for`, and answers the exit code: the code the shell was asked to
// exit with when a command ended the loop, else kWaitTimedOut when the wait ran out (saying so
// on `err`), else 1 when an argument text was not JSON, else 0.
int run_invocations(HeadlessShell& shell, const shell::ShellHooks& hooks, const InvokeOptions& options,
                    const std::vector<Invocation>& calls, std::istream& in, std::ostream& out,
                    std::ostream& err = std::cerr);

}  // namespace kestro::tools
