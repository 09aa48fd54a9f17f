// The process entry: everything lives in the core library so tests reach it.
#include "start/entry.hpp"

int main(int argc, char** argv) { return tolvane::run_main(argc, argv); }
