// Test helpers for the real window: a private X server shared by one test
// binary, child processes started with a chosen environment and their
// error output in a file, and the X tools (xdotool, xclip) pointed at it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testkit/testkit.hpp"

namespace testkit {

// Starts argv[0] (searched on PATH) with this process's environment
// changed by `env` (a value sets, nullopt removes), standard input and
// output on /dev/null and standard error written to `stderr_file`.
// The child's pid, or -1.
pid_t spawn(const std::vector<std::string>& argv,
            const std::map<std::string, std::optional<std::string>>& env,
            const std::filesystem::path& stderr_file);

// Waits for a child: its exit status (128 + signal when killed), or none
// when it did not end within `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::steady_clock::duration limit);

// Asks a child to end, then kills it when it has not ended within 5 s.
void stop(pid_t pid);

// An X server of its own on a display it picks itself, started on first
// use and stopped when the test binary ends. It does not reset when its
// last client leaves: a program connecting during a reset would be turned
// away.
class XServer {
public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

private:
  pid_t pid_ = -1;
  std::string display_;
};

XServer& x_server();

// Runs an X tool against the private server.
RunResult x_tool(const std::vector<std::string>& argv);

// xdotool with these arguments; its standard output.
std::string xdotool(const std::vector<std::string>& args);

// Asks `window` (its id in decimal, as xdotool prints it) on the private
// server to close, as a window manager's close button does.
void request_window_close(const std::string& window);

}  // namespace testkit
