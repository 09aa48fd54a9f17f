// Hub jobs: an immediate answer without a workspace, and a named thread
// with one.
#include "hub/jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tolvane::hub {
namespace {

using namespace std::chrono_literals;

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

std::string own_name() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(HubJobs, NoWorkspaceAnswersAtOnceWithoutAThread) {
  std::atomic<int> wakes{0};
  auto hub = std::make_shared<HubShared>(HubSettings{}, [&] { ++wakes; });
  hub_set_state(*hub, state::SignedOut{});
  std::atomic<bool> ran{false};
  auto reply = hub_worker_spawn<int>(hub, "machines", [&](const MorvaleSession&) -> HubJobResult<int> {
    ran = true;
    return 1;
  });
  auto got = reply->try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error(), "not signed in to the dravik hub — ⌘, → dravik");
  EXPECT_FALSE(ran);
  EXPECT_EQ(wakes.load(), 2);  // one for the state event, one for the reply
  for (const auto& name : thread_names()) EXPECT_FALSE(name.starts_with("hub-")) << name;
}

TEST(HubJobs, JobRunsOnItsNamedThreadAndWakesTheUi) {
  std::atomic<int> wakes{0};
  auto hub = std::make_shared<HubShared>(HubSettings{}, [&] { ++wakes; });
  auto session = std::make_shared<MorvaleSession>();
  session->morvale.slug = "home";
  hub->session = session;
  for (std::string name : {"machines", "machine-create"}) {
    auto reply = hub_worker_spawn<std::string>(hub, name, [](const MorvaleSession& s) -> HubJobResult<std::string> {
      return s.morvale.slug + " on " + own_name();
    });
    std::optional<HubJobResult<std::string>> got;
    ASSERT_EQ(reply->receive(got, {}, 10s), base::ReceiveStatus::Received);
    EXPECT_EQ(got->value(), "home on " + ("hub-" + name).substr(0, 15));
  }
  // Each job wakes the UI after its reply, so the count may trail it.
  for (int i = 0; i < 200 && wakes.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(wakes.load(), 2);
  // A dropped receiver: the job still runs and wakes the UI once.
  std::atomic<bool> done{false};
  int before = wakes.load();
  (void)hub_worker_spawn<int>(hub, "net", [&](const MorvaleSession&) -> HubJobResult<int> {
    done = true;
    return 0;
  });
  for (int i = 0; i < 200 && wakes.load() == before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wakes.load(), before + 1);
}

}  // namespace
}  // namespace tolvane::hub
