/*
 * Passes the arguments, standard streams and whether input is a terminal to runTool and exits with
 * its result.
 */
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/Command.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> words(argv, argv + argc);
  int code = bidlark::tools::runTool(words, std::cin, std::cout, std::cerr, isatty(STDIN_FILENO) != 0);
  std::cout.flush();
  return code;
}
