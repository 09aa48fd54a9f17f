// A benchmark (not a test; it lives beside the fakes it uses): how long
// from asking for a stream to holding its first text piece, through the
// local bridge (a fake on a Unix socket) and the hosted models (an
// in-process gRPC server on 127.0.0.1). Both fakes answer at once, so the
// figures are the client's own cost: connect, request, first read.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdio>

#include <testkit/testkit.hpp>

#include "ai/hub_link.hpp"
#include "ai/model_handle.hpp"
#include "fake_bridge.hpp"
#include "person_models.grpc.pb.h"

namespace {

using namespace tolvane::ai;
using Clock = std::chrono::steady_clock;
namespace pb = nuvix::terminal::models::v1;

constexpr int runs = 300;

class Instant final : public pb::PersonModels::Service {
  grpc::Status Chat(grpc::ServerContext*, const pb::PersonChatRequest*, grpc::ServerWriter<pb::ChatEvent>* w) override {
    pb::ChatEvent e;
    e.set_text("hi");
    w->Write(e);
    pb::ChatEvent done;
    done.mutable_done()->set_finish_reason("stop");
    w->Write(done);
    return grpc::Status::OK;
  }
};

void report(const char* name, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  std::printf("%-8s first token: median %.0f us, p90 %.0f us, p99 %.0f us over %zu runs\n", name, us[us.size() / 2],
              us[us.size() * 9 / 10], us[us.size() * 99 / 100], us.size());
}

template <class Provider>
std::vector<double> measure(const Provider& provider) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    nuvix_ai::AiRequest request;
    request.messages.push_back(nuvix_ai::AiMessage::user("hi"));
    const auto start = Clock::now();
    auto stream = provider->stream(request);
    while (auto item = stream->next())
      if (*item && std::holds_alternative<nuvix_ai::TextDelta>(**item)) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return us;
}

}  // namespace

int main() {
  testkit::TempDir runtime;
  testkit::EnvGuard env("XDG_RUNTIME_DIR", runtime.path().string());
  {
    using tolvane::ai::testing::FakeBridge;
    FakeBridge bridge(runtime.path() / "zintap.sock", [](const FakeBridge::Peer& p, const tolvane::ai::testing::Json& r) {
      if (r["op"] == "studio.chat") {
        p.reply(r, {{"run_id", "r"}});
        p.send_line(R"({"event":"studio.token","run_id":"r","text":"hi"})");
        p.send_line(R"({"event":"studio.done","run_id":"r"})");
      }
      return true;
    });
    report("bridge", measure(bridge_provider("m")));
  }
  Instant service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  set_hub_link({.session = [] { return std::optional<HubSession>(HubSession{"h", "mv", nuvix_ai::Secret("t")}); },
                .door_url = [port](std::string_view) { return std::optional<std::string>("http://127.0.0.1:" + std::to_string(port)); },
                .current_person_model = [] { return std::optional<std::string>("m"); }});
  hub_door_open() = true;
  report("hosted", measure(hosted_models_provider("m")));
  server->Shutdown();
  return 0;
}
