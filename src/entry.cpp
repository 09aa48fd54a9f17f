// The program entry: one-shot requests of the command line, then start-up.
#include "entry.hpp"

#include <cstdio>

namespace tolvane {

int run_main(int, char**) {
  std::fputs("Error: not built yet\n", stderr);
  return 1;
}

}  // namespace tolvane
