// The floor for a new process's first answer: a C++ program that prints the answer of
// "ping" and exits (the start-up benchmark times it beside tessaline-invoke).
#include <cstdio>

int main() {
  std::puts("{\"ok\":\"pong\"}");
  return 0;
}
