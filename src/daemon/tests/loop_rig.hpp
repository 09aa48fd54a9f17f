// A companion loop for tests: real chat log, budget, channels and files in
// a temporary home, a scripted brain and a recording tool runner in place
// of the model and the toolbelt, the loop on a thread of the test's own,
// and a stand-in for the trigger observer that hands the loop the chain
// steps the companion sends itself.
#pragma once

#include "base/log.hpp"
#include "daemon/actions.hpp"
#include "daemon/companion.hpp"
#include "testkit/testkit.hpp"
#include "daemon/loaded_files.hpp"
#include "daemon/plugins.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane::daemon::testing {

// Waits for a condition: never a fixed time, so a loaded machine only
// makes the test slower.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

using testkit::has_thread_named;

// What the brain was asked, in order.
struct BrainCall {
  std::string kind;  // "trigger", "message", "tool_result", "reflect"
  std::string text;  // the trigger's note, the message or the follow-up's summary
  ChainContext chain;
  bool force = false;
  bool context_outside_words = false;
};

class ScriptedBrain : public LoopBrain {
public:
  std::function<TurnResult(const BrainCall&)> answer = [](const BrainCall&) { return TurnSilence{}; };
  std::function<std::expected<ReflectionOutcome, std::string>()> reflection = [] {
    return std::expected<ReflectionOutcome, std::string>(std::unexpected(std::string("no reflection here")));
  };

  TurnResult on_trigger(const Trigger& trigger, const TurnContext& context, const ChainContext& chain) override {
    return ask({"trigger", trigger.note, chain, false, context.outside_words});
  }
  TurnResult on_message(const std::string& text, bool force, const TurnContext& context,
                        const ChainContext& chain) override {
    return ask({"message", text, chain, force, context.outside_words});
  }
  TurnResult on_tool_result(const FollowUp& result, const TurnContext& context, const ChainContext& chain) override {
    return ask({"tool_result", result.summary, chain, false, context.outside_words});
  }
  std::expected<ReflectionOutcome, std::string> reflect(const TurnContext& context) override {
    record({"reflect", {}, {}, false, context.outside_words});
    return reflection();
  }

  std::vector<BrainCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

private:
  TurnResult ask(BrainCall call) {
    record(call);
    return answer(call);
  }
  void record(BrainCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<BrainCall> calls_;
};

// Records every call it is given and answers each kind as `answer` says.
class RecordingTools {
public:
  std::function<ToolOutcome(const ToolCall&)> answer = [](const ToolCall& call) {
    return ToolOutcome{fmt::format("{} done", tool_call_kind(call)), true};
  };
  ToolOutcome run(const ToolCall& call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    return answer(call);
  }
  std::vector<ToolCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

private:
  std::mutex mutex_;
  std::vector<ToolCall> calls_;
};

inline TurnReply speaking(std::string text, std::vector<ToolCall> effects = {}) {
  TurnReply reply;
  reply.speak = true;
  reply.text = std::move(text);
  reply.effects = std::move(effects);
  return reply;
}

// A registry with one tool that reads and one that writes.
inline std::shared_ptr<const PluginRegistry> two_tool_registry() {
  auto registry = std::make_shared<PluginRegistry>();
  registry->tools.push_back({ToolSpec{"notes.read", "{}", "reads a note", false}, 0});
  registry->tools.push_back({ToolSpec{"notes.write", "{}", "writes a note", true}, 0});
  registry->index.emplace("notes.read", 0);
  registry->index.emplace("notes.write", 1);
  return registry;
}

class LoopRig {
public:
  LoopRig() {
    log::install_for_tests({.filter = "off", .to_stderr = false});
    std::filesystem::create_directories(home_.path() / "daemon");
    std::filesystem::create_directories(home_.path() / "config");
    auto log = ChatLog::open(home_.path() / "daemon");
    EXPECT_TRUE(log);
    if (log) loop.chat_log = *log;
    loop.events = events;
    loop.commands = commands;
    loop.stop = std::make_shared<std::atomic<bool>>(false);
    loop.brain = brain;
    loop.gate = std::make_shared<GateState>();
    loop.gate->gate_disabled = true;  // every trigger passes
    chat->persona_name = "Daemon";
    loop.chat = chat;
    loop.slots = std::make_shared<DaemonSlots>();
    loop.desk = std::make_shared<ActionDesk>();
    loop.repaint = [] {};
    loop.budget = std::make_shared<DailyBudget>(std::nullopt, 1000.0, 100000);
    loop.plugins = two_tool_registry();
    loop.loaded_files = std::make_shared<LoadedFiles>();
    loop.config.reflect_cadence_min = 0;
    loop.companion_folder = home_.path() / "daemon";
    loop.config_folder = home_.path() / "config";
    loop.run_tool = [this](const ToolCall& call, const ToolContext&) { return tools.run(call); };
    // A click runs its call through the desk's runners, which record it.
    loop.desk->runners.tool = [this](const ToolCall& call, const std::optional<std::string>&) {
      std::lock_guard lock(clicked_mutex_);
      clicked_.push_back(call);
      return std::pair<std::string, bool>{"ran", true};
    };
  }
  std::vector<ToolCall> clicked() {
    std::lock_guard lock(clicked_mutex_);
    return clicked_;
  }
  ~LoopRig() { finish(); }

  // Starts the loop and the observer's stand-in.
  void start() {
    loop_thread_ = std::thread([context = loop]() mutable { daemon_loop(std::move(context)); });
    forwarder_ = std::thread([this] {
      while (std::optional<DaemonCommand> command = commands->receive()) {
        if (auto* step = std::get_if<FollowUp>(&*command)) (void)events->send(DaemonEvent{std::move(*step)});
        else if (std::holds_alternative<ReflectNow>(*command)) (void)events->send(DaemonEvent{ReflectNow{}});
        else if (auto* text = std::get_if<UserText>(&*command)) (void)events->send(DaemonEvent{UserMessage{text->text}});
      }
    });
  }
  void finish() {
    events->close();
    commands->close();
    if (loop_thread_.joinable()) loop_thread_.join();
    if (forwarder_.joinable()) forwarder_.join();
  }
  void send(DaemonEvent event) { ASSERT_EQ(events->send(std::move(event)), base::SendStatus::Sent); }

  std::vector<ChatMessage> lines() {
    std::lock_guard lock(chat->mutex);
    return {chat->chat.begin(), chat->chat.end()};
  }
  // Lines that hold an effect back: a Daemon line whose first button runs it.
  std::vector<ChatMessage> held() {
    std::vector<ChatMessage> out;
    for (ChatMessage& line : lines())
      if (line.speaker == ChatSpeaker::Daemon && line.actions.size() == 2 && line.actions[0]->call) out.push_back(line);
    return out;
  }
  bool has_line(std::string_view text) {
    for (const ChatMessage& line : lines())
      if (line.body.find(text) != std::string::npos) return true;
    return false;
  }

  // A handle over the same chat, for clicks.
  std::shared_ptr<DaemonHandle> handle() {
    auto handle = std::make_shared<DaemonHandle>();
    handle->shared = chat;
    handle->chat_log = loop.chat_log;
    handle->commands = commands;
    handle->actions = loop.desk;
    return handle;
  }

  const std::filesystem::path& home() const { return home_.path(); }

  std::shared_ptr<base::Channel<DaemonEvent>> events = std::make_shared<base::Channel<DaemonEvent>>(daemon_channel_capacity);
  std::shared_ptr<base::Channel<DaemonCommand>> commands =
      std::make_shared<base::Channel<DaemonCommand>>(daemon_channel_capacity);
  std::shared_ptr<DaemonShared> chat = std::make_shared<DaemonShared>();
  std::shared_ptr<ScriptedBrain> brain = std::make_shared<ScriptedBrain>();
  RecordingTools tools;
  DaemonLoopContext loop;

private:
  testkit::TempDir home_;
  std::mutex clicked_mutex_;
  std::vector<ToolCall> clicked_;
  std::thread loop_thread_;
  std::thread forwarder_;
};

}  // namespace tolvane::daemon::testing
