#pragma once

// Runs one of the project's programs as a user would, from a shell command line.

#include <filesystem>
#include <string>

namespace kestro::test {

struct CommandOutcome {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `command` through /bin/sh with `input` on its standard input, in this process's
// environment (a Sandbox's folders included), and collects both outputs; `scratch` is a folder
// for the input and error files.
CommandOutcome run_command(const std::filesystem::path& scratch, const std::string& command,
                           const std::string& input = "");

}  // namespace kestro::test
