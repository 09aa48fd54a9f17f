// Starting the persona wizard's jobs on real threads: each job reports on a
// channel of its own under its thread's name, a newer job hides an older
// one's reports, blank input starts nothing, and a thread that cannot
// start leaves an error instead of a wizard busy for ever.
#include "daemon/persona_wizard.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>

namespace tolvane::daemon {
namespace {

using namespace std::chrono_literals;

// A job that reports its thread's name and its input, then ends.
WizardJob echo_job() {
  return [](std::shared_ptr<WizardChannel> channel, std::string input, AiSettingsHandle settings) {
    // Linux thread names hold at most 15 characters and a closing zero, so 16 bytes fit
    // "persona-avatar" (14). Zeroed first, the buffer reads as an empty name if the call fails.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    (void)channel->send(WizardReport{WizardProgress{name}});
    (void)channel->send(WizardReport{WizardProgress{input + (settings ? " (settings)" : "")}});
  };
}

// The next report on the channel, waited for.
std::optional<WizardReport> next(WizardChannel& channel) {
  // A default stop token can never be stopped, so the 30-second limit is what ends the wait when
  // no report comes. The report is then still empty, which line_of turns into text.
  std::optional<WizardReport> report;
  (void)channel.receive(report, std::stop_token{}, std::chrono::steady_clock::duration(30s));
  return report;
}

std::string line_of(const std::optional<WizardReport>& report) {
  // A missing report becomes text too, so a failed comparison prints what happened instead of
  // dereferencing an empty optional.
  if (!report) return "(nothing)";
  if (const auto* progress = std::get_if<WizardProgress>(&*report)) return progress->line;
  if (const auto* error = std::get_if<WizardError>(&*report)) return "error: " + error->text;
  return "(a result)";
}

// Only the two jobs are replaced. The starter in state.jobs.start keeps its default, so a test
// that wants no real thread has to set it itself.
PersonaWizardState wizard_with(WizardJob draft, WizardJob face) {
  PersonaWizardState state;
  state.jobs.draft = std::move(draft);
  state.jobs.face = std::move(face);
  return state;
}

// Non-null on purpose: echo_job adds " (settings)" only for a set handle, which shows that the
// handle travelled through to the job.
const AiSettingsHandle settings = std::make_shared<const ai::AiConfig>();

TEST(PersonaWizard, EachJobRunsOnItsNamedThreadWithItsOwnInput) {
  PersonaWizardState state = wizard_with(echo_job(), echo_job());
  // Leftovers of an earlier run, planted so that the checks below show a new submission clearing
  // both the error and the progress lines.
  state.error = "old";
  state.progress = {"old line"};
  submit_persona_description(state, "a calm owl who likes logs", settings);
  EXPECT_TRUE(state.busy);
  EXPECT_FALSE(state.error);
  EXPECT_TRUE(state.progress.empty());
  // An assertion rather than an expectation, because the next lines dereference the channel.
  ASSERT_TRUE(state.results);
  EXPECT_EQ(line_of(next(*state.results)), "persona-draft");
  EXPECT_EQ(line_of(next(*state.results)), "a calm owl who likes logs (settings)");

  // The third field is the sprite subject. Two spaces make it blank without being empty, so a
  // check for emptiness alone would fail below.
  state.draft = PersonaDraft{"Ivo", "an owl of the night shift", "  ", {}};
  state.face.document = "kromet 1";
  // Nothing here handles the end of the draft job, so busy is still set from the submission and is
  // cleared by hand before the next job.
  state.busy = false;
  spawn_persona_avatar(state, settings);
  EXPECT_TRUE(state.busy);
  EXPECT_FALSE(state.face.document);
  EXPECT_EQ(line_of(next(*state.results)), "persona-avatar");
  // A blank sprite subject: the identity stands in.
  EXPECT_EQ(line_of(next(*state.results)), "an owl of the night shift (settings)");
}

TEST(PersonaWizard, BlankInputOrNoDraftStartsNothing) {
  int started = 0;
  PersonaWizardState state = wizard_with(echo_job(), echo_job());
  // This starter counts and claims success without running the job. A count of zero at the end
  // therefore means the wizard never even asked for a thread.
  state.jobs.start = [&](const char*, std::function<void()>) -> std::expected<void, std::string> {
    ++started;
    return {};
  };
  state.results = std::make_shared<WizardChannel>(4);
  // A second reference keeps the channel alive after the wizard drops it, so that its closing can
  // still be checked.
  const auto old = state.results;
  submit_persona_description(state, " \t\n", settings);
  EXPECT_EQ(state.description, " \t\n");
  EXPECT_FALSE(state.results);
  EXPECT_TRUE(old->closed());
  EXPECT_FALSE(state.busy);

  // No draft was ever set in this state. The avatar call has to return before it touches busy or
  // the error, unlike a real start, which clears the error.
  state.error = "kept";
  spawn_persona_avatar(state, settings);
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.error, "kept");
  EXPECT_EQ(started, 0);
}

TEST(PersonaWizard, ANewerJobHidesTheOlderOnesReports) {
  // Shared with the jobs' threads, which may still be returning when the
  // test ends.
  struct Gates {
    // The first latch holds the older job back until the test lets it go; the second tells the
    // test that the older job has stored its send status.
    std::latch release{1}, finished{1};
    // Starts as the very value the test rejects, so the final check passes only if the job really
    // stored a different status.
    std::atomic<base::SendStatus> older_sent{base::SendStatus::Sent};
  };
  auto gates = std::make_shared<Gates>();
  PersonaWizardState state = wizard_with(
      [gates](std::shared_ptr<WizardChannel> channel, std::string input, AiSettingsHandle) {
        // Both submissions run this same lambda. Only the input "first" waits, so the second job
        // can report while the first is still held.
        if (input == "first") gates->release.wait();
        const base::SendStatus sent = channel->send(WizardReport{WizardProgress{input}});
        if (input == "first") {
          // The status is stored before the latch counts down; the other way round, the test could
          // wake and read the initial value.
          gates->older_sent = sent;
          gates->finished.count_down();
        }
      },
      nullptr);
  submit_persona_description(state, "first", settings);
  // Taken before the second submission replaces state.results, since afterwards the wizard no
  // longer points to this channel.
  const auto older = state.results;
  submit_persona_description(state, "second", settings);
  EXPECT_NE(state.results, older);
  EXPECT_TRUE(older->closed());
  EXPECT_EQ(line_of(next(*state.results)), "second");
  // Released only after the older channel is closed and "second" has been read, so the older send
  // surely comes too late.
  gates->release.count_down();
  gates->finished.wait();
  // The older job's report went nowhere the wizard reads, without waiting.
  EXPECT_NE(gates->older_sent.load(), base::SendStatus::Sent);
  // The older job has finished sending by now, so an empty channel here shows that "first" did not
  // slip into the newer one.
  EXPECT_FALSE(state.results->try_receive());
}

TEST(PersonaWizard, AThreadThatCannotStartLeavesAnErrorNotABusyWizard) {
  PersonaWizardState state = wizard_with(echo_job(), echo_job());
  state.jobs.start = [](const char*, std::function<void()>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  // Unlike submit_persona_description, which is handed the text and stores it, this call drafts
  // from the description already in the state.
  state.description = "a fox";
  spawn_persona_draft(state, settings);
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.error, "couldn't start the persona draft: Resource temporarily unavailable");
  // The identity is empty but the sprite subject is not, so there is something to draw and the
  // call gets as far as the failing starter.
  state.draft = PersonaDraft{"Fox", "", "a red fox", {}};
  spawn_persona_avatar(state, settings);
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.error, "couldn't start the face drawing: Resource temporarily unavailable");
}

TEST(PersonaWizard, TheBuildsJobsSayTheyAreNotAvailable) {
  // The jobs are left at their defaults. The refusal arrives as a report on the channel, so a
  // thread starts as usual and state.results is set.
  PersonaWizardState state;
  submit_persona_description(state, "anything", settings);
  ASSERT_TRUE(state.results);
  EXPECT_EQ(line_of(next(*state.results)), "error: drafting a persona isn't part of this build yet");
}

TEST(PersonaFaceSubject, SubjectThenIdentityThenName) {
  EXPECT_EQ(persona_face_subject({"Ivo", "an owl", "a grey owl", {}}), "a grey owl");
  // Blank counts as missing: a lone space falls through to the identity, and in the next case a
  // tab and an empty string fall through to the name.
  EXPECT_EQ(persona_face_subject({"Ivo", "an owl", " ", {}}), "an owl");
  EXPECT_EQ(persona_face_subject({"Ivo", "\t", "", {}}), "Ivo");
}

}  // namespace
}  // namespace tolvane::daemon
