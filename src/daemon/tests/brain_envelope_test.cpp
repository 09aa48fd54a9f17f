// The brain's reply read as an envelope: which object counts, what fails a
// candidate and what only drops an item (with its warning), the short forms
// of plug-in calls, and the texts of parse errors.
#include "daemon/brain_envelope.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <testkit/script_server.hpp>

#include <filesystem>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tolvane::daemon {
namespace {

using nlohmann::json;

// Collects the log messages at warn and above while a reply is read, so that a test can check both
// what was kept and what was said about the rest.
class BrainEnvelopeRead : public ::testing::Test {
protected:
  void SetUp() override {
    log::install_for_tests({.filter = "warn", .style = "never", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view, std::string_view message) {
                              // The capture runs on whichever thread logs, so it shares a lock
                              // with take_warnings.
                              std::lock_guard lock(mutex_);
                              warnings_.emplace_back(message);
                            }});
  }
  // The capture set in SetUp holds a pointer to this fixture. It has to be replaced before the
  // fixture is destroyed, or a later warning would write into a dead object.
  void TearDown() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }
  // Hands over the list and leaves an empty one, so a second call in the same test reports just
  // what was logged in between.
  std::vector<std::string> take_warnings() {
    std::lock_guard lock(mutex_);
    return std::exchange(warnings_, {});
  }

  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

TEST_F(BrainEnvelopeRead, TheLastReadableObjectCounts) {
  // The last two fields count what survives reading, not what the reply lists.
  struct Row {
    std::string reply;
    bool speak;
    std::string body;
    std::size_t actions;
    std::size_t effects;
  };
  // Braces inside strings do not end an object, escaped quotes included. A later object whose
  // speak is a string fails as a candidate, and the one before it counts. An object nested in
  // another is no candidate: the false inside extra changes nothing. A missing speak reads as
  // false and a null list as empty. In the last row the action without a label and the effect 7
  // are dropped, while the tool 3 costs its action just the tool, which leaves one of each.
  for (const Row& row : std::vector<Row>{
           {R"(Here you go: {"speak": true, "body": "hi {there}", "actions": null, "effects": []} hope it helps)", true,
            "hi {there}", 0, 0},
           {R"({"speak": true, "body": "first"} and then {"speak": true, "body": "second"})", true, "second", 0, 0},
           {R"({"speak": true, "body": "first"} and then {"speak": "yes", "body": "second"})", true, "first", 0, 0},
           {"```json\n{\"speak\": true, \"body\": \"say \\\"}\\\" twice\"}\n```", true, "say \"}\" twice", 0, 0},
           {R"({"speak": false, "body": "unsaid", "actions": [{"label": "Run", "kind": "affirm"}],
                "effects": [{"kind": "now"}, {"kind": "reflect"}]})",
            false, "unsaid", 1, 2},
           {R"({"body": "only a body"})", false, "only a body", 0, 0},
           {R"({"speak": true, "extra": {"speak": false}})", true, "", 0, 0},
           {R"({"speak": true, "actions": [{"kind": "affirm"}, {"label": "Ok", "kind": "dismiss", "tool": 3}],
                "effects": [7, {"kind": "now"}]})",
            true, "", 1, 1}}) {
    SCOPED_TRACE(row.reply);
    auto read = brain_reply_text_read(row.reply);
    ASSERT_TRUE(read) << read.error();
    // The result has three outcomes: an error, a value holding nothing for a blank reply, and an
    // envelope. Both layers are checked before the double dereference below.
    ASSERT_TRUE(*read);
    const BrainEnvelope& envelope = **read;
    EXPECT_EQ(envelope.speak, row.speak);
    EXPECT_EQ(envelope.body, row.body);
    EXPECT_EQ(envelope.actions.size(), row.actions);
    EXPECT_EQ(envelope.effects.size(), row.effects);
  }
}

TEST_F(BrainEnvelopeRead, ErrorsNameTheLastObjectAndQuoteTheHead) {
  struct Row {
    std::string reply;
    std::string error;
  };
  // With 199 letters in front, the two-byte é takes bytes 200 and 201. A head cut at 200 bytes
  // would end inside it, so the expected head stops at 199, without a mark for the cut.
  const std::string long_prose(199, 'x');
  // A null is accepted for a list but not for body, and a list of the wrong type fails the whole
  // object, unlike a bad item inside a list. A field given twice is an error rather than a case of
  // the last one winning. An array, or an object that is never closed, counts as no object at all.
  for (const Row& row : std::vector<Row>{
           {R"(ok {"speak": true, "body": null})",
            R"(brain parse: invalid type: null for `body`, expected a string; head: ok {"speak": true, "body": null})"},
           {R"({"speak": true, "effects": "now"})",
            R"(brain parse: invalid type: string for `effects`, expected an array; head: {"speak": true, "effects": "now"})"},
           {R"({"speak": true, "speak": false})",
            R"(brain parse: duplicate field `speak`; head: {"speak": true, "speak": false})"},
           {R"([true, "hi"])", R"(brain parse: no JSON object; head: [true, "hi"])"},
           {"{\"speak\": true, \"body\": \"never closed", "brain parse: no JSON object; head: {\"speak\": true, \"body\": \"never closed"},
           {long_prose + "\xC3\xA9 {", "brain parse: no JSON object; head: " + long_prose}}) {
    SCOPED_TRACE(row.reply);
    auto read = brain_reply_text_read(row.reply);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), row.error);
  }
  auto earlier = brain_reply_text_read(R"({"speak": true} {"speak": tru})");
  ASSERT_TRUE(earlier) << "an object that is not JSON gives way to an earlier one";
  EXPECT_TRUE((*earlier)->speak);
  // With no earlier object to fall back on, the same broken text is now an error. The parser's own
  // wording sits in the middle of the message, so the test checks just the start, the position and
  // the quoted head.
  auto syntax = brain_reply_text_read(R"(x {"speak": tru})");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().starts_with("brain parse: ")) << syntax.error();
  EXPECT_NE(syntax.error().find(" at line 1 column "), std::string::npos) << syntax.error();
  EXPECT_TRUE(syntax.error().ends_with(R"(; head: x {"speak": tru})")) << syntax.error();

  // Third outcome beside envelope and error: the call succeeds but holds nothing, so callers must
  // test the inner value too.
  auto blank = brain_reply_text_read(" \n\t ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank) << "white space alone is no reply, not an error";
}

TEST_F(BrainEnvelopeRead, MalformedItemsAreDroppedWithAWarning) {
  const std::string long_label(300, 'a');
  // Of four actions two stay, and of two effects one. An item goes when a field it cannot do
  // without is missing or mistyped; a bad optional field goes alone. The null prompt reads as
  // absent and gives no warning.
  auto read = brain_reply_text_read(R"({"speak": true, "body": "b", "actions": [
      {"label": "Yes", "kind": "affirm", "tool": {"kind": "now"}, "prompt": null},
      {"kind": "custom"},
      {"label": "Later", "kind": "dismiss", "tool": "now"},
      {"label": ")" + long_label + R"(", "kind": 5}],
      "effects": [{"kind": "now"}, "reflect"]})");
  ASSERT_TRUE(read) << read.error();
  const BrainEnvelope& envelope = **read;
  ASSERT_EQ(envelope.actions.size(), 2u);
  EXPECT_EQ(envelope.actions[0].label, "Yes");
  EXPECT_EQ(envelope.actions[0].tool, ToolCall(Now{}));
  EXPECT_FALSE(envelope.actions[0].prompt);
  EXPECT_EQ(envelope.actions[1].label, "Later");
  EXPECT_FALSE(envelope.actions[1].tool) << "a tool that cannot be one is dropped, the action stays";
  EXPECT_EQ(envelope.effects, std::vector<ToolCall>{Now{}});

  const auto warnings = take_warnings();
  // The warnings come in the order of the reply, actions before effects, so the checks below can
  // go by index. The size is asserted first because they would otherwise read past the end.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0], R"(daemon envelope :: dropping malformed item (missing field `label`) :: {"kind":"custom"})");
  EXPECT_EQ(warnings[1],
            R"(daemon envelope :: dropping malformed optional field (invalid type: string "now", expected internally tagged enum ToolCall) :: "now")");
  // The quoted item is the parsed value written out again, and nlohmann::json sorts its keys: kind
  // stands before label although the reply had it the other way round. The opening takes 19 bytes,
  // so 221 of the 300 letters fit into the 240 before the mark.
  const std::string cut = R"({"kind":5,"label":")" + long_label;
  EXPECT_EQ(warnings[2], "daemon envelope :: dropping malformed item (invalid type: number for `kind`, expected a "
                         "string) :: " + cut.substr(0, 240) + "…");
  EXPECT_EQ(warnings[3],
            R"(daemon envelope :: dropping malformed item (invalid type: string "reflect", expected internally tagged enum ToolCall) :: "reflect")");

  // An action kind that leads to no button is no fault: no warning.
  ASSERT_TRUE(brain_reply_text_read(R"({"speak": true, "actions": [{"label": "Go", "kind": "affirm"}]})"));
  // The earlier warnings were taken out above, so an empty list here speaks for this reply alone.
  EXPECT_TRUE(take_warnings().empty());
}

TEST_F(BrainEnvelopeRead, EffectsAndActionToolsArriveAsTypedCalls) {
  // Covers a built-in call, the short form of a plug-in call, a kind that is neither, and a known
  // kind with a mistyped field. The first two stay in the order written.
  auto read = brain_reply_text_read(R"({"speak": true, "effects": [
      {"kind": "write_file", "path": "notes.txt", "contents": "tidy"},
      {"kind": "strevan.commits", "repo": "a/b"},
      {"kind": "format_disk"},
      {"kind": "read_file", "path": 7}],
      "actions": [{"label": "Run it", "kind": "affirm", "tool": {"kind": "shell", "command": "ls"}}]})");
  ASSERT_TRUE(read) << read.error();
  const BrainEnvelope& envelope = **read;
  // The short form arrives as a Plugin: the dotted kind becomes the tool name and the remaining
  // field becomes its argument.
  const ToolCall commits = Plugin{"strevan.commits", records::Json::parse(R"({"repo": "a/b"})")};
  const ToolCall write = WriteFile{"notes.txt", "tidy", std::nullopt};
  EXPECT_EQ(envelope.effects, (std::vector<ToolCall>{write, commits}));
  ASSERT_EQ(envelope.actions.size(), 1u);
  EXPECT_EQ(envelope.actions[0].tool, ToolCall(Shell{"ls", std::nullopt}));
  const auto warnings = take_warnings();
  ASSERT_EQ(warnings.size(), 2u) << "an unknown kind and a mistyped field each drop their effect";
  // Just the quoted item is checked, which leaves the wording of the reason free to change.
  EXPECT_TRUE(warnings[0].ends_with(R"( :: {"kind":"format_disk"})")) << warnings[0];
  EXPECT_TRUE(warnings[1].ends_with(R"( :: {"kind":"read_file","path":7})")) << warnings[1];
}

TEST(ChatActionsFromWire, EachKindGivesItsButtonOrNone) {
  const ToolCall now = Now{};
  // Nine entries give five buttons. Affirm and custom need a tool; a prompt alone is not enough
  // for custom. Kinds are compared exactly, so Affirm with a capital gives nothing, and neither
  // does run. Entries that give no button leave no gap, and the rest keep their order.
  std::vector<WireAction> wire = {
      {"Yes", "affirm", now, std::nullopt},         {"Yes?", "affirm", std::nullopt, std::nullopt},
      {"Ask", "custom", now, std::string("why?")},  {"Ask bare", "custom", now, std::nullopt},
      {"Ask?", "custom", std::nullopt, std::string("p")},
      {"No", "dismiss", now, std::nullopt},         {"No bare", "dismiss", std::nullopt, std::nullopt},
      {"Odd", "Affirm", now, std::nullopt},         {"Odd2", "run", now, std::nullopt}};
  const auto buttons = chat_actions_from_wire(wire);
  struct Row {
    std::string label;
    ActionKind kind;
    bool has_call;
    std::string prompt;
  };
  const std::vector<Row> rows = {{"Yes", ActionKind::Affirm, true, ""},
                                 {"Ask", ActionKind::Custom, true, "why?"},
                                 {"Ask bare", ActionKind::Custom, true, ""},
                                 {"No", ActionKind::Dismiss, false, ""},
                                 {"No bare", ActionKind::Dismiss, false, ""}};
  // Must hold before the loop, which reads both lists with the same index.
  ASSERT_EQ(buttons.size(), rows.size());
  std::set<std::string> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    EXPECT_EQ(buttons[i].label, rows[i].label);
    EXPECT_EQ(buttons[i].kind, rows[i].kind);
    EXPECT_EQ(buttons[i].call.has_value(), rows[i].has_call) << "a dismiss runs nothing, even with a tool";
    // A missing prompt arrives as an empty string, not as an absent value.
    EXPECT_EQ(buttons[i].prompt, rows[i].prompt);
    // A written UUID has 32 hex digits and 4 hyphens. The version digit opens the third group, at
    // index 8 + 1 + 4 + 1 = 14.
    EXPECT_EQ(buttons[i].id.size(), 36u);
    EXPECT_EQ(buttons[i].id[14], '4') << "a version-4 id";
    ids.insert(buttons[i].id);
  }
  EXPECT_EQ(ids.size(), rows.size()) << "every button has its own id";
}

TEST(BrainOutcomeFrom, SilenceKeepsOnlyTheEffects) {
  BrainEnvelope envelope;
  envelope.speak = false;
  envelope.body = "unsaid";
  envelope.actions = {{"Yes", "affirm", ToolCall(Now{}), std::nullopt}};
  envelope.effects = {Now{}};
  // The four usage numbers differ, so two swapped fields would show in the comparison below.
  const BrainOutcome silent = brain_outcome_from(envelope, "m", ai::ReplyUsage{1, 2, 3, 4});
  EXPECT_FALSE(silent.speak);
  EXPECT_EQ(silent.body, "");
  EXPECT_TRUE(silent.actions.empty());
  EXPECT_EQ(silent.effects.size(), 1u);
  EXPECT_EQ(silent.model, "m");
  EXPECT_EQ(silent.usage, (ai::ReplyUsage{1, 2, 3, 4}));
  // The same envelope is used again with one flag changed. That the body and the action now come
  // through shows the flag alone held them back, and that the first call left the envelope as it
  // was.
  envelope.speak = true;
  const BrainOutcome spoken = brain_outcome_from(envelope, "m", std::nullopt);
  EXPECT_EQ(spoken.body, "unsaid");
  EXPECT_EQ(spoken.actions.size(), 1u);
}

TEST(ToolValueNormalise, ShortFormsOfPluginCallsBecomeTheLongOne) {
  struct Row {
    const char* written;
    const char* read;
  };
  // A kind with a dot is the tool name itself; the other fields move into args, and a field named
  // tool is dropped there. In the long form stray fields move into args too, but a name already in
  // args wins: c/d stays over a/b. Args that are no object give way to a new one. A tool that is
  // no string, a kind without a dot, a kind that is a number and a value that is no object stay
  // unchanged.
  for (const Row& row : std::vector<Row>{
           {R"({"kind": "strevan.commits"})", R"({"kind": "plugin", "tool": "strevan.commits", "args": {}})"},
           {R"({"kind": "strevan.commits", "repo": "a/b", "tool": "x"})",
            R"({"kind": "plugin", "tool": "strevan.commits", "args": {"repo": "a/b"}})"},
           {R"({"kind": "plugin", "tool": "strevan.commits", "args": {}, "repo": "a/b"})",
            R"({"kind": "plugin", "tool": "strevan.commits", "args": {"repo": "a/b"}})"},
           {R"({"kind": "plugin", "tool": "strevan.commits", "args": {"repo": "c/d"}, "repo": "a/b"})",
            R"({"kind": "plugin", "tool": "strevan.commits", "args": {"repo": "c/d"}})"},
           {R"({"kind": "plugin", "tool": "strevan.commits", "args": [1], "n": 2})",
            R"({"kind": "plugin", "tool": "strevan.commits", "args": {"n": 2}})"},
           {R"({"kind": "plugin", "tool": 3, "repo": "a/b"})", R"({"kind": "plugin", "tool": 3, "repo": "a/b"})"},
           {R"({"kind": "write_file", "path": "a.txt"})", R"({"kind": "write_file", "path": "a.txt"})"},
           {R"({"kind": 4})", R"({"kind": 4})"},
           {R"(["plugin", "x.y"])", R"(["plugin", "x.y"])"}}) {
    SCOPED_TRACE(row.written);
    // The function edits its argument in place, so the row is parsed into a copy first. Comparing
    // parsed values keeps key order and spacing out of the result.
    json value = json::parse(row.written);
    tool_value_normalise(value);
    EXPECT_EQ(value, json::parse(row.read));
  }

  // The action without a tool and the bare 3 are there to be passed over: the walk must cope with
  // both and still rewrite the other entries.
  json envelope = json::parse(R"({"effects": [{"kind": "a.b"}], "actions": [{"label": "x", "tool": {"kind": "c.d", "n": 1}},
                                  {"label": "y"}, 3]})");
  envelope_tools_normalise(envelope);
  EXPECT_EQ(envelope["effects"][0], json::parse(R"({"kind": "plugin", "tool": "a.b", "args": {}})"));
  EXPECT_EQ(envelope["actions"][0]["tool"], json::parse(R"({"kind": "plugin", "tool": "c.d", "args": {"n": 1}})"));
}

TEST(ErrorText240, CutsBetweenCharacters) {
  EXPECT_EQ(error_text_240(json::parse(R"({"a": [1, 2]})")), R"({"a":[1,2]})");
  // The two quotes written around the string count as well: 238 + 2 = 240, exactly the limit.
  const std::string exact(238, 'x');
  EXPECT_EQ(error_text_240(json(exact)), "\"" + exact + "\"") << "240 bytes are kept whole";
  // 239 bytes of quote and x, then a two-byte character across byte 240.
  const std::string straddling = std::string(238, 'x') + "\xC3\xA9";
  // The cut moves back to byte 239, so the whole character goes and the closing quote goes with
  // it.
  EXPECT_EQ(error_text_240(json(straddling)), "\"" + std::string(238, 'x') + "…");
}

// Whole turns through a fake Ollama model on 127.0.0.1; the first path
// segment of the address picks its answer.
class BrainReplyRead : public ::testing::Test {
protected:
  static std::filesystem::path script() {
    return testkit::source_file("src/daemon/tests/servers/fake_gate_model.py");
  }
  void SetUp() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }
  // Uses EXPECT because GoogleTest's ASSERT macros return without a value and so do not compile in
  // a function that returns one. The null pointer stands for a provider that could not be built.
  std::shared_ptr<ai::ModelHandle> brain(const std::string& scenario) {
    ai::ProviderSettings settings;
    settings.provider = "ollama";
    settings.model = "brain";
    settings.ollama_endpoint = server_.base() + "/" + scenario;
    auto built = ai::build_ai_provider(settings);
    EXPECT_TRUE(built);
    return built ? *built : nullptr;
  }
  static ai::RoleRequest request() {
    ai::RoleRequest r;
    r.model = "brain";
    r.messages = {{.text = "persona", .cache = true, .role = ai::MessageRole::System},
                  {.text = "hello", .cache = false, .role = ai::MessageRole::User}};
    // Seconds and nanoseconds.
    r.timeout = {30, 0};
    r.max_tokens = 2048;
    return r;
  }
  // An ordinary member, so each test starts its own server.
  testkit::ScriptServer server_{script()};
};

TEST_F(BrainReplyRead, ATurnGivesItsEnvelopeModelAndUsage) {
  auto read = brain_reply_read(*brain("envelope"), request());
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(*read);
  const BrainOutcome& reply = **read;
  EXPECT_TRUE(reply.speak);
  EXPECT_EQ(reply.body, "hi");
  const ToolCall commits = Plugin{"strevan.commits", records::Json::parse(R"({"repo": "a/b"})")};
  EXPECT_EQ(reply.effects, std::vector<ToolCall>{commits});
  // The request asked for brain and the server answers as gate, so this tells the model in the
  // reply from the model in the request.
  EXPECT_EQ(reply.model, "gate") << "the model the reply names";
  ASSERT_TRUE(reply.usage);
  EXPECT_EQ(reply.usage->input_tokens, 10u);
  EXPECT_EQ(reply.usage->output_tokens, 5u);

  auto blank = brain_reply_read(*brain("blank"), request());
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_FALSE(*blank);

  auto prose = brain_reply_read(*brain("yes"), request());
  ASSERT_FALSE(prose);
  EXPECT_EQ(prose.error(), "brain parse: no JSON object; head: Yes.");

  // A failed request passes its own message on, without the brain parse prefix that marks a reply
  // which came but could not be read.
  auto failing = brain_reply_read(*brain("error"), request());
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "HTTP 503: overloaded");
}

}  // namespace
}  // namespace tolvane::daemon
