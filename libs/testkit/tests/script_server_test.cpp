// Stand-in servers as scripts: the port they print, their log, and a stop
// that ends a script that heeds its closed input and one that does not.
#include "testkit/script_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace testkit {
namespace {

// Listens on 127.0.0.1, logs its process id, prints its port; then waits
// for its input to close, or (`stubborn`) never ends by itself.
std::filesystem::path write_script(const TempDir& dir, bool stubborn) {
  const std::filesystem::path script = dir / (stubborn ? "stubborn.py" : "polite.py");
  write_file(script, std::string(R"(import os, socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
with open(sys.argv[1], "a") as log:
    log.write(str(os.getpid()) + "\n")
    log.write("ready\n")
print(s.getsockname()[1], flush=True)
)") + (stubborn ? "while True:\n    time.sleep(1)\n" : "sys.stdin.read()\n"));
  return script;
}

TEST(ScriptServer, StartsLogsAndStops) {
  TempDir dir;
  for (bool stubborn : {false, true}) {
    ScriptServer server(write_script(dir, stubborn), "log.txt");
    EXPECT_GT(server.port(), 0) << stubborn;
    EXPECT_EQ(server.log_path().filename(), "log.txt");
    const std::vector<std::string> lines = server.log_lines();
    ASSERT_EQ(lines.size(), 2u) << stubborn;
    EXPECT_EQ(lines[1], "ready");
    const pid_t pid = std::stoi(lines[0]);
    const auto before = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << stubborn;
    // Ended and reaped: the process id names nothing any more.
    EXPECT_EQ(::kill(pid, 0), -1) << stubborn;
    EXPECT_EQ(errno, ESRCH) << stubborn;
    server.stop();  // a second stop does nothing
  }
}

TEST(ScriptServer, AScriptThatCannotStartHasNoPort) {
  TempDir dir;
  ScriptServer server(dir / "missing.py");
  EXPECT_EQ(server.port(), 0);
  EXPECT_TRUE(server.log_lines().empty());
}

}  // namespace
}  // namespace testkit
