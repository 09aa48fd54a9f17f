// The program entry: one-shot requests of the command line, then start-up.
#pragma once

namespace tolvane {

// Runs the program with the process arguments; returns the exit status.
int run_main(int argc, char** argv);

}  // namespace tolvane
