// Starting the persona wizard's jobs, each on its own named thread with a
// fresh channel.
#include "daemon/persona_wizard.hpp"

#include <base/white_space.hpp>

#include <fmt/format.h>

#include <pthread.h>
#include <system_error>
#include <thread>

namespace tolvane::daemon {
namespace {

// A fresh channel for a new job; the older one is closed so that its job's
// sends return at once instead of waiting for a reader that is gone.
std::shared_ptr<WizardChannel> replace_channel(PersonaWizardState& state) {
  if (state.results) state.results->close();
  state.results = std::make_shared<WizardChannel>(wizard_channel_capacity);
  return state.results;
}

void start_job(PersonaWizardState& state, const char* thread, const WizardJob& job, std::string input,
               const AiSettingsHandle& settings, std::string_view what) {
  std::shared_ptr<WizardChannel> channel = replace_channel(state);
  auto started = state.jobs.start(thread, [job, channel, input = std::move(input), settings]() mutable {
    if (job) job(channel, std::move(input), settings);
  });
  if (started) return;
  // Nothing will report: say so instead of staying busy.
  state.busy = false;
  state.error = fmt::format("couldn't start {}: {}", what, started.error());
}

std::function<void(std::shared_ptr<WizardChannel>, std::string, AiSettingsHandle)> unavailable(std::string text) {
  return [text = std::move(text)](std::shared_ptr<WizardChannel> channel, std::string, AiSettingsHandle) {
    (void)channel->send(WizardReport{WizardError{text}});
  };
}

}  // namespace

std::expected<void, std::string> start_detached_thread(const char* name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

PersonaWizardJobs persona_wizard_jobs() {
  return {unavailable("drafting a persona isn't part of this build yet"),
          unavailable("drawing a face isn't part of this build yet"), start_detached_thread};
}

std::string persona_face_subject(const PersonaDraft& draft) {
  if (!base::trim_white_space(draft.sprite_subject).empty()) return draft.sprite_subject;
  // The identity says more about how the companion looks than its name.
  if (!base::trim_white_space(draft.identity).empty()) return draft.identity;
  return draft.name;
}

void spawn_persona_draft(PersonaWizardState& state, const AiSettingsHandle& settings) {
  state.error.reset();
  state.progress.clear();
  state.busy = true;
  start_job(state, persona_draft_thread, state.jobs.draft, state.description, settings, "the persona draft");
}

void spawn_persona_avatar(PersonaWizardState& state, const AiSettingsHandle& settings) {
  if (!state.draft) return;
  std::string subject = persona_face_subject(*state.draft);
  state.error.reset();
  state.progress.clear();
  state.face = {};
  state.busy = true;
  start_job(state, persona_avatar_thread, state.jobs.face, std::move(subject), settings, "the face drawing");
}

void submit_persona_description(PersonaWizardState& state, std::string description, const AiSettingsHandle& settings) {
  if (state.results) state.results->close();
  state.results.reset();
  state.description = std::move(description);
  if (!base::trim_white_space(state.description).empty()) spawn_persona_draft(state, settings);
}

}  // namespace tolvane::daemon
