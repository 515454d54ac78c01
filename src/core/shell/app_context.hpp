#pragma once

// The application configuration the shell is built from: identity, version and the windows it
// creates before the setup hook runs. It is built once at start, on a thread of its own (run.hpp).

#include <string>
#include <vector>

namespace kestro {

inline constexpr const char* kMainWindowLabel = "main";

struct WindowConfig {
  std::string label;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
};

// The launcher's configuration: product "Kestro Launcher", version "3.2.3", identifier
// "com.kestro.launcher", one window labelled "main".
AppContext build_app_context();

}  // namespace kestro
