// Plug-in dispatch over a registry of recording fake plug-ins: each way the
// routing fails, the first of two declarations winning, and a write that
// runs only on a click.
#include "daemon/plugin_dispatch.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvane::daemon {
namespace {

// A plug-in that does no work: it notes each tool it is asked to run and answers with everything
// it was given, so one text comparison checks the plug-in chosen, the tool, the arguments and the
// folder.
class RecordingPlugin final : public ServicePlugin {
public:
  RecordingPlugin(std::string name, bool available, std::vector<ToolSpec> tools, std::optional<std::string> reason = {})
      : name_(std::move(name)), available_(available), tools_(std::move(tools)), reason_(std::move(reason)) {}
  std::string name() const override { return name_; }
  bool available() const override { return available_; }
  std::vector<ToolSpec> tools() const override { return tools_; }
  PluginCallResult call(const std::string& tool, const nlohmann::json& args,
                        const std::optional<std::string>& folder) const override {
    // Noted before the failure branch, so a call that the service refuses still counts as a call.
    calls.push_back(tool);
    if (tool.ends_with(".fail")) return {"the service said no", false};
    // The id tells apart two plug-ins that share a name. The JSON library sorts object keys when
    // it dumps, which is why the expected texts show "path" before "repo" although the input has
    // them the other way round.
    return {name_ + "#" + std::to_string(id_) + " ran " + tool + " " + args.dump() + " in " + folder.value_or("-"), true};
  }
  std::optional<std::string> unavailable_reason() const override { return reason_; }
  std::optional<std::string> guide() const override { return std::nullopt; }

  void set_id(int id) { id_ = id; }
  // Mutable because call() is const in the interface and still has to record.
  mutable std::vector<std::string> calls;

private:
  std::string name_;
  bool available_;
  std::vector<ToolSpec> tools_;
  std::optional<std::string> reason_;
  int id_ = 0;
};

// The last field marks a write: false here, true in write_tool, and it decides whether dispatch
// waits for a click.
ToolSpec read_tool(std::string name) { return {std::move(name), "{}", "reads", false}; }
ToolSpec write_tool(std::string name) { return {std::move(name), "{}", "writes", true}; }

class PluginDispatch : public ::testing::Test {
protected:
  void SetUp() override {
    // Logging is off because building a registry with a doubly declared tool writes a warning, and
    // forge.list is declared twice below.
    log::install_for_tests({.filter = "off", .to_stderr = false});
    forge_ = std::make_shared<RecordingPlugin>(
        "forge", true,
        std::vector<ToolSpec>{read_tool("forge.list"), write_tool("forge.merge"), read_tool("forge.fail")});
    forge_->set_id(1);
    // A second plug-in of the same name, declaring one tool again.
    second_forge_ = std::make_shared<RecordingPlugin>(
        "forge", true, std::vector<ToolSpec>{write_tool("forge.list"), read_tool("forge.extra")});
    second_forge_->set_id(2);
    // Switched off with a reason of two spaces, which has to give the same stock wording as no
    // reason at all.
    chat_ = std::make_shared<RecordingPlugin>("chat", false, std::vector<ToolSpec>{read_tool("chat.post")}, "  ");
    // Switched on but without tools, for the answer that a plug-in offers none yet.
    mail_ = std::make_shared<RecordingPlugin>("mail", true, std::vector<ToolSpec>{});
    docs_ = std::make_shared<RecordingPlugin>("docs", false, std::vector<ToolSpec>{write_tool("docs.write")},
                                              "token expired");
    // Order matters: forge_ comes before second_forge_, so its read version of forge.list is the
    // one kept.
    registry_ = plugin_registry_build({forge_, second_forge_, chat_, mail_, docs_});
  }
  // Summed over all five fakes, so a call that lands on the wrong plug-in is noticed as well as
  // one that is missing.
  std::size_t calls() const {
    return forge_->calls.size() + second_forge_->calls.size() + chat_->calls.size() + mail_->calls.size() +
           docs_->calls.size();
  }

  std::shared_ptr<RecordingPlugin> forge_, second_forge_, chat_, mail_, docs_;
  PluginRegistry registry_;
};

TEST_F(PluginDispatch, RoutesRefusesAndHoldsWrites) {
  // The odd path is there to show that dispatch hands arguments on as they are; it comes back
  // unchanged in the rows that run.
  const nlohmann::json args = nlohmann::json::parse(R"({"repo": "x/y", "path": "../../etc"})");
  const std::optional<std::string> folder = "/home/me/project";
  struct Row {
    std::string tool;
    bool clicked;
    std::string text;
    // These defaults describe a refusal, so rows that only expect an error text can stop after it.
    bool ok = false;
    bool needs_click = false;
    // Separate from ok, because forge.fail reaches its plug-in and still ends with ok false.
    bool called = false;
  };
  // The rows also fix the order of the checks. chat.nope and docs.open name tools nobody declares,
  // yet the answer is that the plug-in is not available, so availability is checked before the
  // tool. forge.list runs without a click although the second forge declares it a write, so the
  // first declaration's flag counts. In the plug-in lists, forge appears once despite being
  // registered twice, and the switched-off chat and docs are left out.
  for (const Row& row : std::vector<Row>{
           {"forge.list", false, R"(forge#1 ran forge.list {"path":"../../etc","repo":"x/y"} in /home/me/project)", true,
            false, true},
           {"forge.merge", false,
            "forge.merge: needs your click — it changes something in forge, so it waits until you run it", false, true},
           {"forge.merge", true, R"(forge#1 ran forge.merge {"path":"../../etc","repo":"x/y"} in /home/me/project)",
            true, false, true},
           {"forge.extra", false, R"(forge#2 ran forge.extra {"path":"../../etc","repo":"x/y"} in /home/me/project)",
            true, false, true},
           {"forge.fail", false, "forge.fail: the service said no", false, false, true},
           {"forge", true, "forge: plugin dispatch: `forge` has no '.'-namespace prefix (expected `<plugin>.<verb>`)"},
           {".list", true, ".list: plugin dispatch: `.list` has an empty plugin prefix"},
           {"chat.post", true, "chat.post: chat is not available right now: not signed in or not on this Morvale"},
           {"docs.write", false, "docs.write: docs is not available right now: token expired"},
           {"wiki.read", false, "wiki.read: plugin dispatch: no plugin named `wiki` for tool `wiki.read` (plugins: forge, mail)"},
           {"forge.nope", false,
            "forge.nope: unknown tool `forge.nope` — forge has: forge.list, forge.merge, forge.fail, forge.extra"},
           {"mail.read", false, "mail.read: unknown tool `mail.read` — mail offers no tools yet"},
           {"chat.nope", false, "chat.nope: chat is not available right now: not signed in or not on this Morvale"},
           {"docs.open", false, "docs.open: docs is not available right now: token expired"},
           {"/bin/sh.list", true,
            "/bin/sh.list: plugin dispatch: no plugin named `/bin/sh` for tool `/bin/sh.list` (plugins: "
            "forge, mail)"}}) {
    SCOPED_TRACE(row.tool + (row.clicked ? " clicked" : ""));
    // The records are never cleared between rows, so each row compares against the count from just
    // before its own call.
    const std::size_t before = calls();
    const PluginOutcome outcome = plugin_dispatch(&registry_, row.tool, args, folder, row.clicked);
    EXPECT_EQ(outcome.text, row.text);
    EXPECT_EQ(outcome.ok, row.ok);
    EXPECT_EQ(outcome.needs_click, row.needs_click);
    // A refused or held tool must leave the count unchanged: forge.merge adds 0 without the click
    // and 1 with it.
    EXPECT_EQ(calls() - before, row.called ? 1u : 0u);
  }
  // Covers the whole table: of all the rows, only forge.extra may have reached the second plug-in,
  // and exactly once.
  EXPECT_TRUE(second_forge_->calls == std::vector<std::string>{"forge.extra"})
      << "the tool declared twice always goes to the first plug-in";
}

TEST_F(PluginDispatch, WithoutRegistryOrAnyPluginOn) {
  // A null registry is a valid argument and gets its own text, which points to the settings rather
  // than to a missing plug-in.
  EXPECT_EQ(plugin_dispatch(nullptr, "forge.list", nlohmann::json::object(), std::nullopt, true).text,
            "forge.list: no plugins configured — enable it under [plugins] in config.toml");
  // Both plug-ins in this registry are switched off, so the list of names would be empty and the
  // text says that none are on. The click given below makes no difference.
  PluginRegistry off = plugin_registry_build({chat_, docs_});
  const auto outcome = plugin_dispatch(&off, "forge.list", nlohmann::json::object(), std::nullopt, true);
  EXPECT_EQ(outcome.text,
            "forge.list: plugin dispatch: no plugin named `forge` for tool `forge.list` (plugins: none are on right now)");
  EXPECT_FALSE(outcome.ok);
}

}  // namespace
}  // namespace tolvane::daemon
