// Bringing the companion up in a temporary home: switched off it touches
// nothing; switched on it seeds its folder, greets once, keeps typed lines
// across a restart, names its threads, installs its face, reaches its
// knowledge store when the agent platform is set, and never waits on a
// full channel.
#include "daemon/companion.hpp"
#include "daemon/presets.hpp"
#include "loop_rig.hpp"

#include <gtest/gtest.h>
#include <testkit/script_server.hpp>
#include <testkit/testkit.hpp>

#include <fstream>
#include <thread>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The environment variable, when set, names the source root; otherwise the path is built from
// where this source file stood when it was compiled.
fs::path golden(const std::string& name) {
  const char* source = std::getenv("TOLVANE_TEST_SOURCE_DIR");
  return source ? fs::path(source) / "src/daemon/tests/golden" / name : fs::path(__FILE__).parent_path() / "golden" / name;
}

// A file that cannot be opened gives an empty list, so a missing chat log shows up as a failed
// size check.
std::vector<std::string> file_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using testing::has_thread_named;

// A freshly started thread may not be visible at once, so this looks up to 200 times with 10 ms
// between looks, about two seconds, before giving up.
bool thread_appears(const std::string& name) {
  for (int i = 0; i < 200; ++i) {
    if (has_thread_named(name)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Companion : public ::testing::Test {
protected:
  // Runs before each test body, so a test that wants other settings calls write_config again
  // before daemon_worker. The provider sits on the loopback interface, which keeps brain requests
  // on this machine.
  void SetUp() override { write_config("[daemon]\nenabled = true\n[ai]\nprovider = \"ollama\"\nollama_url = \"http://127.0.0.1:9\"\n"); }
  void write_config(const std::string& text) {
    fs::create_directories(temp_.path() / "config" / "tolvane");
    testkit::write_file(temp_.path() / "config" / "tolvane" / "config.toml", text);
  }
  fs::path folder() const { return temp_.path() / "data" / "tolvane" / "daemon"; }

  // Must stay ahead of the guards: members are built in declaration order, and three of the guards
  // below read temp_.path() while being built.
  testkit::TempDir temp_;
  // std::nullopt unsets the variable, so a developer's own environment cannot override the config
  // file written by the test.
  testkit::EnvGuard home_override_{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard config_{"XDG_CONFIG_HOME", (temp_.path() / "config").string()};
  testkit::EnvGuard data_{"XDG_DATA_HOME", (temp_.path() / "data").string()};
  testkit::EnvGuard runtime_{"XDG_RUNTIME_DIR", (temp_.path() / "run").string()};
  testkit::EnvGuard enabled_{"TOLVANE_DAEMON_ENABLED", std::nullopt};
  testkit::EnvGuard enabled_old_{"REZIZAZE_DAEMON_ENABLED", std::nullopt};
  testkit::EnvGuard provider_{"TOLVANE_AI_PROVIDER", std::nullopt};
};

TEST_F(Companion, SwitchedOffTouchesNothing) {
  write_config("[daemon]\nenabled = false\n");
  EXPECT_EQ(daemon_worker({}), nullptr);
  EXPECT_FALSE(fs::exists(temp_.path() / "data"));
  // The config folder itself exists because write_config made it, so only the seeded file can be
  // checked here.
  EXPECT_FALSE(fs::exists(temp_.path() / "config" / "tolvane" / "daemon.md"));
}

TEST_F(Companion, FirstRunSeedsTheFolderAndGreetsOnce) {
  {
    // The handle lives in this inner block so that it is destroyed before the second start below
    // reads the same folder.
    auto handle = daemon_worker({});
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(testkit::read_file(temp_.path() / "config" / "tolvane" / "daemon.md"), testkit::read_file(golden("daemon.md")));
    auto persona = persona_read(testkit::read_file(folder() / "persona.json"));
    ASSERT_TRUE(persona);
    EXPECT_EQ(persona->name, "Daemon");
    EXPECT_EQ(persona->revision, 0u);
    EXPECT_FLOAT_EQ(persona->traits.perfectionist, 0.85f);
    auto lines = file_lines(folder() / "chat.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(read_chat_message(lines[0])->body, greeting);
    EXPECT_EQ(handle->shared->chat.size(), 1u);
    // "ollama :: " is 10 characters long, so cutting and re-adding it checks only the prefix and
    // accepts whatever follows.
    EXPECT_EQ(handle->shared->brain_label, "ollama :: " + handle->shared->brain_label.substr(10));

    // The first line must be stored trimmed and the blank one dropped, so the log grows from one
    // line to two, not three.
    daemon_send_text(*handle, "  hello there \n");
    daemon_send_text(*handle, "   ");
    lines = file_lines(folder() / "chat.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    // Matches only the end of the JSON line, leaving the fields before "speaker" free. The
    // comparison is on text, so the key order matters too.
    EXPECT_TRUE(lines[1].find(R"("speaker":"User","body":"hello there","trigger":null,"resolved":false})") !=
                std::string::npos)
        << lines[1];
    EXPECT_TRUE(thread_appears("daemon-brain")) << handle->shared->brain_label;
  }

  // A second start keeps the conversation and the edited files.
  testkit::write_file(temp_.path() / "config" / "tolvane" / "daemon.md", "mine\n");
  testkit::write_file(folder() / "persona.json",
                      R"({"name":"Vex","version":1,"revision":3,"traits":{"helpful":0.8,"blunt":0.65,"curious":0.7,"perfectionist":0.85,"playful":0.55,"focus":0.65,"confidence":0.7,"urgency":0.3,"frustration":0.15}})");
  // Taken after the test's own write, so a later time could only come from the second start
  // rewriting the file.
  const auto before = fs::last_write_time(folder() / "persona.json");
  auto again = daemon_worker({});
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(testkit::read_file(temp_.path() / "config" / "tolvane" / "daemon.md"), "mine\n");
  EXPECT_EQ(fs::last_write_time(folder() / "persona.json"), before);
  EXPECT_EQ(again->shared->persona_name, "Vex");
  // Two entries are the old greeting and "hello there"; a second greeting would make three. The
  // file count below also shows that loading does not append the entries again.
  ASSERT_EQ(again->shared->chat.size(), 2u) << again->shared->chat.back().body;
  EXPECT_EQ(again->shared->chat.back().body, "hello there");
  EXPECT_EQ(file_lines(folder() / "chat.jsonl").size(), 2u);
}

TEST_F(Companion, TheMainLoopLeavesWhenTheHandleGoes) {
  {
    auto handle = daemon_worker({});
    ASSERT_NE(handle, nullptr);
    // Without first seeing the thread, the final check would pass even if it had never started.
    ASSERT_TRUE(thread_appears("daemon-brain"));
  }
  for (int i = 0; i < 200 && has_thread_named("daemon-brain"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(has_thread_named("daemon-brain"));
}

// The UI thread must never wait: a full command channel gives a busy line.
TEST_F(Companion, AFullChannelGivesABusyLineInsteadOfWaiting) {
  auto handle = daemon_worker({});
  ASSERT_NE(handle, nullptr);
  // Nothing receives from this replacement channel, which has room for one command: "one" fills it
  // and "two" finds it full. The chat then holds the greeting, both typed lines and the busy line,
  // hence at least four entries.
  auto stuck = std::make_shared<base::Channel<DaemonCommand>>(1);
  handle->commands = stuck;
  daemon_send_text(*handle, "one");
  daemon_send_text(*handle, "two");
  ASSERT_GE(handle->shared->chat.size(), 4u);
  EXPECT_EQ(handle->shared->chat.back().speaker, ChatSpeaker::System);
  // The typed line stays in the chat although its command found no room.
  EXPECT_EQ(handle->shared->chat[handle->shared->chat.size() - 2].body, "two");
}

TEST_F(Companion, FirstRunInstallsTheDefaultFace) {
  auto handle = daemon_worker({});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(current_avatar_preset(handle.get()), "glyph");
}

TEST_F(Companion, WithTheAgentPlatformItsKnowledgeThreadFindsTheStore) {
  testkit::ScriptServer platform(testkit::source_file("libs/brammock-sdk/tests/servers/knowledge_store.py"));
  auto client = std::make_shared<const brammock_sdk::Client>(
      *brammock_sdk::Client::from_config({.base_url = platform.base() + "/start", .access_token = "tok-1"}));
  // The listing waits a little, so the thread is seen while it works.
  ASSERT_TRUE(client->send(brammock_sdk::Method::Post, "/_setup", R"({"delay":{"list_stores":0.5}})").has_value());
  // The delay has to be set before this call, because the worker starts contacting the store at
  // once and the "connecting" status is checked right after.
  auto handle = daemon_worker({}, client);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(knowledge_status(*handle->memory), "memory: connecting to `tolvane-memories`…");
  // Linux keeps at most 15 characters of a thread name, and this cut-off word is exactly that
  // long.
  EXPECT_TRUE(thread_appears("daemon-knowledg"));
  std::optional<std::string> store;
  for (int i = 0; i < 300 && !store; ++i) {
    {
      // The knowledge thread writes store_id, so it is read under the mutex. The block ends before
      // the sleep, leaving the lock free for that thread to take.
      std::lock_guard lock(handle->memory->store_mutex);
      store = handle->memory->store_id;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(store.has_value());  // created, as the platform had none
  // The final status is read only once the thread has gone, or the three-second wait has run out.
  for (int i = 0; i < 300 && has_thread_named("daemon-knowledg"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(knowledge_status(*handle->memory), "memory: kept in your Morvale (`tolvane-memories`)");
}

}  // namespace
}  // namespace tolvane::daemon
