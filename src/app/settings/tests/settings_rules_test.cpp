// The settings window's and the welcome's decisions, in tables: the
// window's size, what a page's reset puts back, where the companion
// thinks, the editor "automatic" stands for, the agent-session words, the
// companion's title and spend warning, the sites problems, the name of a
// companion on disk and the description the interview composes.
#include "app/settings/onboarding.hpp"
#include "app/settings/settings_rules.hpp"

#include "machines/machine_sites.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace tolvane::app {
namespace {

// The 24 is taken off each side first and the limits apply after it: 500 × 400 becomes 476 × 376,
// while 200 − 24 = 176 is raised to the least width of 240 and 2000 − 24 = 1976 is held at 660.
TEST(SettingsWindowSize, StaysWithinItsLimits) {
  EXPECT_EQ(settings_window_size(200, 150), (SettingsWindowSize{240, 160}));
  EXPECT_EQ(settings_window_size(2000, 1200), (SettingsWindowSize{660, 560}));
  EXPECT_EQ(settings_window_size(500, 400), (SettingsWindowSize{476, 376}));
}

// Every form starts from the same edited values, so a field that still holds its edit was left
// alone by the reset and one that equals the default was put back. A new setting needs an edited
// value in make() that differs from its default, or these checks cannot tell the two apart.
TEST(ResetSettingsPage, EachPagePutsBackOnlyItsOwn) {
  auto make = [] {
    SettingsForm form;
    AppSettings& app = form.app_edit;
    app.font_size = 30.0f;
    app.machine_image = "/img";
    app.machine_sites = "a.example.org";
    app.face_floats = true;
    app.face_size = 200.0f;
    form.ai_edit.provider = "anthropic";
    form.ai_edit.model = "opus";
    form.ai_edit.openai_endpoint = "http://kept";
    form.daemon_edit.heartbeat_min = 3;
    form.daemon_edit.enabled = true;
    form.auto_update = false;
    return form;
  };
  // An untouched copy, for comparing a whole section at once instead of field by field.
  const SettingsForm form = make();

  SettingsForm general = make();
  EXPECT_EQ(reset_settings_page(general, SettingsPage::General),
            "// this page is back to its defaults — save to keep them");
  EXPECT_EQ(general.app_edit.font_size, AppSettings{}.font_size);
  EXPECT_EQ(general.app_edit.machine_image, "/img");
  EXPECT_EQ(general.app_edit.machine_sites, "a.example.org");
  EXPECT_TRUE(general.app_edit.face_floats);
  EXPECT_EQ(general.app_edit.face_size, 200.0f);
  EXPECT_EQ(general.ai_edit, form.ai_edit);

  SettingsForm daemon = make();
  reset_settings_page(daemon, SettingsPage::Daemon);
  EXPECT_EQ(daemon.daemon_edit.heartbeat_min, daemon::DaemonConfig{}.heartbeat_min);
  EXPECT_TRUE(daemon.daemon_edit.enabled) << "the switch acts at once, not through reset";
  // The provider and model go back to automatic choice, but the endpoint typed for a service
  // survives, so a reset does not cost the user that address.
  EXPECT_EQ(daemon.ai_edit.provider, "auto");
  EXPECT_EQ(daemon.ai_edit.model, "");
  EXPECT_EQ(daemon.ai_edit.openai_endpoint, "http://kept");
  // The face fields are stored in app_edit yet belong to the Daemon page: the reset goes by page,
  // not by the struct a field lives in. That is why the general reset above must leave them and
  // this one must leave font_size.
  EXPECT_FALSE(daemon.app_edit.face_floats);
  EXPECT_EQ(daemon.app_edit.face_size, 144.0f);
  EXPECT_EQ(daemon.app_edit.font_size, 30.0f);

  SettingsForm machines = make();
  reset_settings_page(machines, SettingsPage::Machines);
  EXPECT_EQ(machines.app_edit.machine_image, "");
  EXPECT_EQ(machines.app_edit.machine_sites, AppSettings{}.machine_sites);
  // auto_update sits on the form itself, outside app_edit, and its default is on.
  EXPECT_TRUE(machines.auto_update);
  EXPECT_EQ(machines.app_edit.font_size, 30.0f);

  SettingsForm account = make();
  EXPECT_EQ(reset_settings_page(account, SettingsPage::Account),
            "// nothing to reset here — your sign-in is kept in the keychain");
  EXPECT_EQ(account.app_edit, form.app_edit);
}

// Blank text counts as automatic and case does not matter. A provider nobody knows lands on
// SettingsFile, the same as "anthropic", and is not treated as automatic.
TEST(ModelPlace, FromTheProvider) {
  struct Case {
    const char* provider;
    ModelPlace place;
  } cases[] = {{"", ModelPlace::Automatic},        {"  ", ModelPlace::Automatic},
               {"AUTO", ModelPlace::Automatic},    {"morvale", ModelPlace::Morvale},
               {"zintap", ModelPlace::ThisComputer}, {"local", ModelPlace::ThisComputer},
               {"anthropic", ModelPlace::SettingsFile}, {"no such thing", ModelPlace::SettingsFile}};
  for (const Case& c : cases) EXPECT_EQ(model_place(c.provider), c.place) << c.provider;
}

// A value of blanks counts as unset, so "  " falls through to the second argument, and two blank
// values end at "joe" just as two missing ones do.
TEST(EditorFallback, EditorThenVisualThenJoe) {
  EXPECT_EQ(editor_fallback("  ", "nvim"), "nvim");
  EXPECT_EQ(editor_fallback("hx", "nvim"), "hx");
  EXPECT_EQ(editor_fallback(std::nullopt, std::nullopt), "joe");
  EXPECT_EQ(editor_fallback("", " "), "joe");
}

// Text that is not recognised reads as 0, which is written as "run". Several spellings share a
// choice but only one word goes back out: "Ask" reads as 1 and returns as "type", "Never" reads as
// 2 and returns as "off".
TEST(ResumeChoice, ReadsLooselyAndWritesCanonicalWords) {
  struct Case {
    const char* text;
    int choice;
  } cases[] = {{"", 0}, {"maybe", 0}, {"run", 0}, {" Ask ", 1}, {"TYPE", 1}, {"Never", 2}, {"false", 2}, {"no", 2}};
  for (const Case& c : cases) EXPECT_EQ(resume_choice(c.text), c.choice) << c.text;
  EXPECT_EQ(resume_choice_word(0), "run");
  EXPECT_EQ(resume_choice_word(1), "type");
  EXPECT_EQ(resume_choice_word(2), "off");
}

// The generic names are matched after trimming and without regard to case, so they do not appear
// twice in the title. A real name is trimmed but keeps its case.
TEST(CompanionTitle, NamesOnlyAPersonaOfItsOwn) {
  EXPECT_EQ(companion_title(std::nullopt), "your DRAVIK Daemon");
  EXPECT_EQ(companion_title(" DAEMON "), "your DRAVIK Daemon");
  EXPECT_EQ(companion_title("dravik daemon"), "your DRAVIK Daemon");
  EXPECT_EQ(companion_title("  "), "your DRAVIK Daemon");
  EXPECT_EQ(companion_title(" Ada "), "Ada · your DRAVIK Daemon");
}

// Money and calls are judged apart and either is enough: 16 of 20 calls is 80 % and warns with
// nothing spent, 4.0 of 5.0 does so with no calls, while 3.99 of 5.0 is 79.8 % and does not. A cap
// of 0 means no cap, so 100.0 spent against it stays quiet.
TEST(SpendNearEnd, EightyPercentOfASetCap) {
  struct Case {
    BudgetReading reading;
    bool near;
  } cases[] = {
      {{0.0, 5.0, 16, 20}, true},
      {{0.0, 5.0, 15, 20}, false},
      {{4.0, 5.0, 0, 20}, true},
      {{100.0, 0.0, 500, 0}, false},
      {{3.99, 5.0, 0, 0}, false},
      {{0.0, 0.0, 4'000'000'000u, 4'100'000'000u}, true},  // no wrap past 32 bits
  };
  for (const Case& c : cases) EXPECT_EQ(spend_near_end(c.reading), c.near) << c.reading.calls_last_hour;
}

// Commas, semicolons and spaces all separate entries. Names are lowercased and lose a final dot, a
// URL is cut to its host, and the port is 443 unless given. Of the eleven entries three become
// sites and seven become problems; the repeated deb.debian.org is dropped without a message.
TEST(MachineSites, SitesAndProblems) {
  MachineSites parsed = parse_machine_sites("deb.debian.org, Git.Example.org.:22;https://x.example.com/path 10.0.0.1 "
                                            "[::1] host.local a.example.org:0 b.example.org/icmp t.example.org/udp "
                                            "nodot deb.debian.org");
  // Fatal, because the lines below index the three sites.
  ASSERT_EQ(parsed.sites.size(), 3u);
  EXPECT_EQ(parsed.sites[0], (MachineSite{"deb.debian.org", 443, false}));
  EXPECT_EQ(parsed.sites[1], (MachineSite{"git.example.org", 22, false}));
  EXPECT_EQ(parsed.sites[2], (MachineSite{"x.example.com", 443, false}));
  const std::vector<std::string> want = {
      "10.0.0.1 is an address; list a site by its name",
      "[::1] is an address; list a site by its name",
      "host.local is a name on this computer's own network; local machines reach only the internet",
      "a.example.org:0: 0 is not a port",
      "b.example.org/icmp: only /udp or /tcp can follow the port, like time.example.org:123/udp",
      "t.example.org/udp: say which port, like t.example.org:123/udp",
      "nodot is not a site's name",
  };
  // Compares order as well as wording: problems come in the order the entries were typed.
  EXPECT_EQ(parsed.problems, want);
  EXPECT_TRUE(parse_machine_sites("").sites.empty());
}

// daemon.md decides whether there is a companion at all; persona.json only supplies its name. Any
// trouble with the name therefore gives the stock phrase, never an empty result.
TEST(ExistingCompanionName, FromPersonaJsonNextToADaemonMd) {
  testkit::TempDir dir;
  const auto md = dir.path() / "daemon.md", persona = dir.path() / "persona.json";
  EXPECT_FALSE(existing_companion_name(md, persona)) << "no daemon.md";
  testkit::write_file(md, "  \n");
  EXPECT_FALSE(existing_companion_name(md, persona)) << "a blank daemon.md";
  testkit::write_file(md, "# me\n");
  EXPECT_EQ(existing_companion_name(md, persona), "your previous Daemon") << "no persona.json";
  // A name that is not a string gives way to the one in snapshot, as 7 does to "Nyx". A usable
  // name comes back with its spaces, so trimming is left to the caller, as reconnect_label does.
  struct Case {
    const char* json;
    const char* name;
  } cases[] = {
      {R"({"name": 7, "snapshot": {"name": "Nyx"}})", "Nyx"},
      {R"({"name": "   "})", "your previous Daemon"},
      {R"({"name": " Vex "})", " Vex "},
      {R"([1, 2])", "your previous Daemon"},
      {"not json", "your previous Daemon"},
      {R"({"snapshot": "Nyx"})", "your previous Daemon"},
  };
  for (const Case& c : cases) {
    testkit::write_file(persona, c.json);
    EXPECT_EQ(existing_companion_name(md, persona), c.name) << c.json;
  }
}

// The limit covers the trimmed name alone, without the "▸ reconnect " before it, and the ellipsis
// counts towards it: 40 letters become 31 and "…", 32 in all.
TEST(Onboarding, ReconnectLabelIsCutTo32Characters) {
  EXPECT_EQ(reconnect_label(" Nyx "), "▸ reconnect Nyx");
  EXPECT_EQ(reconnect_label(std::string(40, 'a')), "▸ reconnect " + std::string(31, 'a') + "…");
}

TEST(Onboarding, DraftNeedsACharacterAndAnOwnDescriptionThatIsNotBlank) {
  OnboardingState state;
  EXPECT_FALSE(draft_ready(state));
  state.character = own_character;
  state.custom_character = "   ";
  EXPECT_FALSE(draft_ready(state));
  state.custom_character = " x";
  EXPECT_TRUE(draft_ready(state));
  // A ready-made character needs no text, so clearing the custom description does not hold the
  // draft back.
  state.character = 1;
  state.custom_character.clear();
  EXPECT_TRUE(draft_ready(state));
}

// The callsign and notes sentences appear only when those fields are filled, and typed text is
// trimmed before it is placed. The second state never sets active_copilot and still reads as an
// active copilot, so the wording also pins that default.
TEST(Onboarding, TheComposedDescription) {
  OnboardingState archivist;
  archivist.character = 2;
  archivist.callsign = "  Ace  ";
  archivist.active_copilot = false;
  EXPECT_EQ(compose_description(archivist),
            "A terminal companion: a calm, meticulous archivist: measured tone, explains its reasoning, cites what it "
            "actually observed, never rushes. It is a quiet observer — mostly silent, speaking up only when something "
            "genuinely matters (a risk, a failure, a much better way). It addresses its operator as \"Ace\".");
  OnboardingState own;
  own.character = own_character;
  own.custom_character = "  a noir detective ";
  own.notes = " rust, nights ";
  EXPECT_EQ(compose_description(own),
            "A terminal companion: a noir detective. It is an active copilot — engaged and proactive, offering "
            "commentary and next steps without being asked. About the operator: rust, nights");
}

}  // namespace
}  // namespace tolvane::app
