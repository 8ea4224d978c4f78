/*
 * Runs kavroctl on the process's standard streams and returns its exit status.
 */
#include "main/kavroctl_main.h"

#include <iostream>

int main(int argc, char** argv) {
  kavroctl::RunOptions options;
  options.io = {&std::cin, &std::cout, &std::cerr};
  return kavroctl::run_kavroctl(std::vector<std::string>(argv, argv + argc), options);
}
