// The pseudo-terminal session against a real sh: environment and size
// reach the child, output arrives, backpressure holds memory, and a
// dropped session leaves no thread or process behind.
#include "pty/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Reads output until `pred` holds on everything read so far, or the
// generous deadline passes.
template <typename Pred>
std::string read_until(pty::Session& session, Pred pred, std::chrono::seconds deadline = 20s) {
  std::string all;
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    while (auto chunk = session.try_receive()) all += *chunk;
    if (pred(all)) return all;
    std::this_thread::sleep_for(5ms);
  }
  return all;
}

std::unique_ptr<pty::Session> start_sh(std::vector<std::pair<std::string, std::string>> env = {},
                                       pty::Options options = {}) {
  pty::Command command{"sh", {}, std::move(env), std::nullopt};
  auto session = pty::Session::spawn(command, options);
  EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().message);
  return session ? std::move(*session) : nullptr;
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

int thread_count() {
  int n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

template <typename Pred>
bool wait_for(Pred pred, std::chrono::seconds deadline = 20s) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

bool process_gone(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

TEST(PtySession, ChildGetsEnvironmentTerminalAndSize) {
  pty::Options options;
  options.size = {27, 91, 0, 0};
  auto session = start_sh({{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, options);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->write("echo T=$TERM C=$COLORTERM; stty size; tty; echo E\"\"ND\n"));
  std::string out = read_until(*session, [](const std::string& s) { return s.find("END") != std::string::npos; });
  EXPECT_NE(out.find("T=xterm-256color C=truecolor"), std::string::npos) << out;
  EXPECT_NE(out.find("27 91"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
}

TEST(PtySession, ResizeReachesTheProgram) {
  auto session = start_sh();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->resize({40, 132, 0, 0}));
  ASSERT_TRUE(session->write("stty size; echo E\"\"ND\n"));
  std::string out = read_until(*session, [](const std::string& s) { return s.find("END") != std::string::npos; });
  EXPECT_NE(out.find("40 132"), std::string::npos) << out;
}

TEST(PtySession, ChildLeadsItsSessionWithDefaultSignals) {
  // Ignored and blocked signals of this program must not reach the child.
  std::signal(SIGHUP, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  // cat reports on itself: its session, controlling terminal and signals.
  pty::Command command{"cat", {"/proc/self/stat", "/proc/self/status"}, {}, std::nullopt};
  auto session = pty::Session::spawn(command, {});
  std::signal(SIGHUP, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  std::string out = read_until(**session, [&](const std::string&) { return (*session)->ended(); });
  // stat: pid (comm) state ppid pgrp session tty_nr ...
  auto close_paren = out.find(") ");
  ASSERT_NE(close_paren, std::string::npos) << out;
  char state = 0;
  long ppid = 0, pgrp = 0, sid = 0, tty = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + close_paren + 2, "%c %ld %ld %ld %ld", &state, &ppid, &pgrp, &sid, &tty), 5);
  EXPECT_EQ(sid, static_cast<long>((*session)->pid()));
  EXPECT_NE(tty, 0) << "no controlling terminal";
  auto field = [&](const std::string& name) {
    auto at = out.find(name + ":");
    EXPECT_NE(at, std::string::npos) << out;
    return at == std::string::npos ? ~0ull : std::stoull(out.substr(at + name.size() + 1), nullptr, 16);
  };
  // Signals 32 and 33 belong to the C library, which refuses to change their
  // handling; a launcher that ignores them passes that on to every program.
  const unsigned long long reserved = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(field("SigIgn") & ~reserved, 0u);
  EXPECT_EQ(field("SigBlk") & ~reserved, 0u);
}

TEST(PtySession, ShellThatExitsEndsTheOutput) {
  auto session = start_sh();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->write("exit 0\n"));
  read_until(*session, [&](const std::string&) { return session->ended(); });
  EXPECT_TRUE(session->ended());
  EXPECT_TRUE(wait_for([&] { return session->reaped(); }));
}

TEST(PtySession, DroppingASilentSessionLeavesNothingBehind) {
  int before = thread_count();
  std::uint32_t pid = 0;
  {
    // A child that reads nothing and prints nothing: only the hang-up ends it.
    pty::Command command{"sh", {"-c", "trap '' INT; while :; do sleep 1; done"}, {}, std::nullopt};
    auto session = pty::Session::spawn(command, {});
    ASSERT_TRUE(session.has_value()) << session.error().message;
    pid = (*session)->pid();
    EXPECT_EQ(thread_count(), before + 2);
    // Both threads carry names that fit the kernel's 15 bytes.
    int named = 0;
    for (const std::string& name : thread_names())
      named += name.starts_with("pty:read:") || name.starts_with("pty:wait:");
    EXPECT_EQ(named, 2);
  }
  EXPECT_TRUE(wait_for([&] { return thread_count() == before; }, 2s)) << thread_count() << " vs " << before;
  EXPECT_TRUE(wait_for([&] { return process_gone(pid); }, 2s));
}

TEST(PtySession, FloodIsHeldAtTheQueueCapacity) {
  pty::Options options;
  options.output_capacity = 256 * 1024;
  pty::Command command{"yes", {}, {}, std::nullopt};
  auto session = pty::Session::spawn(command, options);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  // Nobody drains: the reader must stop at the capacity (plus one read).
  EXPECT_TRUE(wait_for([&] { return (*session)->queued_bytes() >= options.output_capacity; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_LE((*session)->queued_bytes(), options.output_capacity + pty::kReadSize);
  // Draining lets it go on.
  std::size_t taken = 0;
  EXPECT_TRUE(wait_for([&] {
    while (auto chunk = (*session)->try_receive()) taken += chunk->size();
    return taken >= 4 * options.output_capacity;
  }));
  EXPECT_LE((*session)->queued_bytes(), options.output_capacity + pty::kReadSize);
}

TEST(PtySession, WritesNeverWaitForAProgramThatDoesNotRead) {
  pty::Command command{"sh", {"-c", "stty raw -echo; echo RE\"\"ADY; exec sleep 600"}, {}, std::nullopt};
  auto spawned = pty::Session::spawn(command, {});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().message;
  auto& session = **spawned;
  read_until(session, [](const std::string& s) { return s.find("READY") != std::string::npos; });
  // Far more than the terminal and the pending limit hold, from another
  // thread so a write that waits shows as a missed deadline, not a hang.
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::thread writer([&] {
    std::string block(64 * 1024, 'x');
    for (int i = 0; i < 48; ++i)
      if (!session.write(block)) ++refused;
    done = true;
  });
  bool finished = wait_for([&] { return done.load(); });
  if (!finished) ::kill(static_cast<pid_t>(session.pid()), SIGKILL);  // unblocks a waiting write
  writer.join();
  EXPECT_TRUE(finished) << "a write waited for the program";
  EXPECT_GT(refused.load(), 0);
  EXPECT_LE(session.pending_input_bytes(), pty::kPendingInputLimit + 64 * 1024);
}

TEST(PtySession, PendingInputReachesAProgramThatReadsLater) {
  // The program reads only after a pause; what was written meanwhile
  // arrives whole and in order.
  pty::Command command{"sh", {"-c", "stty raw -echo; echo RE\"\"ADY; sleep 1; head -c 300000 | wc -c"}, {}, std::nullopt};
  auto spawned = pty::Session::spawn(command, {});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().message;
  auto& session = **spawned;
  read_until(session, [](const std::string& s) { return s.find("READY") != std::string::npos; });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(session.write(std::string(1000, 'y')));
  std::string out = read_until(session, [](const std::string& s) { return s.find("300000") != std::string::npos; });
  EXPECT_NE(out.find("300000"), std::string::npos) << out;
  EXPECT_EQ(session.pending_input_bytes(), 0u);
}

TEST(PtySession, MissingProgramIsASpawnError) {
  pty::Command command{"/nonexistent/program", {}, {}, std::nullopt};
  auto session = pty::Session::spawn(command, {});
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().reason, pty::ErrorReason::Spawn);
  EXPECT_NE(session.error().message.find("No such file"), std::string::npos) << session.error().message;
}

TEST(PtySession, ReleasingTheWriterEndsAShellAtItsPrompt) {
  // The line end and end-of-file reach a shell reading its input, which
  // exits by itself.
  auto session = start_sh();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->write("echo RE\"\"ADY\n"));
  std::string out = read_until(*session, [](const std::string& s) { return s.find("READY") != std::string::npos; });
  ASSERT_NE(out.find("READY"), std::string::npos) << out;
  std::uint32_t pid = session->pid();
  session.reset();
  EXPECT_TRUE(wait_for([&] { return process_gone(pid); }, 2s));
}

}  // namespace
