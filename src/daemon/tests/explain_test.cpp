// The accounts under proposed buttons, as whole texts: one case per kind
// and per rule that changes what the user reads (caps, warnings, fallbacks,
// quoting, the plug-in argument checks, masked credentials).
#include "daemon/explain.hpp"

#include "daemon/plugins.hpp"
#include "daemon/reply_lines.hpp"

#include <base/utf8.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace tolvane::daemon {
namespace {

// The working folder for most cases below. The path rules compare text, so it need not exist on
// the machine.
const std::optional<std::string> project = std::string("/home/u/p");

// The returned function owns the map, so it stays usable after this call. The transparent
// comparison lets it look up a string_view without building a string first. An unknown name gives
// nullopt, which the account treats differently from a tool whose schema names no arguments.
ToolCatalogue catalogue_of(std::map<std::string, std::string, std::less<>> tools) {
  return [tools = std::move(tools)](std::string_view name) -> std::optional<std::string> {
    auto found = tools.find(name);
    if (found == tools.end()) return std::nullopt;
    return found->second;
  };
}

// Goes through the same JSON form the calls arrive in, so the cases cover that reading as well. A
// call that is refused is recorded with its text and error, and Now{} is returned so the remaining
// cases still run.
ToolCall call_from(const char* json) {
  auto call = tool_call_from_content(nlohmann::json::parse(json));
  EXPECT_TRUE(call) << json << ": " << (call ? "" : call.error());
  return call ? *call : ToolCall{Now{}};
}

// Whole path parts are compared, so /home/u/project is outside /home/u/p although the text starts
// the same. A `..` step counts as outside even in src/../x, while `.` is not a hidden name.
// Backslashes separate parts too. Without a folder a relative path passes and an absolute one is
// flagged.
TEST(PathWarning, HiddenAndOutside) {
  struct Case {
    const char* path;
    std::optional<std::string> folder;
    const char* warning;
  } cases[] = {
      {".env", project, " ⚠ a hidden file or folder"},
      {"src/../x", project, " ⚠ outside the working directory"},
      {"/etc/hosts", project, " ⚠ outside the working directory"},
      {"/home/u/p/src/a.rs", project, ""},
      {"/home/u/project/a.rs", project, " ⚠ outside the working directory"},
      {"/home/u/p/.git/config", project, " ⚠ a hidden file or folder"},
      {"/home/u/p/../q/.ssh", project, " ⚠ a hidden file or folder, outside the working directory"},
      {"./a/./b", project, ""},
      {"notes.txt", std::nullopt, ""},
      {"/tmp/x", std::nullopt, " ⚠ outside the working directory"},
      {"C:\\Users\\x", project, " ⚠ outside the working directory"},
      {"a\\.hidden\\b", project, " ⚠ a hidden file or folder"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_warning(c.path, c.folder), c.warning) << c.path;
}

TEST(PathWarning, TheHomeFolderIsExpandedOnBothSides) {
  const char* home = std::getenv("HOME");
  // Has to stop the test, since building a std::string from a null pointer below is undefined.
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(path_warning("~/p/a.txt", std::string(home) + "/p"), "");
  // Here the folder carries the tilde; left unexpanded on either side, the two could not be
  // compared.
  EXPECT_EQ(path_warning("~/q/a.txt", std::string("~/p")), " ⚠ outside the working directory");
}

// One line follows a single blank; several start on a new line, each behind a bar. The limit and
// the count of what was cut are in characters, not bytes: "ééé" is six bytes, yet a limit of 2
// keeps two letters and reports one more.
TEST(InlineOrQuoted, OneLineAfterABlankSeveralAsQuotedLinesCutWithTheCount) {
  EXPECT_EQ(inline_or_quoted("ls -la", 100), " ls -la");
  // A carriage return with its newline is one break, so no empty line or stray character is left
  // between the two.
  EXPECT_EQ(inline_or_quoted("echo a\r\necho b", 100), "\n    │ echo a\n    │ echo b");
  EXPECT_EQ(inline_or_quoted(std::string(301, 'x'), 300), " " + std::string(300, 'x') + "… (+1 chars)");
  EXPECT_EQ(inline_or_quoted("ééé", 2), " éé… (+1 chars)");
  // What the screen would hide or run is gone before it is shown.
  EXPECT_EQ(inline_or_quoted("rm\x1b[2K -rf\u202e x", 100), " rm -rf x");
  EXPECT_EQ(inline_or_quoted("", 10), " ");
  EXPECT_EQ(labeled_field("stdin", "y\ny", 300), "  stdin:\n    │ y\n    │ y");
}

// A word counts as a name by what follows it, such as a colon, question mark, comma, bracket or
// closing brace. So the type `string` before a comma is taken too, but listed once, and the quoted
// "open" is not, since a quote follows it. Names keep the order in which they first appear.
TEST(SchemaArgNames, NamesFollowedByTheirMarks) {
  EXPECT_EQ(schema_arg_names("{repo: string, branch?: string, state: \"open\" | \"closed\"}"),
            (std::vector<std::string>{"repo", "string", "branch", "state"}));
  // After a dot, a hash or a digit no name starts; after a capital one does.
  EXPECT_EQ(schema_arg_names("{mode (\"a\"|\"b\"), limit, x.skip: 1, #tag: 2, 9lives: 3, Big: 1, repo: again}"),
            (std::vector<std::string>{"mode", "limit", "ig", "repo", "again"}));
  // An underscore may start a name.
  EXPECT_EQ(schema_arg_names("{_id}"), (std::vector<std::string>{"_id"}));
  EXPECT_TRUE(schema_arg_names("free text without names").empty());
}

// Each case compares the full text, so wording, blanks and line breaks all count. A missing
// argument is told to the reader as a coming failure and is not an error here. A terminal call's
// own `cwd` goes before the project folder, and without either folder the home directory is named.
TEST(ExplainActions, EveryKindsAccount) {
  // No case in this table is a plug-in call, so an empty catalogue is enough.
  const ToolCatalogue none;
  struct Case {
    const char* call;
    std::optional<std::string> folder;
    const char* account;
  } cases[] = {
      {R"({"kind":"write_file","path":"notes.txt","contents":"tidy\nlist"})", project,
       "  writes notes.txt (9 chars):\n    │ tidy\n    │ list"},
      {R"({"kind":"write_file","path":".env"})", project, "  writes .env (0 chars) ⚠ a hidden file or folder: "},
      {R"({"kind":"write_file"})", project, "  (no file given — it will fail)"},
      {R"({"kind":"delete_file","paths":["a","/etc/x"]})", project,
       "  deletes, with no trash to restore from:\n  - a\n  - /etc/x ⚠ outside the working directory"},
      {R"({"kind":"append_daemon_md","line":"be brief"})", project,
       "  adds a line to daemon.md, which every later turn reads: be brief"},
      {R"({"kind":"save_memory","memory_kind":"fact","body":"uses zsh","tags":["shell","setup"]})", project,
       "  saves a fact memory [shell, setup], recalled in later turns: uses zsh"},
      {R"({"kind":"save_memory","memory_kind":"fact","body":"b"})", project,
       "  saves a fact memory, recalled in later turns: b"},
      {R"({"kind":"browse_web","url":"https://example.com/a"})", project, "  fetches https://example.com/a"},
      {R"({"kind":"shell","command":"make -j4"})", project, "  runs in /home/u/p: make -j4"},
      {R"({"kind":"shell","command":"make"})", std::nullopt, "  runs in your home directory: make"},
      {R"({"kind":"run_in_tab","command":"git status"})", project,
       "  types into the hot tile's prompt — nothing runs until you press Enter: git status"},
      {R"({"kind":"terminal","command":"ls"})", project, "  runs in /home/u/p: ls\n  shell: sh · timeout 60s"},
      {R"({"kind":"terminal","command":"sort","cwd":"/srv","stdin":"b\na","shell":"bash","timeout_secs":5})",
       project, "  runs in /srv: sort\n  stdin:\n    │ b\n    │ a\n  shell: bash · timeout 5s"},
      {R"({"kind":"cancel_schedule","id":"0f3c"})", project, "  cancels schedule entry 0f3c"},
      {R"({"kind":"read_file","path":"a.txt"})", project, "  Read a.txt"},
      {R"({"kind":"now"})", project, "  Time check"},
      {R"({"kind":"schedule_at","at":"2026-01-02T09:00:00Z","mode":"Reminder","body":"stand up"})", project,
       "  schedules a reminder at 2026-01-02T09:00:00Z: stand up"},
      {R"({"kind":"schedule_at","at":"9","mode":"weekly"})", project, "  schedules a `weekly` entry at 9"},
      {R"({"kind":"schedule_at","at":"9","mode":"prompt","body":"check CI","note":"  "})", project,
       "  schedules a note to itself at 9 — it comes back as its own note, not as you: check CI"},
      {R"({"kind":"schedule_every","interval_secs":60,"mode":"tool","until":"10","max_runs":3,"note":"n"})", project,
       "  schedules a tool every 60s until 10, at most 3 times (none given — it will fail)\n  note: n"},
      {R"({"kind":"schedule_at","at":"9","mode":"tool","tool":{"kind":"shell","command":"make"}})", project,
       "  schedules `$ make` to run on its own at 9:\n  runs in /home/u/p: make"},
      {R"({"kind":"schedule_at","at":"9","mode":"tool","tool":{"kind":"schedule_every","interval_secs":5,"mode":"prompt"}})",
       project, "  schedules `Schedule prompt every 5s` to run on its own at 9:\n  Schedule prompt every 5s"},
  };
  // Scheduled tools are explained by the same rules as direct ones: the shell command inside
  // `schedule_at` gets its own account with the same folder, "runs in /home/u/p: make". The mode
  // is matched without regard to case, and a note of blanks alone is dropped.
  for (const Case& c : cases) EXPECT_EQ(explain_actions(call_from(c.call), none, c.folder), c.account) << c.call;
}

TEST(ExplainActions, TwelveFilesListTenAndCountTheRest) {
  WriteFile write;
  // The list is optional and starts out empty, so it has to be created before anything is pushed
  // into it.
  write.files.emplace();
  for (int n = 0; n < 12; ++n) write.files->push_back({"f" + std::to_string(n), "x"});
  const std::string account = explain_actions(ToolCall{write}, {}, project);
  EXPECT_NE(account.find("  writes f9 (1 chars): x"), std::string::npos);
  // The listed names f0 to f9 have one digit, so finding "f10" could only mean that an eleventh
  // file was shown.
  EXPECT_EQ(account.find("f10"), std::string::npos);
  EXPECT_TRUE(account.ends_with("\n  … and 2 more files")) << account;

  DeleteFile remove;
  remove.paths.emplace();
  for (int n = 0; n < 23; ++n) remove.paths->push_back("d" + std::to_string(n));
  // Deletions have a higher cap than writes: 20 paths, d0 to d19, are listed and the other 3 of
  // the 23 are counted.
  EXPECT_TRUE(explain_actions(ToolCall{remove}, {}, project).ends_with("\n  - d19\n  … and 3 more"));
}

// Whether a value is hidden depends on the variable's name, in upper or lower case: TOKEN, SECRET,
// PASSWORD and KEY hide it here, even where it is just a path. MODE stays readable.
TEST(ExplainActions, CredentialsInTheEnvironmentAreNeverWrittenOut) {
  Terminal call;
  call.command = "deploy";
  call.env = std::map<std::string, std::string>{{"API_TOKEN", "tok-123"}, {"aws_secret_access", "s3cr3t"},
                                                {"DB_PASSWORD", "hunter2"}, {"SSH_KEY_FILE", "/k"},
                                                {"MODE", "fast"}};
  const std::string account = explain_actions(ToolCall{call}, {}, std::nullopt);
  // The variables come in the map's byte order, which puts capitals before small letters, so
  // `aws_secret_access` is last.
  EXPECT_EQ(account,
            "  runs in your home directory: deploy\n"
            "  env: API_TOKEN=(hidden) DB_PASSWORD=(hidden) MODE=fast SSH_KEY_FILE=(hidden) aws_secret_access=(hidden)\n"
            "  shell: sh · timeout 60s");
  // Repeats the check without the exact wording, so it still guards these values if the expected
  // text above is edited.
  for (const char* secret : {"tok-123", "s3cr3t", "hunter2"}) EXPECT_EQ(account.find(secret), std::string::npos);
}

TEST(ExplainActions, PluginArgumentsTargetsFirstAndUndocumentedOnesFlagged) {
  const ToolCatalogue catalogue = catalogue_of({{"forge_pr", "{repo: string, title: string, branch?: string}"},
                                                {"silent", "free text"}});
  // `repo` moves ahead of `branch` although the JSON object sorts it later. `draft` is not in the
  // schema, so it is taken out of the list and shown under the warning.
  EXPECT_EQ(explain_actions(call_from(R"({"kind":"plugin","tool":"forge_pr","args":{"title":"Fix","repo":"a/b",
                                         "branch":"x","draft":true}})"),
                            catalogue, project),
            "  repo: a/b\n  branch: x\n  title: Fix\n  ⚠ 1 argument not in `forge_pr`'s documented arguments:\n"
            "    draft: true");
  EXPECT_EQ(explain_actions(call_from(R"({"kind":"plugin","tool":"forge_pr","args":{}})"), catalogue, project),
            "  (no arguments)");
  // Arguments that are not an object have no names to check, so they are shown as their JSON text
  // without a warning.
  EXPECT_EQ(explain_actions(call_from(R"({"kind":"plugin","tool":"forge_pr","args":[1,2]})"), catalogue, project),
            "  args: [1,2]");
  // Unknown: the warning first, then every argument, none checked.
  EXPECT_EQ(explain_actions(call_from(R"({"kind":"plugin","tool":"nope","args":{"z":"","path":"p"}})"), catalogue,
                            project),
            "  ⚠ `nope` is not a tool any plugin offers — running it will fail\n  path: p\n  z: \"\"");
  // A tool documenting nothing: all eight are undocumented, six shown.
  nlohmann::json args = nlohmann::json::object();
  // The letters a to h make eight arguments. Six are shown under the warning, which leaves the 2
  // counted at the end.
  for (char name = 'a'; name < 'i'; ++name) args[std::string(1, name)] = 1;
  const std::string account = explain_actions(
      call_from(nlohmann::json{{"kind", "plugin"}, {"tool", "silent"}, {"args", args}}.dump().c_str()), catalogue,
      project);
  EXPECT_TRUE(account.starts_with("  ⚠ 8 arguments not in `silent`'s documented arguments:\n    a: 1\n")) << account;
  EXPECT_TRUE(account.ends_with("    f: 1\n    … and 2 more")) << account;
}

// A plug-in button carries the tool's name alone; its arguments appear only in the account. Other
// kinds use their summary.
TEST(ActionButtonLabel, PluginsRunByNameOthersBySummaryCut) {
  EXPECT_EQ(action_button_label(call_from(R"({"kind":"plugin","tool":"forge_pr"})")), "Run forge_pr");
  EXPECT_EQ(action_button_label(call_from(R"({"kind":"write_file","path":"notes.txt"})")), "Write notes.txt");
  const std::string label = action_button_label(call_from(
      nlohmann::json{{"kind", "open_tab"}, {"title", std::string(100, 'x')}}.dump().c_str()));
  // "Open tab: " takes 10 characters, so 54 of the title fit within a limit of 64, and the
  // ellipsis is added after that.
  EXPECT_EQ(label, "Open tab: " + std::string(54, 'x') + "…");
}

TEST(PluginCatalogue, TheRegistrysSchemasByToolName) {
  PluginRegistry registry;
  registry.tools.push_back({ToolSpec{"forge_pr", "{repo: string}", "", true}, 0});
  // The lookup by name goes through the index, so the test fills it along with the list; the 0 is
  // the tool's place in that list.
  registry.index.emplace("forge_pr", 0);
  const ToolCatalogue catalogue = plugin_catalogue(&registry);
  EXPECT_EQ(catalogue("forge_pr"), "{repo: string}");
  EXPECT_EQ(catalogue("other"), std::nullopt);
  // Without a registry the result is still a function that can be called, and it knows no tool.
  EXPECT_EQ(plugin_catalogue(nullptr)("forge_pr"), std::nullopt);
}

}  // namespace
}  // namespace tolvane::daemon
