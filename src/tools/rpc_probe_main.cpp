/*
 * Passes the arguments after the program name to the probe and exits with its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/rpc_probe.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return kestro::tools::run_rpc_probe(args, std::cout, std::cerr);
}
