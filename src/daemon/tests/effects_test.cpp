// Terminal effects: the thread carries its short name while it runs, a
// failed command still posts its Tool line and forwards ok false with the
// chain unchanged, and a stopped main loop still gets the line but no event.
#include "daemon/effects.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace tolvane::daemon {
namespace {

using testkit::has_thread_named;

// Gives the effects a command channel, a shared chat and a repaint counter to write to. The
// counter is atomic because the effect's thread may raise it while the test reads it. The repaint
// callback holds `this`, so it is valid only as long as the fixture.
class Effects : public ::testing::Test {
protected:
  EffectContext context() { return {commands_, nullptr, shared_, [this] { ++repaints_; }}; }
  std::shared_ptr<base::Channel<DaemonCommand>> commands_ = std::make_shared<base::Channel<DaemonCommand>>(4);
  std::shared_ptr<DaemonShared> shared_ = std::make_shared<DaemonShared>();
  std::atomic<int> repaints_ = 0;
};

TEST_F(Effects, AFailedCommandIsPostedAndForwardedOnANamedThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> named;
  auto origin = std::make_shared<const std::string>("tidy the build");
  // The command waits for `release`, which the test sets only after this call has returned. Run on
  // the caller's own thread it would hang here, so passing also shows that the start does not wait
  // for the command.
  start_terminal_effect(context(), {"Run `make`", ChainContext{5, origin}, [&] {
                                      named.set_value(has_thread_named("daemon-term-eff"));
                                      released.wait();
                                      return ToolOutcome{"make: *** no rule", false};
                                    }});
  EXPECT_TRUE(named.get_future().get());
  release.set_value();
  // Blocks until the effect has sent its event. The chat checks below rely on the line being
  // posted before that event.
  std::optional<DaemonCommand> sent = commands_->receive();
  ASSERT_TRUE(sent);
  const FollowUp& forward = std::get<FollowUp>(*sent);
  EXPECT_EQ(forward.summary, "Run `make`");
  EXPECT_EQ(forward.output, "make: *** no rule");
  EXPECT_FALSE(forward.ok);
  EXPECT_FALSE(forward.batch);
  EXPECT_EQ(forward.chain->depth, 5u);
  // Compares the pointers, so the origin must be the same shared text and not an equal copy.
  EXPECT_EQ(forward.chain->origin, origin);
  std::lock_guard lock(shared_->mutex);
  ASSERT_EQ(shared_->chat.size(), 1u);
  EXPECT_EQ(shared_->chat[0].speaker, ChatSpeaker::Tool);
  // The headline reads the same as for a successful command; the failure travels in the event's
  // `ok`.
  EXPECT_EQ(shared_->chat[0].body, "✦ Run `make` — done\n\nmake: *** no rule");
  EXPECT_GE(repaints_.load(), 1);
}

// Calls the thread's body directly on the test's own thread, so everything is finished when it
// returns and the chat is read without the lock. Sending to the closed channel must not stop the
// line from being posted.
TEST_F(Effects, AStoppedLoopStillGetsTheLineButNoEvent) {
  commands_->close();
  terminal_effect_thread(context(), {"ls", ChainContext{}, [] { return ToolOutcome{"a b", true}; }});
  EXPECT_FALSE(commands_->try_receive());
  ASSERT_EQ(shared_->chat.size(), 1u);
  EXPECT_EQ(shared_->chat[0].body, "✦ ls — done\n\na b");
}

}  // namespace
}  // namespace tolvane::daemon
