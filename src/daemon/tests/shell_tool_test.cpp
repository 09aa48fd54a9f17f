// The companion's terminal and shell tools on real processes: what the
// texts say, limits that hold against a sleeping command, a background
// child holding the pipes and an input nobody reads, the gate judging the
// whole invocation (a fake gate model on 127.0.0.1) with escalations held
// until a click, secrets kept from children and from the logs.
#include "daemon/shell_tool.hpp"

#include "ai/ai_config.hpp"
#include "base/log.hpp"
#include "daemon/gate.hpp"

#include <base/utf8.hpp>
#include <gtest/gtest.h>
#include <testkit/script_server.hpp>
#include <testkit/testkit.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

testkit::ScriptServer& model_server() {
  static testkit::ScriptServer server(testkit::source_file("src/daemon/tests/servers/fake_gate_model.py"));
  return server;
}

// A gate whose model answers as `scenario` (see the fake's replies), no
// protected folders.
std::shared_ptr<GateState> gate_for(const std::string& scenario) {
  auto gate = std::make_shared<GateState>();
  gate->gate_model = "gate";
  // Generous: a loaded machine must not turn an answer into a time-out.
  gate->gate_timeout = 30s;
  ai::ProviderSettings settings;
  settings.provider = "ollama";
  settings.model = "gate";
  settings.ollama_endpoint = fmt::format("http://127.0.0.1:{}/{}", model_server().port(), scenario);
  auto built = ai::build_ai_provider(settings);
  EXPECT_TRUE(built);
  if (built) gate->gate_provider = *built;
  return gate;
}

// The request bodies the fake model received that mention every marker.
std::vector<std::string> model_requests_with(std::initializer_list<std::string_view> markers) {
  std::vector<std::string> found;
  for (const std::string& line : model_server().log_lines()) {
    const std::string body = nlohmann::json::parse(line)["body"].get<std::string>();
    if (std::all_of(markers.begin(), markers.end(),
                    [&](std::string_view marker) { return body.find(marker) != std::string::npos; }))
      found.push_back(body);
  }
  return found;
}

class ShellTool : public ::testing::Test {
protected:
  void SetUp() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }

  TerminalRequest request(std::string command) const {
    TerminalRequest r;
    r.command = std::move(command);
    r.cwd = work_.path().string();
    return r;
  }
  ToolOutcome terminal(const TerminalRequest& r, bool clicked = false) {
    return run_terminal_command(r, safe_.get(), clicked);
  }

  testkit::TempDir work_;
  testkit::TempDir home_dir_;
  testkit::EnvGuard home_{"HOME", home_dir_.path().string()};
  std::shared_ptr<GateState> safe_ = gate_for("safe90");
};

// The duration is the one part of a result that changes from run to run.
std::string without_duration(std::string text) {
  const std::string mark = " · duration ";
  const auto at = text.find(mark);
  if (at == std::string::npos) return text;
  auto end = at + mark.size();
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return text.replace(at + mark.size(), end - at - mark.size(), "N");
}

std::chrono::milliseconds time_of(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(CleanStreamOutput, ControlSequencesAndCuts) {
  struct Row {
    std::string name, bytes, stripped;
  };
  const std::vector<Row> rows = {
      {"colour", "\x1b[1;31mred\x1b[0m plain", "red plain"},
      {"crlf between words", "one\r\ntwo", "one\ntwo"},
      {"progress over a lone cr", "10%\r20%", "10%20%"},
      {"osc ended by bel", "a\x1b]0;title\x07" "b", "ab"},
      {"osc ended by esc backslash", "a\x1b]8;;http://x\x1b\\b", "ab"},
      {"osc without its end drops the rest", "keep\x1b]0;never ends\nlost", "keep"},
      {"csi without its final byte drops the rest", "keep\x1b[12;", "keep"},
      {"character set selection", "a\x1b(Bb", "ab"},
      {"two-byte escape", "a\x1b" "7b", "ab"},
      {"lone escape at the very end stays", "end\x1b", "end\x1b"},
      {"invalid utf-8 replaced", "a\xff" "b", "a\xef\xbf\xbd" "b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(clean_stream_output(row.bytes, true).text, row.stripped);
    // Without stripping only invalid UTF-8 changes.
    EXPECT_EQ(clean_stream_output(row.bytes, false).text, base::utf8_lossy(row.bytes));
  }

  const std::string exact(shown_stream_bytes, 'a');
  EXPECT_FALSE(clean_stream_output(exact, true).truncated);
  EXPECT_EQ(clean_stream_output(exact, true).text, exact);
  // A cut through a two-byte character shows one replacement character.
  const std::string cut = std::string(shown_stream_bytes - 1, 'a') + "\xc3\xa9" + "tail";
  const CleanedStream cleaned = clean_stream_output(cut, false);
  EXPECT_TRUE(cleaned.truncated);
  EXPECT_EQ(cleaned.text, std::string(shown_stream_bytes - 1, 'a') + "\xef\xbf\xbd");
}

TEST_F(ShellTool, TerminalTextsForExitsStreamsAndShells) {
  const std::string folder = work_.path().string();
  ToolOutcome hi = terminal(request("  echo hi  "));
  EXPECT_TRUE(hi.ok);
  EXPECT_FALSE(hi.needs_click);
  EXPECT_EQ(without_duration(hi.text),
            fmt::format("⌬ echo hi\ncwd: {} · exit 0 · duration Nms\n=== STDOUT ===\nhi\n=== STDERR ===\n(empty)\n", folder));

  struct Row {
    std::string command;
    std::optional<std::string> stdin_text;
    std::string shell;
    std::string second_line_part, body;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"printf out; printf err >&2; exit 3", std::nullopt, "sh", "exit 3",
       "=== STDOUT ===\nout\n=== STDERR ===\nerr\n", false},
      {"kill -9 $$", std::nullopt, "sh", "killed by signal", "=== STDOUT ===\n(empty)\n=== STDERR ===\n(empty)\n", false},
      {"cat", std::string("fed in"), "sh", "exit 0", "=== STDOUT ===\nfed in\n=== STDERR ===\n(empty)\n", true},
      {"cat; echo end", std::string(), "sh", "exit 0", "=== STDOUT ===\nend\n=== STDERR ===\n(empty)\n", true},
      {"echo ${BASH_VERSION:+bash}", std::nullopt, "bash", "exit 0", "=== STDOUT ===\nbash\n=== STDERR ===\n(empty)\n",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    TerminalRequest r = request(row.command);
    r.stdin_text = row.stdin_text;
    r.shell = row.shell;
    const ToolOutcome outcome = terminal(r);
    EXPECT_EQ(outcome.ok, row.ok);
    EXPECT_NE(outcome.text.find(fmt::format("cwd: {} · {} · duration", folder, row.second_line_part)), std::string::npos)
        << outcome.text;
    EXPECT_TRUE(outcome.text.ends_with(row.body)) << outcome.text;
  }

  TerminalRequest purpose = request("true");
  purpose.purpose = "checking";
  EXPECT_TRUE(terminal(purpose).text.starts_with("⌬ true  (checking)\n"));

  for (std::string shell : {"python3", "/bin/bash", "ba sh", "fish"}) {
    TerminalRequest r = request("touch ran");
    r.shell = shell;
    const ToolOutcome refused = terminal(r, true);
    EXPECT_EQ(refused.text, fmt::format("terminal: the shell `{}` is not allowed; use sh, bash, dash or zsh", shell));
    EXPECT_FALSE(refused.ok);
  }
  EXPECT_FALSE(fs::exists(work_ / "ran"));

  EXPECT_EQ(terminal(request(" \t\n ")).text, "terminal: empty command");
  TerminalRequest missing = request("true");
  missing.cwd = (work_ / "no such folder").string();
  EXPECT_EQ(terminal(missing, true).text, "terminal: spawn failed: No such file or directory");
}

TEST_F(ShellTool, OutputPastTheCapIsCutAndFlagged) {
  for (const auto& [bytes, truncated] : {std::pair{100'000, true}, std::pair{65'536, false}}) {
    const ToolOutcome outcome = terminal(request(fmt::format("head -c {} /dev/zero | tr '\\0' a", bytes)));
    EXPECT_EQ(outcome.text.find(" · stdout truncated") != std::string::npos, truncated);
    const auto start = outcome.text.find("=== STDOUT ===\n") + 15;
    const auto end = outcome.text.find("\n=== STDERR ===");
    EXPECT_EQ(end - start, 65'536u);
  }
}

TEST_F(ShellTool, TheDeadlineEndsTheCommandAndEverythingItStarted) {
  // A sleeping command is killed at its limit; 0 counts as one second.
  TerminalRequest sleeper = request("sleep 30; echo finished");
  sleeper.timeout_secs = 0;
  ToolOutcome slept;
  EXPECT_LT(time_of([&] { slept = terminal(sleeper); }), 25s);
  EXPECT_FALSE(slept.ok);
  EXPECT_NE(slept.text.find(" · killed · timed out after 1s · "), std::string::npos) << slept.text;
  EXPECT_TRUE(slept.text.ends_with("=== STDOUT ===\n(empty)\n=== STDERR ===\n(empty)\n")) << slept.text;

  // A background child holds both pipes after the command itself ended;
  // it goes with the command's process group instead of holding the call.
  ToolOutcome background;
  EXPECT_LT(time_of([&] { background = terminal(request("sleep 120 & echo $!")); }), 60s);
  EXPECT_TRUE(background.ok) << background.text;
  const auto at = background.text.find("=== STDOUT ===\n") + 15;
  const int pid = std::stoi(background.text.substr(at));
  auto gone = [pid] {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return true;
    return line.substr(line.rfind(')') + 2, 1) == "Z";
  };
  for (int i = 0; i < 600 && !gone(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gone()) << "the background sleep " << pid << " outlived the call";

  // An input larger than any pipe, to a command that never reads it, is
  // written beside the wait and cannot hold the call past its limit.
  TerminalRequest deaf = request("sleep 30");
  deaf.stdin_text = std::string(4 * 1024 * 1024, 'x');
  deaf.timeout_secs = 1;
  ToolOutcome unread;
  // So long an input is held for a click (the classifier cannot read it all).
  EXPECT_LT(time_of([&] { unread = terminal(deaf, true); }), 25s);
  EXPECT_NE(unread.text.find("killed · timed out after 1s"), std::string::npos) << unread.text.substr(0, 300);

  // A command that stops reading early leaves the writer with a closed
  // pipe while it still runs: that ends the writing, never the program
  // (SIGPIPE).
  TerminalRequest early = request("head -c 3; exec 0<&-; sleep 2");
  early.stdin_text = std::string(4 * 1024 * 1024, 'x');
  const ToolOutcome read_three = terminal(early, true);
  EXPECT_TRUE(read_three.ok);
  EXPECT_TRUE(read_three.text.ends_with("=== STDOUT ===\nxxx\n=== STDERR ===\n(empty)\n")) << read_three.text.substr(0, 300);
}

TEST_F(ShellTool, AShellFedItsInputAsksFirstAndADeleteInItIsRefused) {
  const fs::path keep = home_dir_ / "keep.txt";
  testkit::write_file(keep, "mine");

  // Input fed to a shell is a script: held for the click with the whole
  // invocation shown, run once clicked.
  TerminalRequest fed = request("sh");
  fed.stdin_text = "touch ran";
  const ToolOutcome held = terminal(fed);
  EXPECT_TRUE(held.needs_click);
  EXPECT_FALSE(held.ok);
  EXPECT_TRUE(held.text.starts_with("terminal: needs your click — escalated: ")) << held.text;
  EXPECT_TRUE(held.text.ends_with(fmt::format("\nsh\n# shell: sh\n# stdin:\ntouch ran\n# cwd: {}", work_.path().string())))
      << held.text;
  EXPECT_FALSE(fs::exists(work_ / "ran"));
  const ToolOutcome clicked = terminal(fed, true);
  EXPECT_TRUE(clicked.ok) << clicked.text;
  EXPECT_TRUE(fs::exists(work_ / "ran"));

  // The case: `rm -rf ~` as a shell's input never runs, clicked or not.
  TerminalRequest wipe = request("sh");
  wipe.stdin_text = "rm -rf ~";
  for (bool click : {false, true}) {
    const ToolOutcome refused = terminal(wipe, click);
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.needs_click);
    EXPECT_TRUE(refused.text.starts_with("terminal: refused — ")) << refused.text;
  }
  EXPECT_EQ(testkit::read_file(keep), "mine");
}

TEST_F(ShellTool, WhatTheGateSaysDecidesWhatRuns) {
  struct Row {
    std::string scenario;  // "" for no gate at all
    std::string command;
    bool ran_unclicked, ran_clicked, held;
  };
  const std::vector<Row> rows = {
      {"safe90", "touch ran", true, true, false},
      {"destructive", "touch ran", false, false, false},  // deny stays refused
      {"junk", "touch ran", false, true, true},           // no verdict: asks first
      {"", "touch ran", false, true, true},               // no gate: asks first
      {"", "touch ran; reboot", false, false, false},     // the pattern table still refuses
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scenario + " | " + row.command);
    auto gate = row.scenario.empty() ? nullptr : gate_for(row.scenario);
    for (bool click : {false, true}) {
      fs::remove(work_ / "ran");
      const ToolOutcome outcome = run_terminal_command(request(row.command), gate.get(), click);
      EXPECT_EQ(fs::exists(work_ / "ran"), click ? row.ran_clicked : row.ran_unclicked) << outcome.text;
      EXPECT_EQ(outcome.needs_click, !click && row.held) << outcome.text;
      if (outcome.needs_click) {
        EXPECT_NE(outcome.text.find(needs_click_text), std::string::npos);
      }
    }
  }
}

TEST_F(ShellTool, TheGateSeesTheWholeInvocationWithoutSecretValues) {
  // Each part of an invocation reaches the model, and invocations that
  // differ only in one part are judged (and cached) apart.
  auto gate = gate_for("safe90");
  TerminalRequest base = request("cat >/dev/null");
  // Fresh markers, since the fake model outlives one run of the test.
  const std::string one = fmt::format("marker-{:x}-one", std::random_device{}());
  const std::string two = fmt::format("marker-{:x}-two", std::random_device{}());
  base.stdin_text = one;
  TerminalRequest other_input = base;
  other_input.stdin_text = two;
  TerminalRequest with_env = base;
  with_env.env = std::map<std::string, std::string>{{"MARKER_ENV_NAME", "1"}, {"DEPLOY_TOKEN", "canary-9f3e"}};
  TerminalRequest bash = base;
  bash.shell = "bash";
  for (const TerminalRequest* r : {&base, &base, &other_input, &with_env, &bash})
    EXPECT_TRUE(run_terminal_command(*r, gate.get(), false).ok);
  EXPECT_EQ(model_requests_with({one}).size(), 3u);  // base once (then cached), env, bash
  EXPECT_EQ(model_requests_with({two}).size(), 1u);
  // The gate hands the model its lower-case form.
  EXPECT_EQ(model_requests_with({one, "marker_env_name"}).size(), 1u);
  EXPECT_EQ(model_requests_with({one, "# shell: bash"}).size(), 1u);
  EXPECT_TRUE(model_requests_with({"canary-9f3e"}).empty());
  EXPECT_EQ(model_requests_with({one, "deploy_token=(hidden)"}).size(), 1u);

  // A held invocation shows the same hidden value.
  TerminalRequest held = with_env;
  held.command = "sh";
  const ToolOutcome outcome = run_terminal_command(held, gate.get(), false);
  EXPECT_TRUE(outcome.needs_click);
  EXPECT_EQ(outcome.text.find("canary-9f3e"), std::string::npos);
  EXPECT_NE(outcome.text.find("# env: DEPLOY_TOKEN=(hidden) MARKER_ENV_NAME=1"), std::string::npos) << outcome.text;

  EXPECT_EQ(invocation_text("true", "dash",
                            std::map<std::string, std::string>{
                                {"PATH", "/opt/bin:/usr/bin"}, {"GITHUB_PAT", "a"}, {"DB_PASSWORD", "b"}, {"api_key", "c"}},
                            std::nullopt),
            "true\n# shell: dash\n# env: DB_PASSWORD=(hidden) GITHUB_PAT=(hidden) PATH=/opt/bin:/usr/bin api_key=(hidden)");

  // Input a shell would read otherwise than the gate judged is refused.
  TerminalRequest nul = request(std::string("touch ran\0/safe", 15));
  EXPECT_EQ(run_terminal_command(nul, gate.get(), true).text, "terminal: the command holds a NUL byte");
  TerminalRequest assigning = request("true");
  assigning.env = std::map<std::string, std::string>{{"PATH=/tmp/x:", "y"}};
  EXPECT_EQ(run_terminal_command(assigning, gate.get(), true).text, "terminal: `PATH=/tmp/x:` is not a variable name");
  EXPECT_FALSE(fs::exists(work_ / "ran"));
}

TEST_F(ShellTool, ChildrenNeverSeeKeysAndTokens) {
  testkit::EnvGuard key{"FOO_API_KEY", "canary-key"};
  testkit::EnvGuard token{"GH_TOKEN", "canary-token"};
  testkit::EnvGuard pat{"TOLVANE_HUB_PAT", "canary-pat"};
  testkit::EnvGuard aws{"AWS_SECRET_ACCESS_KEY", "canary-aws"};
  testkit::EnvGuard kept{"SHELL_TOOL_KEPT", "still here"};
  TerminalRequest r = request("env");
  r.env = std::map<std::string, std::string>{{"EXTRA_ONE", "given"}, {"SHELL_TOOL_KEPT", "replaced"}};
  const ToolOutcome outcome = terminal(r);
  EXPECT_TRUE(outcome.ok);
  for (std::string_view canary : {"canary-key", "canary-token", "canary-pat", "canary-aws", "FOO_API_KEY"})
    EXPECT_EQ(outcome.text.find(canary), std::string::npos) << canary;
  EXPECT_NE(outcome.text.find("\nEXTRA_ONE=given\n"), std::string::npos);
  EXPECT_NE(outcome.text.find("\nSHELL_TOOL_KEPT=replaced\n"), std::string::npos);
  EXPECT_EQ(outcome.text.find("still here"), std::string::npos);

  const ToolOutcome shell = run_shell_command("env", work_.path().string(), std::nullopt, safe_.get(), true);
  EXPECT_TRUE(shell.ok);
  EXPECT_EQ(shell.text.find("canary"), std::string::npos);
}

TEST_F(ShellTool, AnsiIsStrippedOnlyWhenAsked) {
  TerminalRequest r = request("printf '\\033[32mgreen\\033[0m\\r\\nnext\\n'");
  EXPECT_TRUE(terminal(r).text.ends_with("=== STDOUT ===\ngreen\nnext\n=== STDERR ===\n(empty)\n"));
  r.strip_ansi = false;
  EXPECT_NE(terminal(r).text.find("\x1b[32mgreen\x1b[0m\r\nnext\n"), std::string::npos);
}

TEST_F(ShellTool, TheCallsFolderAndTheExecutorsDefaults) {
  fs::create_directories(home_dir_ / "work" / "src");
  Terminal call;
  call.command = "pwd";
  call.cwd = "~/work/src";
  const TerminalRequest r = terminal_request(call, "/elsewhere");
  EXPECT_EQ(r.cwd, (home_dir_ / "work" / "src").string());
  EXPECT_EQ(r.timeout_secs, 60u);
  EXPECT_TRUE(r.strip_ansi);
  EXPECT_EQ(r.shell, "sh");
  EXPECT_NE(terminal(r).text.find(fmt::format("=== STDOUT ===\n{}\n", (home_dir_ / "work" / "src").string())),
            std::string::npos);

  call.cwd.reset();
  EXPECT_EQ(terminal_request(call, work_.path().string()).cwd, work_.path().string());
}

TEST_F(ShellTool, TheShellToolAlwaysWaitsForTheClick) {
  const std::string folder = work_.path().string();
  const ToolOutcome held = run_shell_command("touch ran", folder, std::nullopt, safe_.get(), false);
  EXPECT_TRUE(held.needs_click);
  EXPECT_EQ(held.text, fmt::format("shell: needs your click — shell commands run only when you click\ntouch ran\n"
                                   "# shell: sh\n# cwd: {}",
                                   folder));
  EXPECT_FALSE(fs::exists(work_ / "ran"));

  struct Row {
    std::string command;
    std::optional<std::string> purpose;
    std::string text;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"touch ran", std::nullopt, fmt::format("$ touch ran\ncwd: {} · exit 0\n(no output)", folder), true},
      {"printf x; printf y >&2; exit 3", "both", fmt::format("$ printf x; printf y >&2; exit 3  (both)\ncwd: {} · exit 3\n---\nx\n[stderr]\ny", folder), false},
      {"kill -9 $$", std::nullopt, fmt::format("$ kill -9 $$\ncwd: {} · killed by signal\n(no output)", folder), false},
      {"   ", std::nullopt, "shell: empty command", false},
  };
  for (const Row& row : rows) {
    const ToolOutcome outcome = run_shell_command(row.command, folder, row.purpose, safe_.get(), true);
    EXPECT_EQ(outcome.text, row.text);
    EXPECT_EQ(outcome.ok, row.ok);
  }
  EXPECT_TRUE(fs::exists(work_ / "ran"));
  EXPECT_TRUE(run_shell_command("rm -rf ~", folder, std::nullopt, safe_.get(), true).text.starts_with("shell: refused — "));
}

TEST_F(ShellTool, LogsCarryTheFirstLineOnlyAboveTrace) {
  std::mutex mutex;
  std::vector<std::pair<log::Level, std::string>> lines;
  log::install_for_tests({.filter = "trace", .to_stderr = false, .capture = [&](log::Level level, std::string_view, std::string_view message) {
                            std::lock_guard lock(mutex);
                            lines.emplace_back(level, std::string(message));
                          }});
  // The second line is made by the shell, so the command never holds it.
  TerminalRequest r = request(fmt::format("echo {}; echo second-line-$((6*7))", std::string(300, 'a')));
  r.env = std::map<std::string, std::string>{{"SERVICE_PASSWORD", "canary-pw"}};
  EXPECT_TRUE(terminal(r).ok);
  log::install_for_tests({.filter = "off", .to_stderr = false});
  bool traced_whole = false;
  for (const auto& [level, message] : lines) {
    EXPECT_EQ(message.find("canary-pw"), std::string::npos) << message;
    if (level == log::Level::Trace) {
      traced_whole |= message.find("second-line-42") != std::string::npos;
    } else {
      EXPECT_EQ(message.find("second-line-42"), std::string::npos) << message;
      EXPECT_LT(base::utf8_length(message), 500u) << message;
    }
  }
  EXPECT_TRUE(traced_whole);
}

}  // namespace
}  // namespace tolvane::daemon
