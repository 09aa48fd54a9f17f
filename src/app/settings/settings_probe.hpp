// The settings window's "check": one small request to the companion's main
// model, built from the unsaved working copy, on a thread of its own that
// answers with one line over a one-message channel; and the local AI
// bridge's look, kept in a shared state the daemon page reads.
#pragma once

#include "ai/ai_config.hpp"
#include "ai/zintap.hpp"

#include <base/channel.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane::app {

// What the probe thread says: the line to show, and whether an answer came.
struct ProbeResult {
  std::string text;
  bool ok = false;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// The window's hold on a probe: the receiving end (closed when the window
// lets go, so a late answer is dropped), its label and the answer once it
// came.
struct BrainProbe {
  std::shared_ptr<base::Channel<ProbeResult>> channel;
  std::string label;
  std::optional<ProbeResult> result;

  BrainProbe() = default;
  BrainProbe(BrainProbe&&) = default;
  BrainProbe& operator=(BrainProbe&&) = default;
  BrainProbe(const BrainProbe&) = delete;
  BrainProbe& operator=(const BrainProbe&) = delete;
  // Letting go closes the channel: the thread's send then fails quietly.
  ~BrainProbe();
};

// The request's limits: 45 seconds and 16 tokens; tests shorten the time.
inline constexpr std::chrono::milliseconds probe_timeout{45'000};
inline constexpr std::uint32_t probe_max_tokens = 16;

// The preview of a reply: its text trimmed, else a note that only thinking
// came, else "(empty reply)"; cut to 40 characters.
std::string probe_preview(std::string_view text, std::string_view thinking);

// The probe thread's body: builds the provider, asks, and sends one line
// ("✓ {label}: {model} replied in {n}ms — {preview}" or "⨯ {label}: {error}")
// then calls `repaint`. No key of `role` appears in the line.
void ai_probe(const ai::ProviderSettings& role, const std::string& label,
              const std::shared_ptr<base::Channel<ProbeResult>>& channel, const std::function<void()>& repaint,
              std::chrono::milliseconds timeout = probe_timeout);

// Resolves the brain role of `config`, logs what it checks and starts the
// probe thread; none when the brain resolves to nothing.
std::optional<BrainProbe> start_brain_probe(const ai::AiConfig& config, std::function<void()> repaint,
                                            std::chrono::milliseconds timeout = probe_timeout);

// Takes an arrived answer into `result` without waiting; true while the
// probe still waits for one.
bool probe_pending(BrainProbe& probe);

// The local AI bridge's look as the daemon page shows it.
struct BridgeChecking {};
using BridgeCheckState = std::variant<BridgeChecking, ai::BridgeStatus, ai::BridgeInfo>;

// Shared between the "settings-zintap" thread (the one writer) and the
// window, which copies the state under the lock each frame.
struct BridgeCheck {
  std::mutex mutex;
  BridgeCheckState state;
};

// A fresh check in the checking state, with its thread started; a thread
// that cannot start leaves it checking.
std::shared_ptr<BridgeCheck> start_bridge_check(std::function<void()> repaint);

BridgeCheckState bridge_check_state(BridgeCheck& check);

}  // namespace tolvane::app
