// The desktop application's entry.
#include "shell/shell.hpp"

int main(int argc, char** argv) { return tessaline::shell::run(argc, argv); }
