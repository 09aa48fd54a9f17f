// Forking the child onto the slave. Everything the child needs (argument
// and environment arrays, the resolved program path) is built before the
// fork, because a forked child of a threaded program may only make
// async-signal-safe calls.
#include "spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace pty {
namespace {

// The program as a path: itself when it names a folder, else the first
// executable match on PATH, else itself (exec then reports the error).
std::string resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& entry : env)
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate(path, start, end - start);
    if (candidate.empty()) candidate.push_back('.');
    candidate.push_back('/');
    candidate.append(program);
    struct stat info{};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return program;
}

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  for (const auto& [name, value] : command.env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

// What the child reports through the pipe before it dies: the step and
// errno.
struct ChildFailure {
  int step;
  int error;
};

[[noreturn]] void child_fail(int pipe_fd, int step) {
  ChildFailure failure{step, errno};
  [[maybe_unused]] auto n = ::write(pipe_fd, &failure, sizeof failure);
  ::_exit(127);
}

const char* step_text(int step) {
  switch (step) {
    case 1: return "cannot start a session";
    case 2: return "cannot open the terminal";
    case 3: return "cannot take the terminal";
    case 4: return "cannot change to the folder";
    default: return "cannot run";
  }
}

}  // namespace

std::expected<pid_t, Error> spawn_on_slave(const char* slave_name, const Command& command) {
  std::vector<std::string> env = child_environment(command);
  std::string program = resolve_program(command.program, env);
  std::vector<std::string> args;
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string slave = slave_name;
  std::string cwd = command.cwd.value_or("");

  // Line editing in cooked mode knows UTF-8, as the shell's own does.
  int probe = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (probe < 0) return std::unexpected(Error{ErrorReason::Open, "cannot open " + slave + ": " + std::strerror(errno)});
  termios settings{};
  if (::tcgetattr(probe, &settings) == 0) {
    settings.c_iflag |= IUTF8;
    ::tcsetattr(probe, TCSANOW, &settings);
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(probe);
    return std::unexpected(Error{ErrorReason::Spawn, std::string("cannot make a pipe: ") + std::strerror(error)});
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(probe);
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(Error{ErrorReason::Spawn, std::string("cannot fork: ") + std::strerror(error)});
  }
  if (pid == 0) {
    // The program may ignore or block signals of its own (SIGHUP when it
    // could not leave its launcher's session, SIGPIPE); none of that is
    // the shell's business.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (::setsid() < 0) child_fail(report[1], 1);
    int fd = ::open(slave.c_str(), O_RDWR);
    if (fd < 0) child_fail(report[1], 2);
    if (::ioctl(fd, TIOCSCTTY, 0) != 0) child_fail(report[1], 3);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (fd > 2) ::close(fd);
    // Whatever descriptors other parts of the program left open without
    // close-on-exec must not reach the shell: another tab's master held by
    // this child would keep that terminal from hanging up.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(report[1], 4);
    ::execve(program.c_str(), argv.data(), envp.data());
    child_fail(report[1], 5);
  }

  ::close(probe);
  ::close(report[1]);
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::string what = step_text(failure.step);
    if (failure.step == 4) what += " " + cwd;
    if (failure.step == 5) what += " " + command.program;
    return std::unexpected(Error{ErrorReason::Spawn, what + ": " + std::strerror(failure.error)});
  }
  return pid;
}

}  // namespace pty
