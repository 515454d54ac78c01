#include <cstdio>

int main() {
  std::puts("kestro-invoke: no commands are registered yet");
  return 0;
}
