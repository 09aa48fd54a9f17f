// OllamaClient against a real HTTP server on 127.0.0.1 that the test starts:
// scripted replies, recorded requests.
#include "kromet/ollama.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. SetUp passes it to posix_spawnp so that the server
// runs with the test's own environment.
extern char** environ;

namespace kromet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs a Python server as a child process for each test. The two sides talk through files in dir_:
// script() writes the replies the server should give, and requests() reads back what it logged.
// Tests replace the script while the server is running, so they count on it being read again for
// later requests.
class FakeOllama : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("kromet-ollama-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // An empty script is in place before the server starts, so the path it is given exists.
    script(json::object());
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, which is how its port number
    // gets back here.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script_path = (dir_ / "script.json").string(), log_path = (dir_ / "log.jsonl").string();
    // The array must end in a null pointer. The two paths are named strings because their c_str()
    // pointers have to stay valid through the spawn.
    const char* argv[] = {"python3", KROMET_FAKE_OLLAMA, script_path.c_str(), log_path.c_str(), nullptr};
    ASSERT_EQ(posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The server's first line is its port. The parent has closed its own write end by now, so a
    // child that dies early gives end of file and an empty line; with that end still open, the
    // read would wait for ever.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ASSERT_FALSE(line.empty()) << "the fake server did not start";
    base_ = "http://127.0.0.1:" + line;
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, and pid_ may still be -1
    // then. kill with -1 signals every process the user may signal, so the check must stay.
    // Waiting for the child reaps it before its directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  // Replaces the whole script. The temporary stream closes at the end of the statement, so the
  // file is complete before the next request goes out.
  void script(const json& s) { std::ofstream(dir_ / "script.json") << s.dump(); }
  // Returns everything logged since the server started, one JSON value per line; a log that does
  // not exist yet gives an empty list.
  std::vector<json> requests() {
    std::vector<json> out;
    std::ifstream in(dir_ / "log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  static json reply(int status, const std::string& body) { return json{{"status", status}, {"body", body}}; }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string base_;
};

// Leaves seed, num_ctx, think and format alone, so the body test can check what is sent when they
// are not set.
ForgeChatRequest sample_request() {
  ForgeChatRequest r;
  r.model = "m";
  r.messages = {{Role::System, "sys", {}}, {Role::User, "draw", {"aGk="}}};
  r.temperature = 0.1f;
  r.num_predict = 300;
  return r;
}

// The spaces around "length" and the unknown member "extra" are deliberate: the first must be
// trimmed, the second ignored. The duration is in nanoseconds, so 2500000000 becomes 2500 ms.
const std::string kChatOk =
    R"({"model":"m","message":{"role":"assistant","content":"kromet 1","thinking":"hm"},"done_reason":" length ",)"
    R"("eval_count":42,"total_duration":2500000000,"extra":1})";

TEST_F(FakeOllama, ChatSendsTheExactBodyAndReadsTheReply) {
  // A script maps a method and path to a list of replies.
  script({{"POST /api/chat", {reply(200, kChatOk)}}});
  OllamaClient client(base_ + "//");
  auto r = client.chat(sample_request()).run();
  ASSERT_TRUE(r.has_value()) << forge_error_text(r.error());
  EXPECT_EQ(r->message.content, "kromet 1");
  EXPECT_EQ(r->message.thinking, "hm");
  EXPECT_EQ(r->stop_reason.kind, StopReason::Kind::Length);
  EXPECT_EQ(r->eval_count, 42u);
  EXPECT_EQ(r->duration_ms, 2500u);

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/api/chat");  // trailing slashes of the base are dropped
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  // With an Expect: 100-continue header a client may hold the body back until the server answers,
  // so it must not be sent.
  EXPECT_FALSE(sent[0]["headers"].contains("expect"));
  // The body is compared byte for byte. nlohmann::json sorts object keys, which gives the
  // alphabetical order, and 0.1f widened to double prints as 0.10000000149011612. The first
  // message has no images and therefore no "images" member; unset options are left out too.
  EXPECT_EQ(sent[0]["body"].get<std::string>(),
            R"({"messages":[{"content":"sys","role":"system"},{"content":"draw","images":["aGk="],"role":"user"}],)"
            R"("model":"m","options":{"num_predict":300,"temperature":0.10000000149011612},"stream":false,"think":false})");
}

TEST(ChatBody, OptionalMembersAndNonFiniteTemperature) {
  ForgeChatRequest r = sample_request();
  // JSON has no way to write NaN or infinity, so the temperature has to come out as null.
  r.temperature = std::numeric_limits<float>::quiet_NaN();
  r.seed = -7;
  r.num_ctx = 8192;
  r.think = true;
  r.format = json{{"type", "object"}};
  // seed and num_ctx go inside "options", while format and think sit at the top level.
  EXPECT_EQ(chat_request_body(r),
            R"({"format":{"type":"object"},"messages":[{"content":"sys","role":"system"},{"content":"draw","images":["aGk="],"role":"user"}],)"
            R"("model":"m","options":{"num_ctx":8192,"num_predict":300,"seed":-7,"temperature":null},"stream":false,"think":true})");
  r.temperature = std::numeric_limits<float>::infinity();
  EXPECT_NE(chat_request_body(r).find(R"("temperature":null)"), std::string::npos);
}

// ModelMissing needs both status 404 and the exact lower-case words "not found": the same text
// with "Not Found", or with status 500, is a plain Rejected. An error body that is not JSON
// becomes the message as it stands.
TEST_F(FakeOllama, StatusesAndBodiesMapToErrors) {
  struct Case {
    int status;
    std::string body;
    ForgeError expected;
  };
  const Case cases[] = {
      {404, R"({"error":"model \"m\" not found, try pulling it first"})", ModelMissing{"m"}},
      {404, R"({"error":"model \"m\" Not Found"})", Rejected{"ollama", "model \"m\" Not Found"}},
      {500, R"({"error":"model \"m\" not found"})", Rejected{"ollama", "model \"m\" not found"}},
      {502, "bad gateway from the proxy", Rejected{"ollama", "bad gateway from the proxy"}},
      {200, R"({"done":true})", BadReply{"chat reply: missing field `message`"}},
  };
  OllamaClient client(base_);
  for (const auto& c : cases) {
    // One client serves all cases; just the script changes between requests.
    script({{"POST /api/chat", {reply(c.status, c.body)}}});
    auto r = client.chat(sample_request()).run();
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.expected) << c.body << " -> " << forge_error_text(r.error());
  }
  script({{"POST /api/chat", {reply(200, "plain words")}}});
  auto plain = client.chat(sample_request()).run();
  ASSERT_FALSE(plain.has_value());
  // A 200 whose body is not JSON is a Json error, whereas valid JSON without "message" is the
  // BadReply in the table.
  EXPECT_TRUE(std::holds_alternative<Json>(plain.error())) << forge_error_text(plain.error());
  EXPECT_FALSE(is_transient_error(plain.error()));
}

TEST_F(FakeOllama, BodyCutAfterTheHeadIsATransferErrorNotRetried) {
  // The server sends the head and the start of the body, then cuts the connection.
  script({{"POST /api/chat", {json{{"status", 200}, {"body", R"({"message":{)"}, {"cut", true}}}}});
  // The temporary client lives until the end of this statement, so it is still there while run()
  // works.
  auto r = OllamaClient(base_).chat(sample_request()).run();
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<Transfer>(r.error())) << forge_error_text(r.error());
  EXPECT_FALSE(is_transient_error(r.error()));
}

TEST_F(FakeOllama, ReplyBodyOverTheCapIsATransferError) {
  script({{"POST /api/chat", {reply(200, R"({"message":{"content":")" + std::string(5000, 'x') + "\"}}")}}});
  OllamaLimits limits;
  // The scripted content alone is 5000 characters, well past this cap.
  limits.max_reply_bytes = 1024;
  auto r = OllamaClient(base_, limits).chat(sample_request()).run();
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<Transfer>(r.error()));
  EXPECT_EQ(forge_error_text(r.error()), "reply body longer than 1024 bytes");
}

TEST_F(FakeOllama, ListModelsMergesShownCapabilitiesAndSkipsEmbeddings) {
  // The two show replies are used up in order: the first goes to "a:7b", the second, a 500, to
  // "broken". "embed" must not ask, or it would take the reply meant for "broken".
  script({{"GET /api/tags",
           {reply(200, R"({"models":[)"
                       R"({"name":"a:7b","details":{"format":"gguf","parameter_size":"7.6B"},"capabilities":["completion"]},)"
                       R"({"name":"embed","capabilities":["embedding"]},)"
                       R"({"name":"broken"}]})")}},
          {"POST /api/show",
           {reply(200, R"({"capabilities":["completion","vision","completion",7]})"), reply(500, "boom")}}});
  auto r = OllamaClient(base_).list_models().run();
  ASSERT_TRUE(r.has_value()) << forge_error_text(r.error());
  ASSERT_EQ(r->size(), 3u);
  // The lists from tags and show are merged without repeats, and the number 7 is dropped because
  // it is not a string.
  EXPECT_EQ((*r)[0], (ModelInfo{"a:7b", "gguf", "7.6B", {"completion", "vision"}}));
  EXPECT_EQ((*r)[1], (ModelInfo{"embed", "", "", {"embedding"}}));
  EXPECT_EQ((*r)[2], (ModelInfo{"broken", "", "", {}}));  // its failed show is ignored

  std::vector<std::string> shown;
  // The logged body is a string, so it is parsed and dumped again to compare content and not
  // spacing.
  for (const auto& req : requests())
    if (req["path"] == "/api/show") shown.push_back(json::parse(req["body"].get<std::string>()).dump());
  EXPECT_EQ(shown, (std::vector<std::string>{R"({"model":"a:7b"})", R"({"model":"broken"})"}));
}

TEST_F(FakeOllama, ListModelsRefusedOrUndecodable) {
  script({{"GET /api/tags", {reply(503, R"({"error":"loading"})")}}});
  auto refused = OllamaClient(base_).list_models().run();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (ForgeError{Rejected{"ollama", "loading"}}));

  // The key "name" appears twice in one model, which the tags reader refuses. The outcome is a
  // Transfer error that is not worth a retry.
  script({{"GET /api/tags", {reply(200, R"({"models":[{"name":"a","name":"b"}]})")}}});
  auto dup = OllamaClient(base_).list_models().run();
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(std::holds_alternative<Transfer>(dup.error()));
  EXPECT_FALSE(is_transient_error(dup.error()));
}

TEST_F(FakeOllama, VersionTexts) {
  // Valid JSON without a string version gives "unknown", not an error; a body that is not JSON at
  // all, as below, is an error.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":"0.5.1"})", "0.5.1"}, {R"({"version":0.5})", "unknown"}, {R"("0.5")", "unknown"}, {"{}", "unknown"}};
  for (const auto& [body, expected] : cases) {
    script({{"GET /api/version", {reply(200, body)}}});
    auto r = OllamaClient(base_).version().run();
    ASSERT_TRUE(r.has_value()) << body;
    EXPECT_EQ(*r, expected);
  }
  script({{"GET /api/version", {reply(200, "not json")}}});
  auto bad = OllamaClient(base_).version().run();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(std::holds_alternative<Transfer>(bad.error()));
}

TEST_F(FakeOllama, SlowVersionIsUnreachableAfterFiveSeconds) {
  // No limits are passed, so the default applies; the 6.5 second delay outlasts the five seconds
  // in the test's name.
  script({{"GET /api/version", {json{{"status", 200}, {"body", R"({"version":"1"})"}, {"delay", 6.5}}}}});
  auto r = OllamaClient(base_).version().run();
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<Unreachable>(r.error())) << forge_error_text(r.error());
  EXPECT_TRUE(is_transient_error(r.error()));
  EXPECT_EQ(std::get<Unreachable>(r.error()).url, base_ + "/api/version");
}

TEST_F(FakeOllama, TimeOutWhileTheBodyArrivesIsATransientTransfer) {
  // Here the head arrives at once and the body comes after 5 seconds, past the 2 second limit.
  // Because the server did answer, the error is Transfer and not Unreachable, yet it is still
  // transient.
  script({{"GET /api/version", {json{{"status", 200}, {"body", R"({"version":"1"})"}, {"body_delay", 5}}}}});
  OllamaLimits limits;
  limits.version = 2000ms;
  auto r = OllamaClient(base_, limits).version().run();
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<Transfer>(r.error())) << forge_error_text(r.error());
  EXPECT_TRUE(is_transient_error(r.error()));
}

TEST(OllamaClientUrls, TrailingSlashesAndPathPrefix) {
  // Slashes are trimmed from the end of the base and the start of the path, then one is put
  // between them; a path prefix such as /proxy is kept.
  EXPECT_EQ(OllamaClient("http://h:1///").url("/api/chat"), "http://h:1/api/chat");
  EXPECT_EQ(OllamaClient("http://h:1/proxy/").url("//api/tags"), "http://h:1/proxy/api/tags");
  EXPECT_EQ(OllamaClient("http://h:1").name(), "ollama");
}

TEST(OllamaClientUnreachable, ClosedPort) {
  // Bind a port and close it again: nothing listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays 0 from the empty initialiser, which makes bind choose a free one; getsockname
  // then tells which it was.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto r = OllamaClient(base).chat(sample_request()).run();
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<Unreachable>(r.error()));
  const std::string text = forge_error_text(r.error());
  EXPECT_TRUE(text.starts_with("cannot reach ollama at " + base + "/api/chat: ")) << text;
  EXPECT_TRUE(std::get<Unreachable>(r.error()).cause.connect_failed);
  EXPECT_TRUE(is_transient_error(r.error()));
}

// Draws against a real server when one is named; most machines have none.
TEST(OllamaLive, DrawsOneSpriteWhenAServerIsThere) {
  const char* host = std::getenv("OLLAMA_HOST");
  // An empty variable counts as unset.
  if (host == nullptr || *host == 0) GTEST_SKIP() << "no Ollama server: set OLLAMA_HOST to run this";
  std::string base = host;
  // The variable may hold a bare host and port, and the client needs a full URL.
  if (!base.starts_with("http")) base = "http://" + base;
  OllamaClient client(base);
  auto models = client.list_models().run();
  // A server that cannot be reached skips the test as well, not just one with an empty list.
  if (!models || models->empty()) GTEST_SKIP() << "the Ollama server at " << base << " lists no models";
  ForgeChatRequest r;
  r.model = models->front().name;
  r.messages = {{Role::User, "Reply with: kromet 1", {}}};
  r.temperature = 0.1f;
  r.num_ctx = 8192;
  r.num_predict = 64;
  auto reply = client.chat(r).run();
  // Success is all that is checked, since the words of a real model vary from run to run.
  ASSERT_TRUE(reply.has_value()) << forge_error_text(reply.error());
}

}  // namespace
}  // namespace kromet
