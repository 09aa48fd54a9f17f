// The settings window's brain probe and bridge look: each a short-lived
// thread that answers once, never touching the working copy.
#include "app/settings/settings_probe.hpp"

#include "ai/ai_roles.hpp"
#include "ai/model_handle.hpp"
#include "base/log.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <pthread.h>

#include <system_error>
#include <thread>

namespace tolvane::app {
namespace {

// Hands background answers to a window that polls for them. The brain check resolves a role,
// copies it into a detached thread and gets one ProbeResult back through a one-slot channel, which
// probe_pending empties into `result`. The bridge look writes a variant under a mutex instead,
// which bridge_check_state copies out. Both publish before they call `repaint`, so the frame it
// asks for can find the answer. A brain check that fails, even one whose thread can't start, still
// ends as a ProbeResult, with `ok` false.
const log::Target logger{"tolvane::app::settings"};

// Linux keeps 15 bytes of a thread's name; the full name goes to the log.
void name_thread(std::string_view name) {
  // A longer name would be refused whole, not shortened: "tolvane-probe-Daemon" becomes
  // "tolvane-probe-D", while "settings-zintap" is exactly 15. The copy also gives the call its
  // terminating null, which a view doesn't promise.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

// A provider's error may quote what it was sent; no key of the settings
// shows in the line the window prints.
std::string without_keys(std::string text, const ai::ProviderSettings& settings) {
  for (const auto* key : {&settings.anthropic_api_key, &settings.openai_api_key, &settings.openrouter_api_key,
                          &settings.bedrock_access_key, &settings.bedrock_secret_key,
                          &settings.bedrock_session_token}) {
    if (!*key) continue;
    std::string_view secret = ::base::trim_white_space(**key);
    if (secret.size() < 4) continue;  // too short to tell from ordinary text
    // Searching again from `at` ends because the ellipsis is 3 bytes in UTF-8 and a secret at
    // least 4, so each replacement shortens the text.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "…");
  }
  return text;
}

ProbeResult failure(const std::string& label, const ai::AiCallError& error, const ai::ProviderSettings& settings) {
  return {"⨯ " + label + ": " + without_keys(ai::ai_call_error_display(error), settings), false};
}

}  // namespace

// The probe thread holds its own pointer to the channel, so dropping this one would not close it.
// A moved-from probe has a null channel and closes nothing.
BrainProbe::~BrainProbe() {
  if (channel) channel->close();
}

std::string probe_preview(std::string_view text, std::string_view thinking) {
  std::string_view preview = ::base::trim_white_space(text);
  if (preview.empty())
    preview = ::base::trim_white_space(thinking).empty() ? "(empty reply)"
                                                         : "(no content — model spent the budget thinking)";
  return std::string(::base::utf8_prefix(preview, 40));
}

void ai_probe(const ai::ProviderSettings& role, const std::string& label,
              const std::shared_ptr<base::Channel<ProbeResult>>& channel, const std::function<void()>& repaint,
              std::chrono::milliseconds timeout) {
  // Taken before the provider is built, so the time shown covers that step as well as the call.
  const auto t0 = std::chrono::steady_clock::now();
  ProbeResult result;
  auto handle = ai::build_ai_provider(role);
  if (!handle) {
    result = failure(label, handle.error(), role);
  } else {
    nuvix_ai::AiRequest request;
    // Left unset when the role names no model; the line then relies on the name the reply carries.
    if (!role.model.empty()) request.model = role.model;
    request.messages.push_back(nuvix_ai::AiMessage::system("You are a connectivity probe. Reply with exactly: OK"));
    request.messages.push_back(nuvix_ai::AiMessage::user("ping"));
    request.max_tokens = probe_max_tokens;
    auto reply = (*handle)->complete(std::move(request), timeout);
    if (!reply) {
      result = failure(label, reply.error(), role);
    } else {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      std::string text, thinking;
      for (const nuvix_ai::ContentPart& part : reply->content) {
        if (const auto* t = std::get_if<nuvix_ai::TextPart>(&part)) text += t->text;
        if (const auto* t = std::get_if<nuvix_ai::ThinkingPart>(&part)) thinking += t->text;
      }
      const std::string model = reply->model.empty() ? role.model : reply->model;
      result = {fmt::format("✓ {}: {} replied in {}ms — {}", label, model, elapsed,
                            without_keys(probe_preview(text, thinking), role)),
                true};
    }
  }
  // A window that let go (closed, or a newer check) has closed the channel.
  (void)channel->try_send(std::move(result));
  // Must follow the send, or the frame could look before the answer is in the channel.
  if (repaint) repaint();
}

std::optional<BrainProbe> start_brain_probe(const ai::AiConfig& config, std::function<void()> repaint,
                                            std::chrono::milliseconds timeout) {
  auto role = ai::resolve_ai_role(config, ai::AiRole::Brain);
  if (!role) return std::nullopt;
  logger.info("settings :: checking the brain — provider={} model={}", role->provider,
              role->model.empty() ? std::string("(its default)") : role->model);
  BrainProbe probe;
  // One answer, one slot: the thread never waits to hand it over.
  probe.channel = std::make_shared<base::Channel<ProbeResult>>(1);
  probe.label = "Daemon";
  const std::string thread_name = "tolvane-probe-" + probe.label;
  try {
    // Everything is captured by value because the detached thread may outlive the window and the
    // config it was started from.
    std::thread([role = *role, label = probe.label, channel = probe.channel, repaint = std::move(repaint), timeout,
                 thread_name] {
      name_thread(thread_name);
      logger.debug("settings :: {} started", thread_name);
      ai_probe(role, label, channel, repaint, timeout);
    }).detach();
  } catch (const std::system_error& error) {
    logger.warn("settings :: could not start {}: {}", thread_name, error.what());
    // With no thread to send, the result is filled in here, so probe_pending reports false on its
    // first call.
    probe.channel->close();
    probe.result = ProbeResult{"⨯ " + probe.label + ": the check could not start (" + error.what() + ")", false};
  }
  return probe;
}

bool probe_pending(BrainProbe& probe) {
  // Once `result` is set the channel is not read again, so calling this each frame is cheap and
  // keeps the first answer.
  if (!probe.channel || probe.result) return false;
  if (auto arrived = probe.channel->try_receive()) probe.result = std::move(*arrived);
  return !probe.result;
}

std::shared_ptr<BridgeCheck> start_bridge_check(std::function<void()> repaint) {
  auto check = std::make_shared<BridgeCheck>();
  try {
    std::thread([check, repaint = std::move(repaint)] {
      name_thread("settings-zintap");
      // Runs before the lock is taken, so a frame reading the state waits only for the assignment
      // and not for the look itself.
      auto found = ai::bridge_check();
      {
        std::lock_guard lock(check->mutex);
        if (found)
          check->state = std::move(*found);
        else
          check->state = found.error();
      }
      // Called after the lock's scope ends: a `repaint` that read the state at once on this thread
      // would otherwise deadlock on the mutex.
      if (repaint) repaint();
    }).detach();
  } catch (const std::system_error& error) {
    logger.warn("settings :: could not start settings-zintap: {}", error.what());
  }
  return check;
}

BridgeCheckState bridge_check_state(BridgeCheck& check) {
  std::lock_guard lock(check.mutex);
  return check.state;
}

}  // namespace tolvane::app
