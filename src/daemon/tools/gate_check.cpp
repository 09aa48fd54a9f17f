// gate-check: a developer's look at the destructive-command gate. Reads
// commands one per line from standard input and prints each verdict
// (allow, ask or deny) with its reason, using the configured gate model,
// or none with --no-model.
//
//   gate-check [--no-model] [--cwd FOLDER] < commands.txt
#include "ai/ai_config.hpp"
#include "ai/ai_roles.hpp"
#include "daemon/companion.hpp"
#include "daemon/daemon_config_load.hpp"
#include "daemon/gate.hpp"

#include <fmt/format.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  using namespace tolvane;
  bool no_model = false;
  std::optional<std::string> folder;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-model") {
      no_model = true;
    } else if (arg == "--cwd" && i + 1 < argc) {
      folder = argv[++i];
    } else {
      fmt::print(stderr, "usage: gate-check [--no-model] [--cwd FOLDER] < commands\n");
      return 2;
    }
  }
  const daemon::DaemonConfig config = daemon::daemon_config_load();
  std::optional<ai::ProviderSettings> role;
  if (!no_model) role = ai::resolve_ai_role(ai::ai_config_load(), ai::AiRole::Gate);
  auto gate = daemon::build_gate_state(config, role);
  for (std::string line; std::getline(std::cin, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const daemon::CommandVerdict verdict = daemon::destructive_gate(*gate, line, folder);
    const std::string_view word = verdict.decision == daemon::GateDecision::Allow      ? "allow"
                                  : verdict.decision == daemon::GateDecision::Escalate ? "ask"
                                                                                       : "deny";
    fmt::print("{}\t{}\t{}\n", word, verdict.reason, line);
  }
  return 0;
}
