#pragma once

// kestro-launch-plan: prints the launch plan the launcher would build for a game and an account,
// without starting anything, so that a plan can be checked from the command line.

#include <ostream>
#include <string>
#include <vector>

namespace kestro::tools {

// Runs the tool on its arguments (without the program name); answers the exit status.
int run_launch_plan_tool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kestro::tools
