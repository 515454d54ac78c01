// kestro-launcher: the desktop executable. Until the GTK shell exists it runs the core with the
// headless shell, which waits for an exit request.

#include "core/shell/headless_shell.hpp"
#include "core/shell/run.hpp"

int main() {
  kestro::HeadlessShell shell;
  return kestro::run(shell);
}
