// The local AI bridge client against a fake bridge on a Unix socket in a
// temporary XDG_RUNTIME_DIR: connecting (candidates, refusals, the peer
// check), framing and refusals, the status probe and its cache, the chat
// run with its events and cancel, and the start-up look.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "ai/ai_roles.hpp"
#include "ai/hub_link.hpp"
#include "ai/model_facts.hpp"
#include "ai/model_handle.hpp"
#include "ai/zintap.hpp"
#include "ai/zintap_chat.hpp"
#include "base/log.hpp"
#include "fake_bridge.hpp"

namespace tolvane::ai {
namespace {

namespace fs = std::filesystem;
using testing::FakeBridge;
using Peer = FakeBridge::Peer;
using namespace std::chrono_literals;

// The guards point both socket candidates into two fresh temporary directories, so a test meets
// only the bridge it starts itself, never one that belongs to the user running it.
class Zintap : public ::testing::Test {
protected:
  fs::path socket() const { return runtime_.path() / "zintap.sock"; }

  // Timings, expected uid and cache clock are process-wide and would leak into the next test. One
  // test also installs a clock that refers to its own local variable, so that clock must not stay
  // in place after the test.
  void TearDown() override {
    set_bridge_timings({});
    set_bridge_expected_uid(std::nullopt);
    set_bridge_cache_clock(nullptr);
  }

  // Answers the two requests bridge_status_probe sends, in its order. No default model is named,
  // so bridge_default_model falls back to the smallest, "small", which has no vision field and
  // therefore counts as blind.
  static bool status_ok(const Peer& p, const Json& r) {
    if (r["op"] == "status") p.reply(r, {{"version", "0.9"}, {"ops", {"status", "studio.chat"}}, {"enrolled", true}});
    if (r["op"] == "studio.models")
      p.reply(r, {{"chat", {{{"name", "big"}, {"size_bytes", 9000000000}, {"vision", true}},
                            {{"name", "small"}, {"size_bytes", 2000000000}},
                            {{"name", "eye"}, {"size_bytes", 4000000000}, {"vision", true}}}}});
    return true;
  }

  // Both directories stand before the guards because members are initialised in declaration order
  // and the guards' initialisers read these paths.
  testkit::TempDir runtime_;
  testkit::TempDir config_home_;
  testkit::EnvGuard runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  testkit::EnvGuard config_env_{"XDG_CONFIG_HOME", config_home_.path().string()};
};

TEST_F(Zintap, CandidatesRefusingSocketAndPlainFile) {
  // The order matters: bridge_connect tries the runtime directory first and takes the first
  // candidate that passes.
  EXPECT_EQ(bridge_socket_candidates(),
            (std::vector<fs::path>{socket(), config_home_.path() / "zintap" / "zintap.sock"}));
  {
    // A blank value and a relative path both count as unset: the runtime candidate disappears and
    // the config one falls back to .config under HOME.
    testkit::EnvGuard blank("XDG_RUNTIME_DIR", "   ");
    testkit::EnvGuard relative("XDG_CONFIG_HOME", "rel");
    testkit::EnvGuard home("HOME", "/home/u");
    EXPECT_EQ(bridge_socket_candidates(), (std::vector<fs::path>{"/home/u/.config/zintap/zintap.sock"}));
  }
  EXPECT_FALSE(bridge_connect());

  // The first candidate is a plain file: present, but no bridge.
  testkit::write_file(socket(), "not a socket");
  // Presence is weaker than a connection: a plain file passes stat() but connect() fails on it,
  // and the second candidate does not exist yet.
  EXPECT_TRUE(bridge_socket_present());
  EXPECT_FALSE(bridge_connect());

  // A socket nobody listens on refuses at once; the second candidate serves.
  fs::remove(socket());
  { int fd = ::socket(AF_UNIX, SOCK_STREAM, 0); sockaddr_un a{}; a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket().c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Closing does not unlink the path, so a socket file without a listener stays behind and
    // connect() is refused.
    close(fd); }
  fs::create_directories(config_home_.path() / "zintap");
  FakeBridge second(config_home_.path() / "zintap" / "zintap.sock", status_ok);
  const auto started = std::chrono::steady_clock::now();
  auto info = bridge_status_probe();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "a refusing candidate costs no wait";
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "0.9");
}

TEST_F(Zintap, PeerOfAnotherUserIsNoBridge) {
  FakeBridge bridge(socket(), status_ok);
  // The socket file belongs to the real euid, so the ownership test in peer_is_ours already fails
  // here. The same bridge is accepted once the override is lifted, which shows that the uid alone
  // caused the refusal.
  set_bridge_expected_uid(geteuid() + 1);
  EXPECT_EQ(bridge_status_probe().error(), (BridgeStatus{BridgeStatusKind::NotRunning, {}}));
  EXPECT_TRUE(bridge.lines().empty()) << "nothing is sent to a peer that is not ours";
  set_bridge_expected_uid(std::nullopt);
  EXPECT_TRUE(bridge_status_probe());
}

TEST_F(Zintap, FramingSkipsJunkAndForeignLinesAndMapsRefusals) {
  FakeBridge bridge(socket(), [](const Peer& p, const Json& r) {
    const std::string op = r["op"];
    if (op == "junk") {
      // Blank lines and "not json" are dropped in bridge_read_json_line. The array, the foreign id
      // and the event without an id do parse, and bridge_request then drops them. Only the line
      // sent next carries the right id.
      p.send_raw("\n  \nnot json\n[1,2]\n{\"id\":\"tolvane-99\",\"ok\":true}\n{\"event\":\"studio.token\"}\n");
      p.send_line(Json{{"id", r["id"]}, {"ok", true}, {"result", {{"x", 1}}}}.dump());
    } else if (op == "refuse") {
      // The string "true" is not the boolean true, so this counts as a refusal. With no error
      // object, the default code and message are shown.
      p.send_line(Json{{"id", r["id"]}, {"ok", "true"}}.dump());
    } else if (op == "missing") {
      // This code maps to a model-not-found error, and the message, "m7", is taken as the name of
      // the model.
      p.send_line(Json{{"id", r["id"]}, {"ok", false}, {"error", {{"code", "no_such_model"}, {"message", "m7"}}}}.dump());
    } else if (op == "close") {
      // A piece of a line followed by the end of the stream: read_line hands the piece over as a
      // last line, it fails to parse, and the next read reports the closed connection.
      p.send_raw("{\"id\":\"tolv");
      p.close_now();
      return false;
    } else if (op == "bad-utf8") {
      // Invalid UTF-8 ends the request with an error, whereas valid text that is not JSON is
      // skipped.
      p.send_raw("\xff\xfe\n");
    }
    return true;
  });
  auto c = bridge_connect();
  ASSERT_TRUE(c);
  auto junk = bridge_request(*c, "junk", Json::object());
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->dump(), R"({"x":1})");
  EXPECT_EQ(nuvix_ai::ai_error_display(bridge_request(*c, "refuse", Json::object()).error()),
            "provider zintap returned 400: error: zintap refused");
  EXPECT_EQ(nuvix_ai::ai_error_display(bridge_request(*c, "missing", Json::object()).error()),
            "model not found: m7 for provider zintap");
  EXPECT_EQ(nuvix_ai::ai_error_display(bridge_request(*c, "bad-utf8", Json::object()).error()),
            "transport: zintap: stream did not contain valid UTF-8");
  auto c2 = bridge_connect();
  EXPECT_EQ(nuvix_ai::ai_error_display(bridge_request(*c2, "close", Json::object()).error()),
            "transport: zintap closed the connection");
  // The golden first line: sorted keys, compact, one line feed.
  auto c3 = bridge_connect();
  (void)bridge_request(*c3, "studio.cancel", Json{{"run_id", "r1"}}, std::chrono::steady_clock::now() + 200ms);
  // The script has no branch for this op, so the request gives up after its 200 ms, but its line
  // was already written. Each new connection counts its ids from 1 again.
  EXPECT_EQ(bridge.lines().back(), R"({"id":"tolvane-1","op":"studio.cancel","run_id":"r1"})");

  // Trimming only decides whether the text is blank; the text itself comes back with its spaces.
  EXPECT_EQ(json_message_text(Json{{"message", "  boom "}}), "  boom ");
  EXPECT_FALSE(json_message_text(Json{{"message", "   "}}));
  EXPECT_FALSE(json_message_text(Json{{"message", 3}}));
}

TEST_F(Zintap, ALineWithoutEndPastTheCapIsATransportError) {
  // No line feed is ever sent, so the limit has to act on the growing buffer and not just on a
  // finished line.
  FakeBridge bridge(socket(), [](const Peer& p, const Json&) {
    p.send_raw(std::string(bridge_max_line_bytes + 10, 'x'));
    return true;
  });
  auto c = bridge_connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(nuvix_ai::ai_error_display(bridge_request(*c, "status", Json::object()).error()),
            "transport: zintap: a line longer than 16777216 bytes");
}

TEST_F(Zintap, ProbeOutcomes) {
  // The rows follow the order of the checks in bridge_status_probe. The first row is also not
  // enrolled, and it must still report the switch, because that check comes first.
  struct Case {
    const char* name;
    Json status;  // null: never answer
    std::string shown;
  } cases[] = {
      {"kill switch before enrolment", {{"version", "0.3"}, {"kill_switch_engaged", true}, {"enrolled", false}},
       "zintap is switched off. Turn it back on in zintap."},
      {"not enrolled", {{"enrolled", false}, {"ops", {"studio.chat"}}},
       "zintap is installed but not set up yet. Open it to finish."},
      {"no chat op", {{"version", "0.3"}, {"enrolled", true}, {"ops", {"status"}}},
       "zintap 0.3 is too old to answer tolvane. Update zintap."},
      {"a string", "ok", "zintap ? is too old to answer tolvane. Update zintap."},
      {"empty object", Json::object(), "zintap ? is too old to answer tolvane. Update zintap."},
      {"no answer at all", nullptr, "zintap isn't running on this computer."},
      {"fine without version", {{"ops", {"studio.chat"}}}, "ok ?"},
  };
  // The short probe limit keeps the row that never gets an answer down to 300 ms.
  set_bridge_timings({.connect = 5000ms, .probe = 300ms, .run = 600000ms, .cancel = 5000ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge bridge(socket(), [&](const Peer& p, const Json& r) {
      if (r["op"] == "status" && !c.status.is_null()) p.reply(r, c.status);
      // An empty model list is still a successful probe; only bridge_check turns it into NoModel.
      if (r["op"] == "studio.models") p.reply(r, {{"chat", Json::array()}});
      return true;
    });
    auto probed = bridge_status_probe();
    EXPECT_EQ(probed ? "ok " + probed->version : bridge_status_message(probed.error()), c.shown);
  }
  // A size of -1 is not an unsigned number, so the size stays at UINT64_MAX, the mark for unknown.
  // The entry without a name and the bare string are dropped.
  EXPECT_EQ(bridge_models_parse(Json::parse(R"({"chat":[{"name":"a","size_bytes":-1},{"size_bytes":5},"b"]})"), "v").models,
            (std::vector<BridgeModel>{{"a", UINT64_MAX, false}}));
}

TEST_F(Zintap, CheckFillsTheSixHourCacheAndFeedsRolesLabelsAndPictures) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(100000));
  // The clock reads the local by reference, so adding to it further down moves the cache's time
  // without any waiting.
  set_bridge_cache_clock([&] { return now; });
  bool empty = false;
  FakeBridge bridge(socket(), [&](const Peer& p, const Json& r) {
    if (r["op"] == "studio.models" && empty) {
      p.reply(r, {{"chat", Json::array()}});
      return true;
    }
    return status_ok(p, r);
  });
  auto checked = bridge_check();
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->models.size(), 3u);
  empty = true;
  // NoModel is returned before the cache is written, which is why the three models from the first
  // check are still there.
  EXPECT_EQ(bridge_check().error(), (BridgeStatus{BridgeStatusKind::NoModel, {}}));
  ASSERT_TRUE(bridge_models_cached()) << "an empty list leaves the earlier one";

  AiConfig config;
  config.settings = ai_config_default();
  config.settings.provider = "zintap";
  // The default would be "small", the smallest of all, but it has no vision. Of the two that have
  // it, "eye" at 4 GB wins over "big" at 9 GB.
  EXPECT_EQ(resolve_ai_role(config, AiRole::Vision)->model, "eye") << "the smallest that sees pictures";
  config.settings.model = "big";
  EXPECT_EQ(resolve_ai_role(config, AiRole::Vision)->model, "big") << "listed and sees pictures: it stays";
  config.settings.model = "small";
  // A configured model that is listed without vision is replaced for this role.
  EXPECT_EQ(resolve_ai_role(config, AiRole::Vision)->model, "eye");
  config.settings.provider = "local";
  EXPECT_EQ(resolve_ai_role(config, AiRole::Vision)->model, "small") << "only the exact name zintap picks";
  config.settings.provider = "zintap";
  config.settings.model.clear();
  EXPECT_EQ(role_model_label(config, AiRole::Brain), "zintap / small (its default)");
  // These answers come from the cached list, so they turn to Unknown once the entry expires, as
  // the last line of this test checks.
  EXPECT_EQ(model_sees_images(ProviderKind::Local, "small"), ImageSupport::No);
  EXPECT_EQ(model_sees_images(ProviderKind::Local, "eye"), ImageSupport::Yes);
  EXPECT_EQ(bridge_model_label(checked->models, "big"), "big \u00b7 9.0 GB \u00b7 sees pictures");
  // 523400000 bytes are below 1e9, so the size is given in whole MB: 523.4 is rounded to 523.
  EXPECT_EQ(bridge_model_label({{"m", 523400000, false}}, "m"), "m \u00b7 523 MB");
  EXPECT_EQ(bridge_model_label({{"m", UINT64_MAX, false}}, "m"), "m \u00b7 ?");
  EXPECT_EQ(bridge_model_label({}, "x"), "x");

  // The entry lives 21600 seconds and the comparison is >=, so it still counts at 21599 and is
  // gone exactly one second later.
  now += std::chrono::seconds(21599);
  EXPECT_TRUE(bridge_models_cached());
  now += std::chrono::seconds(1);
  EXPECT_FALSE(bridge_models_cached());
  EXPECT_EQ(model_sees_images(ProviderKind::Local, "eye"), ImageSupport::Unknown);
}

// A bridge that runs chats: "studio.chat" answers run r1, then the script's
// events for it.
FakeBridge::Script chat_bridge(std::vector<Json> events, std::function<void(const Peer&)> after = nullptr) {
  // Events and hook are captured by value because the script runs after this function has
  // returned.
  return [events, after](const Peer& p, const Json& r) {
    const std::string op = r["op"];
    // The default "x" is not in the list, and "b" and "c" tie at 2 bytes, so the fallback has to
    // settle on the first of the smallest, "b".
    if (op == "studio.models")
      p.reply(r, {{"chat", {{{"name", "a"}, {"size_bytes", 9}}, {{"name", "b"}, {"size_bytes", 2}},
                            {{"name", "c"}, {"size_bytes", 2}}}},
                  {"defaults", {{"chat", "x"}}}});
    if (op == "studio.chat") {
      p.reply(r, {{"run_id", "r1"}});
      // The events follow the reply directly, so one read on the client may bring in both;
      // whatever lies behind the reply must survive in the connection's buffer.
      for (const Json& e : events) p.send_line(e.dump());
      if (after) after(p);
    }
    if (op == "studio.cancel") p.reply(r, Json::object());
    return true;
  };
}

// Passing another run id makes an event that the stream under test has to ignore.
Json token(const char* text, const char* run = "r1") { return {{"event", "studio.token"}, {"run_id", run}, {"text", text}}; }

TEST_F(Zintap, ChatRequestLineAndEventsToDone) {
  // The token of run "other", the unknown event and the empty token must yield no delta, which
  // leaves just "a" and "b".
  FakeBridge bridge(socket(), chat_bridge({token("a"), token("zz", "other"), Json{{"event", "studio"}, {"run_id", "r1"}},
                                           token(""), token("b"),
                                           {{"event", "studio.done"}, {"run_id", "r1"},
                                            {"result", {{"done_reason", "tool_use"}}}}}));
  nuvix_ai::AiRequest request;
  // A blank model name counts as none, so the provider's own "m1" goes on the line.
  request.model = "   ";
  // JSON has no NaN, so the temperature is written as null.
  request.temperature = std::nan("");
  request.max_tokens = 7;
  request.options = Json{{"think", false}};
  request.messages.push_back(nuvix_ai::AiMessage::system("one."));
  request.messages.push_back(nuvix_ai::AiMessage::system("two."));
  // The text parts are joined to "xy" and the image moves to its own list in base64: the bytes 01
  // 02 become "AQI=".
  request.messages.push_back(nuvix_ai::AiMessage::user_parts(
      {nuvix_ai::TextPart{"x"}, nuvix_ai::ImagePart{"\x01\x02", "image/png"}, nuvix_ai::TextPart{"y"}}));
  // A tool result is sent under the role "user", and its call id "t1" does not appear on the line.
  request.messages.push_back(nuvix_ai::AiMessage::tool("t1", "result"));
  auto provider = bridge_provider("m1");
  auto stream = provider->stream(request);
  std::vector<std::string> seen;
  nuvix_ai::AiResponse done;
  while (auto item = stream->next()) {
    ASSERT_TRUE(*item) << nuvix_ai::ai_error_display(item->error());
    if (auto* d = std::get_if<nuvix_ai::TextDelta>(&**item)) seen.push_back(d->text);
    if (auto* d = std::get_if<nuvix_ai::Done>(&**item)) done = d->response;
  }
  EXPECT_FALSE(stream->next()) << "polled after its end, the stream answers the end again";
  EXPECT_EQ(stream->poll().state, nuvix_ai::EventStream::PollState::Ended);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // The done event carries no message, so the final text is put together from the tokens.
  EXPECT_EQ(std::get<nuvix_ai::TextPart>(done.content[0]).text, "ab");
  // The reason "tool_use" is reported as Other, and without stats the usage is present but all
  // zero.
  EXPECT_EQ(done.stop_reason, nuvix_ai::StopReason::Other);
  EXPECT_EQ(done.usage, (nuvix_ai::AiUsage{0, 0, 0, 0, 0}));
  EXPECT_EQ(done.id, "r1");
  EXPECT_EQ(done.model, "m1");
  EXPECT_EQ(bridge.lines()[0],
            R"({"id":"tolvane-1","max_tokens":7,"messages":[{"content":"xy","images":["AQI="],"role":"user"},)"
            R"({"content":"result","role":"user"}],"model":"m1","op":"studio.chat","sampling":{"temperature":null},)"
            R"("system":"one.\n\ntwo.","think":false})");
  EXPECT_FALSE(bridge.saw("studio.cancel", 200ms)) << "a run read to its end is never cancelled";
}

TEST_F(Zintap, ModelChoiceRepliesAndFailures) {
  // No model anywhere: the first of the smallest when the default is not listed.
  FakeBridge bridge(socket(), chat_bridge({{{"event", "studio.done"}, {"run_id", "r1"},
                                            {"result", {{"message", {{"content", "x</think>y</think> \n z "}}},
                                                        {"done_reason", "length"}}},
                                            {"stats", {{"prompt_tokens", 4294967295u}, {"generated_tokens", 3}}}}}));
  auto reply = bridge_provider("")->complete({})->wait();
  ASSERT_TRUE(reply) << nuvix_ai::ai_error_display(reply.error());
  EXPECT_EQ(reply->model, "b");
  // Everything up to the last closing tag is cut, then the white space in front of the rest; the
  // space at the end stays.
  EXPECT_EQ(std::get<nuvix_ai::TextPart>(reply->content[0]).text, "z ");
  EXPECT_EQ(reply->stop_reason, nuvix_ai::StopReason::MaxTokens);
  // 4294967295 + 3 would wrap to 2 in 32 bits.
  EXPECT_EQ(reply->usage->total_tokens, 4294967295u) << "the sum saturates";

  // A think block at the start goes together with the line feeds after it, and a result without
  // reason or stats still gives a reply.
  auto failed_done = bridge_reply_from_done(Json::parse(R"({"result":{"message":{"content":"<think>a</think>\n\nHi"}}})"), "m", "");
  EXPECT_EQ(std::get<nuvix_ai::TextPart>(failed_done.content[0]).text, "Hi");
}

TEST_F(Zintap, FailuresOfARun) {
  // The model name selects the failure. Requests other than studio.chat, the cancel included, get
  // no answer.
  FakeBridge bridge(socket(), [](const Peer& p, const Json& r) {
    const std::string model = r.value("model", "");
    if (r["op"] != "studio.chat") return true;
    if (model == "norun") p.reply(r, {{"nothing", 1}});
    if (model == "refused") p.send_line(Json{{"id", r["id"]}, {"ok", false}, {"error", {{"code", "busy"}}}}.dump());
    if (model == "fails") {
      p.reply(r, {{"run_id", "r1"}});
      // The event names no error, so the expected text consists of the defaults "failed" and "the
      // run failed".
      p.send_line(Json{{"event", "studio.failed"}, {"run_id", "r1"}}.dump());
    }
    // The run starts but sends no event, so the 300 ms run limit set below ends it.
    if (model == "slow") p.reply(r, {{"run_id", "r1"}});
    return true;
  });
  set_bridge_timings({.connect = 5000ms, .probe = 10000ms, .run = 300ms, .cancel = 2000ms});
  struct Case {
    const char* model;
    const char* shown;
  } cases[] = {
      {"norun", "transport: zintap started a chat but named no run"},
      {"refused", "provider zintap returned 400: busy: zintap refused"},
      {"fails", "provider zintap returned 400: failed: the run failed"},
      {"slow", "transport: zintap did not finish in time"},
  };
  for (const auto& c : cases) {
    auto reply = bridge_provider(c.model)->complete({})->wait();
    ASSERT_FALSE(reply);
    EXPECT_EQ(nuvix_ai::ai_error_display(reply.error()), c.shown);
  }
  EXPECT_TRUE(bridge.saw("studio.cancel", 2s)) << "the run past its deadline is cancelled";
  // The bridge still listens, but without its path no candidate can be found.
  fs::remove(socket());
  EXPECT_EQ(nuvix_ai::ai_error_display(bridge_provider("m")->complete({})->wait().error()),
            "transport: zintap isn't running on this computer.");
}

TEST_F(Zintap, ADroppedStreamCancelsTheRun) {
  FakeBridge bridge(socket(), chat_bridge({token("first")}));
  {
    // The stream is destroyed at the end of this block while its run has no done event, and that
    // alone has to send the cancel.
    auto stream = bridge_provider("m")->stream({});
    auto first = stream->next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(std::get<nuvix_ai::TextDelta>(**first).text, "first");
  }
  ASSERT_TRUE(bridge.saw("studio.cancel", 3s));
  for (const auto& l : bridge.lines()) {
    if (l.find("studio.cancel") != std::string::npos) {
      // The chat line already used tolvane-1 on its connection, so this id shows that the cancel
      // travels on a new one.
      EXPECT_EQ(l, R"({"id":"tolvane-1","op":"studio.cancel","run_id":"r1"})");
    }
  }
}

TEST_F(Zintap, TheLookLogsOnlyAProblemState) {
  std::vector<std::string> lines;
  std::mutex mutex;
  log::Options options;
  options.to_stderr = false;
  options.filter = "info";
  options.capture = [&](log::Level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(target) + " " + std::string(message));
  };
  log::install_for_tests(options);
  bridge_look();
  EXPECT_TRUE(lines.empty()) << "no socket: silent";
  {
    FakeBridge bridge(socket(), [](const Peer& p, const Json& r) {
      // The switch is checked before anything else, so this one field is enough for a problem
      // state.
      p.reply(r, {{"kill_switch_engaged", true}});
      return true;
    });
    bridge_look();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tolvane::app zintap :: zintap is switched off. Turn it back on in zintap.");
  // The capture refers to the local vector and mutex, so it has to be replaced before they go out
  // of scope.
  log::install_for_tests({});
}

// Prices have two decimals, so 3 is shown as 3.00. Without a price the text about the own key
// takes its place.
TEST(HostedModelLabel, PriceOrOwnKeyAndPictures) {
  EXPECT_EQ(hosted_model_label({"m-1", "Sonnet", HostedModel::Price{3, 15}, true}),
            "Sonnet \u00b7 3.00 / 15.00 Cz per 1M tokens \u00b7 sees pictures");
  EXPECT_EQ(hosted_model_label({"m-2", "Haiku", HostedModel::Price{0.25, 1.5}, false}),
            "Haiku \u00b7 0.25 / 1.50 Cz per 1M tokens");
  EXPECT_EQ(hosted_model_label({"m-3", "Own", std::nullopt, false}), "Own \u00b7 your Morvale's own key");
}

}  // namespace
}  // namespace tolvane::ai
