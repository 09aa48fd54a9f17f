// The persona wizard's two slow jobs: drafting a persona from the user's
// description and drawing a face for the draft. Each runs on a thread of
// its own and reports over a channel of its own; starting a job replaces
// the channel, so only the newest job's reports reach the wizard. What the
// jobs do belongs to the avatar code; here they are given as bodies.
#pragma once

#include "ai/ai_config.hpp"
#include "daemon/persona.hpp"

#include <base/channel.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::daemon {

struct PersonaDraft {
  std::string name;
  std::string identity;
  std::string sprite_subject;
  PersonalityVector traits;
};

// What a job reports: a progress line, its failure, or its result.
struct WizardProgress {
  std::string line;
};
struct WizardError {
  std::string text;
};
struct WizardDraft {
  PersonaDraft draft;
};
struct WizardFace {
  std::string document;
  std::optional<std::string> vision_verdict;
};
using WizardReport = std::variant<WizardProgress, WizardError, WizardDraft, WizardFace>;
using WizardChannel = base::Channel<WizardReport>;

// A job reports a few lines and one result; this many are waiting at most
// before the job waits for the wizard to read. A replaced channel is
// closed, so an older job never waits on it.
inline constexpr std::size_t wizard_channel_capacity = 64;

using AiSettingsHandle = std::shared_ptr<const ai::AiConfig>;

// A job's body, run on its thread: the channel's sending end, its own copy
// of the input text and the AI settings.
using WizardJob = std::function<void(std::shared_ptr<WizardChannel>, std::string, AiSettingsHandle)>;
// Starts a detached thread of that name running the body; the failure's
// text when the thread cannot be started.
using ThreadStarter = std::function<std::expected<void, std::string>(const char* name, std::function<void()> body)>;
std::expected<void, std::string> start_detached_thread(const char* name, std::function<void()> body);

struct PersonaWizardJobs {
  WizardJob draft;  // the drafting job
  WizardJob face;   // the artist's face for a subject
  ThreadStarter start = start_detached_thread;
};
// The jobs as this build has them: each reports at once that it is not
// available, so the wizard never waits on nothing.
PersonaWizardJobs persona_wizard_jobs();

inline constexpr const char* persona_draft_thread = "persona-draft";
inline constexpr const char* persona_avatar_thread = "persona-avatar";

struct PersonaFacePreview {
  std::optional<std::string> document;
  std::optional<std::string> vision_verdict;
};

// The parts of the wizard's state the jobs' starting touches; the wizard
// itself reads the channel without waiting.
struct PersonaWizardState {
  std::shared_ptr<WizardChannel> results;  // none until a job starts, and after a new description
  std::string description;
  std::optional<PersonaDraft> draft;
  std::optional<std::string> error;
  std::vector<std::string> progress;
  bool busy = false;
  PersonaFacePreview face;
  PersonaWizardJobs jobs = persona_wizard_jobs();
};

// Starts drafting a persona for the current description.
void spawn_persona_draft(PersonaWizardState& state, const AiSettingsHandle& settings);
// Starts drawing a face for the current draft; nothing without a draft.
void spawn_persona_avatar(PersonaWizardState& state, const AiSettingsHandle& settings);
// Keeps the new description and starts drafting unless it is blank; a job
// still running then reports into nothing.
void submit_persona_description(PersonaWizardState& state, std::string description, const AiSettingsHandle& settings);

// What the face job draws: the draft's sprite subject, else (when that is
// blank) its identity text, else its name.
std::string persona_face_subject(const PersonaDraft& draft);

}  // namespace tolvane::daemon
