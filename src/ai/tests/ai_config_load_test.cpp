// The full reading of the AI settings: config.toml under a temporary
// TOLVANE_HOME crossed with the environment. Each case runs in a child
// process of its own, so that no variable leaks from one case into the next.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <fmt/format.h>

#include "ai/ai_config.hpp"

namespace tolvane::ai {
namespace {

namespace fs = std::filesystem;

// Checks what ai_config_load returns for pairs of a config file and an environment, comparing one
// line of text per case. The parent writes the file into a fresh folder and forks; the child sets
// up its variables, loads the settings, sends their summary through a pipe and exits. Absent
// optional values show as a dash, which keeps them apart from values that are present but empty. A
// further variable read by the loader belongs in the child's unset list too, or the calling
// shell's value could reach the cases.
std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }

// An empty provider or model prints as two quote marks so that it stays visible in the line. Of
// the API keys only the OpenRouter one is shown, so these cases say nothing about the others. The
// roles follow in array order, one bracket each.
std::string summary(const AiConfig& c) {
  std::string roles;
  for (const auto& r : c.roles) roles += fmt::format(" [{}|{}|{}]", opt(r.provider), opt(r.model), opt(r.endpoint));
  return fmt::format("{} {} {} {} or={}{}", c.settings.provider.empty() ? "\"\"" : c.settings.provider,
                     c.settings.model.empty() ? "\"\"" : c.settings.model, c.settings.ollama_endpoint,
                     c.settings.bedrock_region, opt(c.settings.openrouter_api_key), roles);
}

// Runs ai_config_load in a child with exactly `env` among the AI variables.
std::string load_in_child(const fs::path& home, const std::vector<std::pair<std::string, std::string>>& env) {
  int out[2];
  // The failure comes back as the text, so the comparison fails and shows the reason.
  if (pipe(out) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // The two XDG variables are cleared as well, since they steer where the bridge socket is
    // looked for, and a socket found there can change the roles.
    for (const char* name : {"TOLVANE_AI_PROVIDER", "REZIZAZE_AI_PROVIDER", "TOLVANE_SUMMARY_MODEL",
                             "REZIZAZE_SUMMARY_MODEL", "TOLVANE_AI_MODEL", "REZIZAZE_AI_MODEL", "TOLVANE_OLLAMA_URL",
                             "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY", "AWS_REGION",
                             "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                             "TOLVANE_BRAIN_PROVIDER", "TOLVANE_ARTIST_MODEL", "TOLVANE_KROML_MODEL",
                             "REZIZAZE_GATE_MODEL", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
      unsetenv(name);
    setenv("TOLVANE_HOME", home.c_str(), 1);
    // With XDG_CONFIG_HOME unset the socket search falls back to HOME/.config, so HOME too must
    // point into the temporary folder.
    setenv("HOME", home.c_str(), 1);
    // The case's own variables come after the clearing, or they would be removed again.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const std::string text = summary(ai_config_load());
    (void)!write(out[1], text.data(), text.size());
    // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent,
    // and keeps the child from going on into the remaining cases.
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or the read loop below would never see the
  // end of the data.
  close(out[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  // Reaped only after the pipe is drained, so a child with more text than the pipe holds cannot
  // block while the parent waits. The exit status is not looked at: a crashed child shows as
  // missing text.
  waitpid(pid, nullptr, 0);
  return text;
}

TEST(AiConfigLoad, PrecedenceOfFileAndEnvironment) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::pair<std::string, std::string>> env;
    std::string expected;
  };
  // The part shared by cases that leave address, region and key at their defaults. Of the four
  // roles in the next string, only the second has a provider without any setting.
  const std::string d = "http://localhost:11434 us-east-1 or=-";
  const std::string roles = " [-|-|-] [zintap|-|-] [-|-|-] [-|-|-]";
  // In the role case, brain takes openai over the file's anthropic, the artist's model is first a
  // and then b, and the blank gate model leaves that role as it was.
  const std::vector<Case> cases = {
      {"nothing", "", {}, "auto \"\" " + d + roles},
      {"not TOML: defaults, environment still applies", "[ai", {{"TOLVANE_AI_PROVIDER", "openai"}},
       "openai \"\" " + d + roles},
      {"AI_MODEL wins over SUMMARY_MODEL", "[ai]\nmodel = 'file'\n",
       {{"TOLVANE_AI_MODEL", "a"}, {"REZIZAZE_SUMMARY_MODEL", "s"}}, "auto a " + d + roles},
      {"an empty provider variable empties the provider", "[ai]\nprovider = 'anthropic'\n",
       {{"TOLVANE_AI_PROVIDER", ""}}, "\"\" \"\" " + d + roles},
      {"the older prefix alone", "", {{"REZIZAZE_AI_PROVIDER", "ollama"}}, "ollama \"\" " + d + roles},
      {"both prefixes: ours even when empty", "",
       {{"TOLVANE_AI_PROVIDER", ""}, {"REZIZAZE_AI_PROVIDER", "ollama"}}, "\"\" \"\" " + d + roles},
      {"the older companion region wins over AWS_REGION", "[ai]\nbedrock_region = 'ap-1'\n[daemon]\nbedrock_region = ' us-west-2 '\n",
       {{"AWS_REGION", "eu-west-1"}}, "auto \"\" http://localhost:11434 us-west-2 or=-" + roles},
      {"AWS_REGION over the file", "[ai]\nbedrock_region = 'ap-1'\n", {{"AWS_REGION", "eu-west-1"}},
       "auto \"\" http://localhost:11434 eu-west-1 or=-" + roles},
      {"the environment key stays over the older artist section", "[kroml]\nopenrouter_api_key = 'file-key'\n",
       {{"OPENROUTER_API_KEY", "env-key"}}, "auto \"\" http://localhost:11434 us-east-1 or=env-key" + roles},
      {"role variables, trimmed; KROML_ last for the artist", "[ai.roles.brain]\nprovider = 'anthropic'\n",
       {{"TOLVANE_BRAIN_PROVIDER", " openai "}, {"TOLVANE_ARTIST_MODEL", "a"}, {"TOLVANE_KROML_MODEL", "b"},
        {"REZIZAZE_GATE_MODEL", "  "}},
       "auto \"\" " + d + " [openai|-|-] [zintap|-|-] [-|-|-] [-|b|-]"},
      {"the Ollama address from the environment", "", {{"TOLVANE_OLLAMA_URL", "http://gpu:11434"}},
       "auto \"\" http://gpu:11434 us-east-1 or=-" + roles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home;
    // Where config_dir() puts the configuration under TOLVANE_HOME (read
    // once per process, so only the children ask it).
    const fs::path dir = home.path() / "config" / "tolvane";
    // An empty text writes no file at all, so those cases cover a missing file, not an empty one.
    if (!c.file.empty()) {
      fs::create_directories(dir);
      testkit::write_file(dir / "config.toml", c.file);
    }
    EXPECT_EQ(load_in_child(home.path(), c.env), c.expected);
  }
}

}  // namespace
}  // namespace tolvane::ai
