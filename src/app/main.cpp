#include <cstdio>

int main() {
  std::puts("Starting Kestro Launcher v3.0.0");
  return 0;
}
