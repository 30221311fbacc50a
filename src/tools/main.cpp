#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tools/Command.h"
#include "tools/ProcessSetup.h"

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard descriptor would otherwise
  // be taken by a database, and the output written over it.
  if (!bidlark::tools::EnsureStandardDescriptors()) return 1;
  // The tool holds passwords and keys: no core image of it.
  if (!bidlark::tools::DisableCoreDumps()) {
    std::fputs("bidlark-db: cannot keep secrets out of core images (prctl failed)\n", stderr);
    return 1;
  }
  std::ios::sync_with_stdio(false);
  bidlark::tools::DescriptorOutputBuffer outBuffer(STDOUT_FILENO);
  std::ostream out(&outBuffer);
  std::vector<std::string> words(argv, argv + argc);
  return bidlark::tools::runTool(words, std::cin, out, std::cerr, isatty(STDIN_FILENO) != 0);
}
