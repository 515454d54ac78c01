// kestro-launch-plan: prints the launch plan for a game and an account (see launch_plan_tool.hpp).

#include <iostream>
#include <string>
#include <vector>

#include "tools/launch_plan_tool.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return kestro::tools::run_launch_plan_tool(args, std::cout, std::cerr);
}
