#pragma once

// The main-thread part of kestro-invoke: sends `NAME JSON` calls through the command dispatcher
// and prints each answer as `OK <json>` or `ERR <json>` on its own line, in the order of the
// calls.

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

class App;
class HeadlessShell;
struct ShellHooks;

struct Invocation {
  std::string name;
  std::string json;  // the argument object as text
};

struct InvokeOptions {
  // Send every call before waiting for any answer; by default each call waits for the answer
  // of the one before, so a later call sees what an earlier one changed.
  bool all_at_once = false;
  // Print the commands and the managed states instead of calling anything.
  bool list = false;
};

// One call per line: NAME, then optionally its JSON argument object (default {}). Empty lines
// and lines starting with # give none.
std::optional<Invocation> parse_invocation_line(std::string_view line);

// Runs the calls (from `calls`, or when that is empty, from the lines of `in`) and answers the
// exit code: 0 when every call was dispatched, 1 when an argument text was not JSON, or the code
// the shell was asked to exit with when a command ended the loop.
int run_invocations(App& app, HeadlessShell& shell, const ShellHooks& hooks, const InvokeOptions& options,
                    const std::vector<Invocation>& calls, std::istream& in, std::ostream& out);

}  // namespace kestro
