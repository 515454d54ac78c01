/*
 * Runs a shell command with its input and error text redirected to files, so the pipe carries
 * standard output alone and can be drained to its end before the exit status is collected.
 */
#include "support/run_command.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "support/sandbox.hpp"

namespace kestro::test {

CommandOutcome run_command(const std::filesystem::path& scratch, const std::string& command, const std::string& input) {
  const auto in = scratch / "stdin.txt";
  write_file(in, input);
  const auto err = scratch / "stderr.txt";
  const std::string line = command + " < '" + in.string() + "' 2>'" + err.string() + "'";
  CommandOutcome o;
  FILE* p = popen(line.c_str(), "r");
  // A failed start returns the defaults: status -1 and no text.
  if (!p) return o;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) o.out.append(buf, n);
  const int raw = pclose(p);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.err = read_file(err);
  return o;
}

}  // namespace kestro::test
