// The WebAssembly self-test behind `--check-jit`: compiles a tiny module that
// adds two numbers, runs it on the engine the plug-ins use, and says whether
// the engine works on this machine.
#pragma once

#include <expected>
#include <string>

namespace tolvane {

// Ok when 2 + 3 came back as 5 from machine code; otherwise the reason,
// starting with the step that failed ("no native tier: ", "compile: ",
// "instantiate: ", "export: " or "call: ").
[[nodiscard]] std::expected<void, std::string> run_jit_check();

}  // namespace tolvane
