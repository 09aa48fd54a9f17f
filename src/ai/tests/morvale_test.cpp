// The hosted-models provider against an in-process gRPC server on
// 127.0.0.1: what reaches the service (fields, metadata), how its events
// become items and replies, and the refusals made before anything is sent.
#include <grpcpp/grpcpp.h>

#include <gtest/gtest.h>

#include "ai/hub_link.hpp"
#include "ai/model_handle.hpp"
#include "ai/morvale.hpp"
#include "person_models.grpc.pb.h"

namespace tolvane::ai {
namespace {

namespace pb = nuvix::terminal::models::v1;
using namespace std::chrono_literals;

// The service: records each request with its metadata, then plays the
// script the request's model names.
class FakeModels final : public pb::PersonModels::Service {
public:
  // The request's model picks how far the script runs. "status" fails before any event, "midway"
  // fails after "Hel", and "unfinished" ends with an OK status but no done event. Other names,
  // such as "m", "x" or "hub-default", run through to a done event.
  grpc::Status Chat(grpc::ServerContext* context, const pb::PersonChatRequest* request,
                    grpc::ServerWriter<pb::ChatEvent>* writer) override {
    {
      // The lock covers just the recording. It is released before the script plays, so a slow call
      // does not keep the test thread from reading what was recorded.
      std::lock_guard lock(mutex);
      requests.push_back(*request);
      std::vector<std::pair<std::string, std::string>> meta;
      // gRPC hands out metadata as views that need not end in a zero byte, so each key and value
      // is copied by its length and outlives the call.
      for (const auto& [k, v] : context->client_metadata())
        meta.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      metadata.push_back(std::move(meta));
      deadlines.push_back(context->deadline());
    }
    const std::string& model = request->model();
    auto text = [&](const char* t) {
      pb::ChatEvent e;
      e.set_text(t);
      writer->Write(e);
    };
    if (model == "status") return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "out of credit");
    text("Hel");
    pb::ChatEvent beat;
    // A heartbeat and then an event with no field set: the client must pass over both without an
    // error and without adding to the text.
    beat.mutable_heartbeat()->set_elapsed_ms(5);
    writer->Write(beat);
    writer->Write(pb::ChatEvent{});
    if (model == "midway") return grpc::Status(grpc::StatusCode::UNAVAILABLE, "lost the model");
    text("lo");
    if (model == "unfinished") return grpc::Status::OK;
    // Sleeps at most 100 times 50 ms, which is 5 seconds, and stops early once the client cancels.
    if (model == "slow")
      for (int i = 0; i < 100 && !context->IsCancelled(); ++i) std::this_thread::sleep_for(50ms);
    pb::ChatEvent done;
    // "caps" reports 5000000000 tokens, more than the 4294967295 a 32-bit count can hold, and a
    // finish reason in the wrong case. Other models report "length", 10 and 5.
    done.mutable_done()->set_finish_reason(model == "caps" ? "STOP" : "length");
    done.mutable_done()->set_tokens_in(model == "caps" ? 5000000000ull : 10);
    done.mutable_done()->set_tokens_out(model == "caps" ? 5000000000ull : 5);
    // Here the failure travels inside the done event while the call's status stays OK, so the
    // client has to look at both.
    if (model == "quota") done.mutable_done()->set_reason_code("quota");
    writer->Write(done);
    return grpc::Status::OK;
  }

  // Chat adds one entry to each of the three vectors under this lock, so their back() elements
  // belong to the same call.
  std::mutex mutex;
  std::vector<pb::PersonChatRequest> requests;
  std::vector<std::vector<std::pair<std::string, std::string>>> metadata;
  std::vector<std::chrono::system_clock::time_point> deadlines;
};

class Hosted : public ::testing::Test {
protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. port_ gets its value when the server starts, so
    // it must not be read before BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    // Comes after the start because link copies port_ into the address it hands out.
    link(HubSession{"hub.example", "mv-1", nuvix_ai::Secret("tok-123")});
    hub_door_open() = true;
  }
  void TearDown() override {
    // Calls still running after one second are cancelled, so a handler in the "slow" loop cannot
    // hold up the end of a test.
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
    // The link and the door outlive the fixture, so both are reset here to keep one test's session
    // from reaching the next.
    set_hub_link({});
    hub_door_open() = false;
  }

  // Replaces the whole link. The lambdas hold copies of the session, model and port, not a pointer
  // to the fixture. Leaving out hub_model means the hub names no current model.
  void link(std::optional<HubSession> session, std::optional<std::string> hub_model = std::nullopt) {
    const int port = port_;
    set_hub_link({.session = [session] { return session; },
                  .door_url = [port](std::string_view) { return "http://127.0.0.1:" + std::to_string(port); },
                  .current_person_model = [hub_model] { return hub_model; }});
  }

  static nuvix_ai::AiRequest ask(std::string model) {
    nuvix_ai::AiRequest r;
    r.model = std::move(model);
    r.messages.push_back(nuvix_ai::AiMessage::user("hi"));
    return r;
  }

  // Runs one whole call and folds the result into a string, so a success shows up as "ok" in the
  // same comparison as an error text.
  std::string error_of(std::string provider_model, nuvix_ai::AiRequest request) {
    auto reply = hosted_models_provider(std::move(provider_model))->complete(std::move(request))->wait();
    return reply ? "ok" : nuvix_ai::ai_error_display(reply.error());
  }

  int port_ = 0;
  FakeModels service_;
  // Declared after service_, so it is destroyed first and the server never outlasts the service it
  // calls into.
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(Hosted, FieldsAndMetadataInOrder) {
  nuvix_ai::AiRequest r;
  // A model of blanks counts as none, so the provider's own "wrenlo:35b" is what gets sent.
  r.model = "   ";
  r.temperature = 0.7;
  r.messages.push_back(nuvix_ai::AiMessage::system("s"));
  // The text on both sides of the image is joined to "ab", and the image's raw bytes go to a
  // separate field.
  r.messages.push_back(nuvix_ai::AiMessage::user_parts(
      {nuvix_ai::TextPart{"a"}, nuvix_ai::ImagePart{"\x89PNG", "image/png"}, nuvix_ai::TextPart{"b"}}));
  // The tool use leaves no trace in the content sent, which is just "ok"; the tool's answer below
  // goes out under the role "user".
  r.messages.push_back(nuvix_ai::AiMessage::assistant({nuvix_ai::TextPart{"ok"}, nuvix_ai::ToolUsePart{"t", "f", "{}"}}));
  r.messages.push_back(nuvix_ai::AiMessage::tool("t", "tool says"));
  auto reply = hosted_models_provider("wrenlo:35b")->complete(r)->wait();
  ASSERT_TRUE(reply) << nuvix_ai::ai_error_display(reply.error());

  std::lock_guard lock(service_.mutex);
  const pb::PersonChatRequest& sent = service_.requests.back();
  EXPECT_EQ(sent.model(), "wrenlo:35b");
  EXPECT_EQ(sent.client(), "tolvane");
  EXPECT_EQ(sent.max_tokens(), 0u);
  ASSERT_TRUE(sent.has_temperature());
  // Compared with a float literal because 0.7 has no exact binary form: a double 0.7 would not
  // equal 0.7f.
  EXPECT_EQ(sent.temperature(), 0.7f);
  ASSERT_EQ(sent.messages_size(), 4);
  EXPECT_EQ(sent.messages(0).role(), "system");
  EXPECT_EQ(sent.messages(1).content(), "ab");
  ASSERT_EQ(sent.messages(1).images_size(), 1);
  EXPECT_EQ(sent.messages(1).images(0), "\x89PNG");
  EXPECT_EQ(sent.messages(2).role(), "assistant");
  EXPECT_EQ(sent.messages(2).content(), "ok");
  EXPECT_EQ(sent.messages(3).role(), "user");
  EXPECT_EQ(sent.messages(3).content(), "tool says");

  std::vector<std::pair<std::string, std::string>> ours;
  // gRPC adds metadata of its own, so the check keeps these two keys. The server sees metadata
  // sorted by key, which puts "authorization" first.
  for (const auto& [k, v] : service_.metadata.back())
    if (k == "authorization" || k == "morvale-id") ours.emplace_back(k, v);
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer tok-123"},
                                                                     {"morvale-id", "mv-1"}}));
  // A request without a timeout gets a deadline one hour ahead. The ten seconds of slack cover the
  // time the call itself took.
  const auto left = service_.deadlines.back() - std::chrono::system_clock::now();
  EXPECT_GT(left, 3590s);
  EXPECT_LE(left, 3600s);

  nuvix_ai::AiRequest zero = ask("x");
  zero.temperature = 0.0;
  zero.max_tokens = 9;
  // The guard above still holds the mutex, and Chat needs it to record the second request, so the
  // call would hang without this unlock. It is locked again afterwards because the guard unlocks
  // it on leaving. The new request may also move the vector's elements, so `sent` must not be used
  // from here on.
  service_.mutex.unlock();
  (void)hosted_models_provider("")->complete(zero)->wait();
  service_.mutex.lock();
  EXPECT_TRUE(service_.requests.back().has_temperature()) << "0.0 still travels";
  EXPECT_EQ(service_.requests.back().max_tokens(), 9u);
}

TEST_F(Hosted, TextHeartbeatDone) {
  auto stream = hosted_models_provider("")->stream(ask("m"));
  std::vector<std::string> texts;
  std::optional<nuvix_ai::AiResponse> done;
  // Each item has two layers: an empty optional ends the stream, and a present one holds either an
  // error or the item itself.
  while (auto item = stream->next()) {
    ASSERT_TRUE(*item) << nuvix_ai::ai_error_display(item->error());
    if (auto* t = std::get_if<nuvix_ai::TextDelta>(&**item)) texts.push_back(t->text);
    if (auto* d = std::get_if<nuvix_ai::Done>(&**item)) done = d->response;
  }
  // Asking again after the end gives the end again.
  EXPECT_FALSE(stream->next());
  EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "lo"}));
  ASSERT_TRUE(done);
  // The final response carries the pieces joined, so a caller who skips the deltas still gets the
  // full text.
  EXPECT_EQ(std::get<nuvix_ai::TextPart>(done->content[0]).text, "Hello");
  EXPECT_EQ(done->stop_reason, nuvix_ai::StopReason::MaxTokens);
  // The total is worked out by the client: 10 + 5 = 15.
  EXPECT_EQ(done->usage, (nuvix_ai::AiUsage{10, 5, 15, 0, 0}));
  EXPECT_EQ(done->model, "m");

  auto capped = hosted_models_provider("")->complete(ask("caps"))->wait();
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->stop_reason, nuvix_ai::StopReason::Other) << "STOP in capitals is not stop";
  // Each count stops at the 32-bit maximum, and so does their sum. Plain truncation would have
  // turned 5000000000 into 705032704.
  EXPECT_EQ(capped->usage, (nuvix_ai::AiUsage{4294967295u, 4294967295u, 4294967295u, 0, 0}));
}

TEST_F(Hosted, StatusesRefusalsAndTheClosedDoor) {
  struct Case {
    const char* model;
    const char* shown;
  } cases[] = {
      {"status", "transport: your Morvale's AI: out of credit"},
      {"midway", "transport: your Morvale's AI: lost the model"},
      {"unfinished", "transport: your Morvale's AI ended the call without finishing it"},
      {"quota", "provider morvale returned 400: quota"},
  };
  // "midway" shows that text already received does not turn a failed call into a success. "quota"
  // has no message, so its reason code is shown instead.
  for (const auto& c : cases) EXPECT_EQ(error_of("", ask(c.model)), c.shown);

  // Taken after the four calls above, which did reach the service. Of the calls below, just the
  // one answered with "hub-default" may add to it.
  const std::size_t before = service_.requests.size();
  hub_door_open() = false;
  EXPECT_EQ(error_of("m", ask("m")),
            "transport: Your Morvale's AI can't be reached from tolvane yet. The Daemon uses the model on this "
            "computer until it can.");
  hub_door_open() = true;
  // Plain gRPC carries the token only to this computer.
  set_hub_link({.session = [] { return std::optional<HubSession>(HubSession{"h", "mv", nuvix_ai::Secret("t")}); },
                .door_url = [](std::string_view) { return std::optional<std::string>("http://hub.example:50051"); },
                .current_person_model = nullptr});
  EXPECT_EQ(error_of("m", ask("m")),
            "transport: Your Morvale's AI can't be reached from tolvane yet. The Daemon uses the model on this "
            "computer until it can.");
  link(std::nullopt);
  EXPECT_EQ(error_of("m", ask("m")), "transport: you're not signed in");
  link(HubSession{"h", "mv", nuvix_ai::Secret("t")});
  // Provider, request and hub all name no model here, and blanks count as empty.
  EXPECT_EQ(error_of("  ", ask("")), "transport: your Morvale offers no model to this account");
  // The hub's current model is used once neither the request nor the provider names one.
  link(HubSession{"h", "mv", nuvix_ai::Secret("t")}, "hub-default");
  EXPECT_EQ(error_of("", ask("")), "ok");
  EXPECT_EQ(service_.requests.back().model(), "hub-default");
  EXPECT_EQ(service_.requests.size(), before + 1) << "no refused call reached the service";
}

// gRPC aborts the process when a call starts with an illegal header value, so the provider has to
// check first. The cases cover control characters, DEL (0x7f) and bytes from 0x80 up, in both the
// token and the id.
TEST_F(Hosted, HeaderBytesAGrpcHeaderCannotCarryAreRefusedAndTheProcessLives) {
  const std::size_t before = service_.requests.size();
  struct Case {
    HubSession session;
    const char* shown;
  } cases[] = {
      {{"h", "mv", nuvix_ai::Secret("tok\tx")}, "transport: the sign-in token has characters a header cannot carry"},
      {{"h", "mv", nuvix_ai::Secret("tok\nx")}, "transport: the sign-in token has characters a header cannot carry"},
      {{"h", "mv", nuvix_ai::Secret("t\xc3\xa9")}, "transport: the sign-in token has characters a header cannot carry"},
      {{"h", "m\x7fv", nuvix_ai::Secret("t")}, "transport: the Morvale's id has characters a header cannot carry"},
      {{"h", "m\x80", nuvix_ai::Secret("t")}, "transport: the Morvale's id has characters a header cannot carry"},
  };
  for (const auto& c : cases) {
    link(c.session);
    EXPECT_EQ(error_of("m", ask("m")), c.shown);
  }
  EXPECT_EQ(service_.requests.size(), before);
}

TEST_F(Hosted, ADroppedStreamCancelsTheCall) {
  auto stream = hosted_models_provider("")->stream(ask("slow"));
  // Waiting for "Hel" makes sure the call is running on the server before the stream is dropped.
  auto first = stream->next();
  ASSERT_TRUE(first && *first);
  const auto started = std::chrono::steady_clock::now();
  stream.reset();
  // The script would go on for up to 5 seconds, so staying under 2 shows that the drop did not sit
  // it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "dropping does not wait for the reply";
}

TEST(HostedReply, FromDone) {
  auto failed = hosted_reply_from_done({"error", 0, 0, "", "", ""}, "x", "m");
  ASSERT_FALSE(failed);
  EXPECT_EQ(nuvix_ai::ai_error_display(failed.error()), "provider morvale returned 400: ");
  // The last field, the message, wins over the reason code before it when both are set.
  auto reason = hosted_reply_from_done({"", 0, 0, "", "quota", "no credit left"}, "x", "m");
  EXPECT_EQ(nuvix_ai::ai_error_display(reason.error()), "provider morvale returned 400: no credit left");
  auto ok = hosted_reply_from_done({"", 1, 2, "served-by", "", ""}, "", "m");
  ASSERT_TRUE(ok);
  // The model named in the done event wins over the "m" that was asked for. An empty finish reason
  // counts as a normal end, and an empty text still gives one text part.
  EXPECT_EQ(ok->model, "served-by");
  EXPECT_EQ(ok->stop_reason, nuvix_ai::StopReason::EndTurn);
  EXPECT_EQ(std::get<nuvix_ai::TextPart>(ok->content[0]).text, "");
}

}  // namespace
}  // namespace tolvane::ai
