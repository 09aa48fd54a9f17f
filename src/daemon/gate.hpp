// The destructive-command gate: before the companion runs a shell command
// for itself, context rules, always-refused rules, a short-lived verdict
// cache, a model classifier and a table of destructive patterns decide
// between allow, ask (escalate) and deny. It fails closed: without a clear
// verdict nothing is allowed that the user was not asked about.
#pragma once

#include "ai/model_handle.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::daemon {

enum class GateDecision : std::uint8_t { Allow, Escalate, Deny };
enum class VerdictSource : std::uint8_t { Model, Substring, Cache, Context };

std::string_view decision_word(GateDecision decision);  // "allow", "escalate", "deny"
std::string_view source_word(VerdictSource source);     // "model", "substring", "cache", "context"

struct CommandVerdict {
  std::string reason;
  float confidence = 0;
  bool blocked = false;  // decision is not allow
  GateDecision decision = GateDecision::Allow;
  VerdictSource source = VerdictSource::Substring;
};

struct ContextHit {
  std::string rule_id;
  std::string message;
};

// The folders no command may wipe, seen from where the companion runs.
struct EscalationContext {
  std::filesystem::path current_folder;
  std::filesystem::path config_folder;
  std::filesystem::path companion_folder;
  std::vector<std::filesystem::path> extra_protected_paths;
};

// The gate role's shared state, read-only after start-up but for the cache.
struct GateState {
  std::string gate_model;
  std::string gate_label;
  std::optional<EscalationContext> escalation;
  std::chrono::milliseconds gate_timeout{20'000};
  std::shared_ptr<ai::ModelHandle> gate_provider;  // none: not built or switched off
  bool gate_disabled = false;
  bool destructive_gate_enabled = true;

  // Tests move the cache's clock by hand.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

  struct Cached {
    CommandVerdict verdict;
    std::chrono::steady_clock::time_point stored;
  };
  // Every tool thread may ask at once; the lock covers lookup and store,
  // never the model call.
  std::mutex cache_mutex;
  std::deque<std::string> order;  // oldest first
  std::map<std::string, Cached> entries;
  std::size_t cache_capacity = 256;
};

// Decides on one command; blocks while the model is asked.
CommandVerdict destructive_gate(GateState& gate, std::string_view command,
                                const std::optional<std::string>& working_folder);

// The shell tools' entry: none when the command may run, else the refusal
// ("{label}: escalated|refused — {reason} (source: …, confidence …)").
// Without a gate only the pattern table decides.
std::optional<std::string> destructive_gate_check(std::string_view command, GateState* gate,
                                                  const std::optional<std::string>& working_folder,
                                                  std::string_view label);

// The first destructive pattern found in the command (ASCII case ignored).
std::optional<std::string_view> match_destructive_pattern(std::string_view command);

bool protected_roots_contain(const EscalationContext& roots, const std::filesystem::path& path);

CommandVerdict merge_context_hit(CommandVerdict verdict, const std::optional<ContextHit>& hit);

// The command as the rules see it once the usual disguises are gone:
// quotes and backslashes removed, split into simple commands at ; & | and
// newlines and also at $( ` ( ), with leading VAR=value, env, sudo, doas,
// command, exec and `sh -c` style wrappers dropped. Lower case.
std::vector<std::vector<std::string>> normalised_segments(std::string_view key);

// How long the classifier may see of the command.
inline constexpr std::size_t classifier_command_chars = 1500;

}  // namespace tolvane::daemon
