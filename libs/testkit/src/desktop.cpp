// The private X server and the child processes of the window tests.
#include "testkit/desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <thread>

// Starts child processes, waits for them and ends them, and runs one Xvfb server for the whole
// test binary. The first call to x_server() starts that server; x_tool(), xdotool() and
// request_window_close() all take their display from it, so any of them can be the one that starts
// it. The server is ended through the same stop() that tests use for their own children.
extern char** environ;

namespace testkit {

using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& argv,
            const std::map<std::string, std::optional<std::string>>& env,
            const std::filesystem::path& stderr_file) {
  if (argv.empty()) return -1;
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Splits at the first '=', so A=b=c gives the name A and the value b=c. The map keeps one
    // value for each name, so the child sees no duplicates.
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) merged[name] = *value;
    else merged.erase(name);
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  // Pointers are taken only once env_text is complete, since growing the vector could move the
  // strings. It must also stay alive until the spawn call.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::steady_clock::duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    // The child is checked before the time, so even a limit of zero notices one that has already
    // ended. A child ended by SIGKILL gives 128 + 9 = 137.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A waitpid failure, such as for a child already reaped, gives none at once without using up
    // the limit.
    if (done < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void stop(pid_t pid) {
  // kill() treats 0 and negative numbers as process groups or as every process it may signal, so a
  // failed spawn's -1 must not reach it.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!wait_exit(pid, 5s)) {
    kill(pid, SIGKILL);
    // Reaps the killed child so that no zombie stays behind; in the other case wait_exit has
    // already done so.
    waitpid(pid, nullptr, 0);
  }
}

XServer::XServer() {
  int fds[2];
  if (pipe(fds) != 0) return;
  // The server inherits the pipe's write end under the same number, so that number can be passed
  // as an argument.
  std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> argv = {"Xvfb", "-displayfd", fd_text, "-screen", "0", "1280x800x24",
                                   "-nolisten", "tcp", "-noreset"};
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end must be closed before reading. Otherwise a server that dies without
  // writing would never cause an end of file, and the loop below would wait forever.
  close(fds[1]);
  // The server writes its display number once it accepts connections.
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // A server that writes "99" and a newline gives ":99"; with no digits read, the display stays
  // empty.
  if (!number.empty()) display_ = ":" + number;
}

XServer::~XServer() { stop(pid_); }

XServer& x_server() {
  // Built on the first call and destroyed at normal program exit, which stops the server.
  static XServer server;
  return server;
}

RunResult x_tool(const std::vector<std::string>& argv) {
  return run(argv, {"DISPLAY=" + x_server().display()});
}

std::string xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return x_tool(argv).out;
}

void request_window_close(const std::string& window) {
  Display* display = XOpenDisplay(x_server().display().c_str());
  if (!display) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  // Format 32 means the data is read as items of 32 bits, which Xlib passes in the long array even
  // where long is wider.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, the X server delivers the event to the client that created the
  // window.
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

}  // namespace testkit
